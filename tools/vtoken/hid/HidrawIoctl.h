#pragma once
// A token node's answers to the hidraw ioctls, as the kernel's hidraw driver
// gives them for a USB HID device: the report descriptor and its size, the
// bus and ids, the name, and feature reports in both directions. Any other
// request answers -ENOTTY; every request of an unplugged token -ENODEV.

#include <cstdint>
#include <span>

#include "vtoken/hid/HidToken.h"

namespace vtoken {

// data is the request's argument area, as large as the request encodes (in
// and out). Returns the ioctl's result (>= 0) or -errno.
int HidrawIoctl(CHidToken& token, unsigned int cmd, std::span<uint8_t> data, uint32_t dwClient);

}  // namespace vtoken
