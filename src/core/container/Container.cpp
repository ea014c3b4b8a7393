/*
 * Creates, opens and runs key containers on a token. Both factories build the object and let
 * SetParam bind it to a card record; the caller's pointer is set only when that succeeds.
 * Operations that change a key pair read the record from the card, alter a local copy and write it
 * back, and m_abRecord takes the new content only after the write succeeded. Key files come first
 * and the record that announces them last. Keys and hashes handed out stay in m_keys and m_hashes,
 * which CheckHandle searches and the destructor releases.
 */
#include "core/container/Container.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Hash.h"
#include "core/container/ContainerFile.h"
#include "core/container/ContainerNoDevice.h"
#include "core/key/Key.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

// ISO 7816 status 6A84, not enough memory space. SetParam turns it into QVR_CONTAINER_FULL; other
// errors of the file creation go to the caller unchanged.
constexpr QVRESULT kSwNoRoom = QvCardStatus(0x6A84);
// Upper bound for each of the two blobs of ImportKeyPair, checked before either file is written:
// 1024 bytes pass, 1025 do not.
constexpr uint32_t kKeyFileSize = 1024;

bool IsEmpty(const char* szName) { return szName == nullptr || szName[0] == '\0'; }
// Keeps symmetric and unknown algorithms out of the pair slots. GetUserKey applies it as well, to
// the algorithm code it finds in the record.
bool IsKeyPairAlg(uint32_t ulAlgID) {
  return ulAlgID == QV_ALG_RSA1024 || ulAlgID == QV_ALG_RSA2048 || ulAlgID == QV_ALG_SM2;
}

// Key number of a key spec: 0 exchange, 1 signature; 2 for neither.
uint32_t PairOf(uint32_t dwKeySpec) {
  // The result indexes the per-pair bytes of the record and selects the card files, so callers
  // must refuse 2 before using it: with container index 3 it would give 2 * 3 + 2 = 8, which is
  // the exchange file of container 4.
  return dwKeySpec == QV_KEYSPEC_EXCHANGE ? 0 : dwKeySpec == QV_KEYSPEC_SIGNATURE ? 1 : 2;
}

// Looks p up by address before touching it, so a pointer that is not listed is left alone and
// still gives QVR_OK. The entry leaves the list before Release, so the list does not keep a
// pointer the container has given up.
template <class T>
QVRESULT Unlist(std::vector<T*>& list, T* p) {
  auto it = std::find(list.begin(), list.end(), p);
  if (it == list.end()) return QVR_OK;
  list.erase(it);
  p->Release();
  return QVR_OK;
}

}  // namespace

// ---- The factories ----

QVRESULT IContainer::CreateIContainer(IToken* pToken, const char* szName, uint32_t dwFlags,
                                      IContainer** ppContainer) {
  QVLOG_DBG("    Enter IContainer::CreateIContainer:%s", szName != nullptr ? szName : "");
  // Bits outside the mask are let through, and SetParam stores them with the rest: 0x48 masks to
  // 0x08 and counts as CRYPT_NEWKEYSET.
  if (pToken == nullptr || IsEmpty(szName) || ppContainer == nullptr ||
      (dwFlags & kContainerFlagsMask) != QV_CRYPT_NEWKEYSET)
    return QVR_INVALID_PARAM;
  // A longer name would be stored cut, and then match other names.
  if (strnlen(szName, QV_CI_NAME_LEN + 1) > QV_CI_NAME_LEN) return QVR_INVALID_PARAM;
  uint32_t ulIndex = 0;
  if (FindIContainer(pToken, szName, &ulIndex) == QVR_OK) {
    QVLOG_ERR("  CreateIContainer#FindIContainer Container is exist.");
    return QVR_CONTAINER_EXISTS;
  }
  // The index is only a proposal. SetParam reads that record again and refuses it unless its state
  // is free.
  QVRESULT rv = GetUnusedIContainer(pToken, &ulIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("  CreateIContainer#GetUnusedIContainer failed. rv=%08x", rv);
    return rv;
  }
  auto* pContainer = new (std::nothrow) CContainer(pToken);
  if (pContainer == nullptr) return QVR_NO_MEMORY;
  rv = pContainer->SetParam(dwFlags, szName, static_cast<uint8_t>(ulIndex));
  if (rv != QVR_OK) {
    QVLOG_ERR("  CreateIContainer#pContainer->SetParam failed. rv=%08x", rv);
    // The destructor is not public, so Release is the way to drop the object. It also gives back
    // the token reference taken by the constructor.
    pContainer->Release();
    return rv;
  }
  *ppContainer = pContainer;
  return QVR_OK;
}

// With a token, a name given is looked up in either permitted mode, and a failed lookup ends the
// call before an object exists. CRYPT_DELETEKEYSET is inside the mask but matches neither mode, so
// it is refused. Without a token, flags and name are left to SetParam of CContainerNoDevice.
QVRESULT IContainer::OpenIContainer(IToken* pToken, const char* szName, uint32_t dwFlags, IContainer** ppContainer) {
  if (ppContainer == nullptr) return QVR_INVALID_PARAM;
  CContainerBase* pContainer = nullptr;
  // Stays 0xFF when no name is given, which marks a container without a record.
  uint8_t bIndex = 0xFF;
  if (pToken != nullptr) {
    const uint32_t dwMasked = dwFlags & kContainerFlagsMask;
    if (dwMasked != 0 && dwMasked != QV_CRYPT_VERIFYCONTEXT) return QVR_INVALID_PARAM;
    if (dwMasked == 0 && IsEmpty(szName)) return QVR_INVALID_PARAM;
    if (!IsEmpty(szName)) {
      uint32_t ulIndex = 0;
      const QVRESULT rv = FindIContainer(pToken, szName, &ulIndex);
      if (rv != QVR_OK) return rv;
      bIndex = static_cast<uint8_t>(ulIndex);
    }
    pContainer = new (std::nothrow) CContainer(pToken);
  } else {
    pContainer = new (std::nothrow) CContainerNoDevice(nullptr);
  }
  if (pContainer == nullptr) return QVR_NO_MEMORY;
  const QVRESULT rv = pContainer->SetParam(dwFlags, szName, bIndex);
  if (rv != QVR_OK) {
    pContainer->Release();
    return rv;
  }
  *ppContainer = pContainer;
  return QVR_OK;
}

// ---- Acquisition ----

CContainer::~CContainer() {
  // This body runs before the base destructor, so the keys and hashes are released while the
  // container still holds its token reference.
  for (IKey* pKey : m_keys) pKey->Release();
  for (IHash* pHash : m_hashes) pHash->Release();
}

// Binds a new object to its record. Flags and index are stored ahead of the checks because
// ReadRecord works from m_bIndex; when a check fails the factory releases the object, so the
// fields set so far are not used.
QVRESULT CContainer::SetParam(uint32_t dwFlags, const char* szName, uint8_t bIndex) {
  m_dwFlags = dwFlags;
  m_bIndex = bIndex;
  const uint32_t dwMasked = dwFlags & kContainerFlagsMask;
  const bool bNoName = IsEmpty(szName);
  if (dwMasked == QV_CRYPT_NEWKEYSET) {
    if (bNoName || bIndex >= QV_CONTAINER_RECORD_COUNT) return QVR_INVALID_PARAM;
    // The record decides first: a used one is refused before anything on
    // the card changes, so that its container keeps its files.
    QVRESULT rv = ReadRecord();
    if (rv != QVR_OK) return rv;
    if (m_abRecord[QV_CI_STATE] != QV_CI_STATE_FREE) return QVR_INVALID_PARAM;
    IDevice* pDevice = m_pToken->GetDevice();
    rv = pDevice->CreateContainerKeyFiles(bIndex, 1, 1, 1);
    // Done before the result is looked at, since a creation that failed part way may already have
    // changed files of this index.
    ForgetContainerCertFiles(m_pToken, bIndex);
    if (rv == kSwNoRoom) return QVR_CONTAINER_FULL;
    if (rv != QVR_OK) {
      QVLOG_ERR("    CreateContainerKeyFiles failed.: rv=0x%08x", rv);
      return rv;
    }
    // The zero fill pads a short name and clears the key and certificate bytes of an earlier
    // container. A name of the full 64 characters leaves no terminator in its field, so its length
    // must be bounded when it is read.
    uint8_t abRecord[QV_CONTAINER_RECORD_SIZE] = {};
    std::memcpy(abRecord, szName, strnlen(szName, QV_CI_NAME_LEN));
    abRecord[QV_CI_STATE] = QV_CI_STATE_USED;
    abRecord[QV_CI_TYPE] = 1;
    rv = WriteRecord(abRecord);
    // Without a record the new key files would belong to no container, so they are removed again.
    // The caller gets the write error, not the result of the deletion.
    if (rv != QVR_OK) pDevice->DeleteContainer(bIndex);
    return rv;
  }
  // The one success that reads nothing from the card: m_abRecord stays zero, and later record
  // operations end in CheckIndex.
  if (dwMasked == QV_CRYPT_VERIFYCONTEXT && bNoName && bIndex == 0xFF) return QVR_OK;
  if (dwMasked != 0 && dwMasked != QV_CRYPT_VERIFYCONTEXT) return QVR_INVALID_PARAM;
  if (bNoName || bIndex >= QV_CONTAINER_RECORD_COUNT) return QVR_INVALID_PARAM;
  // The index comes from an earlier lookup, so the record is read here and must itself carry the
  // name.
  const QVRESULT rv = ReadRecord();
  if (rv != QVR_OK) return rv;
  return ContainerNameMatches(m_abRecord, szName) ? QVR_OK : QVR_INVALID_PARAM;
}

// ---- The record ----

QVRESULT CContainer::CheckIndex() const {
  return m_bIndex < QV_CONTAINER_RECORD_COUNT ? QVR_OK : QVR_CONTAINER_INDEX_INVALID;
}

QVRESULT CContainer::ReadRecord() {
  QVRESULT rv = CheckIndex();
  if (rv != QVR_OK) return rv;
  return m_pToken->ReadContainerInfoFile(m_abRecord, m_bIndex, 1);
}

QVRESULT CContainer::WriteRecord(const uint8_t* pbRecord) {
  QVRESULT rv = CheckIndex();
  if (rv != QVR_OK) return rv;
  rv = m_pToken->WriteContainerInfoFile(pbRecord, m_bIndex, 1);
  // The copy follows the card only on success, so after a failed write it keeps its former
  // content. memmove also allows pbRecord to be m_abRecord itself.
  if (rv == QVR_OK) std::memmove(m_abRecord, pbRecord, QV_CONTAINER_RECORD_SIZE);
  return rv;
}

QVRESULT CContainer::GetContainerInfo(uint8_t* pbRecord) {
  if (pbRecord == nullptr) return QVR_INVALID_PARAM;
  const QVRESULT rv = ReadRecord();
  if (rv != QVR_OK) return rv;
  std::memcpy(pbRecord, m_abRecord, QV_CONTAINER_RECORD_SIZE);
  return QVR_OK;
}

QVRESULT CContainer::GetFlags(uint32_t* pdwFlags) {
  if (pdwFlags == nullptr) return QVR_INVALID_PARAM;
  *pdwFlags = m_dwFlags;
  return QVR_OK;
}

// Changes the bytes of pair k and the shared type byte, so the other pair's entries survive. The
// type follows the pair marked last: an SM2 signature pair made after an RSA exchange pair leaves
// 2. Nothing reaches the card until the caller passes the buffer to WriteRecord.
void CContainer::MarkKeyPair(uint8_t* pbRecord, uint32_t k, uint32_t ulAlgID) {
  pbRecord[QV_CI_ALG + k] = AlgIDToCardAlg(ulAlgID);
  pbRecord[QV_CI_KEY_FLAGS + k] = QV_CI_KEYS_PRESENT;
  std::memset(pbRecord + QV_CI_KEY_BLOCK + QV_CI_KEY_BLOCK_LEN * k + QV_CI_BLOCK_USAGE, 1, 4);
  pbRecord[QV_CI_TYPE] = ulAlgID == QV_ALG_SM2 ? 2 : 1;
}

// ---- Keys ----

QVRESULT CContainer::ListKey(IKey* pKey, IKey** ppKey) {
  m_keys.push_back(pKey);
  *ppKey = pKey;
  return QVR_OK;
}

// Common path of session keys and temporary public keys. It does not call CheckIndex, which is why
// these keys work in a verify context without a name. The prepare step runs before this returns,
// so pointers captured by the lambdas need to stay valid only for the call.
template <class Prepare>
QVRESULT CContainer::MakeFreeKey(uint32_t ulAlgID, uint32_t dwKeySpec, const SFreeKeyLog& log, IKey** ppKey,
                                 Prepare prepare) {
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  IKey* pRaw = nullptr;
  QVRESULT rv = IKey::CreateIKey(m_pToken, ulAlgID, QV_KEY_NO_CONTAINER, QV_KEY_NO_CONTAINER, dwKeySpec, &pRaw);
  if (rv != QVR_OK) {
    QVLOG_ERR("%s algID=0x%08x, %s=0x%08x, rv=0x%08x.", log.szCreate, ulAlgID, log.szArg, log.dwArg, rv);
    return rv;
  }
  // Holds the key until release() passes it to the list; a key whose preparation failed is neither
  // listed nor handed out.
  KeyPtr pKey(pRaw);
  if ((rv = prepare(*pKey)) != QVR_OK) {
    QVLOG_ERR("%s algID=0x%08x, %s=0x%08x, rv=0x%08x.", log.szPrepare, ulAlgID, log.szArg, log.dwArg, rv);
    return rv;
  }
  return ListKey(pKey.release(), ppKey);
}

// The pair is generated first and recorded second. When the record cannot be read or written
// afterwards, the error is returned, the key is not listed and *ppKey stays untouched.
QVRESULT CContainer::GenAsymKeyPair(uint32_t ulAlgID, uint32_t dwKeySpec, IKey** ppKey) {
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  const uint32_t k = PairOf(dwKeySpec);
  if (k > 1) return QVR_INVALID_PARAM;
  QVRESULT rv = CheckIndex();
  if (rv != QVR_OK) return rv;
  // A symmetric key would be recorded as the container's key pair.
  if (!IsKeyPairAlg(ulAlgID)) return QVR_ALG_INVALID;
  IKey* pRaw = nullptr;
  rv = IKey::CreateIKey(m_pToken, ulAlgID, m_bIndex, static_cast<uint16_t>(k), dwKeySpec, &pRaw);
  if (rv != QVR_OK) {
    QVLOG_ERR("  GenAsymKeyPair#CreateIKey failed. rv=%08x", rv);
    return rv;
  }
  KeyPtr pKey(pRaw);
  if ((rv = pKey->GenKey(0)) != QVR_OK) {
    QVLOG_ERR("  GenAsymKeyPair#GenKey(0) failed. rv=%08x", rv);
    return rv;
  }
  // A fresh read lets the write carry the current bytes of the other pair and of the certificates.
  // The change goes into a copy because m_abRecord must not show a pair before the record write
  // succeeded.
  if ((rv = ReadRecord()) != QVR_OK) return rv;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  std::memcpy(abRecord, m_abRecord, sizeof abRecord);
  MarkKeyPair(abRecord, k, ulAlgID);
  if ((rv = WriteRecord(abRecord)) != QVR_OK) {
    QVLOG_ERR("  GenAsymKeyPair#__UpdateContainerInfo failed. rv=%08x", rv);
    return rv;
  }
  return ListKey(pKey.release(), ppKey);
}

// Builds a key object for a pair the record already describes, taking the algorithm from the
// record and not from the caller. Each successful call adds a list entry, so two calls need two
// DestroyKey calls.
QVRESULT CContainer::GetUserKey(uint32_t dwKeySpec, IKey** ppKey) {
  if (ppKey == nullptr) return QVR_INVALID_PARAM;
  QVRESULT rv = ReadRecord();
  if (rv != QVR_OK) return rv;
  const uint32_t k = PairOf(dwKeySpec);
  if (k > 1) return QVR_INVALID_PARAM;
  // An exact comparison, not a bit test: with the full value 0x11, flags of 0x01 or 0x10 alone
  // count as no key pair.
  if (m_abRecord[QV_CI_KEY_FLAGS + k] != QV_CI_KEYS_PRESENT) return QVR_PRIVATE_KEY_NOT_EXISTS;
  const uint32_t ulAlgID = CardAlgToAlgID(m_abRecord[QV_CI_ALG + k]);
  if (!IsKeyPairAlg(ulAlgID)) return QVR_ALG_INVALID;
  IKey* pKey = nullptr;
  rv = IKey::CreateIKey(m_pToken, ulAlgID, m_bIndex, static_cast<uint16_t>(k), dwKeySpec, &pKey);
  if (rv != QVR_OK) return rv;
  return ListKey(pKey, ppKey);
}

QVRESULT CContainer::GenSessionKey(uint32_t ulAlgID, uint32_t dwFlags, IKey** ppKey) {
  QVLOG_DBG("Enter CContainer::GenSessionKey(algID=0x%08x, dwFlags=0x%08x)", ulAlgID, dwFlags);
  const QVRESULT rv =
      MakeFreeKey(ulAlgID, QV_KEYSPEC_SESSION, {"pIKey->CreateIKey failed.", "pIKey->GenKey failed.", "dwFlags", dwFlags},
                  ppKey, [dwFlags](IKey& key) { return key.GenKey(dwFlags); });
  QVLOG_DBG("Exit CContainer::GenSessionKey(rv = 0x%08x)", rv);
  return rv;
}

QVRESULT CContainer::ImportSessionKey(uint32_t ulAlgID, uint32_t dwFlags, const uint8_t* pbKey, uint32_t ulLen,
                                      IKey** ppKey) {
  QVLOG_DBG("Enter CContainer::ImportSessionKey(algID=0x%08x, dwFlags=0x%08x)", ulAlgID, dwFlags);
  const QVRESULT rv =
      MakeFreeKey(ulAlgID, QV_KEYSPEC_SESSION, {"IKey::CreateIKey.", "pIKey->Import failed.", "dwFlags", dwFlags}, ppKey,
                  [=](IKey& key) { return key.Import(0, pbKey, ulLen, dwFlags); });
  QVLOG_DBG("Exit CContainer::ImportSessionKey(rv = 0x%08x)", rv);
  return rv;
}

// The key spec goes to the key object without the PairOf check, as no pair slot or file of the
// container is involved.
QVRESULT CContainer::ImportTmpPubKey(uint32_t ulAlgID, uint32_t dwKeySpec, const uint8_t* pbBlob, uint32_t ulLen,
                                     IKey** ppKey) {
  QVLOG_DBG("Enter CContainer::ImportTmpPubKey(algID=0x%08x, dwSpec=0x%08x)", ulAlgID, dwKeySpec);
  const QVRESULT rv =
      MakeFreeKey(ulAlgID, dwKeySpec, {"IKey::CreateIKey.", "pIKey->Import failed.", "dwSpec", dwKeySpec}, ppKey,
                  [=](IKey& key) { return key.Import(QV_BLOB_PUBLIC, pbBlob, ulLen, 0); });
  QVLOG_DBG("Exit CContainer::ImportTmpPubKey(rv = 0x%08x)", rv);
  return rv;
}

// Stores a finished pair and returns through GetUserKey, which reads the record back and makes the
// key object from it.
QVRESULT CContainer::ImportKeyPair(uint32_t ulAlgID, uint32_t dwKeySpec, const uint8_t* pbPublic,
                                   uint32_t ulPublicLen, const uint8_t* pbPrivate, uint32_t ulPrivateLen,
                                   IKey** ppKey) {
  const uint32_t k = PairOf(dwKeySpec);
  if (k > 1) return QVR_NOT_SUPPORTED;
  QVRESULT rv = CheckIndex();
  if (rv != QVR_OK) return rv;
  if (!IsKeyPairAlg(ulAlgID)) return QVR_ALG_INVALID;
  if (ppKey == nullptr || pbPublic == nullptr || pbPrivate == nullptr || ulPublicLen == 0 || ulPrivateLen == 0 ||
      ulPublicLen > kKeyFileSize || ulPrivateLen > kKeyFileSize)
    return QVR_INVALID_PARAM;
  if ((rv = ReadRecord()) != QVR_OK) return rv;
  IDevice* pDevice = m_pToken->GetDevice();
  // Two files per container, the exchange one first: index 3 with the signature pair gives 2 * 3 +
  // 1 = 7, added to both file bases.
  const auto wStep = static_cast<uint16_t>(2 * m_bIndex + k);
  rv = pDevice->WriteFile(static_cast<uint16_t>(QV_PUB_KEY_FILE_BASE + wStep), 0, pbPublic, ulPublicLen,
                          QV_FILE_MODE_PLAIN);
  // The private file is tried only after the public one was written, and the record is marked only
  // after both, so a failed file write leaves the record as it was.
  if (rv == QVR_OK)
    rv = pDevice->WriteFile(static_cast<uint16_t>(QV_PRI_KEY_FILE_BASE + wStep), 0, pbPrivate, ulPrivateLen,
                            QV_FILE_MODE_SECURE);
  if (rv != QVR_OK) return rv;
  uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
  std::memcpy(abRecord, m_abRecord, sizeof abRecord);
  abRecord[QV_CI_KEY_SPEC + k] = 1;
  MarkKeyPair(abRecord, k, ulAlgID);
  if ((rv = WriteRecord(abRecord)) != QVR_OK) return rv;
  return GetUserKey(dwKeySpec, ppKey);
}

// A certificate lives in the container's files and record, so this one parameter is handled by the
// container; others go to the key object.
QVRESULT CContainer::SetKeyParam(IKey* pKey, uint32_t dwParam, const uint8_t* pbValue) {
  if (pKey == nullptr) return QVR_INVALID_PARAM;
  if (dwParam == QV_KP_CERTIFICATE) return WriteCertificate(pKey, pbValue);
  return pKey->SetKeyParam(dwParam, pbValue);
}

QVRESULT CContainer::GetKeyParam(IKey* pKey, uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) {
  if (pKey == nullptr) return QVR_INVALID_PARAM;
  if (dwParam == QV_KP_CERTIFICATE) return ReadCertificate(pKey, pbValue, pulLen);
  return pKey->GetKeyParam(dwParam, pbValue, pulLen);
}

// The copy gets its own list entry, so destroying the original does not take it off the list.
QVRESULT CContainer::DuplicateKey(IKey* pKey, IKey** ppKey) {
  if (pKey == nullptr || ppKey == nullptr) return QVR_INVALID_PARAM;
  IKey* pCopy = nullptr;
  const QVRESULT rv = pKey->Duplicate(&pCopy);
  if (rv != QVR_OK) return rv;
  return ListKey(pCopy, ppKey);
}

QVRESULT CContainer::DestroyKey(IKey* pKey) { return Unlist(m_keys, pKey); }

// ---- Hashes ----

QVRESULT CContainer::CreateHash(uint32_t ulAlgID, uint32_t, IHash** ppHash) {
  if (ppHash == nullptr) return QVR_INVALID_PARAM;
  IHash* pHash = nullptr;
  const QVRESULT rv = IHash::CreateIHash(m_pToken->GetDevice(), ulAlgID, &pHash);
  if (rv != QVR_OK) return rv;
  m_hashes.push_back(pHash);
  *ppHash = pHash;
  return QVR_OK;
}

QVRESULT CContainer::DuplicateHash(IHash* pHash, IHash** ppHash) {
  if (pHash == nullptr || ppHash == nullptr) return QVR_INVALID_PARAM;
  IHash* pCopy = nullptr;
  const QVRESULT rv = pHash->Duplicate(&pCopy);
  if (rv != QVR_OK) return rv;
  m_hashes.push_back(pCopy);
  *ppHash = pCopy;
  return QVR_OK;
}

QVRESULT CContainer::DestroyHash(IHash* pHash) { return Unlist(m_hashes, pHash); }

// Compares addresses and does not look into pObject, so a pointer already destroyed can be tested.
// A listed key asked for as a hash gives QVR_INVALID_HANDLE; an unknown kind gives
// QVR_INVALID_PARAM.
QVRESULT CContainer::CheckHandle(const void* pObject, uint32_t dwKind) {
  auto listed = [pObject](const auto& list) {
    return std::find(list.begin(), list.end(), pObject) != list.end() ? QVR_OK : QVR_INVALID_HANDLE;
  };
  if (dwKind == QV_HANDLE_HASH) return listed(m_hashes);
  if (dwKind == QV_HANDLE_KEY) return listed(m_keys);
  return QVR_INVALID_PARAM;
}

QVRESULT CContainer::SwitchToCurrentApp(uint32_t bForce) {
  return m_pToken != nullptr ? m_pToken->SwitchToCurrentApp(bForce, 0, 0) : QVR_OK;
}
