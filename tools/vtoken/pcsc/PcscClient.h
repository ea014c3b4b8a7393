#pragma once
// A PC/SC client of its own for tests and benchmarks: pcsclite linked
// directly, beside the library's loaded copy, as another application would
// use it. No pcsclite type shows here, so that callers may include the
// library's headers (whose Windows-style typedefs differ from pcsclite's).

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

class CPcscClient {
 public:
  CPcscClient() = default;
  ~CPcscClient() { Disconnect(); }
  CPcscClient(const CPcscClient&) = delete;
  CPcscClient& operator=(const CPcscClient&) = delete;

  // The readers the service lists (empty when it cannot be reached).
  static std::vector<std::string> ListReaders();
  // Whether a card in the reader can be connected to.
  static bool HasCard(const std::string& reader);

  // Connects to the reader's card, shared, T=0 or T=1, through a context of
  // its own.
  bool Connect(const std::string& reader);
  // One SCardTransmit with the header of the protocol agreed at connect:
  // reply data and SW1 SW2.
  bool Transmit(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& reply);
  // SCardReconnect with a reset of the card.
  bool Reset();
  void Disconnect();
  // The protocol agreed (1 T=0, 2 T=1), 0 when not connected.
  unsigned long Protocol() const { return m_dwProtocol; }

 private:
  long m_hContext = 0;
  long m_hCard = 0;
  unsigned long m_dwProtocol = 0;
  bool m_bConnected = false;
};

}  // namespace vtoken
