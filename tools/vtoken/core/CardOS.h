#pragma once
// The card operating system: one parsed command in, one answer out, over the
// persistent image and the volatile state of the current power-on session.
// Not thread-safe: CCard serialises every call.

#include <array>
#include <cstdint>

#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardImage.h"
#include "vtoken/core/CardTypes.h"
#include "vtoken/core/CryptoSession.h"

namespace vtoken {

// Behaviour switches that tests set; not part of the image.
struct SCardKnobs {
  // 61xx chunking: 0 answers data directly; 1 to 256 answers 61xx and hands
  // the data out in GET RESPONSE pieces of at most this many bytes.
  uint32_t dwChunkSize = 0;
  // A reply whose length differs from a non-zero Le answers 6Cxx (xx = the
  // length available) instead of the short (or cut) data.
  bool bShortRead6C = false;
  // Enforce the access bytes of EFs and the login needed for private-key use.
  bool bStrictAccess = true;
  // Delay added to every exchange.
  uint32_t dwLatencyUs = 0;
  // SM2 signing with a key file in one command (00 CB) is served; off, it
  // answers 6D00 and only the 80 CA form works.
  bool bEccSignOneCommand = true;
  // The symmetric data command with the key id in P2 (80 A2 81 id) is
  // served; off, it answers 6A86 and only 80 A2 01 00 works.
  bool bCryptDataWithKeyId = true;
  // Item 1 of 80 CE 00 i (the private exponent) is handed out; off, it
  // answers 6A86 and the host computes d.
  bool bExportPrivateExponent = true;
};

// Security levels of the access-byte model: an access byte AB is satisfied
// when B <= level <= A.
inline constexpr uint8_t LEVEL_NONE = 0;
inline constexpr uint8_t LEVEL_USER = 4;
inline constexpr uint8_t LEVEL_ADMIN = 5;

// Volatile state: cleared by a reset, partly by a DF selection.
struct SCardSession {
  SFileNode* pCurrentDF = nullptr;
  SFileNode* pCurrentEF = nullptr;
  uint8_t byLevel = LEVEL_NONE;    // PIN verified in the current DF
  bool bDevAuthenticated = false;  // good 80 82
  bool bMfAuthenticated = false;   // good 00 82 00 01
  bool bHaveChallenge = false;
  std::array<uint8_t, 8> challenge{};  // first 8 bytes of the last 00 84 reply
};

class CCardOS {
 public:
  CCardOS(CCardImage& image, const SCardKnobs& knobs) : m_image(image), m_knobs(knobs) { Reset(); }

  // Power-on: the MF is current, no EF, nothing verified, no challenge.
  void Reset();
  void Process(const CApdu& apdu, SReply& reply);

  // For the command families.
  CCardImage& Image() { return m_image; }
  const SCardKnobs& Knobs() const { return m_knobs; }
  SCardSession& Session() { return m_session; }
  const SCardSession& Session() const { return m_session; }
  SCryptoSession& Crypto() { return m_crypto; }
  EGeneration Generation() const { return m_image.Generation(); }

  // For a command without data whose P3 asks for a length: a reply of another
  // length is cut to Le, or, with the 6C switch, refused with 6Cxx giving the
  // length the card has.
  void FitToLe(const CApdu& apdu, SReply& reply) const;
  // Takes the pending challenge: a protected command consumes it whether it
  // then succeeds or not. False when there is none.
  bool TakeChallenge(std::array<uint8_t, 8>& out);
  // Makes a DF current; the security state is cleared with it.
  void SelectDF(SFileNode* df);
  // Drops every pointer into the subtree before it is removed.
  void Forget(const SFileNode* node);
  // Whether the current security level satisfies an access byte.
  bool AccessAllowed(uint8_t accessByte) const;
  // Key file of the current DF, and of the MF.
  SFileNode* CurrentKeyFile() const;
  SFileNode* MFKeyFile() const;
  // The secure-messaging key: (36, 00) of the current DF, else (F6, 00) of
  // the MF, else the configured K112.
  Bytes SmKey() const;

 private:
  CCardImage& m_image;
  const SCardKnobs& m_knobs;
  SCardSession m_session;
  SCryptoSession m_crypto;
};

}  // namespace vtoken
