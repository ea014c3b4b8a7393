// Linked into qvk5730_gm_vtoken.dll, the Windows tests' build of the DLL,
// and into nothing else: with these two environment variables set, the
// DLL's HID tokens are tokens of a Linux-side vtoken-server reached over
// its remote face (tools/vtoken/remote), so that a Windows program under
// Wine drives them through the exports.
//
//   QVK5730_REMOTE_PORT    the server's port, or the path of its remote-port file
//   QVK5730_REMOTE_TOKENS  the server's token numbers, "N[,N...]"
//
// Loading the DLL only reads the two variables and puts a stand-in into
// the device factory's table: that runs under the loader lock (a static
// constructor, before DllMain's attach), where nothing may open a socket,
// start a thread or wait. The stand-in reads the port and puts the remote
// tokens in place at the first discovery of HID tokens, which the monitor
// thread makes once the loader lock is free.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/DeviceFactory.h"
#include "vtoken/remote/RemoteTokens.h"

namespace {

std::string& PortSetting() {
  static std::string text;
  return text;
}

std::vector<uint32_t>& TokenSetting() {
  static std::vector<uint32_t> tokens;
  return tokens;
}

// "N[,N...]": at most QV_MAX_DEV_SUM numbers of 1 to 9 digits each, nothing
// else; false (and no numbers) otherwise.
bool ParseTokens(const char* szList, std::vector<uint32_t>& tokens) {
  tokens.clear();
  const std::string text(szList);
  size_t at = 0;
  while (true) {
    const size_t end = std::min(text.find(',', at), text.size());
    const std::string number = text.substr(at, end - at);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos ||
        tokens.size() == QV_MAX_DEV_SUM) {
      tokens.clear();
      return false;
    }
    tokens.push_back(static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10)));
    if (end == text.size()) return true;
    at = end + 1;
  }
}

// A port of 1 to 5 digits, else the port in the file of that path; 0 when
// there is none.
uint16_t ReadPort(const std::string& text) {
  if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    return n <= 0xFFFF ? static_cast<uint16_t>(n) : 0;
  }
  return vtoken::RemotePortFromFile(text.c_str());
}

// The factory calls discovery functions under its own lock, so only one
// thread at a time gets here, and only until the remote tokens have taken
// this function's place. Without a port yet it lists nothing and is asked
// again at the next discovery.
QVRESULT DiscoverRemoteTokens(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended) {
  const uint16_t wPort = ReadPort(PortSetting());
  if (wPort == 0) {
    *pulCount = 0;
    return QVR_DEVICE_ERROR;
  }
  vtoken::UseRemoteTokens(wPort, TokenSetting());
  return GetDevTypeOps(QV_DEV_TYPE_HID).pfnDiscover(pNames, pulCount, ulExtended);
}

// No maker: the factory opens only names a discovery listed, and the first
// one that lists any puts the remote tokens' maker in place.
const bool g_bRemoteTokensRecorded = [] {
  const char* szPort = std::getenv("QVK5730_REMOTE_PORT");
  const char* szTokens = std::getenv("QVK5730_REMOTE_TOKENS");
  if (szPort == nullptr || szTokens == nullptr || !ParseTokens(szTokens, TokenSetting())) return false;
  PortSetting() = szPort;
  SetDevTypeOps(QV_DEV_TYPE_HID, SDevTypeOps{&DiscoverRemoteTokens, nullptr});
  return true;
}();

}  // namespace
