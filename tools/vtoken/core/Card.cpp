/*
 * Runs one virtual card: command bytes go in, and reply bytes come out with the two status bytes
 * at their end. Transmit applies the latency, then lets an injected failure answer, and otherwise
 * parses the command and passes it to a reset, to GetResponse or to m_os. With chunking on,
 * StartChain parks the reply in m_pending and GetResponse hands it out piece by piece. One mutex
 * guards all state; the private helpers expect it to be held, which is why locked code calls
 * ResetLocked and not Reset.
 */
#include "vtoken/core/Card.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "vtoken/core/CardCrypto.h"

namespace vtoken {

namespace {

// The low byte tells how much is waiting, and 00 stands for 256 or more: 8 bytes give 6108, 255
// give 61FF, 256 give 6100.
uint16_t MoreData(size_t remaining) {
  return static_cast<uint16_t>(0x6100 | (remaining >= 256 ? 0 : remaining));
}

}  // namespace

CCard::CCard(const SImageOptions& options) : CCard(CCardImage::MakeDefault(options)) {}

CCard::CCard(CCardImage image) : m_image(std::move(image)), m_os(m_image, m_knobs) {}

uint16_t CCard::Transmit(ByteView command, Bytes& reply, uint32_t dwClient, uint32_t dwTimeMode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Sleeps with the mutex held, so other clients wait as well, as they would for one busy card.
  if (m_knobs.dwLatencyUs != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(m_knobs.dwLatencyUs));

  // Only counted and traced: the command of the other client still runs and may take or drop the
  // pending data.
  const bool bInterleaved = m_pending.bActive && dwClient != m_pending.dwClient;
  if (bInterleaved) ++m_qwInterleaved;
  const bool bGetResponse = command.size() >= 2 && command[0] == 0x00 && command[1] == 0xC0;

  SReply r;
  // Checked before parsing, so a rule can also match a malformed command. A command answered here
  // never reaches m_os.
  const bool bInjected = Inject(command, r);
  if (bInjected) {
    // An injected failure of GET RESPONSE keeps the pending data, so the host can ask again;
    // another command ends the chain as it would without injection.
    if (!bGetResponse) DropPending();
  } else {
    CApdu apdu;
    if (!apdu.Parse(command)) {
      DropPending();
      r.wSW = SW_WRONG_LENGTH;
    } else if (apdu.IsRaw()) {
      ResetLocked();
      r.data = m_image.Identity().atr;
    } else if (bGetResponse) {
      GetResponse(apdu, r);
    } else {
      // A new command gives up whatever the last one left unread, before it can start a chain of
      // its own.
      DropPending();
      m_os.Process(apdu, r);
      StartChain(dwClient, r);
    }
  }

  reply = std::move(r.data);
  reply.push_back(static_cast<uint8_t>(r.wSW >> 8));
  reply.push_back(static_cast<uint8_t>(r.wSW));
  // Counted whether or not tracing is on, so sequence numbers in the trace have gaps after it was
  // off for a while.
  ++m_qwExchanges;
  if (m_bTrace) {
    STraceEntry e;
    e.qwSeq = m_qwExchanges;
    e.dwClient = dwClient;
    e.dwTimeMode = dwTimeMode;
    e.command.assign(command.begin(), command.end());
    e.reply = reply;
    e.wSW = r.wSW;
    e.bInjected = bInjected;
    e.bInterleaved = bInterleaved;
    m_trace.push_back(std::move(e));
  }
  return r.wSW;
}

bool CCard::Inject(ByteView command, SReply& reply) {
  bool bFired = false;
  for (auto& st : m_injections) {
    const Bytes& p = st.rule.prefix;
    // An empty prefix matches every command. The size check comes first because the comparison
    // reads as many command bytes as the prefix has.
    if (command.size() < p.size() || !std::equal(p.begin(), p.end(), command.begin())) continue;
    // Each matching rule counts the command, even when an earlier rule already answers it, so its
    // turn can pass without firing.
    ++st.dwSeen;
    // 0 is read as 1. With dwNth 3 and dwTimes 2 the rule fires on matches 3 and 4; the 64-bit sum
    // cannot wrap.
    const uint64_t first = st.rule.dwNth == 0 ? 1 : st.rule.dwNth;
    if (!bFired && st.dwSeen >= first && st.dwSeen < first + st.rule.dwTimes) {
      reply.data = st.rule.data;
      reply.wSW = st.rule.wSW;
      bFired = true;
    }
  }
  std::erase_if(m_injections, [](const SInjectionState& st) {
    const uint64_t first = st.rule.dwNth == 0 ? 1 : st.rule.dwNth;
    // Drops a rule after its last turn: in the example above 4 + 1 reaches 3 + 2.
    return st.dwSeen + 1 >= first + st.rule.dwTimes;
  });
  return bFired;
}

// Hands out the pending data in pieces of the asked length.
void CCard::GetResponse(const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (!m_pending.bActive) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  const size_t remaining = m_pending.data.size() - m_pending.offset;
  const size_t want = apdu.Le() == 0 ? 256 : apdu.Le();
  // Asking for too much delivers nothing and moves nothing: with 8 bytes left, an Le of 0 means
  // 256 and gets 6C08, after which the host can repeat with 8.
  if (want > remaining) {
    reply.wSW = static_cast<uint16_t>(0x6C00 | (remaining & 0xFF));
    return;
  }
  auto from = m_pending.data.begin() + static_cast<ptrdiff_t>(m_pending.offset);
  reply.data.assign(from, from + static_cast<ptrdiff_t>(want));
  m_pending.offset += want;
  const size_t left = m_pending.data.size() - m_pending.offset;
  if (left == 0) {
    DropPending();
    return;
  }
  // With a chunk size of 100, a 250-byte reply is announced as 6164, 6164 and 6132. Size 0 occurs
  // here when chunking was turned off in the middle of a chain.
  const size_t chunk = m_knobs.dwChunkSize == 0 ? 256 : std::min<size_t>(m_knobs.dwChunkSize, 256);
  reply.wSW = MoreData(std::min(left, chunk));
}

// With chunking on, a reply with data answers 61xx and keeps the data for
// GET RESPONSE.
void CCard::StartChain(uint32_t dwClient, SReply& reply) {
  // Errors and replies without data go out unchanged, as there is nothing to fetch later.
  if (m_knobs.dwChunkSize == 0 || reply.wSW != SW_OK || reply.data.empty()) return;
  const size_t chunk = std::min<size_t>(m_knobs.dwChunkSize, 256);
  m_pending.bActive = true;
  m_pending.dwClient = dwClient;
  m_pending.data = std::move(reply.data);
  m_pending.offset = 0;
  reply.data.clear();
  reply.wSW = MoreData(std::min(m_pending.data.size(), chunk));
}

void CCard::DropPending() {
  // Overwrites the bytes before the buffer is released, since a reply may hold secret data.
  crypto::Wipe(m_pending.data);
  m_pending = SPendingResponse();
}

void CCard::ResetLocked() {
  DropPending();
  m_os.Reset();
}

void CCard::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetLocked();
}

QVRESULT CCard::SaveImage(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_image.Save(path);
}

QVRESULT CCard::LoadImage(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Loads into a separate image first, so a failed load leaves the card as it was.
  CCardImage image;
  QVRESULT rv = image.Load(path);
  if (rv != QVR_OK) return rv;
  m_image = std::move(image);
  ResetLocked();
  return QVR_OK;
}

CCardImage CCard::GetImage() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_image;
}

void CCard::SetImage(CCardImage image) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image = std::move(image);
  // Pending data and the state in m_os belong to the former image and must not outlive it. The
  // setters for single fields below do not reset.
  ResetLocked();
}

SCardIdentity CCard::GetIdentity() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_image.Identity();
}

void CCard::SetIdentity(const SCardIdentity& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image.Identity() = identity;
}

EGeneration CCard::GetGeneration() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_image.Generation();
}

void CCard::SetGeneration(EGeneration generation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image.SetGeneration(generation);
}

void CCard::SetCosDate(const Bytes& date) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image.Identity().cosDate = date;
}

void CCard::SetAtr(const Bytes& atr) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image.Identity().atr = atr;
}

void CCard::SetSeedKeys(const SSeedKeys& keys) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image.SeedKeys() = keys;
}

SCardKnobs CCard::GetKnobs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_knobs;
}

void CCard::SetKnobs(const SCardKnobs& knobs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs = knobs;
  // Capped because one short GET RESPONSE can ask for no more than 256 bytes.
  m_knobs.dwChunkSize = std::min<uint32_t>(m_knobs.dwChunkSize, 256);
}

void CCard::SetChunkSize(uint32_t dwBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.dwChunkSize = std::min<uint32_t>(dwBytes, 256);
}

void CCard::SetShortRead6C(bool bOn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.bShortRead6C = bOn;
}

void CCard::SetStrictAccess(bool bOn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.bStrictAccess = bOn;
}

void CCard::SetLatency(uint32_t dwMicroseconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.dwLatencyUs = dwMicroseconds;
}

void CCard::SetEccSignOneCommand(bool bOn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.bEccSignOneCommand = bOn;
}

void CCard::SetCryptDataWithKeyId(bool bOn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.bCryptDataWithKeyId = bOn;
}

void CCard::SetExportPrivateExponent(bool bOn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_knobs.bExportPrivateExponent = bOn;
}

void CCard::RejectEccEncryptLast(uint32_t times) {
  // Takes no lock here, because AddInjection locks the mutex itself and a second lock would
  // deadlock.
  AddInjection({{0x80, 0xEA, 0x00, 0x02}, 1, times, SW_WRONG_DATA, {}});
}

void CCard::AddInjection(const SInjection& injection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A rule with no repetitions could never fire, so it is not stored.
  if (injection.dwTimes == 0) return;
  m_injections.push_back({injection, 0});
}

void CCard::ClearInjections() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_injections.clear();
}

void CCard::SetTraceEnabled(bool bOn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Switching off stops recording but keeps the entries so far; ClearTrace removes them.
  m_bTrace = bOn;
}

std::vector<STraceEntry> CCard::GetTrace() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_trace;
}

void CCard::ClearTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_trace.clear();
}

uint64_t CCard::GetExchangeCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_qwExchanges;
}

uint64_t CCard::GetInterleaveCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_qwInterleaved;
}

}  // namespace vtoken
