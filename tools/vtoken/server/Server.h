#pragma once
// vtoken-server: serves virtual tokens over their HID face to any number of
// processes. Under its root folder it makes
//
//   ROOT/dev       a FUSE mount holding hidrawN for every plugged token
//   ROOT/sys/...   the fake sysfs entries of those tokens (see SysfsTree.h)
//   ROOT/control   the control socket
//   ROOT/drive     with --drive: a FUSE mount standing in for a token seen as
//                  a removable drive, holding PlaceHolder.key (DriveFs.h)
//   ROOT/remote-port  with --remote PORT: the port of the remote face, a TCP
//                  listener on 127.0.0.1 (PORT 0: any free one), written
//                  whole before the server says it is ready. A connection's
//                  first line is "control" (then the control lines below,
//                  answered as on ROOT/control) or "token N" (answered "ok"
//                  or "err ..."; then frames of a 4-byte big-endian length
//                  and the bytes, each a command APDU for token N's card,
//                  each answered by one frame data || SW1 SW2). Unplugging N
//                  closes its token connections (RemoteFace.h,
//                  vtoken/remote/RemoteProtocol.h)
//
// and removes them again when it stops (a quit command, SIGTERM,
// SIGINT or SIGHUP). Control commands, one per line, answered by one line
// "ok ..." or "err <reason>":
//
//   plug [id=VVVV:PPPP] [IMAGE]   ok N   plug a token (default image, or the
//                                        image file) as hidrawN, lowest free N
//   unplug N                      ok
//   list                          ok N1 N2 ...
//   set N latency MS              ok     reply ready no sooner than MS after
//                                        each command
//   set N busy COUNT              ok     COUNT "not ready" polls per command
//   count N CLA INS               ok K   K commands starting with CLA INS (two
//                                        hex digits each) handed to the card
//   vpcd connect PORT [ATR]       ok N   a card of its own (default image; the
//                                        ATR in hex when given) put into the
//                                        vpcd reader slot at 127.0.0.1:PORT
//   vpcd leave N                  ok     card N taken out of its slot
//   vpcd return N                 ok     and put back (the same card)
//   vpcd events N                 ok E1 E2 ...  what vpcd sent card N since the
//                                        last ask: off, on, reset, atr or a
//                                        command in hex
//   fail N NTH SW                 ok     the NTH command from now on (1: the
//                                        next) answers SW (four hex digits)
//                                        without reaching the card; NTH 0
//                                        disarms
//   fail N                        ok K   K commands to come up to the armed
//                                        failure, 0 when none is armed
//   save N FILE                   ok     the card's image into FILE (an
//                                        absolute path; mode 0600)
//   drive busy COUNT              ok     COUNT reads answer "busy" after each
//                                        command
//   drive unsigned COUNT          ok     COUNT reads answer the block as
//                                        written (no response signature)
//   drive size BYTES              ok     the size statfs reports
//   drive nodirect 0|1            ok     1: opens asking for O_DIRECT refused
//   drive forge HEX               ok     the response block to the next
//                                        command, as given
//   drive written                 ok HEX the last block written at the command
//                                        offset
//   drive reloads                 ok K   reload-response commands since the
//                                        last command
//   quit                          ok     stop the server

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vtoken/hid/CoreHidCard.h"
#include "vtoken/hid/HidToken.h"
#include "vtoken/pcsc/VpcdLink.h"
#include "vtoken/server/ControlSocket.h"
#include "vtoken/server/DriveFs.h"
#include "vtoken/server/HidFs.h"
#include "vtoken/server/RemoteFace.h"
#include "vtoken/server/SysfsTree.h"

namespace vtoken {

struct SServerOptions {
  std::string root;
  uint32_t dwTokens = 0;            // fresh default tokens plugged at start
  bool bBlank = false;              // those tokens blank (erased, no MF)
  std::vector<std::string> images;  // then one token per image file
  bool bDrive = false;              // the drive face at ROOT/drive
  bool bRemote = false;             // the remote face on 127.0.0.1:wRemotePort
  uint16_t wRemotePort = 0;         // 0: any free port
};

class CServer {
 public:
  explicit CServer(SServerOptions options) : m_options(std::move(options)) {}
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Sets up, serves until told to stop, tears down. The process exit code.
  int Run();

 private:
  bool Start(std::string& error);
  void Stop();
  std::string Execute(const std::string& line);
  // Execute for any face: one command at a time.
  std::string ExecuteLocked(const std::string& line);
  // A default card is formatted unless bFormatted is false.
  bool Plug(const std::string& image, const SHidIdentity& identity, unsigned int& n,
            std::string& error, bool bFormatted = true);
  bool Unplug(unsigned int n, std::string& error);
  std::string ExecuteVpcd(const std::vector<std::string>& args);
  std::string ExecuteDrive(const std::vector<std::string>& args);

  // A card in a vpcd reader slot.
  struct SVpcdCard {
    std::unique_ptr<CCoreHidCard> pCard;
    std::unique_ptr<CVpcdLink> pLink;
    uint16_t wPort = 0;
  };

  SServerOptions m_options;
  CHidFs m_fs;
  CDriveFs m_drive;
  CSysfsTree m_sysfs;
  CControlSocket m_control;
  CRemoteFace m_remote;
  std::mutex m_executeMutex;  // the commands and the token tables below
  std::map<unsigned int, std::shared_ptr<CHidToken>> m_tokens;  // by hidraw number
  std::map<unsigned int, SVpcdCard> m_vpcdCards;
  std::map<unsigned int, CCoreHidCard*> m_cards;                 // each token's card, owned by it
  uint32_t m_dwDefaultCards = 0;
  bool m_bMadeRoot = false;
  bool m_bMadeDev = false;
  bool m_bMadeDrive = false;
  std::atomic<bool> m_bQuit{false};
  int m_signalFd = -1;
  int m_quitFd = -1;  // readable once a remote control connection asked to quit
};

}  // namespace vtoken
