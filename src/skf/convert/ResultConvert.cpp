/*
 * Translates results on their way out of the library and access rights on their way to the card. A
 * result carrying a card status word is tried against a short list of words first, and only if the
 * list does not know it does the whole code go through the main table, whose default catches the
 * rest. The rights conversion is separate: it answers an internal QVRESULT, not a SAR code, so its
 * result still needs converting before an export may return it. Neither direction keeps any state.
 */
#include "skf/convert/ResultConvert.h"

#include "runtime/Log.h"
#include "skf.h"

namespace {

// Card status words with a GM/T 0016 meaning of their own; every other one
// falls through to the table and ends as SAR_UNKNOWNERR.
bool ConvertCardStatus(uint16_t sw, uint32_t& sar) {
  // The mask drops the low nibble, so 0x63C2 (two tries left) and 0x63C0 (none left) both answer
  // SAR_PIN_INCORRECT. The count itself is lost here; a caller that needs it must take it from the
  // raw status before converting.
  if ((sw & 0xFFF0) == 0x63C0) {  // wrong PIN, tries left in the low nibble
    sar = SAR_PIN_INCORRECT;
    return true;
  }
  switch (sw) {
    case 0x6300: sar = SAR_PIN_LOCKED; return true;
    case 0x6982: sar = SAR_USER_NOT_LOGGED_IN; return true;
    case 0x6983: sar = SAR_PIN_LOCKED; return true;
    case 0x6985: sar = SAR_PIN_INVALID; return true;
    case 0x6A84: sar = SAR_NO_ROOM; return true;
    default: return false;
  }
}

}  // namespace

uint32_t ConvertResultToSAR(QVRESULT result) {
  // Comparing the upper halves picks out card statuses: 0xC0006A84 has the upper half 0xC000, its
  // lower half 0x6A84 goes to ConvertCardStatus, and the answer is SAR_NO_ROOM.
  if ((result >> 16) == (QVR_CARD_SW_BASE >> 16)) {
    uint32_t sar = 0;
    if (ConvertCardStatus(static_cast<uint16_t>(result & 0xFFFF), sar)) return sar;
  }
  // Several internal codes share one SAR code, so the mapping cannot be reversed. An export that
  // must tell two of them apart has to look at the QVRESULT before it calls this function, as
  // SKF_DevAuth and SKF_CreateApplication do.
  switch (result) {
    case QVR_OK: return SAR_OK;
    // Answered by object methods directly and let through unchanged.
    case SAR_USER_NOT_LOGGED_IN: return SAR_USER_NOT_LOGGED_IN;
    case SAR_APPLICATION_NOT_EXISTS: return SAR_APPLICATION_NOT_EXISTS;

    case QVR_FAILED: return SAR_FAIL;
    case QVR_INVALID_HANDLE: return SAR_INVALIDHANDLEERR;
    case QVR_INVALID_PARAM: return SAR_INVALIDPARAMERR;
    case QVR_NO_MEMORY: return SAR_MEMORYERR;
    case QVR_BUFFER_TOO_SMALL: return SAR_BUFFER_TOO_SMALL;
    case QVR_NOT_SUPPORTED: return SAR_NOTSUPPORTYETERR;
    case QVR_FUNCTION_NOT_SUPPORTED: return SAR_NOTSUPPORTYETERR;
    case QVR_DATA_ERROR: return SAR_INVALIDPARAMERR;
    case QVR_DATA_LEN_RANGE: return SAR_INVALIDPARAMERR;
    case QVR_NOT_INITIALIZED: return SAR_NOTINITIALIZEERR;
    case QVR_SEND_FAILED: return SAR_FAIL;
    case QVR_RECV_TIMEOUT: return SAR_FAIL;
    case 0xE200001A: return SAR_FAIL;
    case QVR_PIN_INCORRECT: return SAR_PIN_INCORRECT;
    case QVR_PIN_LOCKED: return SAR_PIN_LOCKED;
    case QVR_PIN_LEN_RANGE: return SAR_PIN_LEN_RANGE;
    case QVR_USER_TYPE_INVALID: return SAR_USER_TYPE_INVALID;
    case QVR_DEVICE_ERROR: return SAR_FAIL;
    case QVR_DEVICE_REMOVED: return SAR_DEVICE_REMOVED;
    case QVR_COMM_BUFFER_FAILED: return SAR_FAIL;
    case 0xE2000103: return SAR_TIMEOUTERR;
    case 0xE2000105: return SAR_FAIL;
    case 0xE2000106: return SAR_FAIL;
    case QVR_DEVICE_TYPE_INVALID: return SAR_NOTSUPPORTYETERR;
    case QVR_NOT_FORMATTED: return SAR_NOTINITIALIZEERR;
    case QVR_FILE_EXISTS: return SAR_FILE_ALREADY_EXIST;
    case QVR_FILE_NOT_FOUND: return SAR_FILE_NOT_EXIST;
    case QVR_ACCESS_DENIED: return SAR_FILEERR;
    case QVR_FILE_ERROR: return SAR_FILEERR;
    case QVR_NO_ROOM: return SAR_NO_ROOM;
    case QVR_ALG_INVALID: return SAR_KEYINFOTYPEERR;
    case QVR_KEY_NOT_EXPORTABLE: return SAR_NOTSUPPORTYETERR;
    case QVR_KEY_NOT_FOUND: return SAR_KEYNOTFOUNTERR;
    case QVR_KEY_IMPORT_DENIED: return SAR_FILE_ALREADY_EXIST;
    case QVR_PRIVATE_KEY_NOT_EXISTS: return SAR_KEYNOTFOUNTERR;
    case QVR_OBJECT_ERROR: return SAR_OBJERR;
    case QVR_CONTAINER_TYPE_MISMATCH: return SAR_FAIL;
    case QVR_KEY_OPERATION_NOT_INITIALIZED: return SAR_NOTINITIALIZEERR;
    case QVR_KEY_NOT_LOADED: return SAR_INVALIDHANDLEERR;
    case QVR_KEY_LEN_INVALID: return SAR_INDATALENERR;
    case QVR_VERIFY_FAILED: return SAR_INDATAERR;
    case 0xE200030B: return SAR_INDATALENERR;
    case QVR_SIGNATURE_MISMATCH: return SAR_INDATAERR;
    case 0xE200030F: return SAR_FAIL;
    case QVR_NO_DEVICE: return SAR_FAIL;
    case 0xE2000311: return SAR_PIN_LOCKED;
    case QVR_NO_SESSION_KEY_ROOM: return SAR_NO_ROOM;
    case QVR_KEY_FORMAT_ERROR: return SAR_GENRSAKEYERR;
    case QVR_MODULUS_LEN_INVALID: return SAR_RSAMODULUSLENERR;
    case QVR_CONTAINER_FULL: return SAR_REACH_MAX_CONTAINER_COUNT;
    case QVR_CONTAINER_EXISTS: return SAR_FILE_ALREADY_EXIST;
    case QVR_CONTAINER_NOT_EXISTS: return SAR_FILE_NOT_EXIST;
    case QVR_CONTAINER_INDEX_INVALID: return SAR_INVALIDPARAMERR;
    case QVR_CERT_EXISTS: return SAR_FILE_ALREADY_EXIST;
    case QVR_CERT_NOT_FOUND: return SAR_CERTNOTFOUNTERR;
    case QVR_CERT_DATA_INVALID: return SAR_FAIL;
    default: return SAR_UNKNOWNERR;
  }
}

// The two exact values are tested before the bits. SECURE_ANYONE_ACCOUNT is 0xFF and has both the
// administrator and the user bit set, so testing bits first would turn it into 0x54 instead of
// 0xF0.
QVRESULT ConvertOperationRights(uint32_t ulRights, uint32_t* pulCardAccess) {
  QVLOG_DBG("  Enter %s", "ConvertOperationRights");
  QVRESULT qvrv = QVR_OK;
  // Bits, not values: 0x03 counts as administrator, 0xFE as user.
  const bool bAdmin = (ulRights & SECURE_ADM_ACCOUNT) != 0;
  const bool bUser = (ulRights & SECURE_USER_ACCOUNT) != 0;
  if (pulCardAccess == nullptr) {
    qvrv = QVR_INVALID_PARAM;
  } else if (ulRights == SECURE_NEVER_ACCOUNT) {
    *pulCardAccess = 0x0F;
  } else if (ulRights == SECURE_ANYONE_ACCOUNT) {
    *pulCardAccess = 0xF0;
  } else if (bAdmin && bUser) {
    *pulCardAccess = 0x54;
  } else if (bAdmin) {
    *pulCardAccess = 0x55;
  } else if (bUser) {
    *pulCardAccess = 0x44;
  } else {
    // Reached when the value is neither of the exact ones and has neither bit, for example 0x02.
    qvrv = QVR_INVALID_PARAM;
  }
  QVLOG_DBG("  Exit %s. ulResult = 0x%08x", "ConvertOperationRights", qvrv);
  return qvrv;
}
