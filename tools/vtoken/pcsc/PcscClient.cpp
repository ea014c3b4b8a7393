/*
 * Wraps the PC/SC calls behind plain C++ types. Connect opens a context and a shared card handle,
 * which Transmit and Reset then use and Disconnect gives back; without a connection those two
 * return false and call nothing. ListReaders opens and releases a context of its own.
 */
#include "vtoken/pcsc/PcscClient.h"

#include <PCSC/winscard.h>

#include <cstring>

namespace vtoken {

// The class keeps both handles as plain long; equal sizes let them be stored and passed back
// without loss.
static_assert(sizeof(long) == sizeof(SCARDCONTEXT) && sizeof(long) == sizeof(SCARDHANDLE));

std::vector<std::string> CPcscClient::ListReaders() {
  std::vector<std::string> names;
  SCARDCONTEXT hContext = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &hContext) != SCARD_S_SUCCESS) return names;
  char list[4096];
  DWORD dwLen = sizeof list;
  if (SCardListReaders(hContext, nullptr, list, &dwLen) == SCARD_S_SUCCESS) {
    const char* const pEnd = list + (dwLen < sizeof list ? dwLen : sizeof list);
    // The list is a run of zero-terminated names closed by an empty one: "A\0B\0\0" gives A and B.
    for (const char* p = list; p < pEnd && *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  }
  SCardReleaseContext(hContext);
  return names;
}

bool CPcscClient::HasCard(const std::string& reader) {
  CPcscClient client;
  return client.Connect(reader);
}

bool CPcscClient::Connect(const std::string& reader) {
  Disconnect();
  SCARDCONTEXT hContext = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &hContext) != SCARD_S_SUCCESS) return false;
  SCARDHANDLE hCard = 0;
  DWORD dwProtocol = 0;
  if (SCardConnect(hContext, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard,
                   &dwProtocol) != SCARD_S_SUCCESS) {
    // m_bConnected is still false, so Disconnect would skip this context; it has to be released
    // here.
    SCardReleaseContext(hContext);
    return false;
  }
  m_hContext = hContext;
  m_hCard = hCard;
  m_dwProtocol = dwProtocol;
  m_bConnected = true;
  return true;
}

bool CPcscClient::Transmit(const std::vector<uint8_t>& apdu, std::vector<uint8_t>& reply) {
  if (!m_bConnected) return false;
  reply.resize(MAX_BUFFER_SIZE_EXTENDED);
  // Goes in as the buffer's capacity and comes back as the reply's length, to which the vector is
  // then cut.
  DWORD dwLen = static_cast<DWORD>(reply.size());
  const SCARD_IO_REQUEST* pPci = m_dwProtocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  if (SCardTransmit(m_hCard, pPci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, reply.data(), &dwLen) !=
      SCARD_S_SUCCESS) {
    reply.clear();
    return false;
  }
  reply.resize(dwLen);
  return true;
}

bool CPcscClient::Reset() {
  if (!m_bConnected) return false;
  DWORD dwProtocol = 0;
  if (SCardReconnect(m_hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                     &dwProtocol) != SCARD_S_SUCCESS) {
    return false;
  }
  // A reset can end in another protocol, and Transmit picks its header by this field.
  m_dwProtocol = dwProtocol;
  return true;
}

void CPcscClient::Disconnect() {
  if (!m_bConnected) return;
  SCardDisconnect(m_hCard, SCARD_LEAVE_CARD);
  SCardReleaseContext(m_hContext);
  m_bConnected = false;
  m_dwProtocol = 0;
}

}  // namespace vtoken
