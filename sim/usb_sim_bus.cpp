// TSimUsbBus: the simulated bus, its libusb records and handles, the blocking bulk pipes of the
// converter and the control commands that plug, unplug and script it.

#include "sim/usb_sim_bus.h"

#include <fcntl.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "usb/converter_protocol.h"

using namespace usbconv;

using TUsbRecord = struct usb_device;  // the name alone is also a libusb call

// A device as the bus sees it. Its devnum ties it to its libusb record and to every handle opened
// on it, so handles opened before a replug no longer match it.
struct TSimUsbBus::TDevice {
  // Other is the hub-class bystander. Converter is the plugged converter, whose vendor tells the
  // boot loader from the running firmware. Second is the extra converter, made only with the
  // running identity.
  enum class Kind : uint8_t { Other, Converter, Second };
  Kind kind;
  uint8_t devnum;
  uint16_t vendor;
  uint16_t product;
};

// Keeps a copy of the devnum, which each call matches against the current devices, and the record
// the handle was opened from, which DeviceOf hands back.
struct usb_dev_handle {
  uint8_t devnum;
  struct usb_device* record;
};

namespace {

// Text of the calling thread's last failure, cut to 127 characters. Successful calls leave it
// unchanged.
thread_local char tError[128] = "";

constexpr uint16_t kOtherVendor = 0x1D6B;  // a hub, which the search must pass by
constexpr uint16_t kOtherProduct = 0x0002;

// The record of a device with one configuration, one interface, and its bulk endpoints.
struct usb_device* NewRecord(const TSimUsbBus::TDevice& d, usb_bus* bus) {
  // Every part is allocated with new, and FreeRecord frees the chain config, interface,
  // altsetting, endpoints. From FindDevices on, the bus list owns the record.
  auto* record = new TUsbRecord{};
  // The file name is the devnum padded to three digits, e.g. devnum 3 gives "003".
  std::snprintf(record->filename, sizeof record->filename, "%03u", d.devnum);
  record->bus = bus;
  record->devnum = d.devnum;
  usb_device_descriptor& dd = record->descriptor;
  dd.bLength = USB_DT_DEVICE_SIZE;
  dd.bDescriptorType = USB_DT_DEVICE;
  dd.bcdUSB = 0x0110;
  dd.bDeviceClass = d.kind == TSimUsbBus::TDevice::Kind::Other ? USB_CLASS_HUB : USB_CLASS_VENDOR_SPEC;
  dd.bMaxPacketSize0 = 8;
  dd.idVendor = d.vendor;
  dd.idProduct = d.product;
  dd.iSerialNumber = kSerialStringIndex;
  dd.bNumConfigurations = 1;
  // Both endpoint entries are always filled and allocated as an array of two, which fits delete[]
  // in FreeRecord. The boot identity sets bNumEndpoints to 1, so only its firmware endpoint
  // counts.
  const bool boot = d.vendor == kBootVendor && d.product == kBootProduct;
  auto* endpoints = new usb_endpoint_descriptor[2]{};
  const uint8_t addresses[2] = {boot ? kFirmwareEndpoint : kTelegramOutEndpoint, kTelegramInEndpoint};
  for (int i = 0; i < 2; ++i) {
    endpoints[i].bLength = USB_DT_ENDPOINT_SIZE;
    endpoints[i].bDescriptorType = USB_DT_ENDPOINT;
    endpoints[i].bEndpointAddress = addresses[i];
    endpoints[i].bmAttributes = USB_ENDPOINT_TYPE_BULK;
    endpoints[i].wMaxPacketSize = 64;
  }
  auto* alt = new usb_interface_descriptor{};
  alt->bLength = USB_DT_INTERFACE_SIZE;
  alt->bDescriptorType = USB_DT_INTERFACE;
  alt->bNumEndpoints = boot ? 1 : 2;
  alt->bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  alt->endpoint = endpoints;
  auto* interface = new usb_interface{alt, 1};
  auto* config = new usb_config_descriptor{};
  config->bLength = USB_DT_CONFIG_SIZE;
  config->bDescriptorType = USB_DT_CONFIG;
  config->bNumInterfaces = 1;
  config->bConfigurationValue = 1;
  config->bmAttributes = 0x80;
  config->MaxPower = 50;
  config->interface = interface;
  record->config = config;
  return record;
}

// Undoes NewRecord. A record without a config is freed alone.
void FreeRecord(struct usb_device* record) {
  if (record->config) {
    delete[] record->config->interface->altsetting->endpoint;
    delete record->config->interface->altsetting;
    delete record->config->interface;
    delete record->config;
  }
  delete record;
}

// Two lowercase hex digits per byte, e.g. {0x0A, 0xFF} gives "0aff". Empty input gives an empty
// string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char h[4];
  for (uint8_t b : bytes) {
    std::snprintf(h, sizeof h, "%02x", b);
    out += h;
  }
  return out;
}

// Blanks anywhere are dropped, then each pair of digits becomes one byte appended to out, e.g. "0a
// ff" gives {0x0A, 0xFF}. An odd digit count or a pair that does not parse returns false, and
// bytes already appended stay in out.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text) if (c != ' ') digits += c;
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// A variable that is unset or set to the empty string yields the fallback.
const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Any mode besides terminal and dnc is named sysloader.
const char* ModeName(TSimConverterMode m) {
  switch (m) {
    case TSimConverterMode::Terminal: return "terminal";
    case TSimConverterMode::Dnc: return "dnc";
    default: return "sysloader";
  }
}

}  // namespace

// Never destroyed: a reader thread of the host may still be in a call while the process ends.
TSimUsbBus& TSimUsbBus::Instance() {
  static TSimUsbBus* bus = new TSimUsbBus;
  return *bus;
}

// The bystander takes devnum 1 and mNextDevnum starts at 2. Start-up settings go through Control
// like socket commands, and their answers are discarded. A bad environment value therefore leaves
// that setting at its default. A DNC_USBSIM_START other than boot, running or none leaves the
// converter unplugged.
TSimUsbBus::TSimUsbBus() : mConverter(mModules, 1) {
  mDevices.push_back(std::make_unique<TDevice>(TDevice{TDevice::Kind::Other, 1, kOtherVendor, kOtherProduct}));
  mSerial = Env("DNC_USBSIM_SERIAL", mSerial.c_str());
  Control(std::string("axes ") + Env("DNC_USBSIM_AXES", "1:1"));
  Control(std::string("faults ") + Env("DNC_USBSIM_FAULTS", ""));
  const std::string start = Env("DNC_USBSIM_START", "boot");
  if (start != "none") Control("plug " + start);
}

// Closes whichever pipe ends exist, then frees every record still on the bus list before the bus
// itself.
TSimUsbBus::~TSimUsbBus() {
  if (mNoticeRead >= 0) close(mNoticeRead);
  if (mNoticeWrite >= 0) close(mNoticeWrite);
  if (!mpBus) return;
  for (struct usb_device* d = mpBus->devices; d;) {
    struct usb_device* next = d->next;
    FreeRecord(d);
    d = next;
  }
  delete mpBus;
}

const char* TSimUsbBus::LastError() { return tError; }

// Stores the text for LastError and returns the error unchanged, so callers can write return
// Fail(...).
int TSimUsbBus::Fail(int error, const char* text) {
  std::snprintf(tError, sizeof tError, "%s", text);
  return error;
}

// Milliseconds of the steady clock cut to 32 bits, so the value wraps. The offset set by the clock
// command is added on top.
uint32_t TSimUsbBus::Now() const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(ms) + mClockAheadMs;
}

bool TSimUsbBus::Draw(uint32_t percent) {
  return percent > 0 && std::uniform_int_distribution<uint32_t>(0, 99)(mRandom) < percent;
}

// ---- the bus list --------------------------------------------------------------------------------

int TSimUsbBus::FindBusses() {
  // The single bus is made on the first call and published through libusb's global usb_busses. It
  // returns 1 then, and 0 on every later call.
  std::lock_guard<std::mutex> hold(mMutex);
  if (mpBus) return 0;
  mpBus = new usb_bus{};
  std::snprintf(mpBus->dirname, sizeof mpBus->dirname, "001");
  mpBus->location = 1;
  usb_busses = mpBus;
  return 1;
}

int TSimUsbBus::FindDevices() {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!mpBus) return 0;
  // Reconciles the list with mDevices by devnum in two passes. The first unlinks and frees records
  // whose device left; the second appends a record for each device not yet listed. The count
  // covers both: a boot loader at devnum 2 that came back as devnum 3 gives 2. Before FindBusses
  // it returns 0.
  int changes = 0;
  // Records of devices that left are freed, as libusb does.
  for (struct usb_device* d = mpBus->devices; d;) {
    // next is saved before FreeRecord, so the walk survives freeing d.
    struct usb_device* next = d->next;
    const bool present = std::any_of(mDevices.begin(), mDevices.end(), [&](auto& x) { return x->devnum == d->devnum; });
    if (!present) {
      if (d->prev) d->prev->next = d->next;
      else mpBus->devices = d->next;
      if (d->next) d->next->prev = d->prev;
      FreeRecord(d);
      ++changes;
    }
    d = next;
  }
  // New records go after the current tail, so surviving records keep their place in the list.
  struct usb_device* last = mpBus->devices;
  while (last && last->next) last = last->next;
  for (auto& x : mDevices) {
    bool listed = false;
    for (struct usb_device* d = mpBus->devices; d; d = d->next) listed |= d->devnum == x->devnum;
    if (listed) continue;
    struct usb_device* record = NewRecord(*x, mpBus);
    record->prev = last;
    if (last) last->next = record;
    else mpBus->devices = record;
    last = record;
    ++changes;
  }
  return changes;
}

// Null until FindBusses has run.
usb_bus* TSimUsbBus::Busses() {
  std::lock_guard<std::mutex> hold(mMutex);
  return mpBus;
}

void TSimUsbBus::Enumerate(Presence presence) {
  // Runs with mMutex already held by Control or BulkWrite. The old converter leaves first, so its
  // remove notice comes before the new add. Each plug takes a fresh devnum, so handles to the
  // previous identity fail with -ENODEV, and mConverter starts from reset.
  Unplug();
  mPresence = presence;
  if (presence == Presence::None) return;
  mConverterDevnum = mNextDevnum++;
  const bool boot = presence == Presence::Boot;
  auto d = std::make_unique<TDevice>(TDevice{TDevice::Kind::Converter, mConverterDevnum, boot ? kBootVendor : kRunningVendor,
                                             boot ? kBootProduct : kRunningProduct});
  // The converter keeps its place in front of a second one.
  auto at = std::find_if(mDevices.begin(), mDevices.end(), [](auto& x) { return x->kind == TDevice::Kind::Second; });
  mDevices.insert(at, std::move(d));
  mConverter.Reset();
  Notice("add", mConverterDevnum);
}

void TSimUsbBus::Unplug() {
  // Wakes every BulkRead blocked on mChanged, so each rechecks its handle and returns -ENODEV.
  // With no converter plugged it only resets the state and sends no notice; a second converter
  // stays.
  if (mConverterDevnum != 0) Notice("remove", mConverterDevnum);
  std::erase_if(mDevices, [](auto& x) { return x->kind == TDevice::Kind::Converter; });
  mPresence = Presence::None;
  mConverterDevnum = 0;
  mChanged.notify_all();
}

int TSimUsbBus::HotplugFd() {
  // The pipe is made once, non-blocking and close-on-exec, so notices sent before the first call
  // are not kept. If the pipe cannot be made it returns -1, and a later call tries again.
  std::lock_guard<std::mutex> hold(mMutex);
  if (mNoticeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    mNoticeRead = fds[0];
    mNoticeWrite = fds[1];
  }
  return mNoticeRead;
}

void TSimUsbBus::Notice(const char* action, const std::string& name) {
  // Does nothing until HotplugFd has made the pipe. The write end is non-blocking, so a full pipe
  // fails the write instead of stalling a caller that holds mMutex.
  if (mNoticeWrite < 0) return;
  const std::string line = std::string(action) + " " + name + "\n";
  if (write(mNoticeWrite, line.data(), line.size()) < 0) return;  // a full pipe drops the notice
}

void TSimUsbBus::Notice(const char* action, uint8_t devnum) {
  // Names the device node on bus 001, e.g. devnum 3 gives /dev/bus/usb/001/003.
  char name[32];
  std::snprintf(name, sizeof name, "/dev/bus/usb/001/%03u", devnum);
  Notice(action, name);
}

// ---- handles -------------------------------------------------------------------------------------

TSimUsbBus::TDevice* TSimUsbBus::Live(usb_dev_handle* handle) {
  // The caller holds mMutex. A handle is live while a device with its devnum is on the bus; a null
  // handle or a device that left gives null.
  if (!handle) return nullptr;
  for (auto& x : mDevices) {
    if (x->devnum == handle->devnum) return x.get();
  }
  return nullptr;
}

// Opens only a device still on the bus. The handle is a new allocation that Close deletes.
usb_dev_handle* TSimUsbBus::Open(struct usb_device* device) {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!device) return nullptr;
  if (!std::any_of(mDevices.begin(), mDevices.end(), [&](auto& x) { return x->devnum == device->devnum; })) {
    Fail(-ENODEV, "No such device");
    return nullptr;
  }
  return new usb_dev_handle{device->devnum, device};
}

// Deletes the handle without the lock, since it touches no bus state; the device need not be
// present.
int TSimUsbBus::Close(usb_dev_handle* handle) {
  delete handle;
  return 0;
}

// The record the handle was opened from, or null for a null handle.
struct usb_device* TSimUsbBus::DeviceOf(usb_dev_handle* handle) { return handle ? handle->record : nullptr; }

// Only the serial index is served, on a converter of either kind. The bystander, any other index
// and a zero-length buffer fail with -EPIPE. The converter's text is mSerial, read at each call;
// the second's text is fixed.
int TSimUsbBus::GetString(usb_dev_handle* handle, int index, char* buffer, size_t length) {
  std::lock_guard<std::mutex> hold(mMutex);
  TDevice* d = Live(handle);
  if (!d) return Fail(-ENODEV, "No such device");
  if (d->kind == TDevice::Kind::Other || index != kSerialStringIndex || length == 0) {
    return Fail(-EPIPE, "Broken pipe");
  }
  const std::string text = d->kind == TDevice::Kind::Second ? std::string("SIM0002 2") : mSerial;
  // Copies at most length - 1 bytes and always terminates the string. For example, length 4 with
  // "SIM0001 1" gives "SIM" and returns 3.
  const size_t n = std::min(text.size(), length - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Accepts configuration 0 or 1 on a live device; any other value is -EINVAL.
int TSimUsbBus::SetConfiguration(usb_dev_handle* handle, int configuration) {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!Live(handle)) return Fail(-ENODEV, "No such device");
  return configuration == 0 || configuration == 1 ? 0 : Fail(-EINVAL, "Invalid argument");
}

// No claim state is kept: interface 0 on a live device always succeeds, so a claim can be
// repeated.
int TSimUsbBus::ClaimInterface(usb_dev_handle* handle, int interface) {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!Live(handle)) return Fail(-ENODEV, "No such device");
  return interface == 0 ? 0 : Fail(-EINVAL, "Invalid argument");
}

// Release checks exactly what claim checks.
int TSimUsbBus::ReleaseInterface(usb_dev_handle* handle, int interface) { return ClaimInterface(handle, interface); }

int TSimUsbBus::SetAltInterface(usb_dev_handle* handle, int alternate) {
  std::lock_guard<std::mutex> hold(mMutex);
  if (!Live(handle)) return Fail(-ENODEV, "No such device");
  return alternate == 0 ? 0 : Fail(-EINVAL, "Invalid argument");
}

// The endpoint is ignored; only the handle must be live.
int TSimUsbBus::ResetEndpoint(usb_dev_handle* handle, unsigned) {
  std::lock_guard<std::mutex> hold(mMutex);
  return Live(handle) ? 0 : Fail(-ENODEV, "No such device");
}

// The timeout is ignored, and a write completes at once.
int TSimUsbBus::BulkWrite(usb_dev_handle* handle, int endpoint, const char* bytes, int size, int) {
  std::lock_guard<std::mutex> hold(mMutex);
  TDevice* d = Live(handle);
  if (!d) return Fail(-ENODEV, "No such device");
  if (size < 0 || (size > 0 && !bytes)) return Fail(-EINVAL, "Invalid argument");
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  std::vector<uint8_t> data(b, b + size);
  // The bystander and the second converter accept any endpoint and discard the bytes.
  if (d->kind != TDevice::Kind::Converter) return size;  // the second converter takes and drops
  if (d->vendor == kBootVendor) {
    if (endpoint != kFirmwareEndpoint) return Fail(-EPIPE, "Broken pipe");
    // Every transfer on the firmware endpoint counts as a download and is kept for last-download,
    // whether or not it decodes.
    ++mDownloads;
    mLastDownload = data;
    // A valid image starts the firmware: the loader leaves the bus, the converter comes back.
    if (!DecodeFirmwareDownload(data).empty()) {
      ++mImages;
      // Enumerate runs with mMutex still held. This handle's devnum is gone afterwards, so its
      // next call fails with -ENODEV.
      Enumerate(Presence::Running);
    }
    return size;
  }
  if (endpoint != kTelegramOutEndpoint) return Fail(-EPIPE, "Broken pipe");
  // The error draw comes first, so a failed write is neither recorded as last-write nor passed to
  // the converter.
  if (Draw(mFaults.writeErrorPercent)) return Fail(-EIO, "Input/output error");
  mLastWrite = data;
  mConverter.HostWrite(data, Now());
  // Wakes readers in BulkRead, since the write may have queued an answer.
  mChanged.notify_all();
  return size;
}

int TSimUsbBus::BulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeout) {
  // A unique_lock, so the wait below can release mMutex while the call is blocked.
  std::unique_lock<std::mutex> hold(mMutex);
  TDevice* d = Live(handle);
  if (!d) return Fail(-ENODEV, "No such device");
  // Reads are accepted only on the telegram-in endpoint, whatever the device.
  if (endpoint != kTelegramInEndpoint || size < 0) return Fail(-EINVAL, "Invalid argument");
  // Fault draws happen once per call and only on the running converter. They run in the order
  // unplug, read error, zero-length, and each draws only when its share is set.
  if (d->kind == TDevice::Kind::Converter && d->vendor == kRunningVendor) {
    if (Draw(mFaults.unplugPercent)) {
      Unplug();
      return Fail(-ENODEV, "No such device");
    }
    if (Draw(mFaults.readErrorPercent)) return Fail(-EIO, "Input/output error");
    if (Draw(mFaults.zeroPercent)) return 0;
  }
  // A negative timeout counts as 0, giving one check of the queue and then the timeout result.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
  for (;;) {
    // Looked up again after every wake, because a Control command may have unplugged the converter
    // while the lock was released.
    d = Live(handle);
    if (!d) return Fail(-ENODEV, "No such device");
    // Only the running converter produces input. The boot loader and the second converter just
    // wait until the deadline.
    if (d->kind == TDevice::Kind::Converter && d->vendor == kRunningVendor) {
      if (std::optional<std::vector<uint8_t>> block = mConverter.NextIn(Now())) {
        // A block longer than size is cut, and its remaining bytes are not returned by this call.
        const size_t n = std::min(block->size(), static_cast<size_t>(size));
        std::memcpy(bytes, block->data(), n);
        return static_cast<int>(n);
      }
    }
    // Spurious or unrelated wakes loop back and recheck. Only reaching the deadline ends the wait.
    if (mChanged.wait_until(hold, deadline) == std::cv_status::timeout) break;
  }
  // The timeout command chooses between -ETIMEDOUT and a zero-length result.
  if (mTimeOutIsError) return Fail(-ETIMEDOUT, "Connection timed out");
  return 0;
}

// ---- control -------------------------------------------------------------------------------------

std::string TSimUsbBus::SetFaults(const std::string& arguments) {
  // Fresh structs, so every key not named goes back to its default. Settings apply only after the
  // whole line parses, so one bad item leaves the previous faults in force.
  TSimConverterFaults converter;
  TSimUsbFaults bus;
  std::istringstream in(arguments);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return "error faults: " + item;
    const std::string key = item.substr(0, eq);
    char* end = nullptr;
    // The value is read in base 10 and must parse to the end of the item. An empty value after =
    // reads as 0.
    const unsigned long v = std::strtoul(item.c_str() + eq + 1, &end, 10);
    if (*end != '\0') return "error faults: " + item;
    const uint32_t value = static_cast<uint32_t>(v);
    if (key == "seed") converter.seed = value;
    else if (key == "prefix80") converter.prefix80Percent = value;
    else if (key == "lost") converter.lostPercent = value;
    else if (key == "wrong") converter.wrongPercent = value;
    else if (key == "zero") bus.zeroPercent = value;
    else if (key == "readerr") bus.readErrorPercent = value;
    else if (key == "writeerr") bus.writeErrorPercent = value;
    else if (key == "unplug") bus.unplugPercent = value;
    else return "error faults: " + key;
  }
  mConverter.SetFaults(converter);
  mFaults = bus;
  // Bus draws restart from seed + 1, so the same faults line repeats the same bus draws for the
  // same calls.
  mRandom.seed(converter.seed + 1);
  return "ok";
}

// Runs under Control's lock and reads the converter's counters and modes at a single time stamp.
std::string TSimUsbBus::Status() {
  const uint32_t now = Now();
  std::ostringstream out;
  out << "ok present=" << (mPresence == Presence::None ? "none" : mPresence == Presence::Boot ? "boot" : "running")
      << " devnum=" << int(mConverterDevnum) << " converter=" << ModeName(mConverter.ConverterMode())
      << " cnc=" << ModeName(mConverter.CncMode(now)) << " downloads=" << mDownloads << " images=" << mImages
      << " dnc=" << mConverter.DncTelegrams() << " internal=" << mConverter.InternalTelegrams()
      << " system=" << mConverter.SystemTelegrams() << " baud=" << int(mConverter.BaudCode())
      << " axis=" << int(mConverter.TerminalAxis());
  return out.str();
}

std::string TSimUsbBus::Control(const std::string& command) {
  // Every command runs under mMutex, so it is serialised with the libusb calls. The first word is
  // the verb, and rest is the remainder with one leading blank removed; "second on" gives the verb
  // second and the rest "on".
  std::lock_guard<std::mutex> hold(mMutex);
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (verb == "plug") {
    if (rest != "boot" && rest != "running") return "error plug boot|running";
    Enumerate(rest == "boot" ? Presence::Boot : Presence::Running);
    return "ok";
  }
  if (verb == "unplug") {
    Unplug();
    return "ok";
  }
  if (verb == "notice") {
    const size_t blank = rest.find(' ');
    const std::string action = rest.substr(0, blank);
    if ((action != "add" && action != "remove") || blank == std::string::npos) return "error notice add|remove NAME";
    Notice(action.c_str(), rest.substr(blank + 1));
    return "ok";
  }
  if (verb == "second") {
    // Each call first removes any second converter. Only "on" brings one back, with a fresh
    // devnum, so "second on" twice replugs it.
    if (mSecond) Notice("remove", mSecondDevnum);
    std::erase_if(mDevices, [](auto& x) { return x->kind == TDevice::Kind::Second; });
    mSecond = rest == "on";
    if (mSecond) {
      mSecondDevnum = mNextDevnum++;
      mDevices.push_back(
          std::make_unique<TDevice>(TDevice{TDevice::Kind::Second, mSecondDevnum, kRunningVendor, kRunningProduct}));
      Notice("add", mSecondDevnum);
    }
    mChanged.notify_all();
    return "ok";
  }
  if (verb == "serial") {
    // Takes effect at the next GetString on the converter.
    mSerial = rest;
    return "ok";
  }
  if (verb == "timeout") {
    if (rest != "zero" && rest != "error") return "error timeout zero|error";
    mTimeOutIsError = rest == "error";
    return "ok";
  }
  if (verb == "faults") return SetFaults(rest);
  if (verb == "axes") {
    std::vector<std::pair<int, int>> axes;
    // Each cnc:axis pair is passed to mModules.Add; a list that does not parse adds nothing.
    if (!ParseAxisList(rest, axes)) return "error axes: " + rest;
    for (auto [cnc, axis] : axes) mModules.Add(static_cast<uint8_t>(cnc), static_cast<uint8_t>(axis));
    return "ok";
  }
  if (verb == "inject") {
    std::vector<uint8_t> block;
    // An empty or malformed hex string is refused. The block is handed to the converter as it is,
    // and readers are woken.
    if (!ParseHex(rest, block) || block.empty()) return "error inject HEX";
    mConverter.Inject(std::move(block));
    mChanged.notify_all();
    return "ok";
  }
  if (verb == "terminal") {
    // terminal, terminal-input and flash address CNC 1 at the converter's terminal axis, under the
    // module bus lock.
    auto lock = mModules.Lock();
    TSimAxisModule* cnc = mModules.Find(1, mConverter.TerminalAxis());
    if (!cnc) return "error no CNC";
    cnc->PushTerminalOutput(rest);
    mChanged.notify_all();
    return "ok";
  }
  if (verb == "terminal-input") {
    auto lock = mModules.Lock();
    TSimAxisModule* cnc = mModules.Find(1, mConverter.TerminalAxis());
    if (!cnc) return "error no CNC";
    const std::string& input = cnc->TerminalInput();
    return "ok " + Hex(std::vector<uint8_t>(input.begin(), input.end()));
  }
  if (verb == "clock") {
    // Advances add up, and the leading + is optional. For example, "clock +6000" then "clock 500"
    // runs the clock 6500 ms ahead.
    mClockAheadMs += static_cast<uint32_t>(std::strtoul(rest.c_str() + (rest.starts_with("+") ? 1 : 0), nullptr, 10));
    return "ok";
  }
  if (verb == "chunks") {
    std::istringstream args(rest);
    int n = 0;
    std::string order;
    args >> n >> order;
    // Chunk sizes 2 to 186 are accepted. Any order word other than "reversed" means normal order.
    if (n < 2 || n > 186) return "error chunks 2..186";
    mConverter.SetChunkSize(static_cast<uint8_t>(n));
    mConverter.SetChunksReversed(order == "reversed");
    return "ok";
  }
  if (verb == "flash") {
    std::istringstream args(rest);
    uint32_t address = 0;
    size_t n = 0;
    // The address is read as hex and the count as decimal, so "flash 1000 16" reads 16 bytes from
    // 0x1000. Values that are missing stay 0.
    args >> std::hex >> address >> std::dec >> n;
    auto lock = mModules.Lock();
    TSimAxisModule* cnc = mModules.Find(1, mConverter.TerminalAxis());
    if (!cnc) return "error no CNC";
    return "ok " + Hex(cnc->ReadDump(Dmp_SysBlock, address, n));
  }
  if (verb == "status") return Status();
  if (verb == "last-write") return "ok " + Hex(mLastWrite);
  if (verb == "last-download") return "ok " + Hex(mLastDownload);
  return "error unknown command: " + verb;
}
