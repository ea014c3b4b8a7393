#pragma once
// The virtual token server's remote face over loopback TCP, shared by the
// server (tools/vtoken/server/RemoteFace) and its clients (RemoteSocket,
// DevRemote). A connection's first line picks its role:
//
//   "control\n"   then control lines as on ROOT/control, one answer line each
//   "token N\n"   answered "ok" or "err ..."; then frames both ways, each a
//                 4-byte big-endian length and that many bytes: a command
//                 APDU for token N's card, answered by one frame holding the
//                 card's reply, data || SW1 SW2
//
// The server writes the port it listens on (127.0.0.1 only) into
// ROOT/remote-port, as decimal digits and a newline.

#include <cstdint>

namespace vtoken::remote {

// The largest extended APDU is 4 + 3 + 65535 + 2 bytes, the largest reply
// 65536 + 2: a frame longer than this is refused and its connection closed.
inline constexpr uint32_t kMaxFrameLen = 65536 + 16;
inline constexpr uint32_t kFrameHeaderLen = 4;
// A role line, and an answer line of a token connection.
inline constexpr uint32_t kMaxRoleLineLen = 64;
// An answer line of a control connection, as the control socket bounds a line.
inline constexpr uint32_t kMaxControlLineLen = 4096;
inline constexpr const char* kPortFileName = "remote-port";

}  // namespace vtoken::remote
