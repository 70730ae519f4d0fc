// Fuzz target: a message arriving on a device socket, as a driver decodes a request and a program
// decodes a reply. Input byte 0 chooses the side (bit 0: reply); the rest is the message.
// Checks: a message taken as valid keeps every rule of its kind (limits, the rules of its
// operation) and encodes back to exactly its bytes, so nothing is read beyond what was sent or
// taken from outside the message; a reply is also matched against a request of each operation,
// and one that matches delivers no more than was asked.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/device_request.h"

namespace {

using namespace devreq;

void CheckRequest(const uint8_t* data, size_t size) {
  TRequest r;
  if (DecodeRequest(data, size, r) != TCheck::Ok) return;
  FUZZ_CHECK(size >= kHeaderSize && size <= kMaxMessage);
  FUZZ_CHECK(r.data.size() == size - kHeaderSize && r.data.size() <= kMaxData);
  FUZZ_CHECK(r.outCapacity <= kMaxData);
  FUZZ_CHECK(r.op != TOp::Open || (r.data.size() == kOpenDataSize && r.outCapacity == 0 && r.code == 0));
  FUZZ_CHECK(r.op != TOp::Read || (r.data.empty() && r.code == 0));
  FUZZ_CHECK(r.op != TOp::Write || (r.outCapacity == 0 && r.code == 0));
  const std::vector<uint8_t> again = EncodeRequest(r);
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
}

void CheckReply(const uint8_t* data, size_t size) {
  TReply reply;
  if (DecodeReply(data, size, reply) != TCheck::Ok) return;
  FUZZ_CHECK(reply.data.size() == size - kHeaderSize && reply.data.size() <= kMaxData);
  const std::vector<uint8_t> again = EncodeReply(reply);
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  for (TOp op : {TOp::Open, TOp::Control, TOp::Read, TOp::Write}) {
    TRequest request;
    request.op = op;
    request.sequence = reply.sequence;
    if (op == TOp::Control || op == TOp::Read) request.outCapacity = 16;
    if (op == TOp::Open) request.data = OpenData(0xC0000000u, 0);
    if (op == TOp::Write || op == TOp::Control) request.data.assign(8, 0x33);
    if (MatchReply(request, reply) != TCheck::Ok) continue;
    FUZZ_CHECK(reply.op == op);
    FUZZ_CHECK(reply.data.size() <= request.outCapacity);
    FUZZ_CHECK(op == TOp::Write ? reply.returned <= request.data.size() : reply.returned == reply.data.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) CheckReply(data + 1, size - 1);
  else CheckRequest(data + 1, size - 1);
  return 0;
}
