/*
 * Carries device-layer commands over a socket to a numbered token at the other end, while
 * reporting the HID type and transfer limit. The device name holds port and number: MakeName
 * writes it, and Open parses it and asks for that token in a text line. After the answer "ok" the
 * connection carries binary frames, a 4-byte length and then its bytes, one reply to a command. A
 * failed exchange closes the socket, and later commands get QVR_DEVICE_REMOVED until the device is
 * opened again.
 */
#include "vtoken/remote/DevRemote.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <new>

#include "device/DeviceFactory.h"
#include "device/transport/DevHID.h"
#include "runtime/Log.h"
#include "vtoken/remote/RemoteProtocol.h"

namespace vtoken {
namespace {

// Must stay in lower case: ParseName folds the given name but not this text.
constexpr const char* kNamePrefix = "vtoken-remote-hid:";

// Big-endian: a length of 261 becomes 00 00 01 05.
void PutLength(uint8_t* pb, uint32_t dwLen) {
  pb[0] = static_cast<uint8_t>(dwLen >> 24);
  pb[1] = static_cast<uint8_t>(dwLen >> 16);
  pb[2] = static_cast<uint8_t>(dwLen >> 8);
  pb[3] = static_cast<uint8_t>(dwLen);
}

}  // namespace

CDevice* CDevRemote::Make() { return new (std::nothrow) CDevRemote(); }

std::string CDevRemote::MakeName(uint16_t wPort, uint32_t n) {
  return kNamePrefix + std::to_string(wPort) + ":" + std::to_string(n);
}

// Takes "vtoken-remote-hid:5000:2" apart into port 5000 and number 2, and refuses a name with
// anything left over. The outputs count only when it returns true, as the port may be written
// before a later part fails.
bool CDevRemote::ParseName(const char* szName, uint16_t& wPort, uint32_t& n) {
  if (szName == nullptr) return false;
  const size_t nPrefix = std::strlen(kNamePrefix);
  // The bound keeps the scan inside a name field without a terminator; such a name gives the full
  // size and is refused below.
  const size_t nLen = strnlen(szName, QV_DEV_NAME_SIZE);
  if (nLen <= nPrefix || nLen >= QV_DEV_NAME_SIZE) return false;
  for (size_t i = 0; i < nPrefix; ++i) {
    if (std::tolower(static_cast<unsigned char>(szName[i])) != kNamePrefix[i]) return false;
  }
  const char* p = szName + nPrefix;
  const char* pEnd = szName + nLen;
  // from_chars takes digits alone here, with no sign or space, and reports 70000 as out of range
  // for the 16-bit port.
  const auto port = std::from_chars(p, pEnd, wPort);
  if (port.ec != std::errc() || port.ptr == p || port.ptr == pEnd || *port.ptr != ':' || wPort == 0) return false;
  const auto number = std::from_chars(port.ptr + 1, pEnd, n);
  return number.ec == std::errc() && number.ptr == pEnd && number.ptr != port.ptr + 1;
}

QVRESULT CDevRemote::GetDevType(uint32_t* pdwType) {
  if (pdwType == nullptr) return QVR_INVALID_PARAM;
  *pdwType = QV_DEV_TYPE_HID;
  return QVR_OK;
}

uint32_t CDevRemote::GetMaxTransferLen() { return CDevHID::kMaxTransferLen; }

QVRESULT CDevRemote::Open(const char* szDevName) {
  uint16_t wPort = 0;
  uint32_t n = 0;
  if (!ParseName(szDevName, wPort, n)) return QVR_DEVICE_ERROR;
  std::string answer;
  if (!m_socket.Connect(wPort) || !m_socket.SendLine("token " + std::to_string(n), kOpenTimeoutMs) ||
      !m_socket.RecvLine(answer, remote::kMaxRoleLineLen, kOpenTimeoutMs) || answer != "ok") {
    QVLOG_ERR("CDevRemote::Open %s failed: %s", szDevName, answer.c_str());
    m_socket.Close();
    return QVR_DEVICE_ERROR;
  }
  return QVR_OK;
}

QVRESULT CDevRemote::Close() {
  m_socket.Close();
  return QVR_OK;
}

QVRESULT CDevRemote::ExchangeFailure() {
  // The stream is out of step either way; the token is gone for this object.
  const QVRESULT rv = m_socket.TimedOut() ? QVR_RECV_TIMEOUT : QVR_DEVICE_REMOVED;
  QVLOG_ERR("CDevRemote::__SendAPDU exchange failed, rv = 0x%08x", rv);
  m_socket.Close();
  return rv;
}

QVRESULT CDevRemote::__SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                                uint32_t* pulResponseLen, uint32_t /*dwTimeMode*/) {
  if (pulResponseLen == nullptr || pbCommand == nullptr || ulCommandLen == 0) return QVR_INVALID_PARAM;
  // Refused before anything is sent, so the connection stays usable.
  if (ulCommandLen > remote::kMaxFrameLen) return QVR_BUFFER_TOO_SMALL;
  if (!m_socket.IsOpen()) return QVR_DEVICE_REMOVED;
  // Header and command in one send.
  m_frame.resize(remote::kFrameHeaderLen + ulCommandLen);
  PutLength(m_frame.data(), ulCommandLen);
  std::memcpy(m_frame.data() + remote::kFrameHeaderLen, pbCommand, ulCommandLen);
  uint8_t header[remote::kFrameHeaderLen];
  if (!m_socket.SendAll(m_frame.data(), m_frame.size(), kReplyTimeoutMs) ||
      !m_socket.RecvAll(header, sizeof header, kReplyTimeoutMs)) {
    return ExchangeFailure();
  }
  const uint32_t ulReplyLen = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                              (uint32_t{header[2]} << 8) | header[3];
  // A reply holds at least the two status bytes. With a length outside the range there is no
  // telling where the next frame starts, so the connection is given up.
  if (ulReplyLen < 2 || ulReplyLen > remote::kMaxFrameLen) {
    QVLOG_ERR("CDevRemote::__SendAPDU reply length 0x%08x refused", ulReplyLen);
    m_socket.Close();
    return QVR_DATA_ERROR;
  }
  m_frame.resize(ulReplyLen);
  if (!m_socket.RecvAll(m_frame.data(), ulReplyLen, kReplyTimeoutMs)) return ExchangeFailure();
  const uint32_t ulDataLen = ulReplyLen - 2;
  // The whole frame has been read by now, so a buffer that is too small costs this reply but
  // leaves the stream in step for the next command.
  if (*pulResponseLen < ulDataLen) return QVR_BUFFER_TOO_SMALL;
  if (ulDataLen != 0) {
    if (pbResponse == nullptr) return QVR_INVALID_PARAM;
    std::memcpy(pbResponse, m_frame.data(), ulDataLen);
  }
  *pulResponseLen = ulDataLen;
  // As on every transport, the raw request answers the ATR whatever its
  // status word.
  const bool bRaw = ulCommandLen >= 4 && pbCommand[0] == 0 && pbCommand[1] == 0 && pbCommand[2] == 0 &&
                    pbCommand[3] == 0;
  if (bRaw) return QVR_OK;
  // The status word follows the data: in a 10-byte reply ulDataLen is 8, and bytes 8 and 9, say 90
  // 00, make 0x9000.
  const uint16_t wSW = static_cast<uint16_t>((m_frame[ulDataLen] << 8) | m_frame[ulDataLen + 1]);
  return wSW == 0x9000 ? QVR_OK : QvCardStatus(wSW);
}

}  // namespace vtoken
