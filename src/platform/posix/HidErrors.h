#pragma once
// How the hidraw driver's errno values read as the Windows errors of the HID
// class driver, whose values the HID transport's rules are written against.

#include <cstdint>

namespace plat {

// ETIMEDOUT (a USB control transfer that timed out) -> kErrorSemTimeout;
// ENODEV, ESHUTDOWN, ENXIO (the device went away) and ENOTCONN (the server
// of a FUSE-backed node went away) -> kErrorDeviceNotConnected; ENOENT and
// ENOTDIR -> kErrorFileNotFound; EACCES and EPERM -> kErrorAccessDenied;
// EINVAL -> kErrorInvalidParameter; anything else (EPIPE for a stalled
// transfer, EIO, EPROTO, EBADF, ...) -> kErrorGenFailure.
uint32_t HidErrorFromErrno(int nErrno);

}  // namespace plat
