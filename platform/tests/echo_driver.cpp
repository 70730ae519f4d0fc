// echo_driver: a driver program for the device and service tests, built on TDeviceDriver.
//   echo_driver NAME [--exclusive]
// serves \\.\NAME; the service key SYSTEM\CurrentControlSet\Services\NAME may set Exclusive = 1,
// as a driver reads its settings from its service key. Writes go into a buffer of 4096 bytes
// that reads take from.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/byte_order.h"
#include "platform/device_driver.h"
#include "platform/registry_settings.h"
#include "platform/tests/echo_driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: echo_driver NAME [--exclusive]\n");
    return 2;
  }
  const std::string name = argv[1];
  TDeviceDriverOptions options;
  // --exclusive is recognised only as the second argument; anything else there is ignored.
  options.exclusive = argc > 2 && std::strcmp(argv[2], "--exclusive") == 0;
  TRegistrySettings key;
  // An Exclusive value in the service key, when it can be read, overrides the command line in
  // either direction, so 0 there turns off --exclusive.
  if (key.OpenKeyReadOnly("SYSTEM\\CurrentControlSet\\Services\\" + name) == ERROR_SUCCESS) {
    uint32_t exclusive = 0;
    if (key.ReadDwordValue("Exclusive", exclusive)) options.exclusive = exclusive != 0;
  }
  TDeviceDriver driver(name, options);
  // Shared by the write and read handlers below, and alive for as long as Run.
  std::string buffer;
  driver.OnControl(echodrv::kEcho, [](TDeviceCall& c) {
    c.out = c.in;
    return ERROR_SUCCESS;
  });
  driver.OnControl(echodrv::kFill, [](TDeviceCall& c) {
    // The input is exactly a u32 count followed by one byte: 03 00 00 00 41 answers AAA.
    if (c.in.size() != 5) return ERROR_INVALID_PARAMETER;
    c.out.assign(dnc::GetU32(c.in.data()), c.in[4]);
    return ERROR_SUCCESS;
  });
  driver.OnControl(echodrv::kNoAnswer, [](TDeviceCall&) { return kReplyLater; });
  driver.OnControl(echodrv::kCrash, [](TDeviceCall&) -> DWORD { std::abort(); });
  driver.OnControl(echodrv::kFailWith, [](TDeviceCall& c) {
    return c.in.size() == 4 ? dnc::GetU32(c.in.data()) : ERROR_INVALID_PARAMETER;
  });
  driver.OnControl(echodrv::kPid, [](TDeviceCall& c) {
    c.out.resize(4);
    dnc::PutU32(c.out.data(), static_cast<uint32_t>(getpid()));
    return ERROR_SUCCESS;
  });
  driver.OnControl(echodrv::kReadOnly, [](TDeviceCall& c) {
    c.out = {'o', 'k'};
    return ERROR_SUCCESS;
  });
  driver.OnWrite([&buffer](TDeviceCall& c) {
    // Accepts only what still fits within 4096 bytes and reports that amount in written. With 4000
    // bytes buffered, a 200-byte write stores 96 and drops the rest.
    c.written = static_cast<uint32_t>(std::min<size_t>(c.in.size(), 4096 - buffer.size()));
    buffer.append(c.in.begin(), c.in.begin() + c.written);
    return ERROR_SUCCESS;
  });
  driver.OnRead([&buffer](TDeviceCall& c) {
    // Hands out the oldest bytes first, at most outCapacity of them, and removes them, so reads
    // drain the buffer in the order it was written.
    const size_t n = std::min<size_t>(c.outCapacity, buffer.size());
    c.out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.erase(0, n);
    return ERROR_SUCCESS;
  });
  std::string error;
  if (!driver.Open(error)) {
    std::fprintf(stderr, "echo_driver: %s\n", error.c_str());
    return 1;
  }
  std::printf("echo_driver: serving \\\\.\\%s at %s%s\n", name.c_str(), driver.Path().c_str(),
              options.exclusive ? " (exclusive)" : "");
  // stdout to a pipe is block-buffered, so the flush lets a reader of the pipe see this line
  // before Run starts serving.
  std::fflush(stdout);
  return driver.Run();
}
