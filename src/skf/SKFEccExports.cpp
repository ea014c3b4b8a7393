// The SM2 exports: verification, encryption, decryption and signing with
// keys the caller gives, on a device handle.
//
// Arguments the calls need are checked before the handle is looked up; the
// key sizes, digest and cipher lengths are the device object's to check,
// before any card command.

#include "runtime/Log.h"
#include "runtime/QvErrors.h"
#include "skf.h"
#include "skf/ResultConvert.h"
#include "skf/SKFExportSteps.h"
#include "skf/SKFFrame.h"
#include "skf/SKeyDevice.h"

namespace {

constexpr QVRESULT kCardWrongData = QVR_CARD_SW_BASE | 0x6A80;

// A card that refuses the data (a bad signature, a cipher text the key does
// not open) answers SAR_INDATAERR where the export says so.
ULONG WrongDataAsInDataErr(QVRESULT rv) { return rv == kCardWrongData ? SAR_INDATAERR : ConvertResultToSAR(rv); }

ULONG InvalidArgument(const char* szText) {
  QVLOG_ERR("%s", szText);
  return SAR_INVALIDPARAMERR;
}

// An export on a device handle whose device operation answers an internal
// result, which mapResult turns into its SAR code.
template <class F, class M>
ULONG RunDeviceOperation(DEVHANDLE hDev, const char* szExport, const char* szFailure, F&& operation, M&& mapResult) {
  return SKFRunOnDevice(hDev, szExport, ESKFDeviceStep::kAsItIs, [&](CSKeyDevice& device, IDevice&) -> ULONG {
    const QVRESULT rv = operation(device);
    if (rv == QVR_OK) return SAR_OK;
    QVLOG_ERR("%s. qvrv = 0x%08x", szFailure, rv);
    return mapResult(rv);
  });
}

ULONG Verify(const char* szExport, DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG ulDataLen,
             PECCSIGNATUREBLOB pSignature, bool bWrongDataAsInDataErr) {
  return SKFRunExport(szExport, [&]() -> ULONG {
    if (pPubKey == nullptr || pbData == nullptr || pSignature == nullptr)
      return InvalidArgument("pECCPubKeyBlob == NULL || pbData == NULL || pSignature == NULL");
    return RunDeviceOperation(
        hDev, szExport, "ECCVerify Failed",
        [&](CSKeyDevice& device) { return device.ECCVerify(pPubKey, pbData, ulDataLen, pSignature); },
        [&](QVRESULT rv) { return bWrongDataAsInDataErr ? WrongDataAsInDataErr(rv) : ConvertResultToSAR(rv); });
  });
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           PECCSIGNATUREBLOB pSignature) {
  return Verify("SKF_ECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, true);
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature) {
  return Verify("SKF_ExtECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, false);
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                               ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
  return SKFRunExport("SKF_ExtECCEncrypt", [&]() -> ULONG {
    if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr)
      return InvalidArgument("pECCPubKeyBlob == NULL || pbPlainText == NULL || pCipherText == NULL");
    return RunDeviceOperation(
        hDev, "SKF_ExtECCEncrypt", "ExtECCEncrypt failed",
        [&](CSKeyDevice& device) {
          return device.ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
        },
        ConvertResultToSAR);
  });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return SKFRunExport("SKF_ExtECCDecrypt", [&]() -> ULONG {
    if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr)
      return InvalidArgument("pECCPriKeyBlob == NULL || pCipherText == NULL || pulPlainTextLen == NULL");
    return RunDeviceOperation(
        hDev, "SKF_ExtECCDecrypt", "ExtECCDecrypt Failed",
        [&](CSKeyDevice& device) {
          return device.ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
        },
        WrongDataAsInDataErr);
  });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature) {
  return SKFRunExport("SKF_ExtECCSign", [&]() -> ULONG {
    if (pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr)
      return InvalidArgument("pECCPriKeyBlob == NULL || pbData == NULL || pSignature == NULL");
    return RunDeviceOperation(
        hDev, "SKF_ExtECCSign", "ExtECCSign failed",
        [&](CSKeyDevice& device) { return device.ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature); },
        ConvertResultToSAR);
  });
}

}  // extern "C"
