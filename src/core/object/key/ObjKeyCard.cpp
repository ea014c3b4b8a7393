// The key objects' search for the container that holds a public key.

#include <cstring>

#include "core/key/Key.h"
#include "core/object/key/ObjKey.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"
#include "runtime/Log.h"

namespace {

// A 2048-bit key needs 3 + 256 = 259 bytes up to the end of its modulus, which leaves room for the
// exponent item.
constexpr uint32_t kExportRoom = 512;
// The exported key: 'n', a two-byte length, the modulus, then 'e'.
constexpr uint32_t kModulusOffset = 3;

}  // namespace

// Walks the containers in order, pair 0 before pair 1, and stops at the first match. The record's
// flags and algorithm code are tested before a key is opened and exported, so m_bAlgID must be set
// beforehand. The two outputs are written only on a match.
QVRESULT CObjKey::_FindContainerByPubKey(const uint8_t* pbRecords, const uint8_t* pbModulus, uint32_t ulLen,
                                         uint32_t* pulIndex, uint32_t* pulPair) {
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  if (pbRecords == nullptr) {
    const QVRESULT rv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
    if (rv != QVR_OK) return rv;
    pbRecords = abRecords;
  }
  for (uint32_t i = 0; i < QV_CONTAINER_RECORD_COUNT; ++i) {
    const uint8_t* pbRecord = pbRecords + i * QV_CONTAINER_RECORD_SIZE;
    if (pbRecord[rec::kState] == 0) continue;
    for (uint32_t k = 0; k < 2; ++k) {
      if ((pbRecord[rec::kFlags + k] & rec::kFlagPublic) == 0 || pbRecord[rec::kAlg + k] != m_bAlgID) continue;
      IKey* pRaw = nullptr;
      if (IKey::CreateIKey(m_pToken, CardAlgToAlgID(pbRecord[rec::kAlg + k]), static_cast<uint16_t>(i),
                           static_cast<uint16_t>(k), 3, &pRaw) != QVR_OK)
        continue;
      // KeyPtr takes the pointer before any later exit, so each continue or return below releases
      // the key.
      KeyPtr pKey(pRaw);
      uint8_t abKey[kExportRoom];
      uint32_t ulKeyLen = sizeof(abKey);
      if (pKey->Export(QV_BLOB_PUBLIC, abKey, &ulKeyLen) != QVR_OK) continue;
      // Only the bytes the export gave are compared.
      if (ulKeyLen < kModulusOffset + ulLen || abKey[0] != 'n' ||
          static_cast<uint32_t>(abKey[1] << 8 | abKey[2]) != ulLen)
        continue;
      if (std::memcmp(abKey + kModulusOffset, pbModulus, ulLen) != 0) continue;
      *pulIndex = i;
      *pulPair = k;
      return QVR_OK;
    }
  }
  return QVR_CONTAINER_NOT_EXISTS;
}

// Works out container and pair from the file id: with base 0x2F11, file 0x2F16 gives d = 5, so
// container 2, pair 1. On success the caller holds the key and *pbRelease tells it to release it;
// on failure neither output is written.
uint32_t CObjKey::CardKey(uint16_t wFileBase, uint32_t ulKeySpec, IKey** ppKey, uint32_t* pbRelease) {
  if (ppKey == nullptr || pbRelease == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_bToken == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  // A token object not yet bound to a key file has id 0, from which no container could be derived.
  if (m_wFileID == 0) return CKR_KEY_HANDLE_INVALID;
  const uint32_t d = m_wFileID - wFileBase;
  IKey* pKey = nullptr;
  const QVRESULT rv = IKey::CreateIKey(m_pToken, CardAlgToAlgID(m_bAlgID), static_cast<uint16_t>(d / 2),
                                       static_cast<uint16_t>(d % 2), ulKeySpec, &pKey);
  if (rv != QVR_OK) return rv;
  if (pKey == nullptr) return CKR_HOST_MEMORY;
  *ppKey = pKey;
  *pbRelease = 1;
  return CKR_OK;
}

uint32_t CObjKey::ReadCardKey(uint16_t wFileBase, uint32_t ulKeySpec, uint8_t* abRecord, const uint8_t** ppbBlock,
                              uint8_t* pbModulus, uint32_t ulField, uint32_t* pulBits) {
  constexpr uint32_t kExportRoom = 512;
  constexpr uint32_t kModulusOffset = 3;
  IKey* pRaw = nullptr;
  uint32_t bRelease = 0;
  const uint32_t rv = CardKey(wFileBase, ulKeySpec, &pRaw, &bRelease);
  if (rv != CKR_OK) return rv;
  KeyPtr pKey(pRaw);
  uint8_t abKey[kExportRoom];
  uint32_t ulKeyLen = sizeof(abKey);
  QVRESULT qv = pKey->Export(QV_BLOB_PUBLIC, abKey, &ulKeyLen);
  if (qv != QVR_OK) return qv;
  const uint32_t d = m_wFileID - wFileBase;
  qv = m_pToken->ReadContainerInfoFile(abRecord, d / 2, 1);
  if (qv != QVR_OK) return qv;
  // The size follows the algorithm code, and a code other than the 2048-bit one counts as 1024.
  const uint32_t ulBits = m_bAlgID == QV_CARD_ALG_RSA2048 ? 2048 : 1024;
  // The ulField test keeps the copy below from starting before pbModulus.
  if (ulKeyLen < kModulusOffset + ulBits / 8 || abKey[0] != 'n' || ulField < ulBits / 8) return CKR_DATA_INVALID;
  *ppbBlock = abRecord + rec::Block(d % 2);
  std::memset(pbModulus, 0, ulField);
  // In a 256-byte field a 1024-bit modulus starts at offset 128, the alignment the RSA key
  // structures use.
  std::memcpy(pbModulus + ulField - ulBits / 8, abKey + kModulusOffset, ulBits / 8);
  *pulBits = ulBits;
  return CKR_OK;
}

// Text of ulSize characters or more fills the field and leaves no terminator, so readers must
// bound it by the field size.
void CObjKey::PutTextInBlock(uint8_t* pbOut, const char* szText, uint32_t ulSize) {
  std::memset(pbOut, 0, ulSize);
  std::memcpy(pbOut, szText, strnlen(szText, ulSize));
}
