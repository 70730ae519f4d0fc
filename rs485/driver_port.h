// Which serial port the RS-485 driver drives: UseController in the driver's service key, a device
// path or COM1..COM99, "----" for none. The driver reads it when it starts; the server's port
// configuration writes it, together with the event-log key of the driver and the dependency of
// the system's serial service on the driver (the port belongs to the driver, not to a login
// terminal, while it is bound).
#pragma once

#include <string>

constexpr const char* kDriverServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kNoController = "----";
constexpr const char* kSerialServiceName = "Serial";
constexpr const char* kDriverEventLogKey = "SYSTEM\\CurrentControlSet\\services\\EventLog\\System\\KD_485COM";
constexpr const char* kDriverEventMessageFile = "%SystemRoot%\\system32\\drivers\\KDDNCCOM.SYS";
constexpr unsigned kDriverEventTypes = 7;

// The device path a UseController value names: "COM3" -> /dev/ttyS2, a path as it is, "" for none
// (empty or beginning with '-').
std::string ControllerPortPath(const std::string& controller);
// Whether a UseController value names the port at devicePath (also through a link to it).
bool ControllerNamesPort(const std::string& controller, const std::string& devicePath);

// UseController of the driver's service ("" when missing).
std::string ReadController(const std::string& driverName);
// Writes UseController (the key created if needed), the event-log key, and the dependency list of
// the serial service: the driver, or none when the port text begins with '-'. False when the
// driver's key cannot be written; the other two are recorded as far as they can be.
bool WriteController(const std::string& driverName, const std::string& port);
