#pragma once
// Tokens of a vtoken-server reached over its remote face (RemoteProtocol.h),
// put in place of the HID tokens for the device factory of this process:
//
//   const uint16_t port = vtoken::RemotePortFromFile("Z:\\tmp\\vt\\remote-port");
//   std::string answer;
//   vtoken::RemoteControl(port, "plug", &answer);             // "ok 3"
//   const SDevTypeOps saved = vtoken::UseRemoteTokens(port, {3});
//   ... IDevice::EnumDevice(QV_DEV_TYPE_HID, ...) lists "vtoken-remote-hid:PORT:3" ...
//   SetDevTypeOps(QV_DEV_TYPE_HID, saved);
//   vtoken::RemoteControl(port, "unplug 3", &answer);
//
// Test processes that share one server plug tokens of their own and list
// only those.

#include <cstdint>
#include <string>
#include <vector>

#include "device/DeviceFactory.h"

namespace vtoken {

// From now on the factory lists, for QV_DEV_TYPE_HID, those of the given
// server token numbers that the server at the port has plugged, in the
// order given (at most QV_MAX_DEV_SUM of them), as CDevRemote names, and
// opens them through CDevRemote. Returns the operations it replaced.
SDevTypeOps UseRemoteTokens(uint16_t wPort, const std::vector<uint32_t>& tokens);

// One control line over a control connection of its own; its answer line
// ("ok ..." or "err ...") into *pAnswer when given. False when the server
// cannot be reached or does not answer within 10 s.
bool RemoteControl(uint16_t wPort, const std::string& line, std::string* pAnswer);

// The port in a server's ROOT/remote-port file; 0 when it cannot be read or
// holds no port.
uint16_t RemotePortFromFile(const char* szPath);

}  // namespace vtoken
