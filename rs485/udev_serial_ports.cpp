// The system's serial ports through libudev: every tty device that has a parent device (the
// virtual terminals and pseudo-terminals have none), with the identifiers of its hardware and a
// name for people.

#include <libudev.h>

#include <memory>

#include "platform/win32.h"
#include "rs485/serial_device_manager.h"

namespace {

struct TUdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using TUdevPtr = std::unique_ptr<T, TUdevFree>;

std::string Value(const char* text) { return text ? text : ""; }

// "*PNP0501" for each id of a PNP parent, "USB:vendor:model", "PCI:vendor:device" and the
// parent's kernel driver as "DRIVER:name".
std::vector<std::string> Identifiers(udev_device* tty, udev_device* parent) {
  std::vector<std::string> ids;
  if (udev_device* pnp = udev_device_get_parent_with_subsystem_devtype(tty, "pnp", nullptr)) {
    const std::string list = Value(udev_device_get_sysattr_value(pnp, "id"));
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) ids.push_back(std::string(1, '*').append(list, start, end - start));
      start = end + 1;
    }
  }
  const std::string vendor = Value(udev_device_get_property_value(tty, "ID_VENDOR_ID"));
  const std::string model = Value(udev_device_get_property_value(tty, "ID_MODEL_ID"));
  if (!vendor.empty() && !model.empty()) ids.push_back("USB:" + vendor + ":" + model);
  if (udev_device* pci = udev_device_get_parent_with_subsystem_devtype(tty, "pci", nullptr)) {
    const std::string id = Value(udev_device_get_property_value(pci, "PCI_ID"));
    if (!id.empty()) ids.push_back("PCI:" + id);
  }
  std::string driver = Value(udev_device_get_property_value(tty, "ID_USB_DRIVER"));
  if (driver.empty()) driver = Value(udev_device_get_driver(parent));
  if (!driver.empty()) ids.push_back("DRIVER:" + driver);
  return ids;
}

std::string FriendlyName(udev_device* tty, const std::string& node) {
  std::string model = Value(udev_device_get_property_value(tty, "ID_MODEL_FROM_DATABASE"));
  if (model.empty()) model = Value(udev_device_get_property_value(tty, "ID_MODEL_ENC"));
  if (model.empty()) model = Value(udev_device_get_property_value(tty, "ID_MODEL"));
  for (char& c : model) {
    if (c == '_') c = ' ';
  }
  // ID_MODEL_ENC escapes blanks as \x20.
  for (size_t p = model.find("\\x20"); p != std::string::npos; p = model.find("\\x20", p)) model.replace(p, 4, 1, ' ');
  if (model.empty()) model = "Serial port";
  return model.append(" (").append(node).append(")");
}

class TUdevSerialPortSource : public TSerialPortSource {
 public:
  int32_t Enumerate(std::vector<TSerialPortEntry>& ports) override {
    ports.clear();
    TUdevPtr<udev> u(udev_new());
    if (!u) return ERROR_NOT_ENOUGH_MEMORY;
    TUdevPtr<udev_enumerate> e(udev_enumerate_new(u.get()));
    if (!e) return ERROR_NOT_ENOUGH_MEMORY;
    if (udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 || udev_enumerate_scan_devices(e.get()) < 0) {
      return ERROR_GEN_FAILURE;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
      TUdevPtr<udev_device> tty(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
      if (!tty) continue;
      udev_device* parent = udev_device_get_parent(tty.get());
      const std::string node = Value(udev_device_get_devnode(tty.get()));
      if (!parent || node.empty()) continue;
      // The 8250 driver lists every possible legacy port under its platform device, present or
      // not; those have no identifiers of their own and are offered only through DRIVER:serial8250.
      ports.push_back({node, FriendlyName(tty.get(), node), Identifiers(tty.get(), parent)});
    }
    return 0;
  }
};

}  // namespace

std::unique_ptr<TSerialPortSource> MakeUdevSerialPortSource() { return std::make_unique<TUdevSerialPortSource>(); }
