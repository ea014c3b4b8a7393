#pragma once
// A device-layer transport that sends every command to a token of a
// vtoken-server over its remote face (RemoteProtocol.h): for tests of
// processes that reach neither the server's hidraw nodes nor its control
// socket, such as the Windows build under Wine. Never part of the library.
//
// Its device names are "vtoken-remote-hid:PORT:N" (any letter case): token N of
// the server listening on 127.0.0.1:PORT; "hid" in the name gets them the
// short names of HID tokens from the SKF layer. It answers as the HID transport
// does: its type is QV_DEV_TYPE_HID, a command carries at most
// CDevHID::kMaxTransferLen data bytes, and an exchange whose connection is
// gone (the token unplugged, the server stopped) answers QVR_DEVICE_REMOVED;
// one the server does not answer within kReplyTimeoutMs QVR_RECV_TIMEOUT,
// and every exchange after either failure QVR_DEVICE_REMOVED.

#include <cstdint>
#include <string>
#include <vector>

#include "device/Device.h"
#include "vtoken/remote/RemoteSocket.h"

namespace vtoken {

class CDevRemote : public CDevice {
 public:
  // How long an exchange waits for the server to answer.
  static constexpr uint32_t kReplyTimeoutMs = 60000;
  // How long opening waits for the server to take the token connection.
  static constexpr uint32_t kOpenTimeoutMs = 10000;

  // A closed transport; null when out of memory. The device factory's maker.
  static CDevice* Make();

  // The device name of token n at the port, and back; false for any other
  // name.
  static std::string MakeName(uint16_t wPort, uint32_t n);
  static bool ParseName(const char* szName, uint16_t& wPort, uint32_t& n);

  QVRESULT GetDevType(uint32_t* pdwType) override;

 protected:
  CDevRemote() = default;
  ~CDevRemote() override = default;

  // QVR_DEVICE_ERROR when the name is not ours, the server cannot be
  // reached or has no such token.
  QVRESULT Open(const char* szDevName) override;
  QVRESULT Close() override;
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                      uint32_t* pulResponseLen, uint32_t dwTimeMode) override;
  uint32_t GetMaxTransferLen() override;

 private:
  // Closes the connection after a failed transfer: QVR_RECV_TIMEOUT when it
  // ran out of time, else QVR_DEVICE_REMOVED.
  QVRESULT ExchangeFailure();

  CRemoteSocket m_socket;
  std::vector<uint8_t> m_frame;
};

}  // namespace vtoken
