// The access-control exports: device authentication and its key on a device
// handle, and the PIN functions of an application.
//
// Every check of an argument comes before the handle is looked up, so a
// refused argument never reaches the card. PIN texts are never logged.

#include "device/Device.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"

namespace {

constexpr ULONG kDevAuthKeyLen = 16;
constexpr ULONG kMinDevAuthLen = 8;
constexpr ULONG kMaxDevAuthLen = 32;
// ConvertCardStatus has no entry for this word, so SKF_DevAuth compares the unconverted result
// with it; after conversion it could no longer be told from other unknown codes.
constexpr QVRESULT kSwDevAuthWrong = QvCardStatus(0x6984);

}  // namespace

extern "C" {

// Both argument checks answer SAR_INVALIDPARAMERR, so only the log shows which one failed. The key
// must be exactly 16 bytes, and after the check the constant is passed on in place of the caller's
// length. The inner function returns finished SAR codes, because a plain conversion would not give
// the wanted answer for a missing authentication.
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return SKFRunExport("SKF_ChangeDevAuthKey", [&]() -> ULONG {
    if (ulKeyLen != kDevAuthKeyLen) {
      QVLOG_ERR("ulKeyLen is invalid. ulKeyLen = %d", static_cast<int>(ulKeyLen));
      return SAR_INVALIDPARAMERR;
    }
    if (pbKeyValue == nullptr) {
      QVLOG_ERR("pbKeyValue is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunOnDevice(hDev, "SKF_ChangeDevAuthKey", ESKFDeviceStep::kMFCurrent, [&](CSKeyDevice&, IDevice& token) -> ULONG {
      const QVRESULT rv = token.ChangeDevAuthKey(pbKeyValue, kDevAuthKeyLen);
      if (rv == QVR_OK) return SAR_OK;
      QVLOG_ERR("ChangeDevAuthKey failed. qvrv = 0x%08x", rv);
      // The card wants the device authentication first.
      const ULONG ulResult = ConvertResultToSAR(rv);
      // Card word 0x6982 arrives as 0xC0006982 and converts to SAR_USER_NOT_LOGGED_IN. No PIN is
      // involved in this call, so that code is replaced by SAR_KEYUSAGEERR; other codes pass as
      // converted.
      return ulResult == SAR_USER_NOT_LOGGED_IN ? SAR_KEYUSAGEERR : ulResult;
    });
  });
}

// Accepts 8 to 32 bytes, both ends included, and hands the caller's length on unchanged. Whether a
// length inside the range suits the device is left to DevAuth.
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return SKFRunExport("SKF_DevAuth", [&]() -> ULONG {
    if (ulLen < kMinDevAuthLen || ulLen > kMaxDevAuthLen) {
      QVLOG_ERR("ulLen is invalid. ulLen:%d", static_cast<int>(ulLen));
      return SAR_INVALIDPARAMERR;
    }
    if (pbAuthData == nullptr) {
      QVLOG_ERR("pbAuthData is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunOnDevice(hDev, "SKF_DevAuth", ESKFDeviceStep::kMFCurrent, [&](CSKeyDevice&, IDevice& token) -> ULONG {
      const QVRESULT rv = token.DevAuth(pbAuthData, ulLen);
      if (rv == QVR_OK) return SAR_OK;
      QVLOG_ERR("pSKeyDevice->DevAuth failed. qvrv=0x%08x", rv);
      // The test for wrong authentication data has to come before the conversion, which would
      // answer SAR_UNKNOWNERR for 0x6984.
      return rv == kSwDevAuthWrong ? SAR_INDATAERR : ConvertResultToSAR(rv);
    });
  });
}

// Null pointers are refused before the PIN lengths are measured, and both lengths before the
// handle is looked up, so a PIN of the wrong length never reaches the application object.
// ulPINType is not checked here but passed on. The inner function hands back an unconverted
// QVRESULT, unlike the ones given to SKFRunOnDevice, which return SAR codes.
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG* pulRetryCount) {
  return SKFRunExport("SKF_ChangePIN", [&]() -> ULONG {
    if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr) {
      QVLOG_ERR("Parameter is invalid.");
      return SAR_INVALIDPARAMERR;
    }
    // The old PIN is measured first. Both failures answer SAR_PIN_LEN_RANGE, so the caller cannot
    // tell from the code which PIN was refused; the log line can.
    if (!SKFPinLengthOk(szOldPin)) {
      QVLOG_ERR("CheckPinValid-OldPin failed.");
      return SAR_PIN_LEN_RANGE;
    }
    if (!SKFPinLengthOk(szNewPin)) {
      QVLOG_ERR("CheckPinValid-NewPin failed.");
      return SAR_PIN_LEN_RANGE;
    }
    return SKFRunInApplication(hApplication, "SKF_ChangePIN", "ChangePIN", [&](CSKeyApplication& app) {
      return app.ChangePIN(ulPINType, szOldPin, szNewPin, pulRetryCount);
    });
  });
}

// The two counters go straight to the application object, while the default-PIN flag takes a
// detour through a local variable. On failure the flag keeps the caller's value; what the counters
// hold then depends on the application method.
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return SKFRunExport("SKF_GetPINInfo", [&]() -> ULONG {
    if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr) {
      QVLOG_ERR("Pin parameter is invalid.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunInApplication(hApplication, "SKF_GetPINInfo", "GetPINInfo", [&](CSKeyApplication& app) {
      uint32_t ulDefault = 0;
      const QVRESULT rv = app.GetPINInfo(ulPINType, pulMaxRetryCount, pulRemainRetryCount, &ulDefault);
      // Folds every non-zero value into TRUE, so callers may compare the flag with TRUE directly.
      if (rv == QVR_OK) *pbDefaultPin = ulDefault != 0 ? TRUE : FALSE;
      return rv;
    });
  });
}

// Unlike SKF_ChangePIN, this export also refuses a null handle itself, so that case answers
// SAR_INVALIDPARAMERR and not whatever the handle lookup would say.
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  return SKFRunExport("SKF_VerifyPIN", [&]() -> ULONG {
    if (hApplication == nullptr || szPIN == nullptr || pulRetryCount == nullptr) {
      QVLOG_ERR("Parameter is invalid.");
      return SAR_INVALIDPARAMERR;
    }
    if (!SKFPinLengthOk(szPIN)) {
      QVLOG_ERR("The length of szPIN is out of range.");
      return SAR_PIN_LEN_RANGE;
    }
    return SKFRunInApplication(hApplication, "SKF_VerifyPIN", "VerifyPIN", [&](CSKeyApplication& app) {
      return app.VerifyPIN(ulPINType, szPIN, pulRetryCount);
    });
  });
}

// The order of the checks decides the answer when several arguments are wrong: the PIN lengths
// come before pulRetryCount, so an overlong PIN together with a null pulRetryCount gives
// SAR_PIN_LEN_RANGE. SKF_ChangePIN would answer SAR_INVALIDPARAMERR for the same mistake. These
// refusals write no log line of their own.
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG* pulRetryCount) {
  return SKFRunExport("SKF_UnblockPIN", [&]() -> ULONG {
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr) return SAR_INVALIDPARAMERR;
    if (!SKFPinLengthOk(szAdminPIN) || !SKFPinLengthOk(szNewUserPIN)) return SAR_PIN_LEN_RANGE;
    if (pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    return SKFRunInApplication(hApplication, "SKF_UnblockPIN", "UnblockPIN", [&](CSKeyApplication& app) {
      return app.UnblockPIN(szAdminPIN, szNewUserPIN, pulRetryCount);
    });
  });
}

// The handle is the only argument, so there is nothing to check before the lookup inside
// SKFRunInApplication.
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
  return SKFRunExport("SKF_ClearSecureState", [&]() -> ULONG {
    return SKFRunInApplication(hApplication, "SKF_ClearSecureState", "ClearSecureState",
                            [](CSKeyApplication& app) { return app.ClearSecureState(); });
  });
}

}  // extern "C"
