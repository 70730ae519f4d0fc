// The in-process control of the simulated libusb library: the commands of the control socket
// (sim/usb_sim_bus.h) for a program that links the library itself. Returns 0 when the answer
// starts with "ok"; the answer goes into reply (cut to capacity, terminated).
#pragma once

#include <cstddef>

extern "C" int dnc_usbsim_control(const char* command, char* reply, size_t capacity);
