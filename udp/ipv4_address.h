// IPv4 addresses as the UDP link keeps them: a u32 with the first dotted-quad field in the lowest
// byte, as in the host list. Shared by the server's socket and the simulated nodes; the text forms
// of the host list are in module_data_base.h.
#pragma once

#include <cstdint>

constexpr uint32_t kAnyAddress = 0;
constexpr uint32_t kLoopbackAddress = 0x0100007Fu;  // 127.0.0.1

// sin_addr bytes <-> the u32 form: AddressFromInAddr and AddressToInAddr in platform/udp_socket.h.

// 127.x.y.z
inline bool IsLoopbackAddress(uint32_t address) { return (address & 0xFF) == 127; }
