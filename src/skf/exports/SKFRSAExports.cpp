// The RSA exports: the key pairs of a container (made on the card, or
// imported wrapped), signing with them and session keys wrapped for a
// caller's key; and, on a device handle, key pairs made on the card for the
// caller and the operations with RSA keys the caller gives.
//
// Every argument is checked before the handle is looked up, and a key
// blob's bit length before any length is taken from it.

#include "crypto/AlgID.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/GMUtil.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/exports/SKFObjectCall.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeySymmKey.h"

namespace {

// PKCS#1 v1.5 padding takes at least this many bytes of the modulus: three fixed bytes and eight
// or more of filling. That leaves 117 data bytes for a 1024-bit key and 245 for a 2048-bit one.
constexpr uint32_t kPkcs1Overhead = 11;

// Both sizes are whole bytes, so the divisions by 8 further down are exact: 128 and 256. Allowing
// another size here also affects the two-way algorithm choice in SKF_GenRSAKeyPair, which takes
// everything but 1024 for 2048.
bool IsRsaBits(ULONG ulBits) { return ulBits == 1024 || ulBits == 2048; }

// The key sizes this interface has.
ULONG CheckBlobBits(ULONG ulBits) {
  if (IsRsaBits(ulBits)) return SAR_OK;
  QVLOG_ERR("The key's BitLen is invalid. BitLen = %u", static_cast<unsigned>(ulBits));
  return SAR_INVALIDPARAMERR;
}

// The checks of the two raw operations, for a key of ulBits.
ULONG CheckRawArguments(ULONG ulBits, const BYTE* pbInput, ULONG ulInputLen, const ULONG* pulOutputLen) {
  if (pbInput == nullptr) {
    QVLOG_ERR("pbInput is invalid.pbInput = 0x%08x.", 0);
    return SAR_INVALIDPARAMERR;
  }
  // The bit length is checked before the input length is compared with it; otherwise a blob with
  // BitLen 0 would accept an input of length 0.
  if (const ULONG ul = CheckBlobBits(ulBits); ul != SAR_OK) return ul;
  // A raw operation works on exactly one modulus of data, and no padding is added here: a 2048-bit
  // key needs 256 bytes, and both 255 and 257 are refused.
  if (ulInputLen != ulBits / 8) {
    QVLOG_ERR("ulInputLen is invalid.ulInputLen = 0x%08x. BitLen is %u", static_cast<unsigned>(ulInputLen),
              static_cast<unsigned>(ulBits));
    return SAR_INVALIDPARAMERR;
  }
  if (pulOutputLen == nullptr) {
    QVLOG_ERR("pulOutputLen is NULL.");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_OK;
}

}  // namespace

extern "C" {

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return SKFRunExport("SKF_GenRSAKeyPair", [&]() -> ULONG {
    // Callers of this interface know this answer for a size it does not have.
    if (!IsRsaBits(ulBitsLen)) {
      // The same bad size is answered differently by SKF_GenExtRSAKey, which returns
      // SAR_INVALIDPARAMERR; keep the two codes apart when sharing code between them.
      QVLOG_ERR("ulBitsLen is not supported. ulBitsLen = 0x%08x", static_cast<unsigned>(ulBitsLen));
      return SAR_MODULUSLENERR;
    }
    if (pBlob == nullptr) {
      QVLOG_ERR("pBlob is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // The public key is collected in a zeroed local blob and copied out only on success, so a
    // failed call leaves the caller's blob as it was.
    RSAPUBLICKEYBLOB work{};
    const ULONG ulResult =
        SKFRunInContainer(hContainer, "SKF_GenRSAKeyPair", "GenAsymKeyPair", [&](CSKeyContainer& container) {
          // The choice has no third branch and relies on the size check above: here ulBitsLen can
          // only be 1024 or 2048.
          return container.GenAsymKeyPair(ulBitsLen == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048, &work, sizeof work);
        });
    if (ulResult == SAR_OK) *pBlob = work;
    return ulResult;
  });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return SKFRunExport("SKF_ImportRSAKeyPair", [&]() -> ULONG {
    if (!IsSupportedWrapAlgorithm(ulSymAlgId)) {
      QVLOG_ERR("Invalid Parameter. The SymAlgId(0x%08x) is invalid!", static_cast<unsigned>(ulSymAlgId));
      return SAR_INVALIDPARAMERR;
    }
    // Only the pointers are tested at this point. The two lengths travel with them to the
    // container's ImportRSAKeyPair.
    if (pbWrappedKey == nullptr || pbEncryptedData == nullptr) {
      QVLOG_ERR("Invalid Parameter. pbWrappedKey or pbEncryptedData is NULL!");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunInContainer(hContainer, "SKF_ImportRSAKeyPair", "ImportRSAKeyPair", [&](CSKeyContainer& container) {
      return container.ImportRSAKeyPair(ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                        ulEncryptedDataLen);
    });
  });
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                             ULONG* pulSignLen) {
  return SKFRunExport("SKF_RSASignData", [&]() -> ULONG {
    if (pbData == nullptr) {
      QVLOG_ERR("pbData is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (pulSignLen == nullptr) {
      QVLOG_ERR("pulSignLen is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // The length goes in as the caller's value and comes back through a local copy, so *pulSignLen
    // changes only when signing succeeds. A null pbSignature is not refused here; it is passed on
    // to RSASignData.
    uint32_t ulLen = *pulSignLen;
    const ULONG ulResult =
        SKFRunInContainer(hContainer, "SKF_RSASignData", "RSASignData", [&](CSKeyContainer& container) {
          return container.RSASignData(pbData, ulDataLen, pbSignature, &ulLen);
        });
    if (ulResult == SAR_OK) *pulSignLen = ulLen;
    return ulResult;
  });
}

ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                     ULONG* pulDataLen, HANDLE* phSessionKey) {
  return SKFRunExport("SKF_RSAExportSessionKey", [&]() -> ULONG {
    // pbData is left out of this check on purpose of the interface: a null pbData is the length
    // query handled below. phSessionKey is required even then, although a query does not write it.
    if (pPubKey == nullptr || pulDataLen == nullptr || phSessionKey == nullptr) {
      QVLOG_ERR("pPubKey, pulDataLen or phSessionKey is invalid.");
      return SAR_INVALIDPARAMERR;
    }
    if (const ULONG ul = CheckBlobBits(pPubKey->BitLen); ul != SAR_OK) return ul;
    return SKFRunOnContainer(hContainer, "SKF_RSAExportSessionKey", [&](CSKeyContainer& container) -> ULONG {
      // The new key is held by this local reference alone until SKFRegister enters it in the
      // handle table. On a failure or a length query the reference simply goes out of scope, and
      // no handle is given to the caller.
      CSKeySymmKeyPtr pKey =
          MakeRef<CSKeySymmKey>(&container, container.GetApplication(), container.GetSKDevice());
      // An algorithm without an engine makes the key's step fail.
      pKey->CreateSymmBase(ulAlgId);
      uint32_t ulLen = *pulDataLen;
      // This step runs for a length query too, with pbData null, and gives the length through
      // ulLen. The result is converted here because the body has to return a SAR code.
      const ULONG ulResult =
          SKFConverted(container.GenExportSessionKey(*pKey, pPubKey, pbData, &ulLen), "GenExportSessionKey");
      // Leaving before the write-back keeps *pulDataLen unchanged when the export fails.
      if (ulResult != SAR_OK) return ulResult;
      *pulDataLen = ulLen;
      // A length query makes no handle.
      if (pbData == nullptr) return SAR_OK;
      // Registration comes last, so a handle exists only for a key whose wrapped form was
      // produced. If it fails, *phSessionKey is not written, but *pulDataLen and the output have
      // already been filled.
      return SKFRegister(*pKey, phSessionKey, "pSKKey");
    });
  });
}

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  return SKFRunExport("SKF_GenExtRSAKey", [&]() -> ULONG {
    if (pBlob == nullptr) {
      QVLOG_ERR("SKF_GenExtRSAKey-pBlob is NULL");
      return SAR_INVALIDPARAMERR;
    }
    if (!IsRsaBits(ulBitsLen)) {
      QVLOG_ERR("ulBitsLen is invalid. ulBitsLen:%u", static_cast<unsigned>(ulBitsLen));
      return SAR_INVALIDPARAMERR;
    }
    // The device gets the caller's blob directly, without the work copy SKF_GenRSAKeyPair uses, so
    // its content counts only after SAR_OK.
    return SKFRunOnDevice(hDev, "SKF_GenExtRSAKey", ESKFDeviceStep::kAsItIs, [&](CSKeyDevice& device, IDevice&) {
      return SKFConverted(device.GenExtRSAKey(ulBitsLen, pBlob), "GenExtRSAKey");
    });
  });
}

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           BYTE* pbSignature, ULONG ulSignLen) {
  return SKFRunExport("SKF_RSAVerify", [&]() -> ULONG {
    if (pRSAPubKeyBlob == nullptr) {
      QVLOG_ERR("pRSAPubKeyBlob is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (pbData == nullptr) {
      QVLOG_ERR("pbData is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (pbSignature == nullptr) {
      QVLOG_ERR("pbSignture is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // With the bit length checked, k is 128 or 256 and the unsigned subtraction below cannot wrap.
    // A BitLen of 0 would turn k - 11 into a huge limit that lets nearly any data length through.
    if (const ULONG ul = CheckBlobBits(pRSAPubKeyBlob->BitLen); ul != SAR_OK) return ul;
    const ULONG k = pRSAPubKeyBlob->BitLen / 8;
    // Callers of this interface know this answer for data too long.
    if (ulDataLen > k - kPkcs1Overhead) {
      QVLOG_ERR("ulDataLen is too big. ");
      return SAR_INVALIDHANDLEERR;
    }
    // An RSA signature is as long as the modulus, so a shorter or longer one is refused before the
    // device is looked up.
    if (ulSignLen != k) {
      QVLOG_ERR("ulSignLen is error. ulSignLen = %u", static_cast<unsigned>(ulSignLen));
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunOnDevice(hDev, "SKF_RSAVerify", ESKFDeviceStep::kAsItIs, [&](CSKeyDevice& device, IDevice&) {
      return SKFConverted(device.RSAVerify(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen), "VerifySign");
    });
  });
}

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return SKFRunExport("SKF_ExtRSAPubKeyOperation", [&]() -> ULONG {
    // This check cannot move into CheckRawArguments: the call below already reads BitLen through
    // the pointer to pass it by value.
    if (pRSAPubKeyBlob == nullptr) {
      QVLOG_ERR("pRSAPubKeyBlob is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (const ULONG ul = CheckRawArguments(pRSAPubKeyBlob->BitLen, pbInput, ulInputLen, pulOutputLen); ul != SAR_OK)
      return ul;
    return SKFRunOnDevice(hDev, "SKF_ExtRSAPubKeyOperation", ESKFDeviceStep::kAsItIs,
                          [&](CSKeyDevice& device, IDevice&) {
                            // pulOutputLen goes straight to the device method, with no local copy
                            // as in SKF_RSASignData, so what it holds after a failure is up to
                            // that method. pbOutput is passed on without a null check here.
                            return SKFConverted(device.ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen,
                                                                             pbOutput, pulOutputLen),
                                                "ExtRSAPubKeyOperation");
                          });
  });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return SKFRunExport("SKF_ExtRSAPriKeyOperation", [&]() -> ULONG {
    if (pRSAPriKeyBlob == nullptr) {
      QVLOG_ERR("pRSAPriKeyBlob is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // The private key blob follows the same rule as the public one: its BitLen sets the input
    // length, so a 1024-bit key takes exactly 128 bytes.
    if (const ULONG ul = CheckRawArguments(pRSAPriKeyBlob->BitLen, pbInput, ulInputLen, pulOutputLen); ul != SAR_OK)
      return ul;
    return SKFRunOnDevice(hDev, "SKF_ExtRSAPriKeyOperation", ESKFDeviceStep::kAsItIs,
                          [&](CSKeyDevice& device, IDevice&) {
                            return SKFConverted(device.ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen,
                                                                             pbOutput, pulOutputLen),
                                                "ExtRSAPriKeyOperation");
                          });
  });
}

}  // extern "C"
