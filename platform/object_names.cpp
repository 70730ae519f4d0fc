// How kernel-object names become POSIX shared-memory names (with the namespace prefix), and the
// removal of objects whose holders have all died.

#include "platform/object_names.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

std::string ObjectPrefix() {
  const char* p = std::getenv("DNC_OBJECT_PREFIX");
  // An empty variable counts as unset and gives the default. The same holds for the runtime
  // directory.
  return (p && *p) ? std::string(p) : std::string("kd");
}

std::string RuntimeDirectory() {
  const char* dir = std::getenv("DNC_RUNTIME_DIR");
  return (dir && *dir) ? std::string(dir) : std::string("/run/dnc-server");
}

void ShareObjectFile(int fd) {
  // The group changes only when the runtime directory exists and has another group. A failing
  // fchown is ignored, so the file keeps the caller's group.
  struct stat dir {}, file {};
  if (stat(RuntimeDirectory().c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && fstat(fd, &file) == 0 &&
      file.st_gid != dir.st_gid) {
    (void)fchown(fd, static_cast<uid_t>(-1), dir.st_gid);
  }
  fchmod(fd, kObjectMode);  // after the chown, whatever the umask
}

std::string RuntimeSocketPath(std::string_view name) {
  std::string file = ObjectPrefix() + ".";
  // For example, name "a/b" with prefix "kd" gives "<runtime dir>/kd.a_b".
  for (char c : name) file += c == '/' ? '_' : c;
  return RuntimeDirectory() + "/" + file;
}

std::string ShmObjectName(std::string_view kind, std::string_view name) {
  std::string out = "/" + ObjectPrefix() + "." + std::string(kind) + ".";
  // For example, kind "evt" and name "x/y" give "/kd.evt.x_y".
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  // The empty string is the refusal that callers test for. An empty name is refused even though
  // the prefix alone would form a name.
  if (name.empty() || out.size() > 250) return std::string();  // NAME_MAX with room to spare
  return out;
}

std::string ShmHandleName(unsigned pid, unsigned value) {
  return "/" + ObjectPrefix() + ".h." + std::to_string(pid) + "." + std::to_string(value);
}

int RemoveAllObjects(const std::string& prefix) {
  int removed = 0;
  if (DIR* d = opendir("/dev/shm")) {
    const std::string p = prefix + ".";
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Entries in /dev/shm carry no leading slash, and shm_unlink wants one. Matching on the
      // prefix plus a dot keeps prefix "kd" from taking "kdx.map.a".
      if (n.compare(0, p.size(), p) == 0 && shm_unlink(("/" + n).c_str()) == 0) ++removed;
    }
    closedir(d);
  }
  return removed;
}
