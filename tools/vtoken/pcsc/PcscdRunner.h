#pragma once
// A pcscd of its own for tests and benchmarks, with a vpcd reader that
// virtual tokens connect to (VpcdLink.h). Neither the system's pcscd
// service nor its reader files are ever used:
//
//   - pcscd runs in the foreground on a configuration folder of the
//     runner's own (--config DIR) holding one reader file: FRIENDLYNAME as
//     given, DEVICENAME /dev/null:PORT, CHANNELID PORT, LIBPATH the vpcd
//     driver. vpcd then serves two slots, "NAME 00 00" on TCP PORT and
//     "NAME 00 01" on PORT + 1; the runner picks a free pair. (vpcd keeps
//     its slots by slot number alone, so one pcscd serves one vpcd reader.)
//   - pcscd is socket-activated: the runner binds a Unix socket in its
//     folder and hands it over as descriptor 3 (LISTEN_FDS=1, LISTEN_PID),
//     so pcscd binds no fixed socket path, and sets PCSCLITE_CSOCK_NAME in
//     this process, which pcsclite clients here (and in children that
//     inherit the environment) read at their first call.
//   - pcscd still writes its pid file in one fixed place, so only one such
//     pcscd may run on the machine at a time: the runner holds an exclusive
//     flock on kLockPath from Start to Stop, waiting for other runners.
//
// pcscd dies with the process that started it (PR_SET_PDEATHSIG), and Stop
// (or the destructor) ends it and removes the folder, whatever happened.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vtoken {

class CPcscdRunner {
 public:
  static constexpr const char* kLockPath = "/tmp/qvk5730-pcscd.lock";
  static constexpr const char* kPcscdPath = "/usr/sbin/pcscd";
  static constexpr const char* kVpcdDriverPath = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

  CPcscdRunner() = default;
  ~CPcscdRunner() { Stop(); }
  CPcscdRunner(const CPcscdRunner&) = delete;
  CPcscdRunner& operator=(const CPcscdRunner&) = delete;

  // Why no pcscd with vpcd can run here ("" when one can).
  static std::string UnusableReason();

  // Starts pcscd with a vpcd reader of that name and waits (at most 10 s)
  // until it lists both slots. The first Start of a process must come
  // before its first pcsclite call; later ones use the same socket path.
  bool Start(const std::string& friendlyName, std::string& error);
  // Ends pcscd and starts it again on the same socket, folder and ports, as
  // a restarted service would be.
  bool Restart(std::string& error);
  void Stop();

  // The TCP port of slot 00 00 (slot 00 01 is the next one).
  uint16_t Port() const { return m_wPort; }
  // The name pcscd gives a slot.
  std::string SlotName(unsigned int slot = 0) const;
  const std::string& SocketPath() const { return m_socketPath; }
  // pcscd's own output, for failure messages.
  std::string Log() const;

 private:
  bool Launch(std::string& error);
  void EndPcscd();
  bool WaitReady(std::string& error);

  int m_lockFd = -1;
  std::string m_dir;
  std::string m_socketPath;
  int m_listenFd = -1;
  pid_t m_pid = -1;
  std::string m_name;
  uint16_t m_wPort = 0;
};

}  // namespace vtoken
