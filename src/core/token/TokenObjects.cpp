// The token's object list: the PKCS#11 token objects of its application,
// rebuilt from the card files whenever another process announced a change
// through the object-change memory, and the list operations that keep the
// other processes informed.
//
// The card files are outside input: every length the rebuild reads is
// bounded by what the card actually gave.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/object/Data.h"
#include "core/object/Object.h"
#include "core/object/OwnedTemplate.h"
#include "core/object/Storage.h"
#include "core/object/key/ObjKey.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "core/token/TokenParts.h"
#include "device/Device.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

// What a data object can hold (the label's field, 16-bit signed item
// lengths).
constexpr uint32_t kMaxDataItemLen = 0x7FFF;
constexpr uint32_t kDataItemHeaderLen = 3;
constexpr QVRESULT kSwWrongOffset = QvCardStatus(0x6B00);

// What EnumContainerObjects answers when it made no object.
constexpr uint32_t kNothingMade = 0xFFFFFFFF;

using Bytes = std::vector<uint8_t>;

struct SDataItems {
  Bytes label;
  Bytes application;
  Bytes objectId;
  Bytes value;
  uint8_t bPrivate = 1;
};

void TakeItem(Bytes& out, const uint8_t* p, uint32_t ulLen, uint32_t ulMax, uint16_t wFile, const char* szWhat) {
  if (ulLen > ulMax) {
    QVLOG_WRN("CToken::_EnumTokenObject: the %s of data file 0x%04x has %u bytes; %u are kept.", szWhat, wFile,
              ulLen, ulMax);
    ulLen = ulMax;
  }
  out.assign(p, p + ulLen);
}

// The items of a data-object record, as far as they lie inside the bytes
// read; an item that runs past them ends the walk.
void ParseDataItems(const uint8_t* p, uint32_t n, uint16_t wFile, SDataItems& items) {
  uint32_t off = 0;
  while (n - off >= kDataItemHeaderLen) {
    const uint8_t bTag = p[off];
    const uint32_t ulLen = static_cast<uint32_t>(p[off + 1] << 8 | p[off + 2]);
    off += kDataItemHeaderLen;
    if (ulLen > n - off) {
      QVLOG_WRN("CToken::_EnumTokenObject: an item of data file 0x%04x runs past its record.", wFile);
      return;
    }
    const uint8_t* pValue = p + off;
    switch (bTag) {
      // The label keeps room for its terminator in the label field.
      case 1: TakeItem(items.label, pValue, ulLen, QV_OBJECT_LABEL_SIZE - 1, wFile, "label"); break;
      case 2: TakeItem(items.application, pValue, ulLen, kMaxDataItemLen, wFile, "application"); break;
      case 3: TakeItem(items.objectId, pValue, ulLen, kMaxDataItemLen, wFile, "object id"); break;
      case 4: TakeItem(items.value, pValue, ulLen, kMaxDataItemLen, wFile, "value"); break;
      case 5:
        if (ulLen != 0) items.bPrivate = pValue[0];
        break;
      default: break;
    }
    off += ulLen;
  }
}

// Builds templates record by record; a failed allocation is remembered.
class CTemplateMaker {
 public:
  explicit CTemplateMaker(uint32_t ulCount) : m_bOk(m_tmpl.Reset(ulCount)) {}
  CTemplateMaker& Put(uint32_t type, const void* pValue, uint32_t ulLen) {
    if (m_bOk && m_next < m_tmpl.Count()) m_bOk = m_tmpl.Set(m_next++, type, pValue, ulLen);
    return *this;
  }
  CTemplateMaker& U32(uint32_t type, uint32_t ulValue) { return Put(type, &ulValue, sizeof(ulValue)); }
  CTemplateMaker& U16(uint32_t type, uint16_t wValue) { return Put(type, &wValue, sizeof(wValue)); }
  CTemplateMaker& Byte(uint32_t type, uint8_t bValue) { return Put(type, &bValue, 1); }
  // Text with its terminating zero.
  CTemplateMaker& Text(uint32_t type, const char* sz, size_t nLen) {
    Bytes text(sz, sz + nLen);
    text.push_back(0);
    return Put(type, text.data(), static_cast<uint32_t>(text.size()));
  }
  bool Ok() const { return m_bOk; }
  COwnedTemplate& Template() { return m_tmpl; }

 private:
  COwnedTemplate m_tmpl;
  bool m_bOk;
  uint32_t m_next = 0;
};

}  // namespace

// ---- The list ----

void CToken::NotifyObjectChanged() {
  uint32_t dwTime = plat::GetTickCount();
  if (m_ulSNLen != 0) {
    CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
    CPKCSObjectChangeEventShareMemory::CAutoLock hold(*pChanges);
    // Times compare for equality only: a change within the tick of the one
    // stored would look like none to a process that saw that one.
    uint32_t dwStored = 0;
    if (pChanges->GetChangeTime(m_szSN, &dwStored) != 0 && dwStored == dwTime) ++dwTime;
    pChanges->SetChangeTime(m_szSN, dwTime);
  }
  m_dwChangeEventTime = dwTime;
}

void CToken::DestroyAllObjects() {
  for (IObject* pObject : m_objects) pObject->Release();
  m_objects.clear();
  NotifyObjectChanged();
}

std::vector<IObject*>& CToken::GetTokenObjectList(uint32_t bCheckChange) {
  if (bCheckChange == 0) return m_objects;
  uint32_t dwTime = 0;
  // Without a recorded time there is nothing to compare with: a rebuild is
  // always right.
  const bool bKnown = GetPKCSObjectChangeEventShareMemory()->GetChangeTime(m_szSN, &dwTime) != 0;
  if (bKnown && dwTime == m_dwChangeEventTime) return m_objects;
  QVLOG_INF("    !!!GetTokenObjectList. Object changed in another process. dwChangeTime:%d. m_dwChangeEventTime=%d.",
            static_cast<int>(dwTime), static_cast<int>(m_dwChangeEventTime));
  GetTokenParts().EnumTokenObject(*this);
  if (bKnown) m_dwChangeEventTime = dwTime;
  return m_objects;
}

void CToken::AddObject(IObject* pObject) {
  if (pObject == nullptr) return;
  m_objects.push_back(pObject);
  uint32_t dwTime = 0;
  if (GetPKCSObjectChangeEventShareMemory()->GetChangeTime(m_szSN, &dwTime) == 0 || dwTime != m_dwChangeEventTime) {
    GetTokenParts().EnumTokenObject(*this);
  }
  NotifyObjectChanged();
}

uint32_t CToken::DestroyObject(IObject* pObject) {
  if (pObject == nullptr || std::find(m_objects.begin(), m_objects.end(), pObject) == m_objects.end())
    return CKR_OBJECT_HANDLE_INVALID;
  char szLabel[rec::kNameSize] = {};
  uint32_t ulClass = CKO_VENDOR_DEFINED;
  CK_ATTRIBUTE probe[] = {{CKA_LABEL, szLabel, sizeof(szLabel) - 1}, {CKA_CLASS, &ulClass, sizeof(ulClass)}};
  pObject->GetAttributeValue(&probe[0], 1);
  if (pObject->GetAttributeValue(&probe[1], 1) != CKR_OK) ulClass = CKO_VENDOR_DEFINED;
  const bool bContainer =
      ulClass == CKO_DATA && std::strncmp(szLabel, QV_CONTAINER_OBJECT_LABEL, sizeof(szLabel)) == 0;
  // Destroy gives the list's reference back only when the card data went.
  const uint32_t rv = pObject->Destroy();
  if (rv != CKR_OK) return rv;
  std::erase(m_objects, pObject);
  if (bContainer) GetTokenParts().EnumTokenObject(*this);
  NotifyObjectChanged();
  return CKR_OK;
}

QVRESULT CToken::RemoveObjectsOfFile(uint16_t wFileID) {
  std::erase_if(m_objects, [wFileID](IObject* pObject) {
    auto* pStorage = dynamic_cast<CStorage*>(pObject);
    if (pStorage == nullptr || !pStorage->IsObjectOfFile(wFileID)) return false;
    pObject->Release();
    return true;
  });
  return QVR_OK;
}

// ---- The rebuild ----

bool CToken::IsListedFile(uint16_t wFileID) const {
  return std::find(m_objectFileIds.begin(), m_objectFileIds.end(), wFileID) != m_objectFileIds.end();
}

uint32_t CToken::ListObjectFromCard(COwnedTemplate& tmpl) {
  IObject* pObject = nullptr;
  uint32_t rv = IObject::CreateIObject(this, tmpl.Data(), tmpl.Count(), &pObject);
  if (rv == CKR_OK) rv = pObject->Create(tmpl.Data(), tmpl.Count());
  if (rv == CKR_OK) {
    m_objects.push_back(pObject);
  } else {
    QVLOG_WRN("CToken::_EnumTokenObject: an object of the card could not be made. rv = 0x%08x", rv);
    if (pObject != nullptr) pObject->Release();
  }
  return rv;
}

QVRESULT CToken::_EnumTokenObject() {
  QVLOG_DBG("    Enter CToken::_EnumTokenObject");
  m_objectFileIds.clear();
  // Container data objects are made afresh from their records every time;
  // only the list lets go of them, the containers stay.
  std::erase_if(m_objects, [this](IObject* pObject) {
    uint16_t wFileID = 0;
    uint32_t ulClass = CKO_VENDOR_DEFINED;
    CK_ATTRIBUTE fid{CKA_QVFID, &wFileID, sizeof(wFileID)};
    if (pObject->GetAttributeValue(&fid, 1) != CKR_OK) return false;
    CK_ATTRIBUTE cls{CKA_CLASS, &ulClass, sizeof(ulClass)};
    if (wFileID >= 1 && wFileID <= QV_CONTAINER_RECORD_COUNT && pObject->GetAttributeValue(&cls, 1) == CKR_OK &&
        ulClass == CKO_DATA) {
      pObject->Release();
      return true;
    }
    m_objectFileIds.push_back(wFileID);
    return false;
  });
  QVRESULT rv = EnumDataObjects();
  if (rv == QVR_OK) {
    uint8_t abRecords[QV_CONTAINER_RECORD_SIZE * QV_CONTAINER_RECORD_COUNT] = {};
    rv = ReadContainerInfoFile(abRecords, 0, QV_CONTAINER_RECORD_COUNT);
    if (rv != QVR_OK) std::memset(abRecords, 0, sizeof(abRecords));
    for (uint32_t i = 0; i < QV_CONTAINER_RECORD_COUNT; ++i) {
      const uint32_t rvMade = EnumContainerObjects(abRecords + i * QV_CONTAINER_RECORD_SIZE, i);
      if (rvMade != kNothingMade) rv = rvMade;
    }
  }
  QVLOG_DBG("    Exit CToken::_EnumTokenObject");
  return rv;
}

QVRESULT CToken::EnumDataObjects() {
  IDevice* pDevice = m_pSKeyDevice;
  if (pDevice == nullptr) return QVR_DEVICE_REMOVED;
  uint8_t abDir[QV_DATA_FILE_COUNT] = {};  // bytes the card did not give count as free
  uint32_t ulSlots = 0;
  QVRESULT rv = CData::ReadDirectory(pDevice, abDir, &ulSlots);
  if (rv != QVR_OK) return rv;
  for (uint32_t i = 0; i < QV_DATA_FILE_COUNT; ++i) {
    const auto wFile = static_cast<uint16_t>(QV_DATA_FILE_ID + i);
    const bool bListed = IsListedFile(wFile);
    if (abDir[i] == 0) {
      if (bListed) RemoveObjectsOfFile(wFile);
      continue;
    }
    if (bListed) continue;
    uint8_t abLen[2] = {};
    uint32_t ulLen = sizeof(abLen);
    rv = pDevice->ReadFile(wFile, 1, abLen, &ulLen, QV_FILE_MODE_PLAIN);
    if (rv != QVR_OK) return rv;
    const uint32_t ulRecordLen = ulLen == sizeof(abLen) ? static_cast<uint32_t>(abLen[0] << 8 | abLen[1]) : 0;
    Bytes record;
    try {
      record.resize(ulRecordLen);
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
    uint32_t ulRead = ulRecordLen;
    if (ulRead != 0) {
      rv = pDevice->ReadFile(wFile, 3, record.data(), &ulRead, QV_FILE_MODE_PLAIN);
      // A record that claims more than its file holds is one bad object,
      // not a failed read: the others are still made.
      if (rv == kSwWrongOffset) {
        QVLOG_WRN("CToken::_EnumTokenObject: data file 0x%04x is shorter than its record says.", wFile);
        continue;
      }
      if (rv != QVR_OK) return rv;
    }
    SDataItems items;
    ParseDataItems(record.data(), std::min(ulRead, ulRecordLen), wFile, items);
    // Every object starts from the same defaults; nothing of the one made
    // before carries over.
    CTemplateMaker t(9);
    t.U32(CKA_CLASS, CKO_DATA).Byte(CKA_MODIFIABLE, 1).Byte(CKA_TOKEN, 1).Byte(CKA_PRIVATE, items.bPrivate);
    t.Text(CKA_LABEL, reinterpret_cast<const char*>(items.label.data()), items.label.size());
    t.U16(CKA_QVFID, wFile);
    t.Put(CKA_VALUE, items.value.data(), static_cast<uint32_t>(items.value.size()));
    t.Put(CKA_APPLICATION, items.application.data(), static_cast<uint32_t>(items.application.size()));
    t.Put(CKA_OBJECT_ID, items.objectId.data(), static_cast<uint32_t>(items.objectId.size()));
    if (!t.Ok()) return CKR_HOST_MEMORY;
    // One object that cannot be made is dropped; the others still are.
    ListObjectFromCard(t.Template());
  }
  return QVR_OK;
}

uint32_t CToken::EnumContainerObjects(const uint8_t* pbRecord, uint32_t i) {
  uint32_t rvMade = kNothingMade;
  const auto wRootCert = static_cast<uint16_t>(QV_OBJ_ROOT_CERT_FILE + i);
  if (pbRecord[rec::kState] == 0) {
    // A container gone: whatever of it is still listed goes too.
    RemoveObjectsOfFile(wRootCert);
    for (uint32_t k = 0; k < 2; ++k) {
      for (uint16_t wBase : {QV_OBJ_CERT_FILE, QV_OBJ_PUB_KEY_FILE, QV_OBJ_PRI_KEY_FILE}) {
        RemoveObjectsOfFile(static_cast<uint16_t>(wBase + 2 * i + k));
      }
    }
    return rvMade;
  }
  const char* szName = reinterpret_cast<const char*>(pbRecord);
  const size_t nName = strnlen(szName, rec::kNameSize);
  auto made = [&](CTemplateMaker& t) {
    rvMade = t.Ok() ? ListObjectFromCard(t.Template()) : CKR_HOST_MEMORY;
  };
  {
    CTemplateMaker t(9);
    t.U32(CKA_CLASS, CKO_DATA).Byte(CKA_MODIFIABLE, 1).Byte(CKA_TOKEN, 1).Byte(CKA_PRIVATE, 1);
    t.Text(CKA_LABEL, QV_CONTAINER_OBJECT_LABEL, std::strlen(QV_CONTAINER_OBJECT_LABEL));
    t.U16(CKA_QVFID, static_cast<uint16_t>(i + 1));
    t.Text(CKA_VALUE, szName, nName);
    t.Put(CKA_APPLICATION, nullptr, 0).Put(CKA_OBJECT_ID, nullptr, 0);
    made(t);
  }
  auto certificate = [&](uint16_t wFile, const char* szLabel, size_t nLabel) {
    CTemplateMaker t(7);
    t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.Byte(CKA_MODIFIABLE, 1).Byte(CKA_TOKEN, 1).Byte(CKA_PRIVATE, 0);
    t.Text(CKA_LABEL, szLabel, nLabel).U16(CKA_QVFID, wFile);
    made(t);
  };
  const bool bRootListed = IsListedFile(wRootCert);
  if (pbRecord[rec::kRootCert] == 0 && bRootListed) RemoveObjectsOfFile(wRootCert);
  if (pbRecord[rec::kRootCert] == 1 && !bRootListed) {
    char szLabel[rec::kNameSize + 8] = {};
    std::snprintf(szLabel, sizeof(szLabel), "%.*sCert0", static_cast<int>(nName), szName);
    certificate(wRootCert, szLabel, std::strlen(szLabel));
  }
  // Keys of containers that are not RSA have no object class here; they
  // are left out rather than failing the rebuild.
  const bool bRSA = pbRecord[rec::kType] == rec::kTypeRSA;
  for (uint32_t k = 0; k < 2; ++k) {
    const uint8_t* pbUsage = pbRecord + rec::Block(k) + rec::kEncrypt;  // encrypt, decrypt, sign, verify
    const uint8_t bFlags = pbRecord[rec::kFlags + k];
    const uint8_t bAlg = pbRecord[rec::kAlg + k];
    const auto wCert = static_cast<uint16_t>(QV_OBJ_CERT_FILE + 2 * i + k);
    const bool bCert = pbRecord[rec::kCert + k] == 1 && pbRecord[rec::kState] == rec::kStateCert;
    if (!bCert && IsListedFile(wCert)) RemoveObjectsOfFile(wCert);
    if (bCert && !IsListedFile(wCert)) certificate(wCert, szName, nName);

    const auto wPub = static_cast<uint16_t>(QV_OBJ_PUB_KEY_FILE + 2 * i + k);
    const bool bPub = bRSA && (bFlags & rec::kFlagPublic) != 0;
    if (!bPub && IsListedFile(wPub)) RemoveObjectsOfFile(wPub);
    if (bPub && !IsListedFile(wPub)) {
      CTemplateMaker t(10);
      t.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Byte(CKA_MODIFIABLE, 1).Byte(CKA_TOKEN, 1);
      t.Byte(CKA_PRIVATE, 0).Text(CKA_LABEL, szName, nName).Byte(CKA_QVALGID, bAlg).U16(CKA_QVFID, wPub);
      t.Byte(CKA_VERIFY, pbUsage[3]).Byte(CKA_ENCRYPT, pbUsage[0]);
      made(t);
    }
    const auto wPri = static_cast<uint16_t>(QV_OBJ_PRI_KEY_FILE + 2 * i + k);
    const bool bPri = bRSA && (bFlags & rec::kFlagPrivate) != 0;
    if (!bPri && IsListedFile(wPri)) RemoveObjectsOfFile(wPri);
    if (bPri && !IsListedFile(wPri)) {
      CTemplateMaker t(10);
      t.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Byte(CKA_MODIFIABLE, 1).Byte(CKA_TOKEN, 1);
      t.Byte(CKA_PRIVATE, 1).Text(CKA_LABEL, szName, nName).Byte(CKA_QVALGID, bAlg).U16(CKA_QVFID, wPri);
      t.Byte(CKA_SIGN, pbUsage[2]).Byte(CKA_DECRYPT, pbUsage[1]);
      made(t);
    }
  }
  return rvMade;
}
