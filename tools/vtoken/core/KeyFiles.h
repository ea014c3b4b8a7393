#pragma once
// Keys in the card's key files, in the forms the library writes and reads:
//
//   RSA public    6E L n 65 04 e              L = 80 (1024 bits) or 00 (2048)
//   SM2 public    78 20 X 79 20 Y
//   RSA private   70 h p 71 h q 50 h dp 51 h dq 49 h qinv   h = 40 or 80
//                 (330 or 650 bytes), optionally followed by 6E L n 65 04 e
//                 (466 or 914 bytes)
//   SM2 private   64 20 d
//
// A file holds its key from byte 0; the bytes after it are not read. The
// CRT-only private form has no n and no e: n is rebuilt as p·q, and e comes
// from the paired public-key file (the private fid + 0x20, as the library's
// container files pair them), when that file holds the same modulus.

#include <cstdint>

#include "platform/SecureBuffer.h"
#include "vtoken/core/CardRsa.h"
#include "vtoken/core/CardTypes.h"

namespace vtoken {

enum class EKeyAlg { None, Rsa, Sm2 };

// A key as the card runs it: RSA (public, or with its CRT parts) or SM2 (the
// point, and d for a private key).
struct SCardKey {
  EKeyAlg alg = EKeyAlg::None;
  crypto::SRsaKey rsa;
  Bytes point;            // SM2 X || Y
  plat::CSecureBuffer d;  // SM2 private scalar

  bool IsRsa() const { return alg == EKeyAlg::Rsa; }
  bool IsSm2() const { return alg == EKeyAlg::Sm2; }
  void Clear();
};

inline constexpr uint8_t TAG_RSA_N = 0x6E;
inline constexpr uint8_t TAG_RSA_E = 0x65;
inline constexpr uint8_t TAG_SM2_X = 0x78;
inline constexpr uint8_t TAG_SM2_Y = 0x79;
inline constexpr uint8_t TAG_SM2_D = 0x64;
inline constexpr uint16_t PUBLIC_FILE_OFFSET = 0x20;

// Public-key forms; bExact: nothing may follow the key. False for anything
// else, an empty (zero) file among them.
bool ParsePublicKey(ByteView content, bool bExact, SCardKey& key);
// Private-key forms; publicContent is the paired public-key file (may be
// empty). bExact as above.
bool ParsePrivateKey(ByteView content, ByteView publicContent, bool bExact, SCardKey& key);

// The file forms of a key; the RSA private form is the one with n and e.
Bytes RsaPublicFile(const crypto::SRsaKey& key);
plat::CSecureBuffer RsaPrivateFile(const crypto::SRsaKey& key);
Bytes Sm2PublicFile(ByteView xy);
plat::CSecureBuffer Sm2PrivateFile(ByteView d);

}  // namespace vtoken
