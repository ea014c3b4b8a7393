// The file exports: the caller's data files of an application.
//
// Names and sizes are checked before the handle is looked up, so a refused
// argument never reaches the card; every call makes the application current
// before its first command.

#include <cstring>

#include "runtime/Log.h"
#include "skf.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyApplication.h"

namespace {

// The largest file an application's file may have.
constexpr ULONG kMaxFileSize = 32768;

const char* LogText(const char* sz) { return sz != nullptr ? sz : "(null)"; }

ULONG CheckFileNameGiven(const char* szFileName) {
  if (szFileName != nullptr) return SAR_OK;
  QVLOG_ERR("szFileName is invalid. szFileName = 0x%08x.", 0u);
  return SAR_INVALIDPARAMERR;
}

// Names fill at most their 32-byte field; szText differs between the exports.
ULONG CheckFileNameLength(const char* szFileName, const char* szText) {
  // The scan stops after one byte more than the field, so an unterminated name is read no further
  // than that. With the 32-byte field, a name of 32 characters gives 32 and passes; one of 33 or
  // more gives 33 and is refused.
  if (strnlen(szFileName, SKEY_FILE_NAME_FIELD + 1) <= SKEY_FILE_NAME_FIELD) return SAR_OK;
  QVLOG_ERR("%s", szText);
  return SAR_INVALIDPARAMERR;
}

// Both name checks, in their order.
ULONG CheckFileName(const char* szFileName, const char* szLengthText) {
  // The null check must come first, because strnlen in the length check reads through the pointer.
  const ULONG ul = CheckFileNameGiven(szFileName);
  return ul != SAR_OK ? ul : CheckFileNameLength(szFileName, szLengthText);
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights) {
  // The body is a lambda, so a return inside it ends only the body; SKFRunExport still writes the
  // exit log and hands the code on.
  return SKFRunExport("SKF_CreateFile", [&]() -> ULONG {
    QVLOG_DBG("  CreateFile:[%s]", LogText(szFileName));
    QVLOG_INF("szFileName:%s. ulFileSize = 0x%08x.", LogText(szFileName), ulFileSize);
    // The two name checks are split here, with the size check between them. All three refusals
    // answer SAR_INVALIDPARAMERR, so for a call with several bad arguments the order decides only
    // which one the log names.
    if (const ULONG ul = CheckFileNameGiven(szFileName); ul != SAR_OK) return ul;
    // Sizes from 1 to 32768 pass; 0 and 32769 are refused before the application handle is used.
    if (ulFileSize == 0 || ulFileSize > kMaxFileSize) {
      QVLOG_ERR("ulFileSize is invalid. ulFileSize = 0x%08x.", ulFileSize);
      return SAR_INVALIDPARAMERR;
    }
    if (const ULONG ul = CheckFileNameLength(szFileName, "The Length of FileName is error."); ul != SAR_OK)
      return ul;
    return SKFRunInApplication(hApplication, "SKF_CreateFile", "CreateFile", [&](CSKeyApplication& app) {
      return app.CreateFileA(szFileName, ulFileSize, ulReadRights, ulWriteRights);
    });
  });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return SKFRunExport("SKF_DeleteFile", [&]() -> ULONG {
    QVLOG_DBG("  DeleteFile:[%s]", LogText(szFileName));
    QVLOG_INF("szFileName:%s.", LogText(szFileName));
    if (const ULONG ul = CheckFileName(szFileName, "The Length of FileName is error."); ul != SAR_OK) return ul;
    return SKFRunInApplication(hApplication, "SKF_DeleteFile", "DeleteFile",
                               [&](CSKeyApplication& app) { return app.DeleteFileA(szFileName); });
  });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return SKFRunExport("SKF_EnumFiles", [&]() -> ULONG {
    if (pulSize == nullptr) {
      QVLOG_ERR("pulSize is invalid. pulSize = 0x%08x.", 0u);
      return SAR_INVALIDPARAMERR;
    }
    // Only pulSize is required by this export. A null szFileList is not refused here but goes on
    // to EnumFiles with the size pointer.
    return SKFRunInApplication(hApplication, "SKF_EnumFiles", "EnumFiles",
                               [&](CSKeyApplication& app) { return app.EnumFiles(szFileList, pulSize); });
  });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  return SKFRunExport("SKF_GetFileInfo", [&]() -> ULONG {
    if (const ULONG ul = CheckFileName(szFileName, "The Length of szFileName is error."); ul != SAR_OK) return ul;
    return SKFRunInApplication(hApplication, "SKF_GetFileInfo", "GetFileInfo",
                               [&](CSKeyApplication& app) { return app.GetFileInfo(szFileName, pFileInfo); });
  });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE* pbOutData, ULONG* pulOutLen) {
  return SKFRunExport("SKF_ReadFile", [&]() -> ULONG {
    // The casts to int touch the log alone: an offset of 0x80000000 or more is printed as a
    // negative number, while the read gets the unsigned value.
    QVLOG_DBG("  ReadFile:[%s], ulOffset:%d. ulSize:%d.", LogText(szFileName), static_cast<int>(ulOffset),
              static_cast<int>(ulSize));
    if (const ULONG ul = CheckFileName(szFileName, "The Length of szFileName is error."); ul != SAR_OK) return ul;
    // Both pointers must be checked before the next step, which reads the buffer's capacity from
    // *pulOutLen.
    if (pbOutData == nullptr || pulOutLen == nullptr) {
      QVLOG_ERR("pbOutData or pulOutLen is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // Never more than the caller's buffer holds.
    const ULONG ulAsked = ulSize < *pulOutLen ? ulSize : *pulOutLen;
    // A small buffer shortens the read instead of failing it here: ulSize 1000 with *pulOutLen 256
    // asks for 256 bytes. The same pulOutLen, capacity on entry, is then handed to ReadFile for
    // its result.
    return SKFRunInApplication(hApplication, "SKF_ReadFile", "ReadFile", [&](CSKeyApplication& app) {
      return app.ReadFile(szFileName, ulOffset, ulAsked, pbOutData, pulOutLen);
    });
  });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                           ULONG ulSize) {
  return SKFRunExport("SKF_WriteFile", [&]() -> ULONG {
    QVLOG_DBG("  WriteFile:[%s]. ulOffset:%d. ulSize:%d.", LogText(szFileName), static_cast<int>(ulOffset),
              static_cast<int>(ulSize));
    if (const ULONG ul = CheckFileName(szFileName, "The Length of FileName is error."); ul != SAR_OK) return ul;
    if (pbData == nullptr) {
      QVLOG_ERR("pbData is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // The maximum file size is tested only in SKF_CreateFile; offset and size reach WriteFile as
    // the caller gave them.
    return SKFRunInApplication(hApplication, "SKF_WriteFile", "WriteFile", [&](CSKeyApplication& app) {
      return app.WriteFile(szFileName, ulOffset, pbData, ulSize);
    });
  });
}

}  // extern "C"
