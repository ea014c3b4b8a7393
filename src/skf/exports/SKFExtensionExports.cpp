// The maker's extension exports: SKFI_Func and the table of service
// functions it hands out, formatting a token and resetting its card; and
// decryption with a container's private key. The service functions have
// internal linkage; only the table reaches them.
//
// Both service functions hold the token's SKF device mutex and then the API
// lock for their whole run, as the exports on a handle do: a caller that holds
// SKF_LockDev from a challenge to the command that answers it is never
// interrupted by a reset or an erase.

#include <cstring>

#include "device/Device.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/format/TokenFormat.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/ServiceAccessCode.h"

namespace {

// The usage selector of the decrypt exports picks a key pair of the
// container: 1 the encryption pair, 2 the signature pair.
constexpr ULONG kUsageEncrypt = 1;
constexpr ULONG kUsageSign = 2;

ULONG CheckUsage(ULONG ulUsage) {
  if (ulUsage == kUsageEncrypt || ulUsage == kUsageSign) return SAR_OK;
  QVLOG_ERR("ulUsage is invalid. ulUsage = %u", static_cast<unsigned>(ulUsage));
  return SAR_INVALIDPARAMERR;
}
uint32_t SignKeyOfUsage(ULONG ulUsage) { return ulUsage == kUsageSign ? 1 : 0; }
// The forwarders' one-byte flag: non-zero is the signature pair.
ULONG UsageOfFlag(BYTE bSignFlag) { return bSignFlag != 0 ? kUsageSign : kUsageEncrypt; }

// An RSA cipher text is one modulus long, and the caller's length is there;
// a refusal is logged with the arguments' names.
ULONG CheckRsaInput(const BYTE* pbCipher, ULONG ulCipherLen, const ULONG* pulDataLen, const char* szCipher,
                    const char* szCipherLen) {
  if (pbCipher == nullptr) {
    QVLOG_ERR("%s is NULL.", szCipher);
    return SAR_INVALIDPARAMERR;
  }
  if (ulCipherLen != 128 && ulCipherLen != 256) {
    QVLOG_ERR("%s is invalid. %s = %u", szCipherLen, szCipherLen, static_cast<unsigned>(ulCipherLen));
    return SAR_INVALIDPARAMERR;
  }
  if (pulDataLen == nullptr) {
    QVLOG_ERR("pulDataLen is NULL.");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_OK;
}

ULONG ReadContainerType(CSKeyContainer& container, uint32_t* pulType) {
  const QVRESULT rv = container.GetContainerType(pulType);
  if (rv == QVR_OK) return SAR_OK;
  QVLOG_ERR("GetContainerType Failed. qvrv = 0x%08x", rv);
  return ConvertResultToSAR(rv);
}

// The message of an RSA cipher text, deciphered by the private key of a
// pair of an RSA container (another type answers SAR_KEYINFOTYPEERR). A null
// pbData decrypts all the same: only the card tells the message's length.
ULONG RsaDecrypt(CSKeyContainer& container, uint32_t bSignKey, const BYTE* pbCipher, ULONG ulCipherLen, BYTE* pbData,
                 ULONG* pulDataLen) {
  QVLOG_INF("The wRSAPriKey is 0x%04x", container.GetPriKeyFileID(bSignKey));
  uint32_t ulLen = *pulDataLen;
  const QVRESULT rv = container.RSADecrypt(bSignKey, pbCipher, ulCipherLen, pbData, &ulLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("RSADecrypt Failed(bSign:%d). qvrv = 0x%08x", static_cast<int>(bSignKey), rv);
    return ConvertResultToSAR(rv);
  }
  *pulDataLen = ulLen;
  return SAR_OK;
}

// The plaintext of an SM2 cipher blob, deciphered by the private key of a
// pair of an SM2 container; the caller has checked the type and the
// pointers. A null pbPlain asks for the length, which the blob tells
// without the card.
ULONG EccDecrypt(CSKeyContainer& container, uint32_t bSignKey, const ECCCIPHERBLOB* pCipher, BYTE* pbPlain,
                 ULONG* pulPlainLen, const char* szFailure) {
  uint32_t ulLen = *pulPlainLen;
  const QVRESULT rv = container.ECCDecrypt(pCipher, pbPlain, &ulLen, bSignKey);
  if (rv != QVR_OK) {
    QVLOG_ERR("%s(bSign:%d). qvrv = 0x%08x", szFailure, static_cast<int>(bSignKey), rv);
    return ConvertResultToSAR(rv);
  }
  *pulPlainLen = ulLen;
  return SAR_OK;
}

}  // namespace

extern "C" {

static ULONG SKFI_FormatKey(DEVHANDLE hDev, FormatInfo* pFormatInfo) {
  return SKFRunExport("SKFI_FormatKey", [&]() -> ULONG {
    if (pFormatInfo == nullptr) {
      QVLOG_ERR("pFormatInfo is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // A refused template sends nothing, not even the refresh below.
    if (const QVRESULT rvCheck = CheckFormatTemplate(pFormatInfo); rvCheck != QVR_OK) {
      QVLOG_ERR("pFormatInfo is invalid. qvrv = 0x%08x", rvCheck);
      return ConvertResultToSAR(rvCheck);
    }
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(SKFHandleKey(hDev), &pDevice, 0);
    if (ulLookup != SAR_OK) {
      QVLOG_ERR("CheckAndInitDeviceObject failed. hDev is invalid. hDev=0x%08x",
                static_cast<uint32_t>(SKFHandleKey(hDev)));
      return ulLookup;
    }
    CSKFApiLock lock(pDevice.Get());
    IDevice* pToken = SKFLockedIDevice(pDevice.Get(), "SKFI_FormatKey");
    if (pToken == nullptr) return SAR_INVALIDHANDLEERR;
    const QVRESULT rv = FormatKey(pToken, pFormatInfo);
    if (rv != QVR_OK) QVLOG_ERR("FormatKey failed. qvrv = 0x%08x", rv);
    // The device object and the shared records follow the new file system,
    // whatever the run left of it.
    char szATR[QV_ATR_TEXT_SIZE] = {};
    pToken->GetATR(szATR);
    pDevice->CheckDeviceInited();
    pDevice->UpdateAllShareMem(1);
    return ConvertResultToSAR(rv);
  });
}

static ULONG SKFI_CardReset(DEVHANDLE hDev) {
  return SKFRunExport("SKFI_CardReset", [&]() -> ULONG {
    CSKeyDevicePtr pDevice;
    if (CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(SKFHandleKey(hDev), &pDevice, 0) != SAR_OK)
      return QVR_DEVICE_ERROR;
    CSKFApiLock lock(pDevice.Get());
    IDevice* pToken = pDevice->GetIDevice();
    if (pToken == nullptr) return QVR_DEVICE_ERROR;
    char szATR[QV_ATR_TEXT_SIZE] = {};
    const QVRESULT rv = pToken->GetATR(szATR);
    if (rv != QVR_OK) QVLOG_ERR("GetATR failed. qvrv = 0x%08x", rv);
    const uint32_t ulInMF = CKeyObjectManager::GetInstance()->CheckDeviceIsInMF(pDevice.Get());
    if (ulInMF == SAR_OK) {
      const QVRESULT rvCache = pDevice->SetCurrentDFToCache(SKEY_MF_FILE_ID);
      if (rvCache != QVR_OK) QVLOG_WRN("SetInfo MF failed. qvrv=0x%08x", rvCache);
    } else {
      QVLOG_WRN("CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", "SKFI_CardReset", ulInMF);
      // The reset may have left any DF current: the next application export
      // must select its own instead of trusting the old record.
      pDevice->SetCurrentDFToCache(SKEY_CURRENT_DF_UNKNOWN);
    }
    return SAR_OK;
  });
}

static const SKFI_FUNCLIST kServiceFunctions = {&SKFI_FormatKey, &SKFI_CardReset};

ULONG DEVAPI SKFI_Func(SKFI_FUNCLIST** ppFuncList, BYTE* pbAccessCode, ULONG ulCodeLen) {
  return SKFRunExport("SKFI_Func", [&]() -> ULONG {
    if (ppFuncList == nullptr) return SAR_INVALIDPARAMERR;
    if (ulCodeLen != kServiceAccessCodeLen) return SAR_HASHNOTEQUALERR;
    if (pbAccessCode == nullptr) return SAR_INVALIDPARAMERR;
    if (!ServiceAccessCodeMatches(pbAccessCode, ulCodeLen)) return SAR_HASHNOTEQUALERR;
    // The table is constant data: the caller reads it and never writes it.
    *ppFuncList = const_cast<SKFI_FUNCLIST*>(&kServiceFunctions);
    return SAR_OK;
  });
}

ULONG DEVAPI SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbCipherData, ULONG ulCipherDataLen, BYTE* pbData,
                              ULONG* pulDataLen, ULONG ulUsage) {
  return SKFRunExport("SKFEX_RSADecrypt", [&]() -> ULONG {
    const ULONG ulCheck = CheckRsaInput(pbCipherData, ulCipherDataLen, pulDataLen, "pCipherData", "ulCipherDataLen");
    if (ulCheck != SAR_OK) return ulCheck;
    if (const ULONG ulUsageCheck = CheckUsage(ulUsage); ulUsageCheck != SAR_OK) return ulUsageCheck;
    return SKFRunOnContainer(hContainer, "SKFEX_RSADecrypt", [&](CSKeyContainer& container) -> ULONG {
      return RsaDecrypt(container, SignKeyOfUsage(ulUsage), pbCipherData, ulCipherDataLen, pbData, pulDataLen);
    });
  });
}

ULONG DEVAPI SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulUsage, PECCCIPHERBLOB pCipherData, BYTE* pbPlainText,
                              ULONG* pulPlainTextLen) {
  return SKFRunExport("SKFEX_ECCDecrypt", [&]() -> ULONG {
    if (pCipherData == nullptr) {
      QVLOG_ERR("pCipherData is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (const ULONG ulUsageCheck = CheckUsage(ulUsage); ulUsageCheck != SAR_OK) return ulUsageCheck;
    if (pulPlainTextLen == nullptr) {
      QVLOG_ERR("pulPlainTextLen is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunOnContainer(hContainer, "SKFEX_ECCDecrypt", [&](CSKeyContainer& container) -> ULONG {
      uint32_t ulType = CONTAINER_TYPE_NONE;
      if (const ULONG ulRead = ReadContainerType(container, &ulType); ulRead != SAR_OK) return ulRead;
      if (ulType != CONTAINER_TYPE_SM2) return SAR_KEYINFOTYPEERR;
      return EccDecrypt(container, SignKeyOfUsage(ulUsage), pCipherData, pbPlainText, pulPlainTextLen,
                        "ECCDecrypt Failed");
    });
  });
}

// The forwarders log nothing of their own: the callee's entry and exit say it all.
ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbCipherData, ULONG ulCipherDataLen,
                            BYTE* pbData, ULONG* pulDataLen) {
  return SKFEX_RSADecrypt(hContainer, pbCipherData, ulCipherDataLen, pbData, pulDataLen, UsageOfFlag(bSignFlag));
}

ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BYTE bSignFlag, PECCCIPHERBLOB pCipherData, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen) {
  return SKFEX_ECCDecrypt(hContainer, UsageOfFlag(bSignFlag), pCipherData, pbPlainText, pulPlainTextLen);
}

ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, ULONG bSignFlag, BYTE* pbWrappedData, ULONG ulWrappedDataLen,
                                BYTE* pbData, ULONG* pulDataLen) {
  return SKFRunExport("SKFX_PriKeyDecrypt", [&]() -> ULONG {
    return SKFRunOnContainer(hContainer, "SKFX_PriKeyDecrypt", [&](CSKeyContainer& container) -> ULONG {
      uint32_t ulType = CONTAINER_TYPE_NONE;
      if (const ULONG ulRead = ReadContainerType(container, &ulType); ulRead != SAR_OK) return ulRead;
      const uint32_t bSignKey = bSignFlag != 0 ? 1 : 0;
      if (ulType == CONTAINER_TYPE_SM2) {
        QVLOG_INF("CONTAINER_TYPE_SM2 bSignFlag=%d.", static_cast<int>(bSignKey));
        if (pbWrappedData == nullptr || pulDataLen == nullptr) {
          QVLOG_ERR("%s is NULL.", pbWrappedData == nullptr ? "pbWrappedData" : "pulDataLen");
          return SAR_INVALIDPARAMERR;
        }
        // The input is a cipher blob, whose own CipherLen counts; the
        // length argument is the RSA cipher text's only.
        return EccDecrypt(container, bSignKey, reinterpret_cast<const ECCCIPHERBLOB*>(pbWrappedData), pbData,
                          pulDataLen, "ECCDecrypt failed");
      }
      if (ulType != CONTAINER_TYPE_RSA) return SAR_KEYINFOTYPEERR;
      QVLOG_INF("CONTAINER_TYPE_RSA bSignFlag=%d.", static_cast<int>(bSignKey));
      const ULONG ulCheck =
          CheckRsaInput(pbWrappedData, ulWrappedDataLen, pulDataLen, "pbWrappedData", "ulWrappedDataLen");
      if (ulCheck != SAR_OK) return ulCheck;
      // This length query asks the card nothing: the message is never
      // longer than the cipher text.
      if (pbData == nullptr) {
        *pulDataLen = ulWrappedDataLen;
        return SAR_OK;
      }
      return RsaDecrypt(container, bSignKey, pbWrappedData, ulWrappedDataLen, pbData, pulDataLen);
    });
  });
}

}  // extern "C"
