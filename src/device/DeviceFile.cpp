// Files, DFs, applications with their key records and standard files, the
// key files of containers, and file reads and writes: plain in 240-byte
// commands, or under secure messaging with the transport key. The
// information file 0xEF01 is read and written through them.
//
// The create, delete, erase and select bytes and the file-information
// layout belong to the command builder of the card's generation; this file
// decides what goes into them and how the answers are used.

#include <cstring>

#include "crypto/SeedKey.h"
#include "device/Device.h"
#include "device/SecureMessaging.h"
#include "runtime/Log.h"

namespace {

constexpr uint32_t kReplyCap = 512;
constexpr uint32_t kCreateReplyCap = 128;
constexpr uint32_t kSelectReplyCap = 128;
constexpr uint32_t kCurrentDFReplyCap = 32;
// The builders' commands are at most 29 bytes.
constexpr uint32_t kBuiltCommandCap = 64;

constexpr uint32_t kHeaderLen = 5;
constexpr uint32_t kMaxShortData = 255;
// A secure write enciphers the length byte, the data and its padding; that
// and the MAC must fit one command's 255 data bytes: at most 248 enciphered
// bytes, so at most 247 data bytes.
constexpr uint32_t kMaxSecureWriteLen = 247;
constexpr uint32_t kMaxSecureCipherLen = 248;

constexpr QVRESULT kSwFileExists = QvCardStatus(0x6A89);
constexpr QVRESULT kSwWrongOffset = QvCardStatus(0x6B00);

// Application files.
constexpr uint16_t kAppKeyFileId = 0x0000;
constexpr uint32_t kAppKeyFileSize = 0x300;
constexpr uint16_t kDataInfoFileId = 0xEF60;
constexpr uint32_t kDataInfoFileSize = 32;
constexpr uint16_t kContainerInfoFileId = 0xEF02;
constexpr uint32_t kContainerInfoFileSize = 2650;
constexpr uint16_t kFileDirFileId = 0x5E00;
constexpr uint32_t kFileDirFileSize = 880;
constexpr uint8_t kFileDirFill = 0xFF;

// Container key files, per container k and pair i: public 0x2F31 + 2k + i,
// private 0x2F11 + 2k + i, certificates 0x2F51 + 2k + i. Up to index 15 the
// ranges stay apart.
constexpr uint16_t kPubKeyFileBase = 0x2F31;
constexpr uint16_t kPriKeyFileBase = 0x2F11;
constexpr uint16_t kCertFileBase = 0x2F51;
constexpr uint32_t kKeyFileSize = 1024;
constexpr uint32_t kMaxContainerIndex = 15;

constexpr uint32_t kPinTriesMax = 15;
constexpr uint8_t kAppKeyLen = 16;
// Lc of a key-record write is this less the key length (21 for 16 bytes).
constexpr uint8_t kWriteKeyLcBase = 0x25;

QVCREATEFILEPARAM FileParam(uint32_t dwClass, uint32_t dwSize, uint8_t a1, uint8_t a2, uint8_t a3,
                            uint8_t a4, uint8_t a5 = 0xFF, uint8_t k1 = 0xFF, uint8_t k2 = 0xFF) {
  return QVCREATEFILEPARAM{dwClass, dwSize, a1, a2, a3, a4, a5, k1, k2};
}

bool ValidMode(uint32_t ulMode) {
  return ulMode == QV_FILE_MODE_PLAIN || ulMode == QV_FILE_MODE_SECURE;
}

// Whether ulLen bytes from wOffset stay inside the card's 16-bit offsets.
bool InOffsetRange(uint16_t wOffset, uint32_t ulLen) {
  return ulLen <= QV_MAX_WHOLE_FILE_LEN - wOffset;
}

// The secure file messaging key.
QVRESULT TransportKey(uint8_t* pbKey) {
  const QVRESULT rv = DeriveBuiltinSeedKey(kSeedKeySelectorTransport, pbKey, QV_SM_KEY_LEN);
  if (rv != QVR_OK) QVLOG_ERR("DeriveSeedKey(transport) failed. rv = 0x%08x", rv);
  return rv;
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection, file information, deletion

QVRESULT CDevice::SelectFile(uint16_t wFileId) {
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint8_t abCmd[kBuiltCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  QVRESULT rv = m_pCommandBuilder->BuildSelectFile(abCmd, &ulCmdLen, wFileId);
  if (rv != QVR_OK) return rv;
  uint8_t abReply[kSelectReplyCap];
  uint32_t ulLen = sizeof abReply;
  rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  // A file-control template answers a DF: the card cleared its security
  // state, so the login goes too.
  if (rv == QVR_OK && ulLen >= 3 && abReply[0] == 0x6F) _ForgetLogin();
  return rv;
}

QVRESULT CDevice::GetFileInfo(QVFILEINFO* pInfo, uint32_t ulSelector) {
  if (pInfo == nullptr) return QVR_INVALID_PARAM;
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  const uint8_t bP1 = ulSelector <= 2 ? static_cast<uint8_t>(ulSelector) : 0;
  const uint8_t abCmd[kHeaderLen] = {0x80, 0x34, bP1, 0x00, QV_FILE_INFO_REPLY_LEN};
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;
  const QVRESULT rv = SendAPDU(abCmd, sizeof abCmd, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) return rv;
  return m_pCommandBuilder->ParseFileInfo(abReply, ulLen, pInfo);
}

QVRESULT CDevice::_GetCurrentFileSize(uint32_t* pulSize) {
  QVFILEINFO info = {};
  const QVRESULT rv = GetFileInfo(&info, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::GetFileInfo failed. rv = 0x%08x", rv);
    return rv;
  }
  *pulSize = info.dwF1;
  return QVR_OK;
}

QVRESULT CDevice::GetCurrentDFFid(uint16_t* pwFileId) {
  if (pwFileId == nullptr) return QVR_INVALID_PARAM;
  static constexpr uint8_t kGetCurrentDF[kHeaderLen] = {0x80, 0xA6, 0x00, 0x00, 0x02};
  uint8_t abReply[kCurrentDFReplyCap];
  uint32_t ulLen = sizeof abReply;
  QVRESULT rv = SendAPDU(kGetCurrentDF, sizeof kGetCurrentDF, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv == QVR_OK && ulLen < 2) rv = QVR_DATA_ERROR;
  if (rv != QVR_OK) {
    QVLOG_ERR("CDevice::GetCurrentDFFid failed. rv = 0x%08x", rv);
    return rv;
  }
  *pwFileId = static_cast<uint16_t>(abReply[0] << 8 | abReply[1]);
  return QVR_OK;
}

namespace {

// Sends a command the builder made (its result when it could not).
QVRESULT SendBuilt(IDevice& device, QVRESULT rvBuild, const uint8_t* pbCmd, uint32_t ulCmdLen) {
  if (rvBuild != QVR_OK) return rvBuild;
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;
  return device.SendAPDU(pbCmd, ulCmdLen, abReply, &ulLen, QV_TIME_MODE_NORMAL);
}

}  // namespace

QVRESULT CDevice::DeleteFile(uint16_t wFileId) {
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint8_t abCmd[kBuiltCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  const QVRESULT rv = m_pCommandBuilder->BuildDeleteFile(abCmd, &ulCmdLen, wFileId);
  return SendBuilt(*this, rv, abCmd, ulCmdLen);
}

QVRESULT CDevice::DeleteFileEx(uint16_t wFileId) { return DeleteFile(wFileId); }

QVRESULT CDevice::DeleteApp(uint16_t wDFId) {
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint8_t abCmd[kBuiltCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  const QVRESULT rv = m_pCommandBuilder->BuildDeleteDF(abCmd, &ulCmdLen, wDFId);
  return SendBuilt(*this, rv, abCmd, ulCmdLen);
}

QVRESULT CDevice::EraseDF() {
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint8_t abCmd[kBuiltCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  const QVRESULT rv = m_pCommandBuilder->BuildEraseDF(abCmd, &ulCmdLen);
  return SendBuilt(*this, rv, abCmd, ulCmdLen);
}

// ---------------------------------------------------------------------------
// Creation

QVRESULT CDevice::_CreateFile(uint16_t wFileId, const QVCREATEFILEPARAM& param) {
  if (m_pCommandBuilder == nullptr) return QVR_NOT_INITIALIZED;
  uint32_t dwTimeMode = QV_TIME_MODE_CREATE_FILE;
  uint8_t abCmd[kBuiltCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  QVRESULT rv = m_pCommandBuilder->QVCreateFile(abCmd, &ulCmdLen, &dwTimeMode, wFileId, &param);
  if (rv != QVR_OK) {
    QVLOG_ERR("m_pCommandBuilder->QVCreateFile failed. rv = 0x%08x", rv);
    return rv;
  }
  uint8_t abReply[kCreateReplyCap];
  uint32_t ulLen = sizeof abReply;
  rv = SendAPDU(abCmd, ulCmdLen, abReply, &ulLen, dwTimeMode);
  if (rv != QVR_OK) {
    QVLOG_ERR(" CDevice::_CreateFile(wFileID:0x%02x, ulFileSize:0x%04x) failed. rv = 0x%08x",
              wFileId, param.dwFileSize, rv);
  }
  return rv;
}

QVRESULT CDevice::CreateFile(uint32_t ulKind, uint16_t wFileId, uint32_t ulSize, uint8_t bReadRight,
                             uint8_t bWriteRight, uint32_t bZeroFill) {
  // Only binary files are made through this operation.
  if (ulKind != 1) return QVR_INVALID_PARAM;
  QVRESULT rv = _CreateFile(
      wFileId, FileParam(FILE_CLASS_BINARY, ulSize, bReadRight, bWriteRight, 0x00, 0x00, 0x00));
  if (rv != QVR_OK || !bZeroFill) return rv;
  rv = _ZeroBinary(wFileId, ulSize, 0x00, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) QVLOG_ERR("CreateFile-_ZeroBinary 0x%04x failed. rv = 0x%08x", wFileId, rv);
  return rv;
}

QVRESULT CDevice::CreateCert(uint16_t wFileId, uint32_t ulSize) {
  QVRESULT rv = _CreateFile(wFileId, FileParam(FILE_CLASS_BINARY, ulSize, 0xF0, 0xF0, 0x01, 0x00));
  if (rv != QVR_OK) return rv;
  rv = _ZeroBinary(wFileId, ulSize, 0x00, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) QVLOG_ERR("CreateCert-_ZeroBinary 0x%04x failed. rv = 0x%08x", wFileId, rv);
  return rv;
}

QVRESULT CDevice::CreateDataFile(uint16_t wFileId, uint32_t ulSize) {
  QVRESULT rv = _CreateFile(wFileId, FileParam(FILE_CLASS_BINARY, ulSize, 0xF0, 0xF0, 0x01, 0x00));
  if (rv != QVR_OK) return rv;
  rv = _ZeroBinary(wFileId, ulSize, 0x00, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) QVLOG_ERR("CreateDataFile-_ZeroBinary 0x%04x failed. rv = 0x%08x", wFileId, rv);
  return rv;
}

QVRESULT CDevice::_ZeroBinary(uint16_t wFileId, uint32_t ulSize, uint8_t bFill, uint32_t ulMode) {
  QVRESULT rv = SelectFile(wFileId);
  if (rv != QVR_OK) return rv;
  uint32_t ulFileSize = 0;
  rv = _GetCurrentFileSize(&ulFileSize);
  if (rv != QVR_OK) return rv;
  if (ulSize > ulFileSize || !InOffsetRange(0, ulSize)) return QVR_DATA_LEN_RANGE;
  uint8_t abBlock[QV_FILE_BLOCK_LEN];
  memset(abBlock, bFill, sizeof abBlock);
  for (uint32_t ulOffset = 0; ulOffset < ulSize && rv == QVR_OK; ulOffset += QV_FILE_BLOCK_LEN) {
    const uint32_t ulPart =
        ulSize - ulOffset < QV_FILE_BLOCK_LEN ? ulSize - ulOffset : QV_FILE_BLOCK_LEN;
    rv = _UpdateBinary(static_cast<uint16_t>(ulOffset), abBlock, ulPart, ulMode);
  }
  return rv;
}

// ---------------------------------------------------------------------------
// Applications

QVRESULT CDevice::CreateApp(uint16_t wDFId, uint32_t ulSize, uint32_t /*ulDFAccess*/,
                            uint32_t /*ulCreateRight*/, const char* szAdminPIN,
                            uint32_t ulAdminTries, const char* szUserPIN, uint32_t ulUserTries) {
  // Checked before the DF exists, so that bad arguments leave nothing behind.
  if (szAdminPIN == nullptr || szUserPIN == nullptr || ulAdminTries == 0 ||
      ulAdminTries > kPinTriesMax || ulUserTries == 0 || ulUserTries > kPinTriesMax)
    return QVR_INVALID_PARAM;

  QVRESULT rv = _CreateFile(wDFId, FileParam(FILE_CLASS_DF, ulSize, 0xF0, 0xF0, 0x00, 0x00));
  if (rv != QVR_OK) {
    QVLOG_ERR("  CreateApp-_CreateFile-DF(0x%04x) failed.[FILE_CLASS_DF]. rv = 0x%08x", wDFId, rv);
  } else {
    rv = SelectFile(wDFId);
    if (rv != QVR_OK) {
      QVLOG_ERR("  CreateApp-_SelectFile:0x%04x failed. [FILE_CLASS_DF]. rv = 0x%08x", wDFId, rv);
    } else {
      rv = CreateAppFiles(szAdminPIN, ulAdminTries, szUserPIN, ulUserTries, 1);
      if (rv != QVR_OK) {
        QVLOG_ERR("  CreateApp-CreateAppFiles failed: AppID:0x%04x. rv = 0x%08x", wDFId, rv);
        if (rv == kSwFileExists) rv = QVR_FILE_EXISTS;
      }
    }
  }
  // The new application starts with nothing verified, whatever happened.
  ClearSecureState();
  return rv;
}

QVRESULT CDevice::CreateAppFiles(const char* szAdminPIN, uint32_t ulAdminTries,
                                 const char* szUserPIN, uint32_t ulUserTries,
                                 uint32_t bWithFileDir) {
  if (szAdminPIN == nullptr || szUserPIN == nullptr || ulAdminTries == 0 ||
      ulAdminTries > kPinTriesMax || ulUserTries == 0 || ulUserTries > kPinTriesMax)
    return QVR_INVALID_PARAM;

  QVRESULT rv = _CreateFile(kAppKeyFileId,
                            FileParam(FILE_CLASS_DF_KEY, kAppKeyFileSize, 0xF0, 0xF0, 0x00, 0x00));
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(PIN). rv = 0x%08x", kAppKeyFileId, rv);
    return rv;
  }
  rv = LoadSafeAppKeys(szAdminPIN, static_cast<uint32_t>(strlen(szAdminPIN)), szUserPIN,
                       static_cast<uint32_t>(strlen(szUserPIN)), static_cast<uint8_t>(ulAdminTries),
                       static_cast<uint8_t>(ulUserTries));
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateAppFiles-_LoadSafeAppKeys failed. rv = 0x%08x", rv);
    return rv;
  }

  rv = _CreateFile(kDataInfoFileId,
                   FileParam(FILE_CLASS_BINARY, kDataInfoFileSize, 0xF0, 0xF0, 0x03, 0x00));
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(DataInfo). rv = 0x%08x", kDataInfoFileId,
              rv);
    return rv;
  }
  rv = _ZeroBinary(kDataInfoFileId, kDataInfoFileSize, 0x00, QV_FILE_MODE_PLAIN);
  if (rv != QVR_OK) {
    QVLOG_ERR("CreateAppFiles-_ZeroBinary 0x%04x failed(DataInfo). rv = 0x%08x", kDataInfoFileId,
              rv);
    return rv;
  }

  // The file directory's failures are logged with the ContainerInfo texts.
  struct STableFile {
    uint16_t wFileId;
    uint32_t ulSize;
    uint8_t bA3;
    uint8_t bFill;
  };
  const STableFile tables[] = {
      {kContainerInfoFileId, kContainerInfoFileSize, 0x04, 0x00},
      {kFileDirFileId, kFileDirFileSize, 0x05, kFileDirFill},
  };
  const size_t nTables = bWithFileDir ? 2 : 1;
  for (size_t i = 0; i < nTables; ++i) {
    const STableFile& t = tables[i];
    rv = _CreateFile(t.wFileId, FileParam(FILE_CLASS_BINARY, t.ulSize, 0xF0, 0xF0, t.bA3, 0x00));
    if (rv != QVR_OK) {
      QVLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(ContainerInfo). rv = 0x%08x", t.wFileId,
                rv);
      return rv;
    }
    rv = _ZeroBinary(t.wFileId, t.ulSize, t.bFill, QV_FILE_MODE_PLAIN);
    if (rv != QVR_OK) {
      QVLOG_ERR("CreateAppFiles-_ZeroBinary 0x%04x failed(ContainerInfo). rv = 0x%08x", t.wFileId,
                rv);
      return rv;
    }
  }
  return QVR_OK;
}

QVRESULT CDevice::LoadSafeAppKeys(const char* szAdminPIN, uint32_t ulAdminLen,
                                  const char* szUserPIN, uint32_t ulUserLen, uint8_t bAdminTries,
                                  uint8_t bUserTries) {
  if (szAdminPIN == nullptr || szUserPIN == nullptr || bAdminTries == 0 ||
      bAdminTries > kPinTriesMax || bUserTries == 0 || bUserTries > kPinTriesMax)
    return QVR_INVALID_PARAM;

  uint8_t abK64[QV_SM_KEY_LEN];
  uint8_t abK112[QV_SM_KEY_LEN];
  uint8_t abAdminKey[QV_SM_KEY_LEN];
  uint8_t abUserKey[QV_SM_KEY_LEN];
  CWipeOnExit wipeK64(abK64, sizeof abK64);
  CWipeOnExit wipeK112(abK112, sizeof abK112);
  CWipeOnExit wipeAdmin(abAdminKey, sizeof abAdminKey);
  CWipeOnExit wipeUser(abUserKey, sizeof abUserKey);
  QVRESULT rv = DeriveBuiltinSeedKey(kSeedKeySelectorRecord, abK64, sizeof abK64);
  if (rv != QVR_OK) {
    QVLOG_ERR("DeriveSeedKey(record) failed. rv = 0x%08x", rv);
    return rv;
  }
  rv = TransportKey(abK112);
  if (rv != QVR_OK) return rv;
  SMDigestKey(reinterpret_cast<const uint8_t*>(szAdminPIN), ulAdminLen, abAdminKey);
  SMDigestKey(reinterpret_cast<const uint8_t*>(szUserPIN), ulUserLen, abUserKey);

  const uint8_t bAdminRetry = static_cast<uint8_t>(bAdminTries << 4 | bAdminTries);
  const uint8_t bUserRetry = static_cast<uint8_t>(bUserTries << 4 | bUserTries);
  // Key id 1 belongs to the admin PIN, key id 0 to the user PIN (the P2 of
  // the PIN commands).
  struct SKeyRow {
    uint8_t bKeyId, bType, bAccess, bUsage, bRetry, bAttribute;
    const uint8_t* pbKey;
  };
  const SKeyRow rows[] = {
      {0, 0x39, 0xF0, 0x22, 0xFF, 0x12, abK64},
      {1, 0x3A, 0xF0, 0x55, bAdminRetry, 0x15, abAdminKey},
      {1, 0x3B, 0xF0, 0x55, 0x00, 0x05, abAdminKey},
      {0, 0x3A, 0xF0, 0x54, bUserRetry, 0x14, abUserKey},
      {0, 0x3B, 0xF0, 0x54, 0xFF, 0x10, abUserKey},
      {0, 0x36, 0xF0, 0x22, 0xFF, 0x10, abK112},
      {0, 0x38, 0x33, 0x33, 0xFF, 0x10, abAdminKey},
  };
  QVAPPKEYRECORD record = {};
  CWipeOnExit wipeRecord(&record, sizeof record);
  for (const SKeyRow& row : rows) {
    record.bKeyId = row.bKeyId;
    record.bKeyLen = kAppKeyLen;
    record.bType = row.bType;
    record.bAccess = row.bAccess;
    record.bUsage = row.bUsage;
    record.bRetry = row.bRetry;
    record.bAttribute = row.bAttribute;
    memcpy(record.abKey, row.pbKey, kAppKeyLen);
    rv = _WriteKey(record);
    if (rv != QVR_OK) return rv;
  }
  return QVR_OK;
}

QVRESULT CDevice::_WriteKey(const QVAPPKEYRECORD& record) {
  if (record.bKeyLen != kAppKeyLen) return QVR_INVALID_PARAM;
  constexpr uint32_t kDataLen = 5 + kAppKeyLen;
  static_assert(kWriteKeyLcBase - kAppKeyLen == kDataLen);
  uint8_t abCmd[kHeaderLen + kDataLen] = {
      0x80,         0xD4,           0x01,          record.bKeyId, kWriteKeyLcBase - kAppKeyLen,
      record.bType, record.bAccess, record.bUsage, record.bRetry, record.bAttribute};
  CWipeOnExit wipeCmd(abCmd, sizeof abCmd);
  memcpy(abCmd + kHeaderLen + 5, record.abKey, kAppKeyLen);
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;
  const QVRESULT rv = SendAPDU(abCmd, sizeof abCmd, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  if (rv != QVR_OK) {
    QVLOG_ERR("_WriteKey[ID:0x%02x, KeyType:0x%02x] failed. rv = 0x%08x", record.bKeyId,
              record.bType, rv);
  }
  return rv;
}

// ---------------------------------------------------------------------------
// Containers

QVRESULT CDevice::CreateContainerKeyFiles(uint32_t ulIndex, uint32_t bFirstPair,
                                          uint32_t bSecondPair, uint32_t bClearCertFiles) {
  if (ulIndex > kMaxContainerIndex) return QVR_INVALID_PARAM;
  const uint16_t wStep = static_cast<uint16_t>(2 * ulIndex);
  const bool abPairs[2] = {bFirstPair != 0, bSecondPair != 0};
  // One sequence byte per key file the call tries to create, public first.
  uint8_t bSeq = static_cast<uint8_t>(((ulIndex * 10) & 0xFE) + 1);

  QVRESULT rv = QVR_OK;
  for (uint16_t i = 0; i < 2 && rv == QVR_OK; ++i) {
    if (!abPairs[i]) continue;
    const uint16_t wFileId = static_cast<uint16_t>(kPubKeyFileBase + wStep + i);
    rv = _CreateFile(wFileId, FileParam(FILE_CLASS_BINARY, kKeyFileSize, 0xF0, 0xF0, bSeq++, 0x00));
    if (rv == kSwFileExists) {
      QVLOG_WRN("    Create PubKey File 0x%04x failed. The file is exist, but it is OK.", wFileId);
      rv = QVR_OK;
    } else if (rv != QVR_OK) {
      QVLOG_ERR("    _CreateFile-PubKey(0x%04x) failed! rv = 0x%08x.", wFileId, rv);
      break;
    }
    rv = _ZeroBinary(wFileId, kKeyFileSize, 0x00, QV_FILE_MODE_PLAIN);
    if (rv != QVR_OK) QVLOG_ERR("    _ZeroBinary-PubKey(0x%04x) failed! rv = 0x%08x.", wFileId, rv);
  }
  for (uint16_t i = 0; i < 2 && rv == QVR_OK; ++i) {
    if (!abPairs[i]) continue;
    const uint16_t wFileId = static_cast<uint16_t>(kPriKeyFileBase + wStep + i);
    rv = _CreateFile(wFileId, FileParam(FILE_CLASS_PRIVATE_KEY, kKeyFileSize, 0xEF, 0xF2, bSeq++,
                                        0xF0, 0xFF, 0xF2, 0xF2));
    if (rv == kSwFileExists) {
      QVLOG_WRN("    Create PrivKey File 0x%04x failed. The file is exist. but it is OK.", wFileId);
      rv = QVR_OK;
    } else if (rv != QVR_OK) {
      QVLOG_ERR("    _CreateFile-PrivKey(0x%04x) failed! rv = 0x%08x.", wFileId, rv);
    }
  }

  // Old certificates do not belong to the new keys; a missing one is fine.
  if (bClearCertFiles) {
    DeleteFileEx(static_cast<uint16_t>(kCertFileBase + wStep));
    DeleteFileEx(static_cast<uint16_t>(kCertFileBase + wStep + 1));
  }
  if (rv != QVR_OK && abPairs[0] && abPairs[1]) DeleteContainer(static_cast<uint8_t>(ulIndex));
  return rv;
}

QVRESULT CDevice::DeleteContainer(uint8_t bIndex) {
  if (bIndex > kMaxContainerIndex) return QVR_INVALID_PARAM;
  const uint16_t wStep = static_cast<uint16_t>(2 * bIndex);
  QVRESULT rv = QVR_OK;
  for (uint16_t i = 0; i < 2; ++i) {
    DeleteFile(static_cast<uint16_t>(kPubKeyFileBase + wStep + i));
    rv = DeleteFile(static_cast<uint16_t>(kPriKeyFileBase + wStep + i));
  }
  return rv;
}

// ---------------------------------------------------------------------------
// Reads and writes

QVRESULT CDevice::_ReadBinary(uint16_t wOffset, uint8_t* pbData, uint8_t* pbLen, uint32_t ulMode) {
  if (pbData == nullptr || pbLen == nullptr || *pbLen == 0) return QVR_INVALID_PARAM;
  if (!ValidMode(ulMode)) return QVR_FAILED;
  const uint32_t ulAsked = *pbLen;
  const uint8_t bP1 = static_cast<uint8_t>(wOffset >> 8);
  const uint8_t bP2 = static_cast<uint8_t>(wOffset);
  uint8_t abReply[kReplyCap];
  uint32_t ulLen = sizeof abReply;

  if (ulMode == QV_FILE_MODE_PLAIN) {
    const uint8_t abCmd[kHeaderLen] = {0x00, 0xB0, bP1, bP2, *pbLen};
    const QVRESULT rv = SendAPDU(abCmd, sizeof abCmd, abReply, &ulLen, QV_TIME_MODE_NORMAL);
    if (rv != QVR_OK) return rv;
    if (ulLen > ulAsked) {
      QVLOG_ERR("CDevice::_ReadBinary failed: %u bytes for %u asked. rv = 0x%08x", ulLen, ulAsked,
                QVR_DATA_ERROR);
      return QVR_DATA_ERROR;
    }
    memcpy(pbData, abReply, ulLen);
    *pbLen = static_cast<uint8_t>(ulLen);
    return QVR_OK;
  }

  // Secure messaging: the reply is E || MAC(4) with E = 3DES2-ECB(K, data)
  // and the MAC over E under the challenge of the same pair.
  uint8_t abKey[QV_SM_KEY_LEN];
  CWipeOnExit wipeKey(abKey, sizeof abKey);
  QVRESULT rv = TransportKey(abKey);
  if (rv != QVR_OK) return rv;
  uint8_t abChallenge[QV_CHALLENGE_LEN];
  {
    CCommandHold hold(*this);
    if (hold.Result() != QVR_OK) return hold.Result();
    rv = GetChallenge(abChallenge, sizeof abChallenge);
    if (rv != QVR_OK) return rv;
    const uint8_t abCmd[kHeaderLen] = {0x04, 0xB0, bP1, bP2, *pbLen};
    rv = SendAPDU(abCmd, sizeof abCmd, abReply, &ulLen, QV_TIME_MODE_NORMAL);
  }
  if (rv != QVR_OK) return rv;
  if (ulLen < QV_SM_MAC_LEN || (ulLen - QV_SM_MAC_LEN) % QV_SM_BLOCK_LEN != 0 ||
      ulLen - QV_SM_MAC_LEN > ulAsked) {
    QVLOG_ERR("CDevice::_ReadBinary failed: a secure reply of %u bytes for %u asked. rv = 0x%08x",
              ulLen, ulAsked, QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  const uint32_t ulDataLen = ulLen - QV_SM_MAC_LEN;
  uint8_t abMac[QV_SM_MAC_LEN];
  rv = SMComputeMac(abKey, abChallenge, abReply, ulDataLen, abMac);
  if (rv != QVR_OK) return rv;
  if (!SMEqualConstTime(abMac, abReply + ulDataLen, QV_SM_MAC_LEN)) {
    QVLOG_ERR("CDevice::_ReadBinary failed: the MAC does not match. rv = 0x%08x", QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  rv = SMDecrypt(abKey, abReply, ulDataLen, pbData);
  if (rv != QVR_OK) return rv;
  *pbLen = static_cast<uint8_t>(ulDataLen);
  return QVR_OK;
}

QVRESULT CDevice::_UpdateBinary(uint16_t wOffset, const uint8_t* pbData, uint32_t ulLen,
                                uint32_t ulMode) {
  if (!ValidMode(ulMode)) return QVR_FAILED;
  if (ulLen > kMaxShortData || (pbData == nullptr && ulLen != 0)) return QVR_INVALID_PARAM;
  const uint8_t bP1 = static_cast<uint8_t>(wOffset >> 8);
  const uint8_t bP2 = static_cast<uint8_t>(wOffset);
  uint8_t abReply[kReplyCap];
  uint32_t ulReplyLen = sizeof abReply;

  if (ulMode == QV_FILE_MODE_PLAIN) {
    uint8_t abCmd[kHeaderLen + kMaxShortData] = {0x00, 0xD6, bP1, bP2, static_cast<uint8_t>(ulLen)};
    if (ulLen != 0) memcpy(abCmd + kHeaderLen, pbData, ulLen);
    return SendAPDU(abCmd, kHeaderLen + ulLen, abReply, &ulReplyLen, QV_TIME_MODE_NORMAL);
  }

  if (ulLen > kMaxSecureWriteLen) return QVR_INVALID_PARAM;
  // B = len || data || 80 00.. to a multiple of 8; no 80 when len + 1 is one.
  uint8_t abBlock[kMaxSecureCipherLen] = {static_cast<uint8_t>(ulLen)};
  CWipeOnExit wipeBlock(abBlock, sizeof abBlock);
  if (ulLen != 0) memcpy(abBlock + 1, pbData, ulLen);
  uint32_t ulBlockLen = ulLen + 1;
  if (ulBlockLen % QV_SM_BLOCK_LEN != 0) {
    abBlock[ulBlockLen] = 0x80;
    ulBlockLen = (ulBlockLen / QV_SM_BLOCK_LEN + 1) * QV_SM_BLOCK_LEN;
  }

  uint8_t abKey[QV_SM_KEY_LEN];
  CWipeOnExit wipeKey(abKey, sizeof abKey);
  QVRESULT rv = TransportKey(abKey);
  if (rv != QVR_OK) return rv;
  uint8_t abCmd[kHeaderLen + kMaxSecureCipherLen + QV_SM_MAC_LEN] = {
      0x04, 0xD6, bP1, bP2, static_cast<uint8_t>(ulBlockLen)};
  CWipeOnExit wipeCmd(abCmd, sizeof abCmd);
  CCommandHold hold(*this);
  if (hold.Result() != QVR_OK) return hold.Result();
  uint8_t abChallenge[QV_CHALLENGE_LEN];
  rv = GetChallenge(abChallenge, sizeof abChallenge);
  if (rv != QVR_OK) return rv;
  rv = SMEncrypt(abKey, abBlock, ulBlockLen, abCmd + kHeaderLen);
  if (rv != QVR_OK) return rv;
  uint32_t ulCmdLen = kHeaderLen + ulBlockLen;
  rv = _CalculateMAC(abCmd, &ulCmdLen, sizeof abCmd, abKey, abChallenge);
  if (rv != QVR_OK) return rv;
  return SendAPDU(abCmd, ulCmdLen, abReply, &ulReplyLen, QV_TIME_MODE_NORMAL);
}

QVRESULT CDevice::_ReadFileBlocks(uint16_t wOffset, uint8_t* pbData, uint32_t ulLen,
                                  uint32_t* pulRead, uint32_t ulMode) {
  *pulRead = 0;
  if (!InOffsetRange(wOffset, ulLen)) return QVR_DATA_LEN_RANGE;
  const uint32_t ulBlocks = ulLen / QV_FILE_BLOCK_LEN;
  uint32_t ulOffset = wOffset;
  QVRESULT rv = QVR_OK;
  for (uint32_t j = 0; j < ulBlocks && rv == QVR_OK; ++j) {
    uint8_t bGot = QV_FILE_BLOCK_LEN;
    rv =
        _ReadBinary(static_cast<uint16_t>(ulOffset), pbData + QV_FILE_BLOCK_LEN * j, &bGot, ulMode);
    if (rv == QVR_OK) {
      *pulRead += bGot;
      ulOffset += bGot;
    }
  }
  // The end of the file reached on a whole block ends the read there.
  if (rv != QVR_OK) return rv == kSwWrongOffset ? QVR_OK : rv;
  const uint32_t ulRest = ulLen % QV_FILE_BLOCK_LEN;
  if (ulRest == 0) return QVR_OK;
  uint8_t bGot = static_cast<uint8_t>(ulRest);
  rv = _ReadBinary(static_cast<uint16_t>(ulOffset), pbData + QV_FILE_BLOCK_LEN * ulBlocks, &bGot,
                   ulMode);
  if (rv == QVR_OK) *pulRead += bGot;
  return rv;
}

QVRESULT CDevice::_WriteFileBlocks(uint16_t wOffset, const uint8_t* pbData, uint32_t ulLen,
                                   uint32_t ulMode) {
  if (!InOffsetRange(wOffset, ulLen)) return QVR_DATA_LEN_RANGE;
  QVRESULT rv = QVR_OK;
  for (uint32_t ulDone = 0; ulDone < ulLen && rv == QVR_OK; ulDone += QV_FILE_BLOCK_LEN) {
    const uint32_t ulPart = ulLen - ulDone < QV_FILE_BLOCK_LEN ? ulLen - ulDone : QV_FILE_BLOCK_LEN;
    rv = _UpdateBinary(static_cast<uint16_t>(wOffset + ulDone), pbData + ulDone, ulPart, ulMode);
  }
  return rv;
}

QVRESULT CDevice::ReadFile(uint16_t wFileId, uint16_t wOffset, uint8_t* pbData, uint32_t* pulLen,
                           uint32_t ulMode) {
  if (pulLen == nullptr || (pbData == nullptr && *pulLen != 0)) return QVR_INVALID_PARAM;
  if (!ValidMode(ulMode)) return QVR_FAILED;
  const uint32_t ulWanted = *pulLen;
  if (!InOffsetRange(wOffset, ulWanted)) return QVR_DATA_LEN_RANGE;
  *pulLen = 0;
  const QVRESULT rv = SelectFile(wFileId);
  if (rv != QVR_OK) return rv == kSwWrongOffset ? QVR_OK : rv;
  return _ReadFileBlocks(wOffset, pbData, ulWanted, pulLen, ulMode);
}

QVRESULT CDevice::WriteFile(uint16_t wFileId, uint16_t wOffset, const uint8_t* pbData,
                            uint32_t ulLen, uint32_t ulMode) {
  if (pbData == nullptr && ulLen != 0) return QVR_INVALID_PARAM;
  if (!ValidMode(ulMode)) return QVR_FAILED;
  QVRESULT rv = SelectFile(wFileId);
  if (rv != QVR_OK) return rv;
  uint32_t ulFileSize = 0;
  rv = _GetCurrentFileSize(&ulFileSize);
  if (rv != QVR_OK) return rv;
  if (ulLen > ulFileSize || wOffset > ulFileSize - ulLen) return QVR_DATA_LEN_RANGE;
  return _WriteFileBlocks(wOffset, pbData, ulLen, ulMode);
}

QVRESULT CDevice::_ReadBinaryAfterSelectFile(uint8_t** ppbData, uint32_t* pulLen, uint32_t ulMode) {
  if (ppbData == nullptr || pulLen == nullptr) return QVR_INVALID_PARAM;
  *ppbData = nullptr;
  *pulLen = 0;
  if (!ValidMode(ulMode)) return QVR_FAILED;
  uint32_t ulFileSize = 0;
  QVRESULT rv = _GetCurrentFileSize(&ulFileSize);
  if (rv != QVR_OK) return rv;
  if (ulFileSize == 0 || ulFileSize > QV_MAX_WHOLE_FILE_LEN) {
    QVLOG_ERR("CDevice::_ReadBinaryAfterSelectFile failed: a file size of %u. rv = 0x%08x",
              ulFileSize, QVR_DATA_ERROR);
    return QVR_DATA_ERROR;
  }
  uint8_t* pbData = AllocBuffer(ulFileSize);
  if (pbData == nullptr) return QVR_NO_MEMORY;
  uint32_t ulRead = 0;
  rv = _ReadFileBlocks(0, pbData, ulFileSize, &ulRead, ulMode);
  if (rv != QVR_OK) {
    FreeBuffer(&pbData);
    return rv;
  }
  *ppbData = pbData;
  *pulLen = ulRead;
  return QVR_OK;
}

// ---------------------------------------------------------------------------
// The information file

QVRESULT CDevice::WriteInfoFile(const uint8_t* pbInfo, uint32_t bToCard) {
  if (pbInfo == nullptr) return QVR_INVALID_PARAM;
  if (bToCard) {
    const QVRESULT rv = WriteFile(QV_INFO_FILE_ID, 0, pbInfo, QV_INFO_FILE_LEN, QV_FILE_MODE_PLAIN);
    if (rv != QVR_OK) {
      QVLOG_ERR("CDevice::WriteInfoFile failed. rv = 0x%08x", rv);
      return rv;
    }
  }
  memcpy(m_InfoFile, pbInfo, QV_INFO_FILE_LEN);
  return QVR_OK;
}

QVRESULT CDevice::ReadInfoFile(uint8_t* pbInfo, uint32_t bFromCard) {
  if (pbInfo == nullptr) return QVR_INVALID_PARAM;
  if (bFromCard) {
    uint8_t abInfo[QV_INFO_FILE_LEN] = {};
    uint32_t ulLen = sizeof abInfo;
    const QVRESULT rv = ReadFile(QV_INFO_FILE_ID, 0, abInfo, &ulLen, QV_FILE_MODE_PLAIN);
    if (rv != QVR_OK) {
      QVLOG_ERR("CDevice::ReadInfoFile failed. rv = 0x%08x", rv);
      return rv;
    }
    memcpy(m_InfoFile, abInfo, QV_INFO_FILE_LEN);
  }
  memcpy(pbInfo, m_InfoFile, QV_INFO_FILE_LEN);
  return QVR_OK;
}
