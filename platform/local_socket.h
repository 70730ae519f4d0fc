// Local sockets: a listening socket file in a directory that several programs share (the control
// sockets of the servers, stream; the devices of the drivers, packets), connections to it, and
// non-blocking stream I/O. Errors are errno values; a listening file is only ever removed by the
// listener that made it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Byte stream (SOCK_STREAM) or messages kept whole (SOCK_SEQPACKET).
enum class TLocalSocketKind { Stream, Packet };

class TLocalListener {
 public:
  TLocalListener() = default;
  // Closes the socket and removes its file if it is still this listener's: a program that
  // replaced it after this one was taken for dead keeps its own.
  ~TLocalListener();
  TLocalListener(const TLocalListener&) = delete;
  TLocalListener& operator=(const TLocalListener&) = delete;

  // Listens at path: creates its directory when missing (dirMode, whatever the umask), refuses a
  // path that a live listener holds or that is not a socket, and replaces the file of a dead one.
  // The socket is bound under a name of its own and renamed into place, so that nobody connects
  // before its mode and group (the directory's, where this process may give it) are set. False
  // with a message naming the path.
  bool Open(const std::string& path, unsigned dirMode, unsigned socketMode, int backlog, std::string& error,
            TLocalSocketKind kind = TLocalSocketKind::Stream);
  int Fd() const { return mFd; }
  const std::string& Path() const { return mPath; }
  // A waiting connection (non-blocking, close-on-exec), or -1 with errno (EAGAIN: none waits).
  int Accept();
  // Wakes a thread that waits on the socket; Accept fails from then on.
  void Shutdown();

 private:
  int mFd = -1;
  std::string mPath;
  dev_t mDev = 0;  // identity of the socket file, so that only our own is removed
  ino_t mIno = 0;
};

// Connection to a listening socket. Results: 0 and fd, ENOENT (no file), ECONNREFUSED (nobody
// listens), EAGAIN (its queue is full: try again), or another errno. The connection does not
// block.
int ConnectLocal(const std::string& path, int& fd, TLocalSocketKind kind = TLocalSocketKind::Stream);

// Stream I/O that never blocks and never raises SIGPIPE: bytes moved, 0 at the end of the
// stream (receive), or -1 with errno.
ssize_t SendSome(int fd, const void* data, size_t length);
ssize_t ReceiveSome(int fd, void* buffer, size_t capacity);
// Shuts a connection down both ways and closes it.
void CloseConnection(int fd);
