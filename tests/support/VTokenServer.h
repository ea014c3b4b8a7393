#pragma once
// A vtoken-server of the test's own: started in a fresh temporary root
// folder, ready when Start returns, stopped (and its mount and folder gone)
// when the object goes.
//
//   QV_REQUIRE_VTOKEN_SERVER();                 // skips where FUSE is unusable
//   qvtest::VTokenServer server;
//   ASSERT_TRUE(server.Start(1)) << server.Error();
//   int fd = open(server.NodePath(0).c_str(), O_RDWR);
//   int n = server.Plug();                       // hidraw number, -1 on failure
//   server.Unplug(n);
//
// The library finds the tokens through its sysfs and device roots set to
// SysDir() and DevDir(). The server dies with the test process.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvtest {

class VTokenServer {
 public:
  VTokenServer() = default;
  ~VTokenServer();
  VTokenServer(const VTokenServer&) = delete;
  VTokenServer& operator=(const VTokenServer&) = delete;

  // Why no server can run here ("" when one can): no server was built, or
  // /dev/fuse cannot be opened.
  static std::string UnusableReason();

  // Starts a server with `tokens` fresh default tokens, then one token per
  // image file (and with bDrive the drive face at DriveDir(), with bRemote
  // the remote face on a free port, written into RemotePortFile()), and
  // waits (at most 10 s) until it answers.
  bool Start(uint32_t tokens = 1, const std::vector<std::string>& images = {}, bool bDrive = false,
             bool bRemote = false);
  // Asks the server to quit and waits for it (then SIGKILL after 10 s);
  // true when it exited with 0. Also removes the root folder.
  bool Stop();

  // One control command; its answer line ("ok ..." or "err ..."), or "" when
  // the server does not answer.
  std::string Command(const std::string& line);
  // plug [IMAGE]: the new token's hidraw number, or -1.
  int Plug(const std::string& image = {});
  // plug id=VVVV:PPPP: a token with other USB ids, or -1.
  int PlugWithIds(uint16_t vendorId, uint16_t productId);
  bool Unplug(int n);
  std::vector<int> List();
  // set N latency MS / set N busy COUNT.
  bool SetLatency(int n, uint32_t ms);
  bool SetBusyPolls(int n, uint32_t polls);
  // set N keyidcrypt 0|1: whether the card takes the symmetric data command
  // that names its key (80 A2 81 id); off, only 80 A2 01 00 works.
  bool SetCryptDataWithKeyId(int n, bool bOn);
  // count N CLA INS: how many commands starting with CLA INS token N's card
  // has been handed, or -1.
  long CommandCount(int n, uint8_t cla, uint8_t ins);
  // vpcd connect PORT [ATR]: a card of the server's own in the vpcd slot at
  // that port; its number, or -1.
  int VpcdConnect(uint16_t port, const std::string& atrHex = {});
  bool VpcdLeave(int n);
  bool VpcdReturn(int n);
  // vpcd events N: off, on, reset, atr or a command in upper-case hex, since
  // the last call.
  std::vector<std::string> VpcdEvents(int n);
  // The same for a prefix of 2 to 7 bytes: the header and the first two
  // data bytes.
  long CommandCount(int n, const std::vector<uint8_t>& prefix);
  // fail N NTH SW: the nth command from now on answers sw without reaching
  // token N's card (nth 0 disarms). fail N: the commands still to come up to
  // it, 0 when none is armed, -1 on error.
  bool FailCommand(int n, uint32_t nth, uint16_t sw);
  long PendingFailure(int n);
  // save N FILE: token N's image into the file (an absolute path).
  bool SaveImage(int n, const std::string& path);
  // The drive face's switches (drive busy, unsigned, size, forge) and what
  // it saw (drive written, drive reloads).
  bool DriveSet(const std::string& what, uint64_t value);
  bool DriveForge(const std::vector<uint8_t>& block);
  std::vector<uint8_t> DriveWritten();
  long DriveReloads();

  const std::string& Root() const { return m_root; }
  std::string DevDir() const { return m_root + "/dev"; }
  std::string SysDir() const { return m_root + "/sys"; }
  std::string DriveDir() const { return m_root + "/drive"; }
  std::string RemotePortFile() const { return m_root + "/remote-port"; }
  std::string NodePath(int n) const { return DevDir() + "/hidraw" + std::to_string(n); }
  pid_t Pid() const { return m_pid; }
  // What went wrong in the last Start or Stop.
  const std::string& Error() const { return m_error; }

 private:
  void Cleanup();

  std::string m_root;
  pid_t m_pid = -1;
  std::string m_error;
};

}  // namespace qvtest

// Skips the test when no server can run here, with the reason; in CI (the
// CI environment variable set) that is a failure instead, since CI must run
// these tests.
#define QV_REQUIRE_VTOKEN_SERVER()                                                     \
  do {                                                                                 \
    const std::string qvWhy = ::qvtest::VTokenServer::UnusableReason();                \
    if (!qvWhy.empty()) {                                                              \
      if (std::getenv("CI") != nullptr) FAIL() << "vtoken-server unusable: " << qvWhy; \
      GTEST_SKIP() << "vtoken-server unusable: " << qvWhy;                             \
    }                                                                                  \
  } while (0)
