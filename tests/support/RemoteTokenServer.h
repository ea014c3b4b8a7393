#pragma once
// Tokens of the run's shared vtoken-server, reached over its remote face,
// for test processes that cannot start a server of their own: the Windows
// tests under Wine. The run starts one Linux-side server with --remote
// (tests/WindowsTests.cmake) and names its port file in the environment
// variable QV_TEST_REMOTE_PORT_FILE. Each test plugs tokens of its own, the
// device factory of the process (and of the children it starts) lists only
// those in place of HID tokens, and they are unplugged when the object goes.
//
// The interface is VTokenServer's, by the test's own token numbers 0, 1, ...
// in the order plugged, whatever numbers the shared server gave them.
//
// Header-only: it uses the device layer, which the support library is below.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "device/DeviceFactory.h"
#include "vtoken/remote/RemoteTokens.h"

namespace qvtest {

inline constexpr const char* kRemotePortFileEnv = "QV_TEST_REMOTE_PORT_FILE";
// "PORT N1 N2 ...": the server tokens a test process hands its children.
inline constexpr const char* kRemoteTokensEnv = "QV_TEST_REMOTE_TOKENS";

inline void SetEnvironment(const char* szName, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(szName, value.c_str());
#else
  setenv(szName, value.c_str(), 1);
#endif
}

// In a child of a test that uses remote tokens, the same tokens.
inline bool UseRemoteTokensFromEnvironment() {
  const char* szTokens = std::getenv(kRemoteTokensEnv);
  if (szTokens == nullptr || *szTokens == '\0') return false;
  std::istringstream in(szTokens);
  unsigned int port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return false;
  std::vector<uint32_t> tokens;
  uint32_t n = 0;
  while (in >> n) tokens.push_back(n);
  vtoken::UseRemoteTokens(static_cast<uint16_t>(port), tokens);
  return true;
}
inline const bool g_bRemoteTokensOfTheParent = UseRemoteTokensFromEnvironment();

class RemoteTokenServer {
 public:
  RemoteTokenServer() = default;
  ~RemoteTokenServer() { Stop(); }
  RemoteTokenServer(const RemoteTokenServer&) = delete;
  RemoteTokenServer& operator=(const RemoteTokenServer&) = delete;

  // Why no shared server can be reached ("" when one can).
  static std::string UnusableReason() {
    const char* szFile = std::getenv(kRemotePortFileEnv);
    if (szFile == nullptr) return std::string(kRemotePortFileEnv) + " is not set";
    if (vtoken::RemotePortFromFile(szFile) == 0) return std::string("no server port in ") + szFile;
    return {};
  }

  // Plugs `tokens` default tokens of the shared server and puts them in
  // place of the HID tokens of this process.
  bool Start(uint32_t tokens = 1) {
    m_error.clear();
    const char* szFile = std::getenv(kRemotePortFileEnv);
    m_port = szFile != nullptr ? vtoken::RemotePortFromFile(szFile) : 0;
    if (m_port == 0) {
      m_error = UnusableReason();
      return false;
    }
    m_saved = vtoken::UseRemoteTokens(m_port, {});
    m_bStarted = true;
    for (uint32_t i = 0; i < tokens; ++i) {
      if (Plug() < 0) return false;
    }
    return true;
  }
  // Unplugs this object's tokens and gives the HID type back.
  bool Stop() {
    if (!m_bStarted) return true;
    bool bOk = true;
    for (size_t i = 0; i < m_numbers.size(); ++i) {
      if (m_numbers[i] >= 0) bOk = Unplug(static_cast<int>(i)) && bOk;
    }
    SetDevTypeOps(QV_DEV_TYPE_HID, m_saved);
    SetEnvironment(kRemoteTokensEnv, "");
    m_numbers.clear();
    m_bStarted = false;
    return bOk;
  }

  // One control line; its answer line, or "" when the server does not answer.
  std::string Command(const std::string& line) {
    std::string answer;
    return vtoken::RemoteControl(m_port, line, &answer) ? answer : std::string();
  }
  // plug: the new token's number of this object, or -1.
  int Plug() {
    const std::string answer = Command("plug");
    long n = -1;
    if (answer.rfind("ok ", 0) != 0 || !(std::istringstream(answer.substr(3)) >> n) || n < 0) {
      m_error = "plug answered \"" + answer + "\"";
      return -1;
    }
    m_numbers.push_back(n);
    Publish();
    return static_cast<int>(m_numbers.size() - 1);
  }
  // The number is dropped from the listing first: the shared server may
  // give it to another process's next plug.
  bool Unplug(int n) {
    if (!IsOurs(n)) return false;
    const long number = m_numbers[n];
    m_numbers[n] = -1;
    Publish();
    return Command("unplug " + std::to_string(number)) == "ok";
  }
  // This object's tokens that are plugged.
  std::vector<int> List() {
    std::vector<int> out;
    for (size_t i = 0; i < m_numbers.size(); ++i) {
      if (m_numbers[i] >= 0) out.push_back(static_cast<int>(i));
    }
    return out;
  }
  bool SetLatency(int n, uint32_t ms) { return Set(n, "latency", ms); }
  bool SetBusyPolls(int n, uint32_t polls) { return Set(n, "busy", polls); }
  bool SetCryptDataWithKeyId(int n, bool bOn) { return Set(n, "keyidcrypt", bOn ? 1 : 0); }
  long CommandCount(int n, uint8_t cla, uint8_t ins) { return CommandCount(n, std::vector<uint8_t>{cla, ins}); }
  long CommandCount(int n, const std::vector<uint8_t>& prefix) {
    if (!IsOurs(n)) return -1;
    std::string line = "count " + std::to_string(m_numbers[n]);
    for (const uint8_t b : prefix) {
      char sz[4];
      std::snprintf(sz, sizeof sz, " %02X", b);
      line += sz;
    }
    return NumberOf(Command(line));
  }
  bool FailCommand(int n, uint32_t nth, uint16_t sw) {
    if (!IsOurs(n)) return false;
    char sz[8];
    std::snprintf(sz, sizeof sz, "%04X", sw);
    return Command("fail " + std::to_string(m_numbers[n]) + " " + std::to_string(nth) + " " + sz) == "ok";
  }
  long PendingFailure(int n) { return IsOurs(n) ? NumberOf(Command("fail " + std::to_string(m_numbers[n]))) : -1; }

  // What went wrong in the last Start or Plug.
  const std::string& Error() const { return m_error; }

 private:
  bool IsOurs(int n) const { return n >= 0 && static_cast<size_t>(n) < m_numbers.size() && m_numbers[n] >= 0; }
  bool Set(int n, const char* szWhat, uint32_t value) {
    return IsOurs(n) &&
           Command("set " + std::to_string(m_numbers[n]) + " " + szWhat + " " + std::to_string(value)) == "ok";
  }
  static long NumberOf(const std::string& answer) {
    long n = -1;
    if (answer.rfind("ok ", 0) != 0 || !(std::istringstream(answer.substr(3)) >> n)) return -1;
    return n;
  }
  // The plugged tokens to this process's factory and to its children.
  void Publish() {
    std::vector<uint32_t> tokens;
    std::ostringstream text;
    text << m_port;
    for (const long n : m_numbers) {
      if (n < 0) continue;
      tokens.push_back(static_cast<uint32_t>(n));
      text << ' ' << n;
    }
    vtoken::UseRemoteTokens(m_port, tokens);
    SetEnvironment(kRemoteTokensEnv, text.str());
  }

  uint16_t m_port = 0;
  std::vector<long> m_numbers;  // the server's number of each token, -1 once unplugged
  SDevTypeOps m_saved;
  bool m_bStarted = false;
  std::string m_error;
};

}  // namespace qvtest

// As VTokenServer.h's, for the shared server.
#define QV_REQUIRE_VTOKEN_SERVER()                                                            \
  do {                                                                                        \
    const std::string qvWhy = ::qvtest::RemoteTokenServer::UnusableReason();                  \
    if (!qvWhy.empty()) {                                                                     \
      if (std::getenv("CI") != nullptr) FAIL() << "no shared vtoken-server: " << qvWhy;       \
      GTEST_SKIP() << "no shared vtoken-server: " << qvWhy;                                   \
    }                                                                                         \
  } while (0)
