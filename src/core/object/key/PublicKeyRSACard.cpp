// The card side of the RSA public-key objects: generation, import, the key
// block, the read-back and the removal.

#include <cstring>

#include "core/container/ContainerFile.h"
#include "core/key/Key.h"
#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/object/key/PublicKeyRSA.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

// Capacity in bytes of the stack buffer for the public key blob. The conversion gets it as the
// limit and returns the real length in its place.
constexpr uint32_t kBlobRoom = 1024;

}  // namespace

uint32_t CPublicKeyRSA::GetIKey(IKey** ppKey, uint32_t* pbRelease) {
  return CardKey(QV_OBJ_PUB_KEY_FILE, EngineKeySpec(), ppKey, pbRelease);
}

// The key flag on the card is cleared before the object is released. A card error returns early
// with the object intact, so the caller can try again.
uint32_t CPublicKeyRSA::Destroy() {
  if (m_bToken != 0 && m_wFileID != 0) {
    const uint32_t rv = _DeletePubKeyFromSCard();
    if (rv != CKR_OK) return rv;
  }
  Release();
  return CKR_OK;
}

// Generates a key pair on the card in the container named by the label. It checks the template,
// finds or creates the container, prepares the record in memory, has the engine generate the pair
// and only then writes the record. The modulus is not fetched here; SetAttrValue reads it back
// afterwards.
uint32_t CPublicKeyRSA::_SetAttrValueForGen(const CAttributeMap& map) {
  QVLOG_DBG("    Enter _SetAttrValueForGen");
  uint32_t rv = CKR_OK;
  const plat::CSecureBuffer* pExponent = map.Value(CKA_PUBLIC_EXPONENT);
  uint32_t ulBits = 0;
  char szLabel[QV_OBJECT_LABEL_SIZE] = {};
  // Errors are gathered in rv so that one exit logs them all. Each later check runs only while rv
  // is CKR_OK, which also keeps a null pExponent from being used below.
  if (pExponent == nullptr || !map.Has(CKA_MODULUS_BITS)) rv = CKR_TEMPLATE_INCOMPLETE;
  if (rv == CKR_OK) rv = map.GetValue(CKA_LABEL, szLabel, sizeof(szLabel));
  if (rv == CKR_OK) {
    uint8_t abExponent[sizeof(m_key.exponent)] = {};
    if (pExponent->size() > sizeof(abExponent)) {
      rv = CKR_TEMPLATE_INCONSISTENT;
    } else {
      // The shorter value is moved to the end of a zeroed array, so 01 00 01 lines up with the
      // 65537 set in the constructor.
      std::memcpy(abExponent + sizeof(abExponent) - pExponent->size(), pExponent->data(), pExponent->size());
      if (std::memcmp(abExponent, m_key.exponent, sizeof(abExponent)) != 0) rv = CKR_TEMPLATE_INCONSISTENT;
    }
  }
  if (rv == CKR_OK) rv = map.GetValue(CKA_MODULUS_BITS, &ulBits, sizeof(ulBits));
  if (rv == CKR_OK && ulBits != 1024 && ulBits != 2048) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  // Generation happens on the card, so a session object cannot ask for it.
  if (rv == CKR_OK && m_bToken == 0) rv = CKR_FUNCTION_NOT_SUPPORTED;
  // An empty label names no container; nothing is made for it.
  if (rv == CKR_OK && szLabel[0] == '\0') {
    QVLOG_WRN("  CPublicKeyRSA::_SetAttrValueForGen# szLabel is invalid. rv=0x%08x", 0u);
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (rv != CKR_OK) {
    QVLOG_DBG("    Exit _SetAttrValueForGen. rv = 0x%08x", rv);
    return rv;
  }
  const uint8_t bAlg = ulBits == 2048 ? QV_CARD_ALG_RSA2048 : QV_CARD_ALG_RSA1024;
  char szName[rec::kNameSize + 1] = {};
  // Labels longer than kNameSize are cut, so two labels that agree in their first kNameSize bytes
  // name the same container. The spare zero byte ends the string.
  std::memcpy(szName, szLabel, strnlen(szLabel, rec::kNameSize));
  uint32_t i = 0;
  QVRESULT qv = FindIContainer(m_pToken, szName, &i);
  if (qv == QVR_OK) {
    QVLOG_INF("  Container %s is exist.", szName);
  } else if (qv == QVR_CONTAINER_NOT_EXISTS) {
    qv = CreateContainer(m_pToken, szName, &i);
    QVLOG_INF("  After Call IContainer::CreateIContainer:[ConatinerName:%s]. rv=0x%08x", szName, qv);
  }
  if (qv != QVR_OK) {
    QVLOG_ERR("  CPublicKeyRSA::_SetAttrValueForGen#Check Container %s Failed. rv=0x%08x", szName, qv);
    QVLOG_DBG("    Exit _SetAttrValueForGen. rv = 0x%08x", CKR_DEVICE_ERROR);
    // A failure to find or create the container is reported as a device error. Later card errors
    // are returned with their own codes.
    return CKR_DEVICE_ERROR;
  }
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  // Read after the container is found or created, so the copy shows the card as that step left it.
  // Unlike the import, this path does not fill in the name itself.
  qv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (qv != QVR_OK) {
    QVLOG_ERR("  CPublicKeyRSA::_SetAttrValueForGen# Read Container Info Failed. rv=0x%08x", qv);
    return qv;
  }
  uint8_t* pbRecord = abRecords + i * QV_CONTAINER_RECORD_SIZE;
  // The pair follows the encrypt flag: 0 when it is set, 1 when it is not. The algorithm, spec,
  // flags, key block and file id below must all use this same k.
  const uint32_t k = KeyPair();
  // A container that shows a certificate keeps showing it.
  if (pbRecord[rec::kState] == 0) pbRecord[rec::kState] = rec::kStateUsed;
  pbRecord[rec::kType] = rec::kTypeRSA;
  pbRecord[rec::kAlg + k] = bAlg;
  pbRecord[rec::kSpec + k] = static_cast<uint8_t>(RecordKeySpec());
  // Generation makes both halves, so both flags are set at once and the pair's earlier flags are
  // replaced, not merged.
  pbRecord[rec::kFlags + k] = rec::kFlagPublic | rec::kFlagPrivate;
  uint8_t* pbBlock = pbRecord + rec::Block(k);
  pbBlock[rec::kDerive] = m_bDerive;
  pbBlock[rec::kWrap] = m_bWrap;
  pbBlock[rec::kEncrypt] = m_bEncrypt;
  pbBlock[rec::kVerify] = m_bVerify;
  PutTextInBlock(pbBlock + rec::kSubject, m_szSubject, rec::kSubjectSize);
  PutIdInBlock(pbBlock);
  IKey* pRaw = nullptr;
  qv = IKey::CreateIKey(m_pToken, CardAlgToAlgID(bAlg), static_cast<uint16_t>(i), static_cast<uint16_t>(k),
                        RecordKeySpec(), &pRaw);
  KeyPtr pKey(pRaw);
  // Creation can fail with an error code or leave no key behind. The second case has no code of
  // its own and becomes CKR_HOST_MEMORY.
  if (qv != QVR_OK || pKey == nullptr) {
    QVLOG_ERR("  CPublicKeyRSA#pIKey::CreateIKey Failed. rv=0x%08x", qv);
    return qv != QVR_OK ? qv : CKR_HOST_MEMORY;
  }
  // Runs before the record is written, so a failed generation does not put the new flags and
  // attributes on the card.
  qv = pKey->GenKey(0);
  if (qv != QVR_OK) {
    QVLOG_ERR("  CPublicKeyRSA#pIKey->GenKey Failed. rv=0x%08x", qv);
    return qv;
  }
  qv = m_pToken->WriteContainerInfoFile(pbRecord, i, 1);
  if (qv != QVR_OK) {
    QVLOG_ERR("  CPublicKeyRSA::_SetAttrValueForGen# Write Container Info Failed. rv=0x%08x", qv);
    return qv;
  }
  // The object takes the algorithm, size and file id only after the record is written. The file id
  // is what lets the read-back find the new key.
  m_bAlgID = bAlg;
  m_key.ulBits = ulBits;
  m_wFileID = static_cast<uint16_t>(QV_OBJ_PUB_KEY_FILE + 2 * i + k);
  QVLOG_DBG("    Exit _SetAttrValueForGen. rv = 0x%08x", 0u);
  return CKR_OK;
}

// Chooses the container for an imported public key. A label selects or creates one by name.
// Without a label, a container that already holds the modulus is taken over and no key file is
// written; otherwise a container with a generated name is made and WritePubKeyToSCard fills it.
uint32_t CPublicKeyRSA::_SetAttrValueForCreate(const CAttributeMap& map) {
  uint32_t rv = TakeImportKey(map);
  if (rv != CKR_OK) return rv;
  uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT];
  // All records are read in one go because the search by modulus needs them, and the chosen one is
  // then edited in place.
  QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
  if (qv != QVR_OK) return qv;
  char szName[rec::kNameSize + 1] = {};
  std::memcpy(szName, m_szLabel, strnlen(m_szLabel, rec::kNameSize));
  uint32_t i = 0;
  bool bNew = false;
  if (szName[0] != '\0') {
    qv = FindIContainer(m_pToken, szName, &i);
    if (qv == QVR_CONTAINER_NOT_EXISTS) {
      qv = CreateContainer(m_pToken, szName, &i);
      if (qv != QVR_OK) {
        QVLOG_ERR("IContainer-CreateIContainer(%s) failed! rv = 0x%08x", szName, qv);
        return qv;
      }
      bNew = true;
    } else if (qv != QVR_OK) {
      return qv;
    }
  } else {
    uint32_t k = 0;
    const uint32_t ulN = m_key.ulBits / 8;
    // Takes the last ulN bytes of the right-aligned modulus, 256 of them for a 2048-bit key. On
    // success i and k tell where the key is, which may be another pair than the flags would give.
    qv = _FindContainerByPubKey(abRecords, m_key.modulus + sizeof(m_key.modulus) - ulN, ulN, &i, &k);
    if (qv == QVR_OK) {
      // The key is there already: the object takes it, and its attributes
      // go to its key block.
      m_wFileID = static_cast<uint16_t>(QV_OBJ_PUB_KEY_FILE + 2 * i + k);
      // Works only because the file id was set just before; with a zero id the update returns at
      // once. It writes to the card only if the template has an attribute it looks for.
      rv = _UpdateAttrToSCard(map);
      if (rv != CKR_OK) QVLOG_ERR("IContainer-_UpdateAttrToSCard failed! rv = 0x%08x", rv);
      return rv;
    }
    uint32_t ulNameLen = rec::kNameSize;
    qv = GenerateContainerName(szName, &ulNameLen);
    if (qv == QVR_OK) qv = CreateContainer(m_pToken, szName, &i);
    if (qv != QVR_OK) {
      QVLOG_ERR("IContainer-CreateIContainer(UUID) failed! rv = 0x%08x", qv);
      return qv;
    }
    bNew = true;
  }
  // The records were read before a new container was made, so bNew must be passed on for the stale
  // slot to be cleared and named.
  rv = WritePubKeyToSCard(abRecords + i * QV_CONTAINER_RECORD_SIZE, bNew, szName,
                          static_cast<uint32_t>(strnlen(szName, rec::kNameSize)), i);
  if (rv != CKR_OK) QVLOG_ERR("IContainer-WritePubKeyToSCard(%s) failed! rv = 0x%08x", szName, rv);
  return rv;
}

// Changes the record in memory, writes the key file, then the record, and last sets the file id.
// The modulus, algorithm and flags must already be in the object, as TakeImportKey and
// SetAttrValue leave them.
uint32_t CPublicKeyRSA::WritePubKeyToSCard(uint8_t* pbRecord, bool bNew, const char* szName, uint32_t ulNameLen,
                                           uint32_t i) {
  if (bNew) {
    if (szName == nullptr || ulNameLen > rec::kNameSize) return CKR_DATA_INVALID;
    std::memset(pbRecord, 0, QV_CONTAINER_RECORD_SIZE);
    std::memcpy(pbRecord, szName, ulNameLen);
    pbRecord[rec::kState] = rec::kStateUsed;
  }
  // A container without a key pair yet becomes an RSA one.
  if (pbRecord[rec::kType] == 0) pbRecord[rec::kType] = rec::kTypeRSA;
  const uint32_t k = KeyPair();
  // Zero means the pair is empty. If the private half came first, its flag is not zero, so the
  // subject and id stored with it are kept and only the usage flags and key details are updated.
  const uint8_t bOldFlags = bNew ? 0 : pbRecord[rec::kFlags + k];
  pbRecord[rec::kAlg + k] = m_bAlgID;
  pbRecord[rec::kSpec + k] = static_cast<uint8_t>(RecordKeySpec());
  // Adds the public flag without losing a private one set earlier.
  pbRecord[rec::kFlags + k] = static_cast<uint8_t>(bOldFlags | rec::kFlagPublic);
  uint8_t* pbBlock = pbRecord + rec::Block(k);
  pbBlock[rec::kDerive] = m_bDerive;
  pbBlock[rec::kWrap] = m_bWrap;
  pbBlock[rec::kEncrypt] = m_bEncrypt;
  pbBlock[rec::kVerify] = m_bVerify;
  if (bOldFlags == 0) {
    PutTextInBlock(pbBlock + rec::kSubject, m_szSubject, rec::kSubjectSize);
    PutIdInBlock(pbBlock);
  }
  // Container 3 with pair 1 gives 0x2F31 + 2 * 3 + 1 = 0x2F38.
  const auto wFile = static_cast<uint16_t>(QV_OBJ_PUB_KEY_FILE + 2 * i + k);
  uint8_t abBlob[kBlobRoom];
  uint32_t ulBlobLen = sizeof(abBlob);
  QVRESULT qv = _RRSAPPublicKeyToStdPubBLOB(&m_key, abBlob, &ulBlobLen);
  if (qv != QVR_OK) {
    QVLOG_ERR("_RRSAPPublicKeyToStdPubBLOB failed! rv = 0x%08x", qv);
    return qv;
  }
  qv = m_pToken->GetDevice()->WriteFile(wFile, 0, abBlob, ulBlobLen, QV_FILE_MODE_PLAIN);
  if (qv != QVR_OK) {
    QVLOG_ERR("WriteFile PublicKey failed! rv = 0x%08x", qv);
    return qv;
  }
  // The record follows the key file, so an error while writing the file leaves the public flag on
  // the card as it was.
  qv = m_pToken->WriteContainerInfoFile(pbRecord, i, 1);
  if (qv != QVR_OK) {
    QVLOG_ERR("WriteFile-ContainerINFO(PubKey) failed! rv = 0x%08x, bContainerIndex=%d", qv, static_cast<int>(i));
    return qv;
  }
  m_wFileID = wFile;
  return CKR_OK;
}

// Does a read, change and write of a single record, leaving the other pair's block as it was. It
// returns success without touching the card when the object has no file or the template has none
// of the four attributes.
uint32_t CPublicKeyRSA::_UpdateAttrToSCard(const CAttributeMap& map) {
  if (m_bToken == 0 || m_wFileID == 0) return CKR_OK;
  if (!map.Has(CKA_DERIVE) && !map.Has(CKA_WRAP) && !map.Has(CKA_ID) && !map.Has(CKA_SUBJECT)) return CKR_OK;
  // Undoes the file id formula: 0x2F36 gives offset 5, so container 2 and key pair 1. The id must
  // lie in the public range, which SetAttrValue checks.
  const uint32_t d = m_wFileID - QV_OBJ_PUB_KEY_FILE;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecord, d / 2, 1);
  if (qv != QVR_OK) return qv;
  uint8_t* pbBlock = abRecord + rec::Block(d % 2);
  PutTextInBlock(pbBlock + rec::kSubject, m_szSubject, rec::kSubjectSize);
  pbBlock[rec::kDerive] = m_bDerive;
  pbBlock[rec::kWrap] = m_bWrap;
  PutIdInBlock(pbBlock);
  return m_pToken->WriteContainerInfoFile(abRecord, d / 2, 1);
}

// Brings the card's modulus, size, subject, id and flags into the object, both after a generation
// and when a template names an existing file.
uint32_t CPublicKeyRSA::_ReadAttrValueFormSCard() {
  if (m_bToken == 0 || m_wFileID == 0) return CKR_OK;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  const uint8_t* pbBlock = nullptr;
  uint32_t ulBits = 0;
  const uint32_t rv = ReadCardKey(QV_OBJ_PUB_KEY_FILE, EngineKeySpec(), abRecord, &pbBlock, m_key.modulus,
                                  sizeof(m_key.modulus), &ulBits);
  if (rv != CKR_OK) return rv;
  // Zeroing first removes the rest of a longer earlier subject, since only kSubjectSize bytes are
  // copied.
  std::memset(m_szSubject, 0, sizeof(m_szSubject));
  std::memcpy(m_szSubject, pbBlock + rec::kSubject, rec::kSubjectSize);
  TakeIdFromBlock(pbBlock);
  m_bWrap = pbBlock[rec::kWrap];
  m_bDerive = pbBlock[rec::kDerive];
  // The flags now come from the record, and later calls of KeyPair and EngineKeySpec follow them.
  m_bEncrypt = pbBlock[rec::kEncrypt];
  m_bVerify = pbBlock[rec::kVerify];
  m_key.ulBits = ulBits;
  return CKR_OK;
}

// Expects a file id that is not zero, which Destroy checks. Only the flag and possibly the state
// change in the record; the key block stays as it is.
uint32_t CPublicKeyRSA::_DeletePubKeyFromSCard() {
  const uint32_t d = m_wFileID - QV_OBJ_PUB_KEY_FILE;
  const uint32_t i = d / 2;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  QVRESULT qv = m_pToken->ReadContainerInfoFile(abRecord, i, 1);
  if (qv != QVR_OK) return qv;
  abRecord[rec::kFlags + d % 2] &= static_cast<uint8_t>(~rec::kFlagPublic);
  // Only private flags keep a container alive. If pair 0 loses its public key and pair 1 has just
  // a public one, the container is still freed.
  const bool bFree = ((abRecord[rec::kFlags] | abRecord[rec::kFlags + 1]) & rec::kFlagPrivate) == 0;
  if (bFree) abRecord[rec::kState] = 0;
  qv = m_pToken->WriteContainerInfoFile(abRecord, i, 1);
  if (qv != QVR_OK) return qv;
  // The container goes only after the record with the cleared state is written; if that write
  // fails, the method has already returned.
  if (bFree) m_pToken->GetDevice()->DeleteContainer(static_cast<uint8_t>(i));
  return CKR_OK;
}
