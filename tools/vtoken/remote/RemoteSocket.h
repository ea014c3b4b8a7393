#pragma once
// A client connection to the virtual token server's remote face on
// 127.0.0.1 (RemoteProtocol.h), over BSD sockets on Linux and Winsock on
// Windows. Every wait has a time limit; a failed or timed-out transfer
// leaves the stream out of step, so callers close the connection then.
// One thread at a time uses an object.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtoken {

class CRemoteSocket {
 public:
  CRemoteSocket() = default;
  ~CRemoteSocket() { Close(); }
  CRemoteSocket(const CRemoteSocket&) = delete;
  CRemoteSocket& operator=(const CRemoteSocket&) = delete;

  // Connects to 127.0.0.1:wPort (closing a connection held before).
  bool Connect(uint16_t wPort);
  void Close();
  bool IsOpen() const { return m_handle != kInvalid; }

  // The whole buffer, or false when the peer is gone or ulTimeoutMs passed.
  bool SendAll(const uint8_t* pbData, size_t nLen, uint32_t ulTimeoutMs);
  bool RecvAll(uint8_t* pbData, size_t nLen, uint32_t ulTimeoutMs);
  // The text and a newline.
  bool SendLine(const std::string& text, uint32_t ulTimeoutMs);
  // One line without its newline (and a CR before it); false for a line
  // longer than nMaxLen.
  bool RecvLine(std::string& line, size_t nMaxLen, uint32_t ulTimeoutMs);
  // Whether the last failed transfer ran out of time (rather than finding
  // the connection gone).
  bool TimedOut() const { return m_bTimedOut; }

 private:
  // A SOCKET on Windows (an unsigned integer as wide as a pointer), a
  // descriptor elsewhere.
  using Handle = uintptr_t;
  static constexpr Handle kInvalid = ~Handle{0};

  // Waits until the socket can be read (or written) before the deadline.
  bool Wait(bool bWrite, uint64_t ullDeadlineMs);

  Handle m_handle = kInvalid;
  bool m_bTimedOut = false;
};

}  // namespace vtoken
