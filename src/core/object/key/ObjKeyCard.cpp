// The key objects' search for the container that holds a public key.

#include <cstring>

#include "core/key/Key.h"
#include "core/object/key/ObjKey.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kExportRoom = 512;
// The exported key: 'n', a two-byte length, the modulus, then 'e'.
constexpr uint32_t kModulusOffset = 3;

}  // namespace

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
