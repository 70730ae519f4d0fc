// The memory driver's window and its requests, on window files: bounds that are never crossed,
// the physical-address arithmetic (a file standing in for the memory device), the request
// header and returned counts, and the latch register of a paged window.
#include "varnet/mem_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "platform/registry_settings.h"
#include "varnet/window_request.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes `size` copies of `fill` and returns the path; the stream is a temporary, so it is flushed
// and closed before the path is returned.
std::string MakeFile(const TempDir& dir, const std::string& name, size_t size, uint8_t fill) {
  const std::string path = dir.Path(name);
  std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>(fill));
  return path;
}

// The input header of a request, kWindowHeaderSize bytes; the expected outputs below show its
// layout: little-endian u32 offset, u32 count, two zero bytes, e.g. offset 0x100, count 3 gives 00
// 01 00 00 03 00 00 00 00 00.
Bytes Header(uint32_t offset, uint32_t count) {
  Bytes h(kWindowHeaderSize);
  EncodeWindowHeader({offset, count}, h.data());
  return h;
}

TEST(MemoryWindow, StaysInsideAndMapsThePhysicalAddress) {
  TempDir dir;
  std::string error;
  const std::string shortFile = MakeFile(dir, "short.bin", 100, 0);
  // A file shorter than the window is refused at open, with both sizes in the message.
  EXPECT_EQ(TMemoryWindow::OpenFile(shortFile, 2048, error), nullptr);
  EXPECT_NE(error.find("holds 100 bytes, the window needs 2048"), std::string::npos) << error;

  // A file longer than the window: the byte after the window must never change.
  const std::string file = MakeFile(dir, "window.bin", 2049, 0x55);
  auto w = TMemoryWindow::OpenFile(file, 2048, error);
  ASSERT_NE(w, nullptr) << error;
  const uint8_t two[2] = {0xAA, 0xBB};
  // 2047 + 2 ends one byte past the window, and 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so neither
  // may be let through.
  EXPECT_FALSE(w->Write(2047, two, 2));
  EXPECT_FALSE(w->Write(0xFFFFFFFF, two, 2)) << "no wrap-around";
  // 2046 + 2 ends exactly at 2048, the last end allowed.
  EXPECT_TRUE(w->Write(2046, two, 2));
  uint8_t back[2] = {};
  EXPECT_TRUE(w->Read(2046, back, 2));
  EXPECT_EQ(Bytes(back, back + 2), Bytes(two, two + 2));
  // The window is released before the file is read back: byte 2046 took the write, byte 2048
  // beyond the window kept its fill.
  w.reset();
  const std::string bytes = ReadFile(file);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2046]), 0xAA);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2048]), 0x55);

  // 0x1234 is not page-aligned: window offset 0 is device byte 0x1234.
  const std::string device = MakeFile(dir, "mem", 0x3000, 0);
  // The device file stands in for physical memory: start 0x1234 with 0x100 bytes, so window
  // offsets 0..0xFF are device bytes 0x1234..0x1333.
  auto physical = TMemoryWindow::OpenPhysical(0x1234, 0x100, error, device);
  ASSERT_NE(physical, nullptr) << error;
  EXPECT_TRUE(physical->Write(0, two, 2));
  physical.reset();
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(device)[0x1234]), 0xAA);
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(device)[0x1235]), 0xBB);
}

TEST(MemDriver, RequestsByTheTable) {
  TempDir dir;
  std::string error;
  auto window = TMemoryWindow::OpenFile(MakeFile(dir, "w.bin", 2048, 0), 2048, error);
  ASSERT_NE(window, nullptr) << error;
  TMemDriverSettings settings;
  TMemDriver driver(*window, settings);
  ASSERT_TRUE(driver.Start());

  // First a write of 11 22 33 at 0x100, which the reads below return; a write gives nothing back,
  // so returned, preset to 99, must become 0.
  Bytes write = Header(0x100, 3);
  write.insert(write.end(), {0x11, 0x22, 0x33});
  size_t returned = 99;
  EXPECT_EQ(driver.Request(kWindowWriteRequest, write.data(), write.size(), nullptr, 0, returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 0u);

  struct Case {
    const char* what;
    uint32_t code;
    Bytes in;
    size_t outCapacity;
    DWORD error;
    Bytes out;  // what comes back when it succeeds
  };
  // A successful read returns the header echoed, then the bytes: 10 + count. 2047 is 0x7FF, so its
  // header starts FF 07; 2047 + 2 passes the window; 1025 is refused even with room; 10 + 4 = 14
  // exceeds 13; 9 bytes is shorter than the header.
  const Case cases[] = {
      {"read", kWindowReadRequest, Header(0x100, 3), 13, ERROR_SUCCESS,
       {0x00, 0x01, 0, 0, 3, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33}},
      {"Profibus read, same layout", kProfibusReadRequest, Header(0x101, 2), 100, ERROR_SUCCESS,
       {0x01, 0x01, 0, 0, 2, 0, 0, 0, 0, 0, 0x22, 0x33}},
      {"last byte of the window", kWindowReadRequest, Header(2047, 1), 11, ERROR_SUCCESS,
       {0xFF, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 0x00}},
      {"one byte beyond", kWindowReadRequest, Header(2047, 2), 12, ERROR_INVALID_PARAMETER, {}},
      {"more than 1024", kWindowReadRequest, Header(0, 1025), 2000, ERROR_INVALID_PARAMETER, {}},
      {"output too small", kWindowReadRequest, Header(0, 4), 13, ERROR_INSUFFICIENT_BUFFER, {}},
      {"short header", kWindowReadRequest, Bytes(9, 0), 100, ERROR_INVALID_PARAMETER, {}},
      {"write without its data", kWindowWriteRequest, Header(0, 4), 0, ERROR_INVALID_PARAMETER, {}},
      {"unknown code", 0x80022018, Header(0, 1), 11, ERROR_INVALID_FUNCTION, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One sentinel byte beyond the capacity; with the check below, nothing may be written past the
    // returned count.
    Bytes out(c.outCapacity + 1, 0xEE);
    returned = 99;
    EXPECT_EQ(driver.Request(c.code, c.in.data(), c.in.size(), out.data(), c.outCapacity, returned), c.error);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(returned, c.out.size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.out.size())), c.out);
      EXPECT_EQ(out[c.out.size()], 0xEE) << "nothing past the returned count";
    } else {
      // Every refusal reports 0 bytes, overwriting the preset 99.
      EXPECT_EQ(returned, 0u);
    }
  }
}

TEST(MemDriver, APagedWindowStartsOnPage0AndGuardsItsLatch) {
  TempDir dir;
  std::string error;
  auto window = TMemoryWindow::OpenFile(MakeFile(dir, "w.bin", 0x6002, 0xFF), 0x6002, error);
  ASSERT_NE(window, nullptr) << error;
  TMemDriverSettings settings;
  // A paged window of 0x6002 bytes whose last two, from 0x6000, are the latch; the file starts all
  // 0xFF so that Start's latch write shows.
  settings.MemRange = 0x6002;
  settings.UsePages = true;
  settings.LatchOffset = 0x6000;
  TMemDriver driver(*window, settings);
  ASSERT_TRUE(driver.Start());
  uint8_t latch[2] = {0xEE, 0xEE};
  ASSERT_TRUE(window->Read(0x6000, latch, 2));
  // Start selected page 0 by writing 0 into both latch bytes.
  EXPECT_EQ(latch[0], 0);
  EXPECT_EQ(latch[1], 0);

  struct Case {
    uint32_t offset, count;
    DWORD error;
  };
  // Only requests touching 0x6000..0x6001 are denied: 0x5FFF + 1 and 0x5C00 + 0x400 end exactly at
  // 0x6000, while 0x5FFF + 2 and 0x5C01 + 0x400 reach into the latch.
  const Case cases[] = {{0x5FFF, 1, ERROR_SUCCESS}, {0x5FFF, 2, ERROR_ACCESS_DENIED}, {0x6001, 1, ERROR_ACCESS_DENIED},
                        {0x5C00, 0x400, ERROR_SUCCESS}, {0x5C01, 0x400, ERROR_ACCESS_DENIED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const Bytes in = Header(c.offset, c.count);
    // Output sized for header plus count, so that only the latch rule can refuse.
    Bytes out(kWindowHeaderSize + c.count);
    size_t returned = 0;
    EXPECT_EQ(driver.Request(kWindowReadRequest, in.data(), in.size(), out.data(), out.size(), returned), c.error);
  }
}

TEST(MemDriver, SettingsComeFromTheServiceKey) {
  ScopedTestNamespace ns;
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteDword("MemAddress", 0xD8000), ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteDword("MemRange", 0x8000), ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteBool("UsePages", true), ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteString(kRegWindowFile, "/tmp/window.bin"), ERROR_SUCCESS);
  TMemDriverSettings s;
  EXPECT_EQ(ReadMemDriverSettings(s), ERROR_SUCCESS);
  EXPECT_EQ(s.MemAddress, 0xD8000u);
  EXPECT_EQ(s.MemRange, 0x8000u);
  EXPECT_TRUE(s.UsePages);
  // LatchOffset is not written to the key, yet reads back as 0x6000: ReadMemDriverSettings
  // supplies it itself.
  EXPECT_EQ(s.LatchOffset, 0x6000u);
  EXPECT_EQ(s.WindowFile, "/tmp/window.bin");
}

}  // namespace
