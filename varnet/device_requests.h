// The card servers' device requests live in the platform layer beside the device calls.
#pragma once

#include "platform/device_requests.h"
