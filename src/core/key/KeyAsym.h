#pragma once
// CKeyAsym: what the RSA and SM2 key classes share. A key is either one of
// the two key pairs of a container on the token (container index 0 to 9,
// key number 0 exchange or 1 signature; the private key never leaves the
// card) or a temporary key that holds only a public key given by the
// caller (container index and key number 0xFFFF).
//
// The public key is kept in the key data once read from the card (or
// generated, or imported): the RSA classes keep the card's item form ('n'
// and 'e', each a tag, a two-byte big-endian length and the value), the SM2
// class the 132-byte ECCPUBLICKEYBLOB.
//
// Common refusals, before the card is touched: key spec 0 or 4 (no key pair)
// QVR_KEY_FORMAT_ERROR; a card operation asked of a temporary key
// QVR_KEY_NOT_FOUND; a container index of 10 or more, or a key number of 2
// or more, QVR_CONTAINER_INDEX_INVALID (they would name another container's
// files).

#include <array>
#include <cstdint>

#include "core/key/Key.h"

class CKeyAsym : public CKey {
 public:
  // The room for a public key.
  static constexpr uint32_t kKeyDataSize = 1024;

  // Import of a temporary key's public key (blob type 2); the form is the
  // class's (CheckPublicBlob). Afterwards the container index reads 0.
  QVRESULT Import(uint32_t dwBlobType, const uint8_t* pbBlob, uint32_t ulLen, uint32_t dwFlags) override;
  QVRESULT EncryptInit(uint32_t bUsingForCSP) override;
  QVRESULT DecryptInit() override;

  bool IsTemporary() const { return m_bTemporary != 0; }
  uint16_t GetKeyNumber() const { return m_wKeyNumber; }
  uint16_t PriKeyFileID() const { return static_cast<uint16_t>(QV_PRI_KEY_FILE_BASE + 2 * m_wKeyIndex + m_wKeyNumber); }
  uint16_t PubKeyFileID() const { return static_cast<uint16_t>(QV_PUB_KEY_FILE_BASE + 2 * m_wKeyIndex + m_wKeyNumber); }

 protected:
  CKeyAsym(IDevice* pDevice, uint32_t ulAlgID, uint16_t wKeyIndex, uint16_t wKeyNumber, uint32_t dwKeySpec);
  // The copy Duplicate makes: the key and its public key, no operation.
  CKeyAsym(const CKeyAsym& source);
  CKeyAsym& operator=(const CKeyAsym&) = delete;
  ~CKeyAsym() override = default;

  // Whether a public-key blob of ulLen bytes has the class's form.
  virtual bool CheckPublicBlob(const uint8_t* pbBlob, uint32_t ulLen) const = 0;

  // The checks every operation on the key pair makes, in order: a key spec
  // that names a pair, then (bCard) a key on the card whose files exist.
  QVRESULT CheckKeyPair(bool bCard) const;
  // The u32 value of a key parameter in the output form every key
  // parameter has.
  static QVRESULT PutParam(uint32_t dwValue, uint8_t* pbValue, uint32_t* pulLen);
  // The key data in the output form: size query, copy, or
  // QVR_BUFFER_TOO_SMALL with the length set.
  QVRESULT PutKeyData(uint8_t* pbOut, uint32_t* pulLen) const;

  std::array<uint8_t, kKeyDataSize> m_abKeyData{};
  uint16_t m_wKeyNumber;
  uint32_t m_ulKeyDataLen = 0;
  uint32_t m_bTemporary;
  uint32_t m_bEncrypting = 0;
  uint32_t m_bDecrypting = 0;
};
