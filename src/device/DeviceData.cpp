// Device data the card operating system answers directly: serial number,
// label, version bytes, device-authentication algorithm, capabilities, and
// the space figures of the file system.

#include <cstring>

#include "device/ByteUtil.h"
#include "device/Device.h"
#include "runtime/Log.h"

namespace {

constexpr char kManufacturer[] = "Quorvant";

constexpr uint8_t kTagSerialNumber = 0x03;
constexpr uint8_t kTagLabel = 0x06;

// Each capacity goes into SendAPDU as the incoming length; the same variable is then read as the
// number of bytes that came back.
constexpr uint32_t kSNReplyCap = 1024;
constexpr uint32_t kLabelReplyCap = 256;
constexpr uint32_t kSetLabelReplyCap = 64;
constexpr uint32_t kDataReplyCap = 512;
constexpr uint32_t kSpaceReplyCap = 2048;

// What GetDevInfo stores when the card cannot tell.
constexpr uint32_t kDefaultTotalSpace = 0x10000;
constexpr uint32_t kDefaultFreeSpace = 256;
// These two are reported by GetDevInfo as fixed figures; the card is not asked for them.
constexpr uint32_t kMaxECCBufferSize = 32;
constexpr uint32_t kMaxBufferSize = 128;

// At most nMax characters of szText into pszField, which the caller zeroed
// and which holds nMax + 1 bytes.
void CopyTextField(char* pszField, const char* szText, size_t nMax) {
  // No terminator is written here: the zeroed field supplies it. With nMax 32, a 40-character text
  // leaves 32 characters and the zero at index 32.
  memcpy(pszField, szText, strnlen(szText, nMax));
}

}  // namespace

// Walks the card's item list to the serial number and writes it as hex text (bHex nonzero) or as
// raw bytes with a zero after them. The hex form is given QV_SN_TEXT_SIZE as its room, so szOut
// must be that large; the raw form needs up to 17 bytes. szOut is left alone when the exchange
// fails or no usable item is found.
QVRESULT CDevice::_GetSNInfo(char* szOut, uint32_t bHex) {
  if (szOut == nullptr) return QVR_INVALID_PARAM;
  static constexpr uint8_t kGetSN[] = {0x80, 0x32, 0x00, 0x00, 0x31};
  uint8_t abReply[kSNReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(kGetSN, sizeof kGetSN, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;

  // Items {tag, length, value}; the serial number is item 3, 8 or 16 bytes.
  uint32_t ulPos = 0;
  while (ulPos < ulLen) {
    // A single byte left over cannot hold both a tag and a length. The subtraction cannot wrap,
    // because the loop condition keeps ulPos below ulLen.
    if (ulLen - ulPos < 2) break;
    const uint8_t bTag = abReply[ulPos];
    const uint32_t ulItemLen = abReply[ulPos + 1];
    const uint32_t ulValue = ulPos + 2;
    // The check above guarantees ulValue <= ulLen, so this difference cannot wrap either. In a
    // 12-byte reply whose first item has length 8, the value starts at 2, 8 <= 10 holds, and the
    // next item would start at 10.
    if (ulItemLen > ulLen - ulValue) break;
    if (bTag == kTagSerialNumber) {
      // A serial number of another length ends the search; a later item with the same tag is not
      // tried.
      if (ulItemLen != 8 && ulItemLen != 16) break;
      if (bHex) return BytesToHexString(abReply + ulValue, ulItemLen, szOut, QV_SN_TEXT_SIZE);
      memcpy(szOut, abReply + ulValue, ulItemLen);
      szOut[ulItemLen] = '\0';
      return QVR_OK;
    }
    // The position moves on by at least the two header bytes, so even a run of zero-length items
    // ends the loop.
    ulPos = ulValue + ulItemLen;
  }
  QVLOG_ERR(
      "CDevice::_GetSNInfo failed: a serial-number block of %u bytes without a usable item 3. "
      "rv = 0x%08x",
      ulLen, QVR_DATA_ERROR);
  return QVR_DATA_ERROR;
}

// szSN must have room for QV_SN_TEXT_SIZE bytes, the size handed to the hex conversion.
QVRESULT CDevice::GetSN(char* szSN) { return _GetSNInfo(szSN, 1); }

QVRESULT CDevice::SetLabel(const char* szLabel) {
  if (szLabel == nullptr) return QVR_INVALID_PARAM;
  // The scan stops one character past the limit, which is enough to tell a label that is too long
  // from one that just fits, without reading an unterminated string further.
  const size_t nLen = strnlen(szLabel, QV_MAX_LABEL_LEN + 1);
  if (nLen == 0 || nLen > QV_MAX_LABEL_LEN) return QVR_INVALID_PARAM;
  // The data part is itself a tagged item, so its length byte counts two more than the label. For
  // "ABC" the data is 06 03 41 42 43, the length byte before it is 5, and 10 bytes are sent out of
  // an array sized for the longest label.
  uint8_t abCmd[5 + 2 + QV_MAX_LABEL_LEN] = {0x80,
                                             0x30,
                                             0x00,
                                             0x03,
                                             static_cast<uint8_t>(nLen + 2),
                                             kTagLabel,
                                             static_cast<uint8_t>(nLen)};
  memcpy(abCmd + 7, szLabel, nLen);
  uint8_t abReply[kSetLabelReplyCap];
  uint32_t ulLen = sizeof abReply;
  // Only the result of the exchange matters; the reply bytes are not looked at.
  return SendAPDU(abCmd, static_cast<uint32_t>(7 + nLen), abReply, &ulLen, QV_TIME_MODE_NORMAL);
}

QVRESULT CDevice::GetLabel(char* szLabel) {
  if (szLabel == nullptr) return QVR_INVALID_PARAM;
  static constexpr uint8_t kGetLabel[] = {0x80, 0x32, 0x00, 0x03, 0x22};
  uint8_t abReply[kLabelReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(kGetLabel, sizeof kGetLabel, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  // 06 L text: L must fit both the reply and the caller's 33 bytes.
  if (ulLen < 2 || abReply[1] > QV_MAX_LABEL_LEN || abReply[1] > ulLen - 2) {
    QVLOG_ERR("CDevice::GetLabel failed: a label reply of %u bytes. rv = 0x%08x", ulLen,
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  memcpy(szLabel, abReply + 2, abReply[1]);
  szLabel[abReply[1]] = '\0';
  return QVR_OK;
}

// The parameters run symmetric, asymmetric, hash, which is not the order of the reply bytes. The
// outputs are written only once the reply is known to be long enough.
QVRESULT CDevice::GetAlgCapabilities(uint32_t* pulSymCap, uint32_t* pulAsymCap,
                                     uint32_t* pulHashCap) {
  if (pulSymCap == nullptr || pulAsymCap == nullptr || pulHashCap == nullptr)
    return QVR_INVALID_PARAM;
  static constexpr uint8_t kGetCaps[] = {0x80, 0x32, 0x00, 0x07, 0x00};
  uint8_t abReply[kDataReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(kGetCaps, sizeof kGetCaps, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  // Three bytes are the minimum; a longer reply is accepted and its remaining bytes are ignored.
  if (ulLen < 3) {
    QVLOG_ERR("CDevice::GetAlgCapabilities failed: a reply of %u bytes. rv = 0x%08x", ulLen,
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  // Symmetric, hash, asymmetric.
  *pulSymCap = abReply[0];
  *pulHashCap = abReply[1];
  *pulAsymCap = abReply[2];
  return QVR_OK;
}

QVRESULT CDevice::GetTotalSpace(uint32_t* pulTotal) {
  if (pulTotal == nullptr) return QVR_INVALID_PARAM;
  // Unlike the fixed commands above, the space queries are built and, here, parsed by the command
  // builder, so nothing can be sent without one.
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint8_t abCmd[16];
  // The length goes in as the room in abCmd and comes back as the command's length, where 0 means
  // there is no command to send.
  uint32_t ulCmdLen = sizeof abCmd;
  QVRESULT rv = m_pCommandBuilder->BuildGetTotalSpace(abCmd, &ulCmdLen);
  if (rv != QVR_OK) return rv;
  // A generation without the command: the builder answers from nothing.
  if (ulCmdLen == 0) return m_pCommandBuilder->ParseTotalSpace(nullptr, 0, pulTotal);
  uint8_t abReply[kSpaceReplyCap];
  uint32_t ulLen = sizeof abReply;
  rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  return m_pCommandBuilder->ParseTotalSpace(abReply, ulLen, pulTotal);
}

QVRESULT CDevice::GetAvailableRoom(uint32_t* pulFree) {
  if (pulFree == nullptr) return QVR_INVALID_PARAM;
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint8_t abCmd[16];
  uint32_t ulCmdLen = sizeof abCmd;
  QVRESULT rv = m_pCommandBuilder->BuildGetFreeSpace(abCmd, &ulCmdLen);
  if (rv != QVR_OK) return rv;
  if (ulCmdLen == 0) return QVR_NOT_SUPPORTED;
  uint8_t abReply[kSpaceReplyCap];
  uint32_t ulLen = sizeof abReply;
  rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  // Two to four bytes are accepted, so the converted value fits the 32-bit result.
  if (ulLen < 2 || ulLen > 4) {
    QVLOG_ERR("CDevice::GetAvailableRoom failed: a reply of %u bytes. rv = 0x%08x", ulLen,
              QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  *pulFree = CCommandBuilder::BytesToUInt(abReply, ulLen);
  return QVR_OK;
}

// Collects the whole record through several card exchanges. Label, serial number, version and
// capabilities are required, and a failure in one of them returns at once with the record partly
// filled. The device-authentication algorithm and both space figures have fallback values instead.
QVRESULT CDevice::GetDevInfo(CARDDEVINFO* pDevInfo) {
  if (pDevInfo == nullptr) return QVR_INVALID_PARAM;
  memset(pDevInfo, 0, sizeof *pDevInfo);
  pDevInfo->Version = {1, 0};
  // The array size includes the terminating zero, so 9 bytes are copied into each field.
  memcpy(pDevInfo->Manufacturer, kManufacturer, sizeof kManufacturer);
  memcpy(pDevInfo->Issuer, kManufacturer, sizeof kManufacturer);

  // One buffer serves both the label and the serial number, so it must hold the longer of the two;
  // each getter terminates what it writes.
  char szText[QV_SN_TEXT_SIZE] = {};
  QVRESULT rv = GetLabel(szText);
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::GetDevInfo GetLabel failed. rv = 0x%08x", rv);
    return rv;
  }
  CopyTextField(pDevInfo->Label, szText, sizeof pDevInfo->Label - 1);

  rv = GetSN(szText);
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::GetDevInfo GetSN failed. rv = 0x%08x", rv);
    return rv;
  }
  CopyTextField(pDevInfo->SerialNumber, szText, sizeof pDevInfo->SerialNumber - 1);

  uint8_t abReply[kDataReplyCap];
  static constexpr uint8_t kGetVersion[] = {0x80, 0x32, 0x00, 0x04, 0x00};
  uint32_t ulLen = sizeof abReply;
  rv = SendAPDU(kGetVersion, sizeof kGetVersion, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  // Firmware major and minor, then hardware major and minor.
  if (rv == QVR_OK && ulLen < 4) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::GetDevInfo version query failed. rv = 0x%08x", rv);
    return rv;
  }
  pDevInfo->FirmwareVersion = {abReply[0], abReply[1]};
  pDevInfo->HWVersion = {abReply[2], abReply[3]};

  static constexpr uint8_t kGetDevAuthAlg[] = {0x80, 0x32, 0x00, 0x06, 0x01};
  // The previous exchange left its reply length in ulLen, so the full capacity has to be set again
  // before the buffer is reused.
  ulLen = sizeof abReply;
  rv = SendAPDU(kGetDevAuthAlg, sizeof kGetDevAuthAlg, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  // A failed or empty answer is recorded as 0 and does not stop the collection; rv is overwritten
  // by the next query.
  pDevInfo->DevAuthAlgId = rv == QVR_OK && ulLen >= 1 ? abReply[0] : 0;

  rv = GetAlgCapabilities(&pDevInfo->AlgSymCap, &pDevInfo->AlgAsymCap, &pDevInfo->AlgHashCap);
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::GetDevInfo GetAlgCapabilities failed. rv = 0x%08x", rv);
    return rv;
  }

  // This result is not kept in rv, so a card that cannot tell its total size gets 65536 here
  // without affecting what the function returns.
  if (GetTotalSpace(&pDevInfo->TotalSpace) != QVR_OK) pDevInfo->TotalSpace = kDefaultTotalSpace;
  rv = GetAvailableRoom(&pDevInfo->FreeSpace);
  if (rv != QVR_OK) {
    QVLOG_WRN("CDevice::GetDevInfo GetAvailableRoom failed. rv = 0x%08x", rv);
    pDevInfo->FreeSpace = kDefaultFreeSpace;
  }
  pDevInfo->MaxECCBufferSize = kMaxECCBufferSize;
  pDevInfo->MaxBufferSize = kMaxBufferSize;
  // rv still holds the free-space result, so a failure there reaches the caller even though every
  // field has been filled.
  return rv;
}
