#pragma once
// The card's side of a vpcd reader slot: vpcd (the vsmartcard virtual reader
// driver of pcscd) listens on a TCP port per slot, and a card is in the slot
// while a client is connected there. Every message, both ways, is a 2-byte
// big-endian length and its bytes; from vpcd a single byte is a control
// (00 power off, 01 power on, 02 reset, 04 the ATR, which is answered), and
// anything longer is a command APDU, answered with the reply (data, SW1 SW2).
//
//   vtoken::CCard card;
//   vtoken::CVpcdLink link(card);
//   std::string error;
//   link.Connect(port, error);   // the card is inserted
//   link.Leave();                // and taken out
//
// The link serves vpcd on a thread of its own. Power-on and reset reset the
// card; the ATR is the card's (CCard::SetAtr).

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/core/Card.h"

namespace vtoken {

class CVpcdLink {
 public:
  static constexpr size_t kMaxEvents = 4096;

  // dwClient marks the card's trace entries.
  explicit CVpcdLink(CCard& card, uint32_t dwClient = 0) : m_card(card), m_dwClient(dwClient) {}
  ~CVpcdLink() { Leave(); }
  CVpcdLink(const CVpcdLink&) = delete;
  CVpcdLink& operator=(const CVpcdLink&) = delete;

  // Connects to vpcd at 127.0.0.1:wPort (tried for up to 5 s while nothing
  // listens there yet). A link that is connected leaves first.
  bool Connect(uint16_t wPort, std::string& error);
  // Closes the connection; vpcd then sees no card.
  void Leave();
  bool IsConnected() const;

  // What vpcd sent since the last call, oldest first: "off", "on", "reset",
  // "atr", or a command as upper-case hex. The newest kMaxEvents are kept.
  std::vector<std::string> TakeEvents();

 private:
  void ServeMain(int fd);
  void Record(std::string event);

  CCard& m_card;
  const uint32_t m_dwClient;
  mutable std::mutex m_mutex;
  int m_fd = -1;
  std::thread m_server;
  std::deque<std::string> m_events;
};

}  // namespace vtoken
