// The control codes of the test driver echo_driver (a test helper, not a product driver).
#pragma once

#include <cstdint>

namespace echodrv {
constexpr uint32_t kEcho = 0x00222000u;      // answers the input unchanged
constexpr uint32_t kFill = 0x00222004u;      // input u32 count, u8 byte: count copies of the byte
constexpr uint32_t kNoAnswer = 0x00222008u;  // never answered
constexpr uint32_t kCrash = 0x0022200Cu;     // the driver aborts
constexpr uint32_t kFailWith = 0x00222010u;  // input u32: answered with that error code
constexpr uint32_t kPid = 0x00222014u;       // u32 process id of the driver
constexpr uint32_t kReadOnly = 0x00226018u;  // needs read access (bit 14): answers "ok"
}  // namespace echodrv
