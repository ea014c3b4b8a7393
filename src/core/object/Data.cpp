/*
 * Implements a data object with three variable-length items on top of CStorage, together with its
 * form on the card. SetAttrValue checks a template, stages the new values in copies, stores them
 * and, when creating a token object without a file id, makes either a key container or a data
 * file. Reads, matches and attribute checks handle the three items here and pass other types to
 * the base. Data file i and directory byte i go together: creation writes the file before marking
 * the byte, and Destroy deletes the file before clearing it. m_wFileID ties the object to what was
 * made, so it is set only after the card work succeeds.
 */
#include "core/object/Data.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/container/ContainerFile.h"
#include "core/object/AttributeMap.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kMaxItemLen = 0x7FFF;  // the lengths are 16-bit signed
// A 3-byte record header, five item headers of 3 bytes and the single private byte: 3 + 15 + 1 =
// 19.
constexpr uint32_t kRecordFixedLen = 19;
constexpr uint32_t kFileTailLen = 16;
// With the 16 tail bytes a record may have at most 65519 bytes. Three items at their own limit
// would exceed that, so the record needs a check besides the one for each item.
constexpr uint32_t kMaxCardFileLen = 0xFFFF;
// 64 characters and the terminator.
constexpr uint32_t kContainerNameSize = 65;
constexpr QVRESULT kSwFileNotFound = QvCardStatus(0x6A82);

bool IsDataFile(uint16_t wFileID) {
  // With 20 files the range is 0xEF61 to 0xEF74. Destroy relies on it before it turns a file id
  // into a directory offset.
  return wFileID >= QV_DATA_FILE_ID && wFileID < QV_DATA_FILE_ID + QV_DATA_FILE_COUNT;
}

// A file id a data object may name: none, a container (index + 1) or a
// data file.
bool IsDataObjectFileID(uint16_t wFileID) { return wFileID <= 10 || IsDataFile(wFileID); }

// Writes the tag, the length high byte first and the bytes, then moves p past them. A length of
// 0x0123 goes out as 01 23. The caller provides the room, and the length must fit 16 bits.
void PutItem(uint8_t*& p, uint8_t bTag, const void* pValue, uint32_t ulLen) {
  *p++ = bTag;
  *p++ = static_cast<uint8_t>(ulLen >> 8);
  *p++ = static_cast<uint8_t>(ulLen);
  // An empty item may come with no usable pointer, so nothing is copied for it.
  if (ulLen != 0) std::memcpy(p, pValue, ulLen);
  p += ulLen;
}

// Takes a value into an owned copy; an empty entry leaves no value.
uint32_t TakeBytes(const CAttributeMap& map, uint32_t type, plat::CSecureBuffer& out) {
  const plat::CSecureBuffer* pValue = map.Value(type);
  // An absent type leaves the copy as it was, which lets a template change one item and keep the
  // others.
  if (pValue == nullptr) return CKR_OK;
  try {
    out.Assign(pValue->data(), pValue->size());
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

}  // namespace

bool CData::IsContainerObject() const {
  // The label as text: the token's list gives it with its terminator.
  return std::strncmp(m_szLabel, QV_CONTAINER_OBJECT_LABEL, sizeof(m_szLabel)) == 0;
}

void CData::ContainerName(char* szName, uint32_t ulSize) const {
  std::memset(szName, 0, ulSize);
  const uint8_t* p = m_value.data();
  const size_t n = std::find(p, p + m_value.size(), 0) - p;
  // The cut at ulSize - 1 and the zeroed buffer guarantee a terminator, so ulSize must be at least
  // 1. A value without a zero byte is taken whole up to that cut.
  std::memcpy(szName, p, std::min<size_t>(n, ulSize - 1));
}

uint32_t CData::CheckTemplate(uint32_t ulOperation) {
  // A data object can be neither generated nor unwrapped, and a set needs it to be modifiable.
  // What passes both tests is left to the base.
  if (ulOperation == SAFE_OBJ_ATTR_GENERATE || ulOperation == SAFE_OBJ_ATTR_UNWRAP) return CKR_ARGUMENTS_BAD;
  if (ulOperation == SAFE_OBJ_ATTR_SET && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  return CStorage::CheckTemplate(ulOperation);
}

uint32_t CData::CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_APPLICATION:
    case CKA_VALUE:
    case CKA_OBJECT_ID:
      return CKR_OK;
    default:
      return CStorage::CheckAttribute(ulOperation, attribute);
  }
}

const plat::CSecureBuffer* CData::Item(uint32_t type) const {
  switch (type) {
    case CKA_APPLICATION: return &m_application;
    case CKA_VALUE: return &m_value;
    case CKA_OBJECT_ID: return &m_objectId;
    default: return nullptr;
  }
}

uint32_t CData::GetOneAttribute(CK_ATTRIBUTE& attribute) {
  const plat::CSecureBuffer* pField = Item(attribute.type);
  if (pField == nullptr) return CStorage::GetOneAttribute(attribute);
  // An empty item is passed on as a null pointer with length 0, whatever its buffer would return
  // as data.
  return CopyAttributeValue(attribute, pField->empty() ? nullptr : pField->data(),
                            static_cast<uint32_t>(pField->size()));
}

bool CData::MatchOne(const CK_ATTRIBUTE& attribute) {
  const CK_ATTRIBUTE wanted = attribute;
  const plat::CSecureBuffer* pField = Item(wanted.type);
  if (pField == nullptr) return CStorage::MatchOne(attribute);
  // An item the object does not hold matches nothing.
  return !pField->empty() && wanted.pValue != nullptr && wanted.ulValueLen == pField->size() &&
         std::memcmp(wanted.pValue, pField->data(), pField->size()) == 0;
}

// Counts the value alone, without the label, the other items or the record headers.
uint32_t CData::GetObjectSize(uint32_t* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = static_cast<uint32_t>(m_value.size());
  return CKR_OK;
}

uint32_t CData::Clone(IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  CData* pClone = new (std::nothrow) CData(m_pToken);
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  CopyStorageTo(*pClone);
  // The label length is a field of this class and not of the storage base, so it is copied here.
  // Without it BuildRecord on the clone would write an empty label.
  pClone->m_wLabelLen = m_wLabelLen;
  try {
    pClone->m_application = m_application;
    pClone->m_objectId = m_objectId;
    pClone->m_value = m_value;
  } catch (const std::bad_alloc&) {
    // Drops the clone's one reference, which deletes it and gives back the handle its constructor
    // took.
    pClone->Release();
    return CKR_HOST_MEMORY;
  }
  *ppObject = pClone;
  return CKR_OK;
}

uint32_t CData::SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
  uint32_t rv = CKR_OK;
  CAttributeMap map(pTemplate, ulCount, &rv);
  if (rv != CKR_OK) return rv;
  // Lengths the object and its card record cannot hold are refused before
  // anything is taken.
  for (uint32_t type : {CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID}) {
    const plat::CSecureBuffer* pValue = map.Value(type);
    if (pValue != nullptr && pValue->size() > kMaxItemLen) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const plat::CSecureBuffer* pLabel = map.Value(CKA_LABEL);
  if (pLabel != nullptr && pLabel->size() > QV_OBJECT_LABEL_SIZE) return CKR_ATTRIBUTE_VALUE_INVALID;

  SStorageValues values;
  CurrentStorageValues(values);
  rv = TakeStorageValues(map, values, sizeof(uint16_t));
  if (rv != CKR_OK) return rv;
  if (!IsDataObjectFileID(values.wFileID)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The new values are gathered in copies, so a failed allocation or a refused value returns with
  // the object's fields unchanged. Storing starts only after the last check.
  plat::CSecureBuffer application = m_application;
  plat::CSecureBuffer objectId = m_objectId;
  plat::CSecureBuffer value = m_value;
  rv = TakeBytes(map, CKA_APPLICATION, application);
  if (rv == CKR_OK) rv = TakeBytes(map, CKA_OBJECT_ID, objectId);
  if (rv == CKR_OK) rv = TakeBytes(map, CKA_VALUE, value);
  if (rv != CKR_OK) return rv;
  StoreStorageValues(values);
  // The length is kept beside the label because the record needs the exact byte count. A template
  // without a label keeps the old length.
  if (pLabel != nullptr) m_wLabelLen = static_cast<uint16_t>(pLabel->size());
  m_application = std::move(application);
  m_objectId = std::move(objectId);
  m_value = std::move(value);

  // Card work is done only when creating a token object that names no file. A file id other than 0
  // refers to something already on the card, so the object is just filled in memory.
  if (ulOperation != SAFE_OBJ_ATTR_CREATE || m_bToken == 0 || m_wFileID != 0) return CKR_OK;
  if (IsContainerObject()) return _CreateContainerOnCard();
  return _WriteDataToSCard();
}

// Sizes the buffer exactly, then fills it front to back. A 4-byte label, no application, no object
// id and a 10-byte value give 19 + 4 + 10 = 33 bytes, and the header holds 33 - 3 = 30, as 00 1E.
// The private item comes third although its tag is 5.
plat::CSecureBuffer CData::BuildRecord() const {
  const uint32_t ulLen = kRecordFixedLen + m_wLabelLen + static_cast<uint32_t>(m_application.size() +
                                                                               m_objectId.size() + m_value.size());
  plat::CSecureBuffer record(ulLen);
  uint8_t* p = record.data();
  *p++ = 0x01;
  *p++ = static_cast<uint8_t>((ulLen - 3) >> 8);
  *p++ = static_cast<uint8_t>(ulLen - 3);
  PutItem(p, 0x01, m_szLabel, m_wLabelLen);
  PutItem(p, 0x02, m_application.data(), static_cast<uint32_t>(m_application.size()));
  PutItem(p, 0x05, &m_bPrivate, 1);
  PutItem(p, 0x03, m_objectId.data(), static_cast<uint32_t>(m_objectId.size()));
  PutItem(p, 0x04, m_value.data(), static_cast<uint32_t>(m_value.size()));
  return record;
}

QVRESULT CData::ReadDirectory(IDevice* pDevice, uint8_t (&abDir)[QV_DATA_FILE_COUNT], uint32_t* pulSlots) {
  // Goes in as the room in abDir and comes back as the number of bytes read.
  uint32_t ulLen = sizeof(abDir);
  const QVRESULT rv = pDevice->ReadFile(QV_DATA_DIR_FILE_ID, 0, abDir, &ulLen, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) {
    QVLOG_ERR("ReadFile(0x%04x) of the data-object directory failed. rv = 0x%08x", QV_DATA_DIR_FILE_ID, rv);
    return rv;
  }
  *pulSlots = std::min<uint32_t>(ulLen, QV_DATA_FILE_COUNT);
  return QVR_OK;
}

uint32_t CData::_CreateContainerOnCard() {
  // The value is the name: 1 to 64 characters, nothing after a terminator.
  const uint8_t* p = m_value.data();
  const size_t nName = std::find(p, p + m_value.size(), 0) - p;
  // With a zero byte after KEY and only zeros behind it, nName is 3 and the value passes; any
  // other byte after the terminator is refused. 64 characters pass and 65 do not.
  if (nName == 0 || nName >= kContainerNameSize || std::any_of(p + nName, p + m_value.size(), [](uint8_t b) {
        return b != 0;
      }))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  char szName[kContainerNameSize];
  ContainerName(szName, sizeof(szName));
  uint32_t ulIndex = 0;
  const QVRESULT rv = ::CreateContainer(m_pToken, szName, &ulIndex);
  if (rv != QVR_OK) {
    QVLOG_ERR("CData::SetAttrValue. CreateContainer(%s) failed. rv = 0x%08x", szName, rv);
    return rv;
  }
  // The shift by one keeps 0 free to mean no file, so container 0 is stored as 1.
  m_wFileID = static_cast<uint16_t>(ulIndex + 1);
  return CKR_OK;
}

uint32_t CData::_WriteDataToSCard() {
  IDevice* pDevice = m_pToken != nullptr ? m_pToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return QVR_DEVICE_REMOVED;
  uint8_t abDir[QV_DATA_FILE_COUNT] = {};
  uint32_t ulSlots = 0;
  QVRESULT rv = ReadDirectory(pDevice, abDir, &ulSlots);
  if (rv != QVR_OK) return rv;
  // Only the bytes the card gave name free files.
  const uint32_t i = static_cast<uint32_t>(std::find(abDir, abDir + ulSlots, 0) - abDir);
  // No zero byte among those read means that every slot the card reported is in use.
  if (i == ulSlots) return CKR_DEVICE_MEMORY;
  plat::CSecureBuffer record = BuildRecord();
  const auto ulRecordLen = static_cast<uint32_t>(record.size());
  if (ulRecordLen + kFileTailLen > kMaxCardFileLen) return CKR_ATTRIBUTE_VALUE_INVALID;
  const auto wFile = static_cast<uint16_t>(QV_DATA_FILE_ID + i);
  // The file is made 16 bytes longer than the record, and the write below covers only the record.
  rv = pDevice->CreateDataFile(wFile, ulRecordLen + kFileTailLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("CData::_WriteDataToSCard. CreateDataFile(0x%04x) failed. rv = 0x%08x", wFile, rv);
    return CKR_DEVICE_ERROR;
  }
  const uint8_t bUsed = 1;
  rv = pDevice->WriteFile(wFile, 0, record.data(), ulRecordLen, QV_FILE_MODE_PLAIN);
  // The byte is marked only after the record is written, so a failed write never leaves the
  // directory naming an incomplete file. If either write fails, the file is deleted and the object
  // keeps file id 0.
  if (rv == QVR_OK) rv = pDevice->WriteFile(QV_DATA_DIR_FILE_ID, static_cast<uint16_t>(i), &bUsed, 1, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) {
    QVLOG_ERR("CData::_WriteDataToSCard. WriteFile(0x%04x) failed. rv = 0x%08x", wFile, rv);
    pDevice->DeleteFile(wFile);
    return CKR_DATA_INVALID;
  }
  m_wFileID = wFile;
  return CKR_OK;
}

uint32_t CData::Destroy() {
  if (m_bToken != 0) {
    if (IsContainerObject()) {
      if (!m_value.empty()) {
        char szName[kContainerNameSize];
        ContainerName(szName, sizeof(szName));
        const QVRESULT rv = ::DeleteContainer(m_pToken, szName);
        // A container already gone leaves nothing to remove.
        if (rv != QVR_OK && rv != QVR_CONTAINER_NOT_EXISTS) {
          QVLOG_ERR("CData::Destroy. DeleteContainer(%s) failed. rv = 0x%08x", szName, rv);
          return rv;
        }
      }
    } else if (IsDataFile(m_wFileID)) {
      IDevice* pDevice = m_pToken != nullptr ? m_pToken->GetDevice() : nullptr;
      if (pDevice == nullptr) return QVR_DEVICE_REMOVED;
      QVRESULT rv = pDevice->DeleteFile(m_wFileID);
      // A file already gone (an earlier attempt that stopped at the
      // directory) still has its directory byte to free.
      if (rv != QVR_OK && rv != kSwFileNotFound) {
        QVLOG_ERR("CData::Destroy. DeleteFile(0x%04x) failed. rv = 0x%08x", m_wFileID, rv);
        return rv;
      }
      const uint8_t bFree = 0;
      // The offset is the file's position in the range: 0xEF63 - 0xEF61 clears byte 2.
      rv = pDevice->WriteFile(QV_DATA_DIR_FILE_ID, static_cast<uint16_t>(m_wFileID - QV_DATA_FILE_ID), &bFree, 1,
                              QV_FILE_MODE_PLAIN);
      if (rv != QVR_OK) {
        QVLOG_ERR("CData::Destroy. WriteFile(0x%04x) failed. rv = 0x%08x", QV_DATA_DIR_FILE_ID, rv);
        return rv;
      }
    }
  }
  // Comes last because it may delete the object. The failure returns above skip it, so the caller
  // can try again.
  Release();
  return CKR_OK;
}
