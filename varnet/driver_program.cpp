// The card driver programs' common part: mapping their window and serving their device.

#include "varnet/driver_program.h"

#include <cstdio>

#include "platform/device_driver.h"
#include "platform/service_notify.h"

// An empty `file` selects `size` bytes of physical memory at `address`; with a file, `address` is
// not used. Both openers fill `error`, which goes only into the stderr text, and the caller gets
// null either way.
std::unique_ptr<TMemoryWindow> MapDriverWindow(const char* program, const std::string& file, uint32_t address,
                                               uint32_t size) {
  std::string error;
  std::unique_ptr<TMemoryWindow> window = file.empty() ? TMemoryWindow::OpenPhysical(address, size, error)
                                                       : TMemoryWindow::OpenFile(file, size, error);
  if (!window) {
    if (file.empty()) {
      std::fprintf(stderr, "%s: the window of %u bytes at physical address 0x%X cannot be mapped: %s\n", program, size,
                   address, error.c_str());
    } else {
      std::fprintf(stderr, "%s: the window file %s (%u bytes) cannot be mapped: %s\n", program, file.c_str(), size,
                   error.c_str());
    }
  }
  return window;
}

int ServeDriverDevice(const char* program, const std::string& name, std::initializer_list<uint32_t> codes,
                      const TDriverRequest& request, const std::string& what) {
  TDeviceDriverOptions options;
  options.exclusive = true;  // one server at a time owns the card
  TDeviceDriver driver(name, options);
  for (const uint32_t code : codes) {
    // Each code gets the same handler. It captures `request` by reference, which holds because
    // `driver` lives only until this function returns.
    driver.OnControl(code, [&request](TDeviceCall& call) {
      // The reply buffer is opened to the full capacity the caller offered, so that `request` can
      // write up to `outCapacity` bytes.
      call.out.resize(call.outCapacity);
      size_t returned = 0;
      const DWORD error = request(call.code, call.in.data(), call.in.size(), call.out.data(), call.out.size(), returned);
      // The reply is trimmed to the count `request` reports, clamped to the capacity, and emptied
      // on any error. For example, capacity 1034 with 1034 returned sends 1034 bytes, and an error
      // sends 0.
      call.out.resize(error == ERROR_SUCCESS ? std::min(returned, call.out.size()) : 0);
      return error;
    });
  }
  std::string error;
  if (!driver.Open(error)) {
    std::fprintf(stderr, "%s: the device \\\\.\\%s cannot be served: %s\n", program, name.c_str(), error.c_str());
    return 1;
  }
  const std::string serving = "serving \\\\.\\" + name + " at " + driver.Path() + ": " + what;
  std::printf("%s: %s\n", program, serving.c_str());
  std::fflush(stdout);
  // This blocks while the device is served, and its result becomes the program's exit code.
  const int rc = RunDriverAsService(driver, serving);
  std::printf("%s: stopped\n", program);
  return rc;
}
