// The SM2 exports: the key pairs of a container, signing with them, session
// keys under a caller's key and the key agreement; and, on a device handle,
// verification, encryption, decryption and signing with keys the caller
// gives.
//
// Arguments the calls need are checked before the handle is looked up; the
// key sizes, digest, ID and cipher lengths are the objects' to check, before
// any card command. Every container export makes the container's
// application current first: the key files it uses are that application's.

#include <cstring>
#include <new>

#include "crypto/AlgID.h"
#include "device/Device.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "runtime/QvErrors.h"
#include "skf.h"
#include "skf/convert/GMUtil.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/exports/SKFObjectCall.h"
#include "skf/objects/SKeyAgreement.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeySymmKey.h"

namespace {

// Status word 6A80 is the ISO 7816-4 answer for incorrect data in a command, here combined with
// the base for card results so that it can be compared with a QVRESULT directly.
constexpr QVRESULT kCardWrongData = QVR_CARD_SW_BASE | 0x6A80;

// A card that refuses the data (a bad signature, a cipher text the key does
// not open) answers SAR_INDATAERR where the export says so.
ULONG WrongDataAsInDataErr(QVRESULT rv) { return rv == kCardWrongData ? SAR_INDATAERR : ConvertResultToSAR(rv); }

// The text goes through "%s" so that a percent sign in it is not read as a format. The function
// returns the code as well as logging, which lets an argument check be a single return statement.
ULONG InvalidArgument(const char* szText) {
  QVLOG_ERR("%s", szText);
  return SAR_INVALIDPARAMERR;
}

// An export on a device handle whose device operation answers an internal
// result, which mapResult turns into its SAR code.
template <class F, class M>
ULONG RunDeviceOperation(DEVHANDLE hDev, const char* szExport, const char* szFailure, F&& operation, M&& mapResult) {
  // kAsItIs leaves the card's current DF alone, because these operations bring their keys with
  // them. SKFRunOnDevice has already refused a device without a token, so the token parameter
  // stays unnamed and the work goes through CSKeyDevice.
  return SKFRunOnDevice(hDev, szExport, ESKFDeviceStep::kAsItIs, [&](CSKeyDevice& device, IDevice&) -> ULONG {
    const QVRESULT rv = operation(device);
    // mapResult sees failures only. It must therefore answer an error code for every value it
    // gets, and the raw result is logged first because the mapping can fold several results into
    // one SAR code.
    if (rv == QVR_OK) return SAR_OK;
    QVLOG_ERR("%s. qvrv = 0x%08x", szFailure, rv);
    return mapResult(rv);
  });
}

// Both verify exports run through here and differ in one thing, the answer when the card refuses
// the data. With the flag set, a 6A80 result becomes SAR_INDATAERR; without it, the same result
// gets whatever ConvertResultToSAR assigns. Other failures are converted alike for both.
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

// A new session key of the container holding the 16 key bytes, registered;
// its handle goes to the caller once the table holds it.
ULONG NewContainerKey(CSKeyContainer& container, uint32_t ulAlgID, const uint8_t* pbKey, HANDLE* phKey) {
  // The key is tied to the container, its application and its device, so callers need the
  // container looked up and the locks held, as they are inside the container exports.
  CSKeySymmKeyPtr pKey = MakeRef<CSKeySymmKey>(&container, container.GetApplication(), container.GetSKDevice());
  // An algorithm without an engine makes the key's step fail.
  pKey->CreateSymmBase(ulAlgID);
  // SetSymKey is given a pointer and no length, so pbKey must point to at least
  // CSKeySymmKey::kKeyLen bytes. The algorithm has to be set before this step, since the step
  // relies on the engine chosen for it.
  const QVRESULT rv = pKey->SetSymKey(pbKey);
  if (rv != QVR_OK) {
    QVLOG_ERR("SetSymKey Failed. ulResult=0x%08x", rv);
    return ConvertResultToSAR(rv);
  }
  // Registration comes last: a key whose bytes were refused above never gets a handle, and is
  // released with the local reference.
  return SKFRegister(*pKey, phKey, "pSKeySymmKey");
}

// The 16 bytes of a session key on their way to its object.
struct SSessionKeyBytes {
  // The size comes from the key class, so the buffer and what SetSymKey reads stay in step if that
  // constant changes.
  uint8_t ab[CSKeySymmKey::kKeyLen];
  explicit SSessionKeyBytes(uint8_t bFill) { memset(ab, bFill, sizeof(ab)); }
  // The destructor runs on each way out of the body, early error returns included, so no exit
  // needs a wipe of its own. SecureWipe is used because a plain memset on a dying object may be
  // optimised away.
  ~SSessionKeyBytes() { plat::SecureWipe(ab, sizeof(ab)); }
  // A copy would be one more place holding the key, so copying is ruled out and callers pass
  // key.ab by pointer.
  SSessionKeyBytes(const SSessionKeyBytes&) = delete;
  SSessionKeyBytes& operator=(const SSessionKeyBytes&) = delete;
};

}  // namespace

extern "C" {

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           PECCSIGNATUREBLOB pSignature) {
  // The last argument makes a signature refused by the card come back as SAR_INDATAERR;
  // SKF_ExtECCVerify passes false.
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
          // pCipherText is filled by the device method directly. Failures take the plain
          // conversion, since here the data is the caller's plain text and not something the card
          // has to open.
          return device.ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
        },
        ConvertResultToSAR);
  });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return SKFRunExport("SKF_ExtECCDecrypt", [&]() -> ULONG {
    // pbPlainText is left out of this check on purpose of the call's form: a null buffer still
    // reaches ExtECCDecrypt, together with the length pointer, and the method decides what to do
    // with it.
    if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr)
      return InvalidArgument("pECCPriKeyBlob == NULL || pCipherText == NULL || pulPlainTextLen == NULL");
    return RunDeviceOperation(
        hDev, "SKF_ExtECCDecrypt", "ExtECCDecrypt Failed",
        [&](CSKeyDevice& device) {
          // A cipher text the key does not open is an expected outcome here, so
          // WrongDataAsInDataErr maps it to SAR_INDATAERR, the same way as for SKF_ECCVerify.
          return device.ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
        },
        WrongDataAsInDataErr);
  });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature) {
  return SKFRunExport("SKF_ExtECCSign", [&]() -> ULONG {
    // The private key arrives in the caller's blob, so no container or application takes part.
    // Only the pointers are tested; ulDataLen goes to the device method as given.
    if (pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr)
      return InvalidArgument("pECCPriKeyBlob == NULL || pbData == NULL || pSignature == NULL");
    return RunDeviceOperation(
        hDev, "SKF_ExtECCSign", "ExtECCSign failed",
        [&](CSKeyDevice& device) { return device.ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature); },
        ConvertResultToSAR);
  });
}

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return SKFRunExport("SKF_GenECCKeyPair", [&]() -> ULONG {
    // SGD_SM2_1 is the one identifier accepted. Any other value is refused before the handle is
    // looked up, so no key file is touched.
    if (ulAlgId != SGD_SM2_1) {
      QVLOG_ERR("ulAlgId is invalid. ulAlgId = 0x%08x", ulAlgId);
      return SAR_INVALIDPARAMERR;
    }
    if (pBlob == nullptr) return InvalidArgument("SKF_GenECCKeyPair-pBlob is invalid. pBlob is NULL");
    // The public key is built in a zeroed local blob and copied out only on SAR_OK. If generation
    // fails midway, the caller's blob keeps its former contents.
    ECCPUBLICKEYBLOB work{};
    const ULONG ulResult = SKFRunInContainer(
        hContainer, "SKF_GenECCKeyPair", "GenAsymKeyPair",
        [&](CSKeyContainer& container) { return container.GenAsymKeyPair(QV_ALG_SM2, &work, sizeof work); });
    if (ulResult == SAR_OK) *pBlob = work;
    return ulResult;
  });
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return SKFRunExport("SKF_ECCSignData", [&]() -> ULONG {
    if (pbData == nullptr || pSignature == nullptr) return InvalidArgument("pbData == NULL || pSignature == NULL");
    // The signature goes straight into the caller's blob, with no working copy as in
    // SKF_GenECCKeyPair, so only the return code tells whether its contents count.
    return SKFRunInContainer(hContainer, "SKF_ECCSignData", "EccSignData", [&](CSKeyContainer& container) {
      return container.EccSignData(pbData, ulDataLen, pSignature);
    });
  });
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return SKFRunExport("SKF_ImportECCKeyPair", [&]() -> ULONG {
    // The order of the two tests matters: the null test must come first because the second reads
    // ulSymmAlgID through the pointer. An unsupported wrapping algorithm is thus refused before
    // the container is looked up or its application made current.
    if (pEnvelopedKeyBlob == nullptr || !IsSupportedWrapAlgorithm(pEnvelopedKeyBlob->ulSymmAlgID))
      return InvalidArgument("Invalid Parameter. The pEnvelopedKeyBlob or SymAlgId is invalid!");
    // The key files are the container's application's, which is made
    // current as for every container export.
    return SKFRunInContainer(hContainer, "SKF_ImportECCKeyPair", "ImportECCPrivateKey", [&](CSKeyContainer& container) {
      return container.ImportECCPrivateKey(pEnvelopedKeyBlob);
    });
  });
}

// Makes a random session key, enciphers it under the caller's public key into pData, and keeps the
// same key as an object of the container. The peer opens pData with its private key, and both
// sides then hold one key.
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                     PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
  return SKFRunExport("SKF_ECCExportSessionKey", [&]() -> ULONG {
    if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr)
      return InvalidArgument("pPubKey == NULL || pData == NULL || phSessionKey == NULL");
    return SKFRunOnContainer(hContainer, "SKF_ECCExportSessionKey", [&](CSKeyContainer& container) -> ULONG {
      // SKFRunOnContainer, unlike SKFRunOnDevice, does not test for the token, so this body does
      // it itself. The locks are already held here, which is what makes the answer hold for the
      // rest of the body.
      IDevice* pToken = SKFLockedIDevice(container.GetSKDevice(), "SKF_ECCExportSessionKey");
      if (pToken == nullptr) return SAR_INVALIDHANDLEERR;
      // The card's random bytes become the key; they leave only enciphered.
      SSessionKeyBytes key(0);
      // On failure the buffer may hold no random bytes, so the return must come before the
      // encryption, or a key of zeros could be sent out.
      QVRESULT rv = pToken->GetChallenge(key.ab, sizeof(key.ab));
      if (rv != QVR_OK) {
        QVLOG_ERR("GetChallenge Failed. ulResult=0x%08x", rv);
        return ConvertResultToSAR(rv);
      }
      // The encryption runs before the key object is made, so a public key that is refused leaves
      // no session key registered.
      if ((rv = container.GetSKDevice()->ExtECCEncrypt(pPubKey, key.ab, sizeof(key.ab), pData)) != QVR_OK) {
        QVLOG_ERR("ExtECCEncrypt Failed. ulResult=0x%08x", rv);
        return ConvertResultToSAR(rv);
      }
      return NewContainerKey(container, ulAlgId, key.ab, phSessionKey);
    });
  });
}

// First of the sponsor's two steps. It gives out the temporary public key and an agreement handle;
// once the peer has answered with its own keys, SKF_GenerateKeyWithECC takes that handle and
// finishes the exchange.
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                              HANDLE* phAgreementHandle) {
  return SKFRunExport("SKF_GenerateAgreementDataWithECC", [&]() -> ULONG {
    if (pTempECCPubKeyBlob == nullptr || pbID == nullptr || phAgreementHandle == nullptr)
      return InvalidArgument("pTempECCPubKeyBlob == NULL || pbID == NULL || phAgreementHandle == NULL");
    return SKFRunOnContainer(hContainer, "SKF_GenerateAgreementDataWithECC", [&](CSKeyContainer& container) -> ULONG {
      // Declared outside the try block because the object is used after it. The block covers only
      // the allocation, so a bad_alloc thrown by the later steps is not turned into SAR_MEMORYERR
      // here.
      CSKeyAgreementPtr pAgreement;
      try {
        pAgreement = MakeRef<CSKeyAgreement>(&container, container.GetSKDevice(), ulAlgId);
      } catch (const std::bad_alloc&) {
        QVLOG_ERR("pSKAgreement is invalid.");
        return SAR_MEMORYERR;
      }
      // A failed first step takes its object with it.
      const QVRESULT rv = container.GenerateAgreementDataWithECC(*pAgreement, pbID, ulIDLen, pTempECCPubKeyBlob);
      if (rv != QVR_OK) {
        QVLOG_ERR("GenerateAgreementDataWithECC failed. qvrv = 0x%08x", rv);
        return ConvertResultToSAR(rv);
      }
      // The handle is given out only after the first step has succeeded, so a registered agreement
      // has been through GenerateAgreementDataWithECC.
      return SKFRegister(*pAgreement, phAgreementHandle, "pSKKey");
    });
  });
}

// The responder's side, done in a single call: the sponsor's public keys and ID are already known,
// so the temporary public key and the session key come out together and no agreement handle is
// needed.
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return SKFRunExport("SKF_GenerateAgreementDataAndKeyWithECC", [&]() -> ULONG {
    if (pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr ||
        pbID == nullptr || pbSponsorID == nullptr || phKeyHandle == nullptr)
      return InvalidArgument("A key blob, an ID or phKeyHandle is NULL");
    // The exchange key files are the container's application's.
    return SKFRunOnContainer(hContainer, "SKF_GenerateAgreementDataAndKeyWithECC",
                             [&](CSKeyContainer& container) -> ULONG {
                               SSessionKeyBytes key(0);
                               // Tells the method the room in the buffer, 16 bytes, and is passed
                               // by address so the method can write to it.
                               uint32_t ulKeyLen = sizeof(key.ab);
                               const QVRESULT rv = container.GenerateAgreementDataAndKeyWithECC(
                                   key.ab, &ulKeyLen, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                                   pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen);
                               if (rv != QVR_OK) {
                                 QVLOG_ERR("GenerateAgreementDataAndKeyWithECC Failed. ulResult=0x%08x", rv);
                                 return ConvertResultToSAR(rv);
                               }
                               // The derived key never goes to the caller as bytes. It is copied
                               // into a key object, the caller gets a handle, and the buffer is
                               // wiped as the body returns.
                               return NewContainerKey(container, ulAlgId, key.ab, phKeyHandle);
                             });
  });
}

// The sponsor's second step: it combines the agreement from SKF_GenerateAgreementDataWithECC with
// the peer's public keys and ID, and registers the resulting session key.
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle) {
  return SKFRunExport("SKF_GenerateKeyWithECC", [&]() -> ULONG {
    if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr || phKeyHandle == nullptr)
      return InvalidArgument(
          "pECCPubKeyBlob == NULL || pTempECCPubKeyBlob == NULL || pbID == NULL || "
          "phKeyHandle == NULL");
    return SKFCallObject<CSKeyAgreement>(
        hAgreementHandle, "SKF_GenerateKeyWithECC", [&](CSKeyAgreement* pAgreement) -> ULONG {
          // The caller passes no container, so it is taken from the agreement. The lookup is by
          // agreement handle and skips SKFRunOnContainer, which is why the application switch has
          // to be made in this body.
          CSKeyContainer& container = *pAgreement->GetContainer();
          // The exchange key files are the container's application's; another
          // call may have made another application current since the first step.
          const uint32_t ulSwitch = SKFSwitchToApplication(container.GetApplication());
          if (ulSwitch != SAR_OK) return ulSwitch;
          SSessionKeyBytes key(0xFF);
          uint32_t ulKeyLen = sizeof(key.ab);
          const QVRESULT rv = container.GenerateKeyWithECC(*pAgreement, key.ab, &ulKeyLen, pECCPubKeyBlob,
                                                           pTempECCPubKeyBlob, pbID, ulIDLen);
          if (rv != QVR_OK) {
            QVLOG_ERR("GenerateKeyWithECC Failed. ulResult=0x%08x", rv);
            return ConvertResultToSAR(rv);
          }
          // The algorithm is the agreement's, not an argument, so the second step cannot name a
          // different one. The new key belongs to the container, like the keys of the other two
          // exports that use this helper.
          return NewContainerKey(container, pAgreement->GetAlgID(), key.ab, phKeyHandle);
        });
  });
}

}  // extern "C"
