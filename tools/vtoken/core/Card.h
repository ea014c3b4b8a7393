#pragma once
// The virtual token's card: command APDU bytes in, reply bytes (data followed
// by SW1 SW2) out, over a persistent image and a volatile power-on session.
// Every member is thread-safe; the card handles one exchange at a time, as a
// real one does.
//
//   vtoken::CCard card;                           // the default formatted image
//   vtoken::Bytes reply;
//   uint16_t sw = card.Transmit({0x80, 0x32, 0x00, 0x04, 0x00}, reply);
//
// Test switches (SCardKnobs, injections) are not part of the image; the
// identity, the seed keys and the file tree are, and are saved with it.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/QvErrors.h"
#include "vtoken/core/CardImage.h"
#include "vtoken/core/CardOS.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

// An answer forced onto matching commands: the command is not executed.
struct SInjection {
  Bytes prefix;          // a command matches when it starts with these bytes
  uint32_t dwNth = 1;    // the first matching command answered so (1: the next one)
  uint32_t dwTimes = 1;  // how many matching commands in a row, from the n-th
  uint16_t wSW = 0x6F00;
  Bytes data;  // reply data sent before the status word
};

// One exchange as the card saw it. Kept in memory only; it holds the data
// fields in clear (PIN cryptograms, keys), so it is never written out.
struct STraceEntry {
  uint64_t qwSeq = 0;
  uint32_t dwClient = 0;
  uint32_t dwTimeMode = 0;
  Bytes command;
  Bytes reply;  // data followed by SW1 SW2
  uint16_t wSW = 0;
  bool bInjected = false;
  // Sent by another client while a GET RESPONSE chain was pending.
  bool bInterleaved = false;
};

class CCard {
 public:
  // A card holding the default image made from the options.
  explicit CCard(const SImageOptions& options = {});
  explicit CCard(CCardImage image);
  CCard(const CCard&) = delete;
  CCard& operator=(const CCard&) = delete;

  // One exchange. The reply is the data followed by SW1 SW2; the status word
  // is returned as well. A command whose first four bytes are zero resets the
  // card and answers the ATR with 9000. dwClient names the sender in the
  // trace; dwTimeMode is recorded as the transport passed it.
  uint16_t Transmit(ByteView command, Bytes& reply, uint32_t dwClient = 0, uint32_t dwTimeMode = 1);
  uint16_t Transmit(std::initializer_list<uint8_t> command, Bytes& reply, uint32_t dwClient = 0,
                    uint32_t dwTimeMode = 1) {
    const Bytes cmd(command);
    return Transmit(ByteView(cmd), reply, dwClient, dwTimeMode);
  }

  // Power cycle: the volatile state goes (current DF back to the MF, security
  // state, challenge, pending GET RESPONSE data); the image stays.
  void Reset();

  // The persistent image. Loading or setting one also resets the card.
  QVRESULT SaveImage(const std::string& path) const;
  QVRESULT LoadImage(const std::string& path);
  CCardImage GetImage() const;
  void SetImage(CCardImage image);

  // Identity items, kept in the image.
  SCardIdentity GetIdentity() const;
  void SetIdentity(const SCardIdentity& identity);
  EGeneration GetGeneration() const;
  void SetGeneration(EGeneration generation);
  void SetCosDate(const Bytes& date);
  void SetAtr(const Bytes& atr);
  void SetSeedKeys(const SSeedKeys& keys);

  // Test switches.
  SCardKnobs GetKnobs() const;
  void SetKnobs(const SCardKnobs& knobs);
  void SetChunkSize(uint32_t dwBytes);  // 0 off, else 1 to 256
  void SetShortRead6C(bool bOn);
  void SetStrictAccess(bool bOn);
  void SetLatency(uint32_t dwMicroseconds);
  void SetEccSignOneCommand(bool bOn);      // off: 00 CB answers 6D00
  void SetCryptDataWithKeyId(bool bOn);     // off: 80 A2 81 answers 6A86
  void SetExportPrivateExponent(bool bOn);  // off: 80 CE 00 01 answers 6A86
  // The next `times` last pieces of an SM2 encryption (80 EA 00 02) answer
  // 6A80 without running; an injection like any other.
  void RejectEccEncryptLast(uint32_t times);
  void AddInjection(const SInjection& injection);
  void ClearInjections();

  // The exchange trace (on by default).
  void SetTraceEnabled(bool bOn);
  std::vector<STraceEntry> GetTrace() const;
  void ClearTrace();
  uint64_t GetExchangeCount() const;
  // Commands that arrived from another client inside a GET RESPONSE chain.
  uint64_t GetInterleaveCount() const;

 private:
  struct SPendingResponse {
    bool bActive = false;
    uint32_t dwClient = 0;
    Bytes data;
    size_t offset = 0;
  };
  struct SInjectionState {
    SInjection rule;
    uint32_t dwSeen = 0;
  };

  bool Inject(ByteView command, SReply& reply);
  void GetResponse(const CApdu& apdu, SReply& reply);
  void StartChain(uint32_t dwClient, SReply& reply);
  void DropPending();
  void ResetLocked();

  mutable std::mutex m_mutex;
  CCardImage m_image;
  SCardKnobs m_knobs;
  CCardOS m_os;
  SPendingResponse m_pending;
  std::vector<SInjectionState> m_injections;
  bool m_bTrace = true;
  std::vector<STraceEntry> m_trace;
  uint64_t m_qwExchanges = 0;
  uint64_t m_qwInterleaved = 0;
};

}  // namespace vtoken
