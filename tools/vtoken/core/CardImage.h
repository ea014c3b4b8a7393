#pragma once
// The card's persistent state (its EEPROM): identity, the keys the card takes
// as configuration, and the file tree with key records and PIN try counters.
// It survives resets and is saved to and loaded from a token image file.
//
// Image file: UTF-8 text, one item per line, '#' starts a comment, bytes as
// upper-case hex ("-" for none). The first line is "qvtoken-image 1", then
// the identity lines
//   sn-block HEX        reply of 80 32 00 00 (TLV list; tag 03 is the serial)
//   cos-version HEX     reply of 80 32 00 04 (fw major, fw minor, hw major, hw minor)
//   cos-date HEX        reply of 80 32 00 05 (BCD century, year, month, day)
//   devauth-alg HEX     reply of 80 32 00 06 (06: SM4)
//   capabilities HEX    reply of 80 32 00 07 (symmetric, hash, asymmetric)
//   label HEX           label text, 0 to 32 bytes
//   atr HEX             answer to reset
//   total-space N       bytes of the card's file space
//   seed-k64 HEX, seed-k96 HEX, seed-k112 HEX   the seed keys (16 bytes each)
// (in any order; a missing one keeps its blank value) and then the file
// tree, the MF first (absent on an erased card):
//   df FID size=N access=HEX8 name=HEX      opens a DF (size: reserved space)
//   ef FID type=HH size=N access=HEX8 k=HHHH [data=HEX]   (no data: zeros)
//   key TYPE ID ACCESS USAGE RETRY ATTR CHANGED KEYHEX    record of the last ef,
//                                                         which is a key file
//   end                                      closes the innermost DF
// FIDs and single bytes are hex, N decimal.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/QvErrors.h"
#include "vtoken/core/CardTypes.h"
#include "vtoken/core/FileNode.h"

namespace vtoken {

// Keys that the library derives from its built-in seed and that the card
// must know too (DeriveSeedKey selectors 64, 96 and 112). The card takes them
// as configuration: K112 is the last fallback of the secure-messaging key,
// K96 that of the MF external-authentication key; all three go into the MF
// key file of the default image. The defaults are fixed test values, not the
// library's derivation: tests that talk secure messaging to the library set
// the real ones.
struct SSeedKeys {
  std::array<uint8_t, 16> k64{};
  std::array<uint8_t, 16> k96{};
  std::array<uint8_t, 16> k112{};
  static SSeedKeys TestDefaults();
};

struct SCardIdentity {
  Bytes snBlock;
  Bytes cosVersion;
  Bytes cosDate;
  Bytes devAuthAlg;
  Bytes capabilities;
  Bytes label;
  uint32_t dwTotalSpace = 0x10000;
  Bytes atr;
};

// What the default image is made from.
struct SImageOptions {
  EGeneration generation = EGeneration::V2;
  Bytes serial = {0x51, 0x56, 0x4B, 0x35, 0x37, 0x33, 0x30, 0x01};  // 8 or 16 bytes
  Bytes cosDate = {0x20, 0x22, 0x01, 0x15};
  std::string label = "QVK5730 Virtual Token";
  uint32_t dwTotalSpace = 0x10000;
  // MF key record (3F, 00): the device-authentication key, SM4 (code 06).
  Bytes devAuthKey = {'1', '2', '3', '4', '5', '6', '7', '8',
                      '1', '2', '3', '4', '5', '6', '7', '8'};
  uint8_t byDevAuthRetry = 0x0F;
  SSeedKeys seedKeys = SSeedKeys::TestDefaults();
  // The two MF PIN records (F7, 01) and (F8, 01) hold the SHA-1 of these.
  std::string mfPin1 = "97031642";
  std::string mfPin2 = "40627195";
  // Format record: API flags (byte 2), common-application model (byte 3) and
  // the number of application DFs the free space is shared among.
  uint8_t byApiFlags = 0x04;
  uint8_t byCommonModel = 2;
  uint32_t dwAppShare = 4;
  // false: an erased card without MF.
  bool bFormatted = true;
};

class CCardImage {
 public:
  // A blank card (default identity, no MF).
  CCardImage();
  CCardImage(const CCardImage& other);
  CCardImage& operator=(const CCardImage& other);
  CCardImage(CCardImage&&) noexcept = default;
  CCardImage& operator=(CCardImage&&) noexcept = default;
  ~CCardImage() = default;

  // A token formatted the way the library formats one: MF 3F00 with its key
  // file 0x0000 (six records), the empty application table 0x000A (768 zero
  // bytes) and the format record in 0x0001 (256 bytes).
  static CCardImage MakeDefault(const SImageOptions& options = {});

  SCardIdentity& Identity() { return m_identity; }
  const SCardIdentity& Identity() const { return m_identity; }
  SSeedKeys& SeedKeys() { return m_seedKeys; }
  const SSeedKeys& SeedKeys() const { return m_seedKeys; }

  EGeneration Generation() const;
  // Rewrites the firmware-major byte of the COS version: 01 for V1, 02 for V2.
  void SetGeneration(EGeneration generation);

  SFileNode* MF() const { return m_pMF.get(); }
  void SetMF(std::unique_ptr<SFileNode> mf);
  // The node at a path of fids from the MF, e.g. {0x3F00, 0x4F02, 0xEF02}.
  SFileNode* Find(std::span<const uint16_t> path) const;

  // Space left for a new file in the DF, and on the whole card.
  uint64_t FreeSpaceIn(const SFileNode* df) const;
  uint64_t FreeSpace() const;

  std::string ToText() const;
  // Replaces the image only when the whole text is valid (QVR_DATA_ERROR otherwise).
  QVRESULT FromText(std::string_view text);
  // Written to a temporary file and renamed, readable by the owner only.
  QVRESULT Save(const std::string& path) const;
  // QVR_FILE_NOT_FOUND, QVR_DATA_ERROR; the image is unchanged on failure.
  QVRESULT Load(const std::string& path);

 private:
  struct Blank {};
  explicit CCardImage(Blank) {}

  SCardIdentity m_identity;
  SSeedKeys m_seedKeys;
  std::unique_ptr<SFileNode> m_pMF;
};

// Upper-case hex of bytes, and back (false on an odd length or a bad digit).
std::string ToHex(ByteView bytes);
bool FromHex(std::string_view hex, Bytes& out);

}  // namespace vtoken
