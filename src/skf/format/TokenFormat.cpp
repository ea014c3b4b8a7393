/*
 * Erases a token and builds its master file anew from a template. FormatKey checks the arguments
 * and derives every secret before RunFormat sends the first command, and it clears the shared
 * caches once an erase was tried. Up to the creation of the new MF, a failed erase or creation is
 * only logged, because the selection that opens BuildMFFiles shows whether there is an MF to work
 * in; from there each failure ends the run. The template is passed by pointer since its AppDFSize
 * goes in as a count and comes out as a size.
 */
#include "skf/format/TokenFormat.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "cache/Cache.h"
#include "crypto/SeedKey.h"
#include "device/CommandBuilder.h"
#include "device/Device.h"
#include "device/DeviceCommandHold.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "device/SecureMessaging.h"
#include "platform/Random.h"
#include "platform/Settings.h"
#include "runtime/Log.h"
#include "skf/format/FormatInfo.h"
#include "skf/objects/SKeyDevice.h"

namespace {

// Shared by the seed keys, the PIN digests and the caller's MF key. The size and length byte of
// the command in WriteMFKey follow from it.
constexpr uint32_t kKeyLen = 16;
constexpr uint16_t kMFKeyFileId = 0x0000;
constexpr uint32_t kMFKeyFileSize = 768;
constexpr uint32_t kAppTableFileSize = 768;
// An application DF smaller than this cannot be made: the DF size would
// wrap around below zero.
constexpr uint32_t kAppDFReserve = 32;
constexpr uint32_t kReplyCap = 256;
constexpr uint32_t kCommandCap = 64;

constexpr uint8_t kEraseMF[] = {0x80, 0x0E, 0x00, 0x00, 0x00};
constexpr uint8_t kBeforeCreateMF[] = {0x80, 0x2A, 0x00, 0x00, 0x08, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kMFAttr1 = 0x01;
constexpr uint8_t kMFAttr2 = 0xF1;
constexpr uint8_t kMFAttr3 = 0xF1;

// What one run derives and must never log: the seed keys and the PIN
// digests. Wiped when the run ends, whichever way.
struct SFormatSecrets {
  uint8_t k64[kKeyLen];
  // Used twice: it answers the card's challenges before both erases, and LoadMFKeys writes it into
  // the new MF as a key record.
  uint8_t k96[kKeyLen];
  uint8_t k112[kKeyLen];
  uint8_t adminPin[kKeyLen];
  uint8_t userPin[kKeyLen];
  // Clearing and wiping the object as raw bytes works only while all members are plain arrays; a
  // member with a constructor of its own would be overwritten.
  SFormatSecrets() { memset(this, 0, sizeof *this); }
  ~SFormatSecrets() { plat::SecureWipe(this, sizeof *this); }
  SFormatSecrets(const SFormatSecrets&) = delete;
  SFormatSecrets& operator=(const SFormatSecrets&) = delete;
};

QVRESULT Send(IDevice* pDevice, const uint8_t* pbCommand, uint32_t ulLen, uint32_t dwTimeMode = QV_TIME_MODE_NORMAL) {
  // Reply data is dropped. Callers learn only the result, so this suits commands that return
  // nothing they need.
  uint8_t abReply[kReplyCap];
  uint32_t ulReplyLen = sizeof abReply;
  return pDevice->SendAPDU(pbCommand, ulLen, abReply, &ulReplyLen, dwTimeMode);
}

using PinGetter = plat::CSecureBuffer (*)(bool*);
// CheckFormatTemplate walks this list, while DeriveSecrets names the same getters itself; a
// further PIN has to be added in both places.
constexpr PinGetter kDefaultPins[] = {&plat::GetDefaultAdminPin, &plat::GetDefaultUserPin};

// The first 16 bytes of SHA-1 of a default PIN; a setting that holds no PIN
// refuses the format rather than write the shipped value in its place.
QVRESULT DerivePinDigest(PinGetter pfnGetPin, uint8_t* pbDigest) {
  bool bRefused = false;
  const plat::CSecureBuffer pin = pfnGetPin(&bRefused);
  if (bRefused) return QVR_INVALID_PARAM;
  // Counts up to the first zero byte, or the whole buffer if there is none, so that padding does
  // not enter the digest.
  SMDigestKey(pin.data(), strnlen(reinterpret_cast<const char*>(pin.data()), pin.size()), pbDigest);
  return QVR_OK;
}

QVRESULT DeriveSecrets(SFormatSecrets* pSecrets) {
  // The first failure skips the remaining steps and is returned. What was derived by then is wiped
  // by the destructor of SFormatSecrets.
  QVRESULT rv = DerivePinDigest(&plat::GetDefaultAdminPin, pSecrets->adminPin);
  if (rv == QVR_OK) rv = DerivePinDigest(&plat::GetDefaultUserPin, pSecrets->userPin);
  if (rv == QVR_OK) rv = DeriveBuiltinSeedKey(kSeedKeySelectorRecord, pSecrets->k64, kKeyLen);
  if (rv == QVR_OK) rv = DeriveBuiltinSeedKey(kSeedKeySelectorExAuth, pSecrets->k96, kKeyLen);
  if (rv == QVR_OK) rv = DeriveBuiltinSeedKey(kSeedKeySelectorTransport, pSecrets->k112, kKeyLen);
  return rv;
}

// The MF authentication under K96 for a challenge: E = 3DES2-ECB(K96,
// challenge), then with bWithMac the MAC of 00 82 00 01 08 E (Lc 0C), else
// eight zero bytes (Lc 10).
constexpr uint32_t kMFAuthCap = 5 + 2 * QV_CHALLENGE_LEN;
QVRESULT BuildMFAuth(const uint8_t* pbK96, const uint8_t* pbChallenge, bool bWithMac, uint8_t (&abCmd)[kMFAuthCap],
                     uint32_t* pulLen) {
  // Supplies the zero class and P1 bytes, and also the eight zero bytes that end the form without
  // a MAC.
  memset(abCmd, 0, sizeof abCmd);
  abCmd[1] = 0x82;
  abCmd[3] = 0x01;
  abCmd[4] = QV_CHALLENGE_LEN;
  QVRESULT rv = SMEncrypt(pbK96, pbChallenge, QV_CHALLENGE_LEN, abCmd + 5);
  if (rv != QVR_OK) return rv;
  if (!bWithMac) {
    // Lc 16 plus the five header bytes gives 21, the full buffer.
    abCmd[4] = 2 * QV_CHALLENGE_LEN;
    *pulLen = kMFAuthCap;
    return QVR_OK;
  }
  // The MAC covers the header while Lc still reads 08. Lc is raised to 0C only afterwards; raising
  // it earlier would change the MAC. The command is then 5 + 8 + 4 = 17 bytes long.
  rv = SMComputeMac(pbK96, pbChallenge, abCmd, 5 + QV_CHALLENGE_LEN, abCmd + 5 + QV_CHALLENGE_LEN);
  abCmd[4] = QV_CHALLENGE_LEN + QV_SM_MAC_LEN;
  *pulLen = 5 + QV_CHALLENGE_LEN + QV_SM_MAC_LEN;
  return rv;
}

// A challenge and the MF authentication that answers it, under one hold of
// the command mutex, then the erase of the MF in the same hold. bToClear:
// the authentication of a token whose MF may be anything (E and zeros; a
// refusal is only logged and the erase goes out all the same); else the
// secured one, and the erase only after it was accepted. The erase's result,
// or the first failure before it.
QVRESULT AuthenticateAndErase(IDevice* pDevice, const uint8_t* pbK96, bool bToClear) {
  CDeviceCommandHold hold(pDevice);
  QVRESULT rv = hold.Result();
  uint8_t abChallenge[QV_CHALLENGE_LEN] = {};
  if (rv == QVR_OK) rv = pDevice->GetChallenge(abChallenge, sizeof abChallenge);
  if (rv == QVR_OK) {
    uint8_t abCmd[kMFAuthCap];
    CWipeOnExit wipe(abCmd, sizeof abCmd);
    uint32_t ulCmdLen = 0;
    rv = BuildMFAuth(pbK96, abChallenge, !bToClear, abCmd, &ulCmdLen);
    if (rv == QVR_OK) rv = Send(pDevice, abCmd, ulCmdLen);
    // Logged here because the erase's result replaces this one.
    if (rv != QVR_OK && bToClear) QVLOG_WRN("ExAuth to clear failed! qvrv = 0x%08x", rv);
  }
  if (rv != QVR_OK && !bToClear) return rv;
  return Send(pDevice, kEraseMF, sizeof kEraseMF);
}

QVRESULT CreateMF(IDevice* pDevice) {
  QVRESULT rv = Send(pDevice, kBeforeCreateMF, sizeof kBeforeCreateMF);
  ICommandBuilder* pBuilder = pDevice->GetCommandBuilder();
  if (pBuilder == nullptr) return QVR_INVALID_HANDLE;
  if (rv != QVR_OK) return rv;
  uint8_t abCmd[kCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  rv = pBuilder->BuildCreateMF(abCmd, &ulCmdLen, kMFAttr1, kMFAttr2, kMFAttr3);
  if (rv != QVR_OK) return rv;
  return Send(pDevice, abCmd, ulCmdLen);
}

QVRESULT CreateMFFile(IDevice* pDevice, uint16_t wFileId, uint32_t ulClass, uint32_t ulSize,
                      std::array<uint8_t, 4> attributes) {
  ICommandBuilder* pBuilder = pDevice->GetCommandBuilder();
  if (pBuilder == nullptr) return QVR_INVALID_HANDLE;
  const QVCREATEFILEPARAM param = {ulClass,       ulSize, attributes[0], attributes[1], attributes[2],
                                   attributes[3], 0x00,   0x00,          0x00};
  uint8_t abCmd[kCommandCap];
  uint32_t ulCmdLen = sizeof abCmd;
  uint32_t dwTimeMode = QV_TIME_MODE_CREATE_FILE;
  // The builder gets the time mode by address and can change it, so the send below uses the
  // variable and not the constant.
  const QVRESULT rv = pBuilder->QVCreateFile(abCmd, &ulCmdLen, &dwTimeMode, wFileId, &param);
  if (rv != QVR_OK) return rv;
  return Send(pDevice, abCmd, ulCmdLen, dwTimeMode);
}

// A data file of the MF (attribute bytes F0 33 bKind 00), then its selection;
// a failure is logged under the file's szName.
QVRESULT CreateAndSelect(IDevice* pDevice, uint16_t wFileId, uint32_t ulSize, uint8_t bKind, const char* szName) {
  QVRESULT rv = CreateMFFile(pDevice, wFileId, FILE_CLASS_BINARY, ulSize, {0xF0, 0x33, bKind, 0x00});
  if (rv != QVR_OK) {
    QVLOG_ERR("Create %s Failed. qvrv = 0x%08x", szName, rv);
    return rv;
  }
  if ((rv = pDevice->SelectFile(wFileId)) != QVR_OK) QVLOG_ERR("Select %s Failed. qvrv = 0x%08x", szName, rv);
  return rv;
}

// One MF key record: 80 D4 01 ID 15, KeyType, four attribute bytes, key.
QVRESULT WriteMFKey(IDevice* pDevice, uint8_t bId, uint8_t bType, std::array<uint8_t, 4> attributes,
                    const uint8_t* pbKey) {
  // 26 bytes in all: a five-byte header, the type with its four attributes, and the key from
  // offset 10. The length byte is 5 + 16 = 21, or 15 in hex.
  uint8_t abCmd[5 + 5 + kKeyLen] = {0x80,          0xD4,          0x01,          bId,          5 + kKeyLen, bType,
                                    attributes[0], attributes[1], attributes[2], attributes[3]};
  // The command carries a key in plain bytes, so the buffer is wiped on return.
  CWipeOnExit wipe(abCmd, sizeof abCmd);
  memcpy(abCmd + 10, pbKey, kKeyLen);
  return Send(pDevice, abCmd, sizeof abCmd);
}

QVRESULT LoadMFKeys(IDevice* pDevice, const SFormatSecrets& secrets, const FormatInfo& tmpl) {
  // The retry count goes into the high four bits: 10 gives A0, and with the low bits A3.
  const uint8_t bDevAuthAttr = static_cast<uint8_t>(tmpl.MFKeyRetryCount << 4) | 0x03;
  // IDs repeat among the six records; what tells them apart is the pair of ID and key type.
  QVRESULT rv = WriteMFKey(pDevice, 0x00, 0xF9, {0xF0, 0x16, 0xFF, 0x12}, secrets.k64);
  if (rv == QVR_OK) rv = WriteMFKey(pDevice, 0x01, 0xF9, {0xF0, 0x32, 0xAA, 0x13}, secrets.k96);
  if (rv == QVR_OK) rv = WriteMFKey(pDevice, 0x01, 0xF7, {0xF0, 0x22, 0x00, 0x10}, secrets.adminPin);
  if (rv == QVR_OK) rv = WriteMFKey(pDevice, 0x01, 0xF8, {0xF0, 0x22, 0x00, 0x10}, secrets.userPin);
  // The only key here that comes from the caller. Sixteen bytes are read whatever MFKeyLen says,
  // which is why CheckFormatTemplate insists on that length.
  if (rv == QVR_OK) rv = WriteMFKey(pDevice, 0x00, 0x3F, {0xF0, 0x32, 0xFF, bDevAuthAttr}, tmpl.MFKey);
  if (rv == QVR_OK) rv = WriteMFKey(pDevice, 0x00, 0xF6, {0xF0, 0x32, 0x00, 0x10}, secrets.k112);
  return rv;
}

// Steps 10 to 15: the MF's files, from the selection of the new MF on. Any
// failure stops the run.
QVRESULT BuildMFFiles(IDevice* pDevice, const SFormatSecrets& secrets, FormatInfo* pTemplate) {
  QVRESULT rv = pDevice->SelectFile(SKEY_MF_FILE_ID);
  if (rv != QVR_OK) {
    QVLOG_ERR("SelectFile Failed. qvrv = 0x%08x", rv);
    return rv;
  }
  if ((rv = CreateMFFile(pDevice, kMFKeyFileId, FILE_CLASS_DF_KEY, kMFKeyFileSize, {0xF0, 0xF0, 0x00, 0x00})) !=
      QVR_OK) {
    QVLOG_ERR("Create ClassKey Failed. qvrv = 0x%08x", rv);
    return rv;
  }
  if ((rv = LoadMFKeys(pDevice, secrets, *pTemplate)) != QVR_OK) {
    QVLOG_ERR("LoadMFKeys Failed. qvrv = 0x%08x", rv);
    return rv;
  }

  if ((rv = CreateAndSelect(pDevice, SKEY_APP_TABLE_FILE_ID, kAppTableFileSize, 0x02, "AppInfo")) != QVR_OK)
    return rv;
  const std::array<uint8_t, kAppTableFileSize> abEmptyTable{};
  // The whole file is written, so every entry of the table reads as zero.
  if ((rv = pDevice->WriteFile(SKEY_APP_TABLE_FILE_ID, 0, abEmptyTable.data(), kAppTableFileSize,
                               QV_FILE_MODE_PLAIN)) != QVR_OK) {
    QVLOG_ERR("Write AppInfo Failed. qvrv = 0x%08x", rv);
    return rv;
  }

  if ((rv = CreateAndSelect(pDevice, FORMAT_INFO_FILE_ID, FORMAT_INFO_FILE_SIZE, 0x03, "FormatInfo")) != QVR_OK)
    return rv;
  uint32_t ulFree = 0;
  // Asked only after the key file, the application table and the format file exist, so that their
  // space is no longer counted as free.
  if ((rv = pDevice->GetAvailableRoom(&ulFree)) != QVR_OK) {
    QVLOG_ERR("GetAvailableRoom Failed. qvrv = 0x%08x", rv);
    return rv;
  }
  // AppDFSize is still the number of DFs here, and CheckFormatTemplate has refused 0. With 65536
  // bytes free and 4 DFs the share is 16384, and the size stored below 16352.
  const uint32_t ulShare = ulFree / pTemplate->AppDFSize;
  if (ulShare < kAppDFReserve) {
    QVLOG_ERR("GetAvailableRoom: %u bytes free cannot hold %u application DFs. qvrv = 0x%08x", ulFree,
              pTemplate->AppDFSize, QVR_NO_ROOM);
    return QVR_NO_ROOM;
  }
  // From here on the caller's template holds a size, even if the write below fails. To format
  // again with the same template, the caller must put the count back first.
  pTemplate->AppDFSize = ulShare - kAppDFReserve;

  std::array<uint8_t, FORMAT_INFO_FILE_SIZE> abImage{};
  MakeFormatCardImage(*pTemplate, abImage);
  if ((rv = pDevice->WriteFile(FORMAT_INFO_FILE_ID, 0, abImage.data(), FORMAT_INFO_FILE_SIZE,
                               QV_FILE_MODE_PLAIN)) != QVR_OK)
    QVLOG_ERR("Write FormatInfo Failed. qvrv = 0x%08x", rv);
  return rv;
}

// Steps 2 to 15; *pbErased once an erase command went out, with the serial
// number read just after it in szSN.
QVRESULT RunFormat(IDevice* pDevice, FormatInfo* pTemplate, const SFormatSecrets& secrets, bool* pbErased,
                   char (&szSN)[QV_SN_TEXT_SIZE]) {
  char szATR[QV_ATR_TEXT_SIZE] = {};
  // This is the reset step of the run; the text it returns is not used. A failure here comes
  // before any erase, so the token and the caches stay as they were.
  QVRESULT rv = pDevice->GetATR(szATR);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetATR failed! qvrv = 0x%08x", rv);
    return rv;
  }

  // The flag is set whatever the result: after a failed exchange the state of the file system is
  // unknown, so cached copies must go too.
  rv = AuthenticateAndErase(pDevice, secrets.k96, true);
  *pbErased = true;
  if (rv != QVR_OK) QVLOG_WRN("First Erase MF failed! qvrv = 0x%08x", rv);

  const bool bSN = pDevice->GetSN(szSN) == QVR_OK;
  szSN[QV_SN_TEXT_SIZE - 1] = '\0';
  // An empty serial number makes ClearDevShareMem return at once, so nothing is removed under a
  // half-read name.
  if (!bSN) szSN[0] = '\0';
  const size_t nSN = strlen(szSN);
  // A serial number outside 8 to 32 characters is only logged as 0 and does not stop the run.
  QVLOG_DBG("Check bDevInfoInitialized:%d", bSN && nSN >= 8 && nSN <= 32 ? 1 : 0);

  // Failures from here on return with the flag already set, so FormatKey still clears the caches.
  if ((rv = pDevice->SetLabel(pTemplate->Label)) != QVR_OK) return rv;
  if ((rv = pDevice->GetATR(szATR)) != QVR_OK) return rv;

  rv = pDevice->SelectFile(SKEY_MF_FILE_ID);
  // Skipped when no MF can be selected, as there is then nothing left to erase.
  if (rv == QVR_OK) rv = AuthenticateAndErase(pDevice, secrets.k96, false);
  if (rv != QVR_OK) QVLOG_WRN("EraseMF Failed. qvrv = 0x%08x", rv);

  // Not returned: the selection at the start of BuildMFFiles decides whether the run can go on.
  if ((rv = CreateMF(pDevice)) != QVR_OK) QVLOG_ERR("CreateMF Failed. qvrv = 0x%08x", rv);
  return BuildMFFiles(pDevice, secrets, pTemplate);
}

void RemoveFromCache(const char* szName, uint32_t dwType, const char* pSN, uint32_t ulSNLen) {
  ICache* pCache = nullptr;
  // A cache that cannot be opened is passed over, so the other caches are still cleared.
  if (GetICache(&pCache, szName, dwType) != QVR_OK || pCache == nullptr) return;
  pCache->Remove(pSN, ulSNLen);
  pCache->Release();
}

}  // namespace

QVRESULT CheckFormatTemplate(const FormatInfo* pTemplate) {
  if (pTemplate == nullptr) return QVR_INVALID_PARAM;
  const FormatInfo& tmpl = *pTemplate;
  if (tmpl.CommonAppModel == 1 && tmpl.CommonAppCompanion == 1) return QVR_INVALID_PARAM;
  const size_t nLabel = strnlen(tmpl.Label, sizeof tmpl.Label);
  if (nLabel == 0 || nLabel > QV_MAX_LABEL_LEN) {
    QVLOG_ERR("FormatKey: the label must have 1 to %u characters.", QV_MAX_LABEL_LEN);
    return QVR_INVALID_PARAM;
  }
  if (tmpl.AppDFSize == 0) {
    QVLOG_ERR("FormatKey: the number of application DFs is 0.");
    return QVR_INVALID_PARAM;
  }
  if (tmpl.MFKeyLen != kKeyLen) {
    QVLOG_ERR("FormatKey: the MF key has %u bytes, not %u.", tmpl.MFKeyLen, kKeyLen);
    return QVR_INVALID_PARAM;
  }
  for (const PinGetter pfnGetPin : kDefaultPins) {
    bool bRefused = false;
    // Only the flag matters here; the PIN itself is dropped at once and fetched again in
    // DerivePinDigest.
    pfnGetPin(&bRefused);
    if (bRefused) {
      QVLOG_ERR("FormatKey: %s or %s is not a PIN of 4 to 16 printable characters.", plat::kDefaultAdminPinSetting,
                plat::kDefaultUserPinSetting);
      return QVR_INVALID_PARAM;
    }
  }
  return QVR_OK;
}

void ClearDevShareMem(const char* pSN, uint32_t ulSNLen) {
  // Without a serial number there is no record to name, so nothing is removed.
  if (pSN == nullptr || ulSNLen == 0) return;
  RemoveFromCache(kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY, pSN, ulSNLen);
  RemoveFromCache(kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO, pSN, ulSNLen);
  RemoveFromCache(kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV, pSN, ulSNLen);
  RemoveFromCache(kCachePinShareMemoryName, QV_CACHE_TYPE_PIN, pSN, ulSNLen);
  if (IFileInAppShareMemory* pFiles = GetFileInAppShareMemory()) pFiles->RemoveDevice(pSN, ulSNLen, 0);
  if (ILargeFileInAppShareMemory* pLarge = GetLargeFileInAppShareMemory()) pLarge->RemoveDevice(pSN, ulSNLen, 0);
}

QVRESULT FormatKey(IDevice* pDevice, FormatInfo* pTemplate) {
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  QVRESULT rv = CheckFormatTemplate(pTemplate);
  if (rv != QVR_OK) return rv;
  SFormatSecrets secrets;
  // Done before the first command: a setting that yields no key or PIN must not leave an erased
  // token behind.
  if ((rv = DeriveSecrets(&secrets)) != QVR_OK) {
    QVLOG_ERR("FormatKey: the keys and PINs to write cannot be had. qvrv = 0x%08x", rv);
    return rv;
  }

  bool bErased = false;
  char szSN[QV_SN_TEXT_SIZE] = {};
  rv = RunFormat(pDevice, pTemplate, secrets, &bErased, szSN);
  // Every process's copies describe a file system that is gone.
  if (bErased) ClearDevShareMem(szSN, static_cast<uint32_t>(strlen(szSN)));
  return rv;
}
