// The messages between a program and a driver process on a device socket: one request message,
// one reply message, each a 24-byte little-endian header and its data. Encoded and checked here
// and nowhere else; docs/device-requests.md describes them byte for byte for drivers written in
// other languages. Nothing a peer sends is trusted: every length is checked against the message
// and the limits before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devreq {

constexpr uint32_t kRequestMagic = 0x52564544u;  // bytes "DEVR"
constexpr uint32_t kReplyMagic = 0x41564544u;    // bytes "DEVA"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxData = 65536;  // input, output capacity and reply data each
constexpr size_t kMaxMessage = kHeaderSize + kMaxData;
constexpr size_t kOpenDataSize = 8;  // u32 desired access, u32 share mode

// Header offsets of a request.
namespace rq {
constexpr size_t Magic = 0, Version = 4, Operation = 6, Sequence = 8, Code = 12, InLength = 16, OutCapacity = 20;
}
// Header offsets of a reply.
namespace rp {
constexpr size_t Magic = 0, Version = 4, Operation = 6, Sequence = 8, Error = 12, Returned = 16, DataLength = 20;
}

enum class TOp : uint16_t { Open = 1, Control = 2, Read = 3, Write = 4 };

struct TRequest {
  TOp op = TOp::Control;
  uint32_t sequence = 0;
  uint32_t code = 0;         // control code (Control), 0 otherwise
  uint32_t outCapacity = 0;  // bytes the caller can take (Control, Read), 0 otherwise
  std::vector<uint8_t> data;  // input (Control), bytes to write (Write), access and share (Open)
};

struct TReply {
  TOp op = TOp::Control;
  uint32_t sequence = 0;
  uint32_t error = 0;     // Win32 error code, 0 = success
  uint32_t returned = 0;  // bytes returned (Control, Read) or written (Write)
  std::vector<uint8_t> data;
};

enum class TCheck { Ok, Short, TooLong, BadMagic, BadVersion, BadOperation, BadLength, BadField };
const char* CheckText(TCheck c);

// Both need data within kMaxData (a request's outCapacity too); the caller keeps to that.
std::vector<uint8_t> EncodeRequest(const TRequest& r);
std::vector<uint8_t> EncodeReply(const TReply& r);

// A whole received message. A request must also keep the rules of its operation: Open carries
// exactly the 8 bytes of access and share mode and no code or capacity, Read no data, Write no
// capacity, and no operation but Control a code.
TCheck DecodeRequest(const uint8_t* bytes, size_t size, TRequest& out);
TCheck DecodeReply(const uint8_t* bytes, size_t size, TReply& out);
// Whether a well-formed reply answers this request: its operation and sequence number, and what
// it returns fits what was asked (data only on success or ERROR_MORE_DATA, no more than the
// capacity, returned count equal to the data for Control and Read, at most the input for Write,
// nothing for Open).
TCheck MatchReply(const TRequest& request, const TReply& reply);

// The open request's data.
std::vector<uint8_t> OpenData(uint32_t access, uint32_t shareMode);

// A device name as it follows "\\.\": 1 to 64 characters, printable ASCII without '/' and '\'.
bool ValidDeviceName(std::string_view name);
// Socket of the device: <runtime dir>/<object prefix>.dev.<name in lower case> (device names
// ignore case, as on Windows).
std::string DeviceSocketPath(std::string_view name);

}  // namespace devreq
