#pragma once
// The card's volatile cryptographic state: the chained key operations of
// 80 C6, 80 CA, 80 EA and 80 E8, the session-key slots with their cipher
// contexts, the digest, the key agreements in progress and the last RSA key
// generated for read-out. Cleared by a reset; the chained part also by a DF
// selection, so that a key chosen under one DF's login is not used after it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/SecureBuffer.h"
#include "vtoken/core/Apdu.h"
#include "vtoken/core/CardCrypto.h"
#include "vtoken/core/CardDigest.h"
#include "vtoken/core/CardRsa.h"
#include "vtoken/core/CardTypes.h"
#include "vtoken/core/KeyFiles.h"

namespace vtoken {

inline constexpr size_t SESSION_KEY_SLOTS = 3;
inline constexpr size_t MAX_AGREEMENTS = 4;
// The longest data a chain collects (a 650-byte CRT key fits).
inline constexpr size_t MAX_CHAIN = 1024;

// A data chain: P2 00 starts it, 01 appends, 02 appends and runs. The owner
// is INS << 8 | P1 of the pieces that may continue it (0: none open).
struct SDataChain {
  uint16_t wOwner = 0;
  plat::CSecureBuffer data;

  bool IsOpen(uint16_t owner) const { return wOwner != 0 && wOwner == owner; }
  void Start(uint16_t owner, ByteView piece) {
    wOwner = owner;
    data.Assign(piece.data(), piece.size());
  }
  void Append(ByteView piece) {
    const size_t at = data.size();
    data.Resize(at + piece.size());
    std::copy(piece.begin(), piece.end(), data.data() + at);
  }
  void Close() {
    wOwner = 0;
    data.Clear();
  }
  // Takes one piece for the owner: P2 00 starts the chain, 01 and 02 need it
  // open. bLast tells that P2 was 02. Returns the status word (9000 when
  // taken); a piece that makes the data too long closes the chain.
  uint16_t Take(const CApdu& apdu, uint16_t owner, bool& bLast);
};

// A key chosen for a chained operation, and whether it came from a key file
// (private keys from files need the PIN when they run, too).
struct SChosenKey {
  SCardKey key;
  bool bFromFile = false;
  void Clear() {
    key.Clear();
    bFromFile = false;
  }
};

// The staged SM2 decryption of 80 E8: the key, C1 and C3; C2 follows.
struct SEccDecryptStage {
  bool bActive = false;
  SChosenKey key;
  Bytes c1;
  Bytes c3;
  void Clear() {
    bActive = false;
    key.Clear();
    c1.clear();
    c3.clear();
  }
};

struct SSessionKeySlot {
  bool bInUse = false;
  uint8_t byCode = 0;
  crypto::ECipher cipher = crypto::ECipher::SM4;
  plat::CSecureBuffer key;
  // The OFB register of 80 BC; empty until an IV is given.
  Bytes ofb;
};

// The symmetric context of 80 A2 80.
struct SSymContext {
  bool bActive = false;
  uint16_t wKeyId = 0;
  bool bDecrypt = false;
  bool bCbc = false;
  Bytes chain;  // CBC chaining value
};

// An initiator's agreement state, named by the value V it handed out.
struct SAgreement {
  std::array<uint8_t, 32> v{};
  plat::CSecureBuffer r;
  Bytes rPoint;
};

struct SCryptoSession {
  // Chained operations.
  SDataChain chain;
  SChosenKey publicKey;    // 80 C6: a public-key file or an external key
  SChosenKey privateKey;   // 80 CA: a private-key file or an external key
  SCardKey eccEncryptKey;  // 80 EA
  SEccDecryptStage eccDecrypt;

  // Card-wide state.
  std::array<SSessionKeySlot, SESSION_KEY_SLOTS> slots;
  SSymContext sym;
  CCardDigest digest;
  std::vector<SAgreement> agreements;  // oldest first
  crypto::SRsaKeyPair lastRsa;         // empty n: none generated

  void ClearChain() {
    chain.Close();
    publicKey.Clear();
    privateKey.Clear();
    eccEncryptKey.Clear();
    eccDecrypt.Clear();
  }
};

}  // namespace vtoken
