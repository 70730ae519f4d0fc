// The server's side of the memory driver: the request bytes of a window read and write (written
// out by hand from the header layout), the returned count a read must have, and the 1024-byte
// limit of one request.
#include "varnet/mem_driver_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Records each request and answers with what the test set.
class FakeDevice : public TDeviceRequests {
 public:
  // What one request carried: its code, a copy of the input bytes and the output capacity offered.
  struct Sent {
    uint32_t code;
    Bytes in;
    uint32_t capacity;
  };
  // ok false makes Request fail with error; returned, when 0 or more, is reported instead of the
  // bytes copied, so a short or false count can be faked.
  struct Reply {
    bool ok = true;
    DWORD error = ERROR_SUCCESS;
    Bytes out;                 // copied into the output buffer (at most its capacity)
    int64_t returned = -1;     // -1: the size of out
  };

  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity, uint32_t& returned,
               DWORD& error) override {
    const auto* bytes = static_cast<const uint8_t*>(in);
    sent.push_back({code, Bytes(bytes, bytes + inLength), outCapacity});
    // Copies no more than the caller's capacity, so a reply larger than the buffer is cut, never
    // overrun.
    const size_t n = std::min<size_t>(reply.out.size(), outCapacity);
    if (n) std::memcpy(out, reply.out.data(), n);
    returned = static_cast<uint32_t>(reply.returned >= 0 ? reply.returned : static_cast<int64_t>(n));
    error = reply.error;
    return reply.ok;
  }

  std::vector<Sent> sent;
  Reply reply;
};

// TMemDriverWindow owns the FakeDevice through its unique_ptr; `device` keeps a raw pointer to it
// for inspection, valid while `window` lives, and the delegating constructor lets the same pointer
// be both kept and handed over.
struct Window {
  FakeDevice* device;
  TMemDriverWindow window;
  explicit Window(TWindowRequestCodes codes = kVarnetWindowRequests) : Window(new FakeDevice, codes) {}
  Window(FakeDevice* d, TWindowRequestCodes codes) : device(d), window(std::unique_ptr<TDeviceRequests>(d), codes) {}
};

TEST(MemDriverWindow, AReadSendsTheHeaderAndTakesTheBytesAfterIt) {
  Window w;
  // Three bytes at 0x1E2: offset E2 01 00 00, count 03 00 00 00, the zero word.
  const Bytes header = {0xE2, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes reply = header;
  reply.insert(reply.end(), {0xAA, 0xBB, 0xCC});
  w.device->reply.out = reply;
  uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The fake echoes the header and appends the bytes; Read copies only the bytes after the header,
  // leaving the fourth sentinel untouched.
  ASSERT_TRUE(w.window.Read(0x1E2, data, 3));
  EXPECT_EQ(Bytes(data, data + 4), (Bytes{0xAA, 0xBB, 0xCC, 0xEE}));
  ASSERT_EQ(w.device->sent.size(), 1u);
  EXPECT_EQ(w.device->sent[0].code, 0x80022014u);
  EXPECT_EQ(w.device->sent[0].in, header);
  EXPECT_EQ(w.device->sent[0].capacity, 13u) << "room for the header and the three bytes";
}

TEST(MemDriverWindow, AReadFailsUnlessExactlyHeaderAndBytesComeBack) {
  // Header for 2 bytes at 0x10 followed by them: the 12 bytes a successful read must report.
  const Bytes full = {0x10, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x12, 0x34};
  struct Case {
    const char* what;
    FakeDevice::Reply reply;
    bool ok;
    DWORD lastError;
  } cases[] = {
      {"all 12 bytes", {true, ERROR_SUCCESS, full, -1}, true, ERROR_SUCCESS},
      {"11 bytes: the request worked, the read did not", {true, ERROR_SUCCESS, full, 11}, false, ERROR_SUCCESS},
      {"only the header", {true, ERROR_SUCCESS, Bytes(full.begin(), full.begin() + 10), -1}, false, ERROR_SUCCESS},
      {"nothing", {true, ERROR_SUCCESS, {}, 0}, false, ERROR_SUCCESS},
      {"the driver is gone", {false, ERROR_DEVICE_NOT_CONNECTED, {}, 0}, false, ERROR_DEVICE_NOT_CONNECTED},
      {"the driver refuses the range", {false, ERROR_INVALID_PARAMETER, {}, 0}, false, ERROR_INVALID_PARAMETER},
  };
  // Only a count of exactly 12 succeeds; when the request works but the count is short, LastError
  // stays ERROR_SUCCESS, and when Request fails it is the device's error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    w.device->reply = c.reply;
    uint8_t data[2] = {0xEE, 0xEE};
    EXPECT_EQ(w.window.Read(0x10, data, 2), c.ok);
    EXPECT_EQ(w.window.LastError(), c.lastError);
    if (c.ok) {
      EXPECT_EQ(Bytes(data, data + 2), (Bytes{0x12, 0x34}));
    }
  }
}

TEST(MemDriverWindow, AWriteSendsTheHeaderAndTheBytesAndWantsNothingBack) {
  Window w;
  const uint8_t data[2] = {0x11, 0x22};
  // A write sends header and data in one input, 10 + 2 = 12 bytes, with code 0x80022010 and no
  // output room.
  ASSERT_TRUE(w.window.Write(0x0802, data, 2));
  ASSERT_EQ(w.device->sent.size(), 1u);
  EXPECT_EQ(w.device->sent[0].code, 0x80022010u);
  EXPECT_EQ(w.device->sent[0].in, (Bytes{0x02, 0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22}));
  EXPECT_EQ(w.device->sent[0].capacity, 0u);

  // A failing request makes Write false and leaves the device's error in LastError.
  w.device->reply = {false, ERROR_DEVICE_NOT_CONNECTED, {}, 0};
  EXPECT_FALSE(w.window.Write(0, data, 2));
  EXPECT_EQ(w.window.LastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST(MemDriverWindow, TheProfibusPairUsesItsOwnCodesWithTheSameHeader) {
  // The Profibus codes: 0x80022008 reads, 0x80022004 writes; the header is laid out as for the
  // Varnet pair.
  Window w(kProfibusWindowRequests);
  // The device flags byte of a card 0x2000 above the window: offset FE 3F 00 00, count 2.
  const Bytes header = {0xFE, 0x3F, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes reply = header;
  reply.insert(reply.end(), {0x21, 0x02});
  w.device->reply.out = reply;
  uint8_t flags[2] = {};
  ASSERT_TRUE(w.window.Read(0x3FFE, flags, 2));
  EXPECT_EQ(Bytes(flags, flags + 2), (Bytes{0x21, 0x02}));
  const uint8_t host = 0x02;
  // A one-byte write at 0x3FFF: header FF 3F 00 00, count 1, then the byte.
  ASSERT_TRUE(w.window.Write(0x3FFF, &host, 1));
  ASSERT_EQ(w.device->sent.size(), 2u);
  EXPECT_EQ(w.device->sent[0].code, 0x80022008u);
  EXPECT_EQ(w.device->sent[0].in, header);
  EXPECT_EQ(w.device->sent[1].code, 0x80022004u);
  EXPECT_EQ(w.device->sent[1].in, (Bytes{0xFF, 0x3F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}));

  // More than 1024 bytes: refused, not clamped.
  std::vector<uint8_t> big(1025);
  EXPECT_FALSE(w.window.Read(0, big.data(), 1025));
  EXPECT_FALSE(w.window.Write(0, big.data(), 1025));
  // The two refused calls sent nothing.
  EXPECT_EQ(w.device->sent.size(), 2u);
}

TEST(MemDriverWindow, OneRequestMovesAtMost1024Bytes) {
  Window w;
  std::vector<uint8_t> data(1025, 0x5A);
  // 1024 bytes: count 00 04 00 00, output room 1034.
  Bytes reply = {0, 0, 0, 0, 0x00, 0x04, 0, 0, 0, 0};
  reply.resize(10 + 1024, 0x77);
  w.device->reply.out = reply;
  ASSERT_TRUE(w.window.Read(0, data.data(), 1024));
  EXPECT_EQ(data[1023], 0x77);
  // Only 1024 bytes are copied: data[1024] keeps its 0x5A.
  EXPECT_EQ(data[1024], 0x5A);
  ASSERT_EQ(w.device->sent.size(), 1u);
  EXPECT_EQ(w.device->sent[0].in, (Bytes{0, 0, 0, 0, 0x00, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(w.device->sent[0].capacity, 1034u);
  ASSERT_TRUE(w.window.Write(0, data.data(), 1024));
  // The write input is header plus 1024 bytes, 1034 in all.
  EXPECT_EQ(w.device->sent.back().in.size(), 1034u);

  // 1025 bytes would reach the driver as 1024: refused without a request, both ways.
  w.device->sent.clear();
  EXPECT_FALSE(w.window.Read(0, data.data(), 1025));
  EXPECT_FALSE(w.window.Write(0, data.data(), 1025));
  EXPECT_TRUE(w.device->sent.empty());
}

}  // namespace
