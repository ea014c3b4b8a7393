// The card side of the RSA private-key objects: import, the key block, the
// copy to the token, the read-back and the removal.

#include <cstring>

#include "core/container/ContainerFile.h"
#include "core/key/Key.h"
#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/object/key/PrivateKeyRSA.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "platform/Random.h"
#include "platform/SecureBuffer.h"
#include "runtime/Log.h"

namespace {

// This is both the size of the buffer and the capacity handed to the blob conversion, which puts
// the real length back in the same variable. The two uses must stay equal.
constexpr uint32_t kBlobRoom = 1500;

}  // namespace

uint32_t CPrivateKeyRSA::GetIKey(IKey** ppKey, uint32_t* pbRelease) {
  return CardKey(QV_OBJ_PRI_KEY_FILE, EngineKeySpec(), ppKey, pbRelease);
}

// The card side goes first. If it fails, the method returns before Release, so the object still
// exists and the call can be repeated. No member is touched after Release.
uint32_t CPrivateKeyRSA::Destroy() {
  if (m_bToken != 0 && m_wFileID != 0) {
    const uint32_t rv = _DeletePriKeyFromSCard();
    if (rv != CKR_OK) return rv;
  }
  Release();
  return CKR_OK;
}

// Reads one container record, changes this key's block in it and writes the record back, so the
// other key pair's block and the container's name and flags survive. Session objects and objects
// without a file id have no record and succeed at once.
uint32_t CPrivateKeyRSA::_UpdateAttrToSCard(const CAttributeMap& map) {
  if (m_bToken == 0 || m_wFileID == 0) return CKR_OK;
  if (!map.Has(CKA_DERIVE) && !map.Has(CKA_UNWRAP) && !map.Has(CKA_ID) && !map.Has(CKA_SUBJECT)) return CKR_OK;
  // File ids run in twos per container, so the offset from the base gives both numbers. Offset 5
  // means container 5 / 2 = 2 and key pair 5 % 2 = 1.
  const uint32_t d = m_wFileID - QV_OBJ_PRI_KEY_FILE;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  const QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecord, d / 2, 1);
  if (qv != QVR_OK) return qv;
  uint8_t* pbBlock = abRecord + rec::Block(d % 2);
  PutTextInBlock(pbBlock + rec::kSubject, m_szSubject, rec::kSubjectSize);
  pbBlock[rec::kDerive] = m_bDerive;
  pbBlock[rec::kUnwrap] = m_bUnwrap;
  pbBlock[rec::kDecrypt] = m_bDecrypt;
  pbBlock[rec::kSign] = m_bSign;
  PutIdInBlock(pbBlock);
  return m_pToken->WriteContainerInfoFile(abRecord, d / 2, 1);
}

// Picks a container for an imported key, then lets _WritePrivateKeyToSCard do the writing. A label
// names the container, which is created if it does not exist. Without a label, the container
// already holding the same modulus is used, or else one with a generated name.
uint32_t CPrivateKeyRSA::_SetAttrValueForCreate(const CAttributeMap& map) {
  uint32_t rv = TakeImportKey(map);
  if (rv != CKR_OK) return rv;
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (qv != QVR_OK) return qv;
  // The extra zeroed byte keeps the name terminated even when the label fills or exceeds kNameSize
  // and is cut there.
  char szName[rec::kNameSize + 1] = {};
  std::memcpy(szName, m_szLabel, strnlen(m_szLabel, rec::kNameSize));
  uint32_t i = 0;
  uint32_t k = KeyPair();
  bool bNew = false;
  if (szName[0] != '\0') {
    qv = FindIContainer(m_pToken, szName, &i);
    if (qv == QVR_CONTAINER_NOT_EXISTS) {
      qv = CreateContainer(m_pToken, szName, &i);
      if (qv != QVR_OK) {
        QVLOG_ERR("IContainer-CreateIContainer(%s)-PrivKey failed! rv = 0x%08x", szName, qv);
        return qv;
      }
      bNew = true;
    } else if (qv != QVR_OK) {
      return qv;
    }
  } else {
    // The modulus sits right-aligned in its array, so the search gets a pointer to its last ulN
    // bytes: for 1024 bits, the last 128.
    const uint32_t ulN = m_key.ulBits / 8;
    qv = _FindContainerByPubKey(abRecords, m_key.modulus + sizeof(m_key.modulus) - ulN, ulN, &i, &k);
    if (qv != QVR_OK) {
      uint32_t ulNameLen = rec::kNameSize;
      qv = GenerateContainerName(szName, &ulNameLen);
      if (qv == QVR_OK) qv = CreateContainer(m_pToken, szName, &i);
      if (qv != QVR_OK) {
        QVLOG_ERR("IContainer-CreateIContainer(UUID)-PrivKey failed! rv = 0x%08x", qv);
        return qv;
      }
      bNew = true;
      // The search was given k to fill in, so the pair is taken from the object's flags again
      // before a new container is used.
      k = KeyPair();
    }
    // A container found by its public key gets the private half in the
    // key pair that holds it, as an import promises.
  }
  // abRecords was read before a container could be created, so the slot of a new one holds old
  // content. bNew tells the callee to rebuild that slot from zero.
  rv = _WritePrivateKeyToSCard(abRecords + i * QV_CONTAINER_RECORD_SIZE, bNew, szName,
                               static_cast<uint32_t>(strnlen(szName, rec::kNameSize)), i, k);
  if (rv != CKR_OK) QVLOG_ERR("IContainer-_WritePrivateKeyToSCard(%s) failed! rv = 0x%08x", szName, rv);
  return rv;
}

// Edits the caller's copy of the record in memory, writes the key file, then writes the record. On
// failure the copy may already be changed, so the caller must not go on using it as the card's
// state.
uint32_t CPrivateKeyRSA::_WritePrivateKeyToSCard(uint8_t* pbRecord, bool bNew, const char* szName,
                                                 uint32_t ulNameLen, uint32_t i, uint32_t k) {
  if (bNew) {
    if (szName == nullptr || ulNameLen > rec::kNameSize) return CKR_DATA_INVALID;
    std::memset(pbRecord, 0, QV_CONTAINER_RECORD_SIZE);
    std::memcpy(pbRecord, szName, ulNameLen);
    pbRecord[rec::kState] = rec::kStateUsed;
  }
  // A container without a key pair yet becomes an RSA one.
  if (pbRecord[rec::kType] == 0) pbRecord[rec::kType] = rec::kTypeRSA;
  // The flags are kept from before the private bit is added. Zero means this pair held neither
  // half, and only then do the subject and id below come from this object. Otherwise those stored
  // with the other half stay.
  const uint8_t bOldFlags = bNew ? 0 : pbRecord[rec::kFlags + k];
  pbRecord[rec::kAlg + k] = m_bAlgID;
  pbRecord[rec::kSpec + k] = static_cast<uint8_t>(RecordKeySpec());
  // The OR keeps the public flag of a pair whose public half is already there.
  pbRecord[rec::kFlags + k] = static_cast<uint8_t>(bOldFlags | rec::kFlagPrivate);
  uint8_t* pbBlock = pbRecord + rec::Block(k);
  pbBlock[rec::kDerive] = m_bDerive;
  pbBlock[rec::kUnwrap] = m_bUnwrap;
  pbBlock[rec::kDecrypt] = m_bDecrypt;
  pbBlock[rec::kSign] = m_bSign;
  if (bOldFlags == 0) {
    PutTextInBlock(pbBlock + rec::kSubject, m_szSubject, rec::kSubjectSize);
    PutIdInBlock(pbBlock);
  }
  plat::CSecureBuffer blob(kBlobRoom);
  uint32_t ulBlobLen = kBlobRoom;
  QVRESULT qv = _RRSAPPrivateKeyToStdPrivBLOB(&m_key, blob.data(), &ulBlobLen);
  if (qv != QVR_OK) {
    QVLOG_ERR("_RRSAPPrivateKeyToStdPrivBLOB failed! rv = 0x%08x", qv);
    return qv;
  }
  // Each container owns two consecutive files, one per pair: container 3, pair 1 gives the base
  // plus 7.
  const auto wFile = static_cast<uint16_t>(QV_OBJ_PRI_KEY_FILE + 2 * i + k);
  qv = m_pToken->GetDevice()->WriteFile(wFile, 0, blob.data(), ulBlobLen, QV_FILE_MODE_SECURE);
  if (qv != QVR_OK) {
    QVLOG_ERR("WriteFile PrivateKey failed! rv = 0x%08x", qv);
    return qv;
  }
  // The record goes last, so its private flag is not set on the card for a key file that failed to
  // write.
  qv = m_pToken->WriteContainerInfoFile(pbRecord, i, 1);
  if (qv != QVR_OK) {
    QVLOG_ERR("WriteFile-ContainerINFO(PrivKey) failed! rv = 0x%08x, bContainerIndex=%d", qv, static_cast<int>(i));
    return qv;
  }
  // The file id is set only after both writes succeed. From then on Destroy and _UpdateAttrToSCard
  // treat the object as one on the card.
  m_wFileID = wFile;
  // The card holds the key now; the object keeps only its public half.
  WipePrivateValues();
  return CKR_OK;
}

// Binds a token object without a file id to the container and pair that already hold its modulus;
// it writes no key values. A session object with a file id is refused, and the two remaining cases
// need no work.
uint32_t CPrivateKeyRSA::_SetAttrValueForGen(const CAttributeMap& map) {
  if (m_wFileID != 0 && m_bToken == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  if (m_wFileID != 0 || m_bToken == 0) return CKR_OK;
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (qv != QVR_OK) return qv;
  uint32_t i = 0;
  uint32_t k = 0;
  const uint32_t ulN = m_key.ulBits / 8;
  if (_FindContainerByPubKey(abRecords, m_key.modulus + sizeof(m_key.modulus) - ulN, ulN, &i, &k) == QVR_OK) {
    IKey* pRaw = nullptr;
    // The engine key is not used for any operation here. Creating it has to succeed before the
    // object is bound to the pair.
    qv = IKey::CreateIKey(m_pToken, CardAlgToAlgID(m_bAlgID), static_cast<uint16_t>(i), static_cast<uint16_t>(k), 0,
                          &pRaw);
    KeyPtr pKey(pRaw);
    if (qv != QVR_OK) return qv;
    // This must come before the update, which does nothing while the file id is zero. If the
    // update fails, the id goes back to zero and the object is unbound again.
    m_wFileID = static_cast<uint16_t>(QV_OBJ_PRI_KEY_FILE + 2 * i + k);
    qv = _UpdateAttrToSCard(map);
    if (qv != QVR_OK) m_wFileID = 0;
    return qv;
  }
  // No container holds the key, and a copy has no key values to write (an
  // object keeps them only until the card has them): a token copy bound to
  // a free container would stand for a key file without this key.
  QVLOG_ERR("CPrivateKeyRSA::_SetAttrValueForGen#the key is on no container of the token. rv=0x%08x",
            CKR_FUNCTION_NOT_SUPPORTED);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Fills the object from its key block and the modulus that ReadCardKey delivers. An object without
// a token, file id or algorithm is left as it is and reported as a success.
uint32_t CPrivateKeyRSA::_ReadAttrValueFormSCard() {
  if (m_bToken == 0 || m_wFileID == 0 || m_bAlgID == 0) return CKR_OK;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  const uint8_t* pbBlock = nullptr;
  uint32_t ulBits = 0;
  const uint32_t rv = ReadCardKey(QV_OBJ_PRI_KEY_FILE, EngineKeySpec(), abRecord, &pbBlock, m_key.modulus,
                                  sizeof(m_key.modulus), &ulBits);
  if (rv != CKR_OK) return rv;
  std::memset(m_szSubject, 0, sizeof(m_szSubject));
  std::memcpy(m_szSubject, pbBlock + rec::kSubject, rec::kSubjectSize);
  TakeIdFromBlock(pbBlock);
  m_bUnwrap = pbBlock[rec::kUnwrap];
  m_bDerive = pbBlock[rec::kDerive];
  m_bDecrypt = pbBlock[rec::kDecrypt];
  m_bSign = pbBlock[rec::kSign];
  m_key.ulBits = ulBits;
  // Whatever the template asked for, a key read back from the card is shown as sensitive and not
  // extractable.
  m_bExtractable = 0;
  m_bSensitive = 1;
  return CKR_OK;
}

// Clears the private flag of this pair and frees the container once neither pair has a private
// key. The caller must have checked that the file id is not zero, or the offset would wrap.
uint32_t CPrivateKeyRSA::_DeletePriKeyFromSCard() {
  const uint32_t d = m_wFileID - QV_OBJ_PRI_KEY_FILE;
  const uint32_t i = d / 2;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecord, i, 1);
  if (qv != QVR_OK) return qv;
  abRecord[rec::kFlags + d % 2] &= static_cast<uint8_t>(~rec::kFlagPrivate);
  // Both pairs count. Removing pair 0 while pair 1 still has its private flag leaves the state and
  // the container alone.
  const bool bFree = ((abRecord[rec::kFlags] | abRecord[rec::kFlags + 1]) & rec::kFlagPrivate) == 0;
  if (bFree) abRecord[rec::kState] = 0;
  qv = m_pToken->WriteContainerInfoFile(abRecord, i, 1);
  if (qv != QVR_OK) return qv;
  // Deletion follows the record write, so a record that could not be written leaves the container
  // in place.
  if (bFree) m_pToken->GetDevice()->DeleteContainer(static_cast<uint8_t>(i));
  return CKR_OK;
}
