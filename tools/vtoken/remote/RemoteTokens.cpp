/*
 * Lets a test process swap the factory's HID tokens for chosen tokens of a running server.
 * UseRemoteTokens stores the port and token numbers in shared state and installs
 * DiscoverRemoteTokens, which reads that state at each enumeration and asks the server through
 * RemoteControl what is plugged. A mutex guards the state.
 */
#include "vtoken/remote/RemoteTokens.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "vtoken/remote/DevRemote.h"
#include "vtoken/remote/RemoteProtocol.h"
#include "vtoken/remote/RemoteSocket.h"

namespace vtoken {
namespace {

constexpr uint32_t kControlTimeoutMs = 10000;

// What the discovery lists: the factory's discovery is a plain function.
// Made at first use, so that a test process may set it from its static
// initialisers.
struct SRemoteTokens {
  std::mutex mutex;
  uint16_t wPort = 0;
  std::vector<uint32_t> tokens;
};
SRemoteTokens& RemoteTokens() {
  static SRemoteTokens s_tokens;
  return s_tokens;
}

QVRESULT DiscoverRemoteTokens(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t /*ulExtended*/) {
  if (pNames == nullptr || pulCount == nullptr) return QVR_INVALID_PARAM;
  // The whole table is cleared, so the caller's array must have room for QV_MAX_DEV_SUM names
  // whatever the count turns out to be.
  std::memset(pNames, 0, QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE);
  *pulCount = 0;
  uint16_t wPort = 0;
  std::vector<uint32_t> wanted;
  {
    // The state is copied and the lock released before the server is asked, so a slow answer does
    // not hold up UseRemoteTokens.
    SRemoteTokens& state = RemoteTokens();
    std::lock_guard lock(state.mutex);
    wPort = state.wPort;
    wanted = state.tokens;
  }
  std::string answer;
  if (!RemoteControl(wPort, "list", &answer)) return QVR_NOT_SUPPORTED;
  std::istringstream in(answer);
  std::string word;
  in >> word;
  if (word != "ok") return QVR_NOT_SUPPORTED;
  std::vector<uint32_t> plugged;
  uint32_t n = 0;
  while (in >> n) plugged.push_back(n);
  // The order comes from the wanted list, not from the server: wanted {5, 3, 9} and the answer "ok
  // 3 5" give token 5, then token 3.
  for (const uint32_t token : wanted) {
    if (*pulCount == QV_MAX_DEV_SUM) break;
    bool bPlugged = false;
    for (const uint32_t p : plugged) bPlugged = bPlugged || p == token;
    if (!bPlugged) continue;
    const std::string name = CDevRemote::MakeName(wPort, token);
    std::memcpy(pNames[*pulCount], name.c_str(), name.size() + 1);
    ++*pulCount;
  }
  return QVR_OK;
}

}  // namespace

SDevTypeOps UseRemoteTokens(uint16_t wPort, const std::vector<uint32_t>& tokens) {
  {
    SRemoteTokens& state = RemoteTokens();
    std::lock_guard lock(state.mutex);
    state.wPort = wPort;
    state.tokens = tokens;
  }
  return SetDevTypeOps(QV_DEV_TYPE_HID, {DiscoverRemoteTokens, CDevRemote::Make});
}

bool RemoteControl(uint16_t wPort, const std::string& line, std::string* pAnswer) {
  if (pAnswer != nullptr) pAnswer->clear();
  // A newline inside the text would make two commands of it, while a single answer is read.
  if (wPort == 0 || line.find('\n') != std::string::npos) return false;
  CRemoteSocket socket;
  std::string answer;
  if (!socket.Connect(wPort) || !socket.SendLine("control", kControlTimeoutMs) ||
      !socket.SendLine(line, kControlTimeoutMs) ||
      !socket.RecvLine(answer, remote::kMaxControlLineLen, kControlTimeoutMs)) {
    return false;
  }
  if (pAnswer != nullptr) *pAnswer = answer;
  return true;
}

uint16_t RemotePortFromFile(const char* szPath) {
  if (szPath == nullptr) return 0;
  FILE* pFile = std::fopen(szPath, "rb");
  if (pFile == nullptr) return 0;
  // Up to 15 bytes are read, enough for a port of five digits, its newline and a sign of further
  // content. "40213\n" gives nRead 6 and nDigits 5, and passes.
  char text[16] = {};
  const size_t nRead = std::fread(text, 1, sizeof(text) - 1, pFile);
  std::fclose(pFile);
  size_t nDigits = 0;
  while (nDigits < nRead && text[nDigits] >= '0' && text[nDigits] <= '9') ++nDigits;
  // Digits, then the newline and nothing else.
  if (nDigits == 0 || nDigits + 1 != nRead || text[nDigits] != '\n') return 0;
  uint16_t wPort = 0;
  const auto parsed = std::from_chars(text, text + nDigits, wPort);
  // A number beyond 16 bits, such as 70000, is reported by from_chars as out of range and becomes
  // 0.
  return parsed.ec == std::errc() ? wPort : 0;
}

}  // namespace vtoken
