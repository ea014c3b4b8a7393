// The digest and MAC exports.

#include "runtime/Log.h"
#include "skf.h"
#include "skf/exports/SKFFrame.h"
#include "skf/exports/SKFObjectCall.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyHash.h"
#include "skf/objects/SKeyMAC.h"
#include "skf/objects/SKeySymmKey.h"

namespace {

// The device's step of SKF_DigestInit.
QVRESULT DeviceDigestInit(CSKeyHash& hash, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                          ULONG ulIDLen) {
  // The result leaves through log(rv), so success and failure both pass the method log, while the
  // error line is written for failures alone. Turning the result into a SAR code is left to the
  // caller.
  CMethodLog log("CSKeyDevice::DigestInit");
  const QVRESULT rv = hash.DigestInit(ulAlgID, pPubKey, pucID, ulIDLen);
  if (rv != QVR_OK) QVLOG_ERR("DigestInit Failed!");
  return log(rv);
}

// The length goes back to the caller only with the digest.
template <class F>
ULONG WithLengthCopy(ULONG* pulLen, const char* szMethod, F&& call) {
  // The method reads and writes this copy, not the caller's variable. If the caller passes 20 and
  // the method writes 32 but fails, *pulLen still reads 20; on QVR_OK it becomes 32. pulLen is
  // dereferenced at once, so the exports reject a null pointer before they come here.
  uint32_t ulLen = *pulLen;
  const QVRESULT rv = call(&ulLen);
  if (rv == QVR_OK) *pulLen = ulLen;
  return SKFConverted(rv, szMethod);
}

}  // namespace

extern "C" {

// First step of a digest: it makes the hash object on the device and hands out the handle that
// SKF_Digest, SKF_DigestUpdate and SKF_DigestFinal look up.
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                            ULONG ulIDLen, HANDLE* phHash) {
  return SKFRunExport("SKF_DigestInit", [&]() -> ULONG {
    if (phHash == nullptr) {
      QVLOG_ERR("phHash is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
      return SAR_INVALIDPARAMERR;
    }
    if (ulAlgID != SGD_SM3 && ulAlgID != SGD_SHA1 && ulAlgID != SGD_SHA256) return SAR_INVALIDPARAMERR;
    // SM2 signing hashes a value built from the signer's ID and public key ahead of the message,
    // so SM3 with an ID needs both pointers. With ulIDLen 16 and a null pucID the call is refused;
    // with ulIDLen 0 both may be null. For the SHA algorithms the two go on unchecked.
    if (ulAlgID == SGD_SM3 && ulIDLen != 0) {
      if (pPubKey == nullptr) {
        QVLOG_ERR("pPubKey is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
      }
      if (pucID == nullptr) {
        QVLOG_ERR("pucID is NULL. ulResult=0x%08x.", SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
      }
    }
    return SKFRunOnDevice(hDev, "SKF_DigestInit", ESKFDeviceStep::kAsItIs, [&](CSKeyDevice& device, IDevice&) -> ULONG {
      CSKeyHashPtr pHash = MakeRef<CSKeyHash>(&device);
      // The hash is initialised before it is registered, so a failed start gives out no handle and
      // the object goes with its local reference.
      const ULONG ulResult = SKFConverted(DeviceDigestInit(*pHash, ulAlgID, pPubKey, pucID, ulIDLen), "DigestInit");
      if (ulResult != SAR_OK) return ulResult;
      return SKFRegister(*pHash, phHash, "pSKeyHash");
    });
  });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  return SKFRunExport("SKF_Digest", [&]() -> ULONG {
    // Null data is accepted only with length 0, which stands for an empty message. pbHashData is
    // not tested and reaches the method even when null.
    if (pulHashLen == nullptr || (pbData == nullptr && ulDataLen != 0)) return SKFInvalidArgument("SKF_Digest");
    return SKFCallObject<CSKeyHash>(hHash, "SKF_Digest", [&](CSKeyHash* pHash) {
      return WithLengthCopy(pulHashLen, "Digest",
                            [&](uint32_t* pulLen) { return pHash->Digest(pbData, ulDataLen, pbHashData, pulLen); });
    });
  });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return SKFRunExport("SKF_DigestUpdate", [&]() -> ULONG {
    // An empty piece is not cut short here: with length 0 the call still goes through to
    // DigestUpdate.
    if (pbData == nullptr && ulDataLen != 0) return SKFInvalidArgument("SKF_DigestUpdate");
    return SKFCallObject<CSKeyHash>(hHash, "SKF_DigestUpdate", [&](CSKeyHash* pHash) {
      return SKFConverted(pHash->DigestUpdate(pbData, ulDataLen), "DigestUpdate");
    });
  });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return SKFRunExport("SKF_DigestFinal", [&]() -> ULONG {
    if (pulHashLen == nullptr) return SKFInvalidArgument("SKF_DigestFinal");
    return SKFCallObject<CSKeyHash>(hHash, "SKF_DigestFinal", [&](CSKeyHash* pHash) {
      return WithLengthCopy(pulHashLen, "DigestFinal",
                            [&](uint32_t* pulLen) { return pHash->DigestFinal(pHashData, pulLen); });
    });
  });
}

ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  return SKFRunExport("SKF_MacInit", [&]() -> ULONG {
    if (pMacParam == nullptr || phMac == nullptr) return SKFInvalidArgument("SKF_MacInit");
    // The handle passed in is a session key's, and the MAC object is built on that key. What the
    // caller gets back is a separate handle, the one the other MAC exports look up.
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_MacInit", [&](CSKeySymmKey* pKey) -> ULONG {
      CSKeyMACPtr pMac = MakeRef<CSKeyMAC>(pKey);
      // A parameter the key refuses comes back as a SAR code already; the
      // conversion turns it into SAR_UNKNOWNERR like every code it does not know.
      const ULONG ulResult = SKFConverted(pMac->Init(pMacParam), "Init");
      if (ulResult != SAR_OK) return ulResult;
      return SKFRegister(*pMac, phMac, "pSKeyMAC");
    });
  });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  return SKFRunExport("SKF_Mac", [&]() -> ULONG {
    if (pulMacLen == nullptr || (pbData == nullptr && ulDataLen != 0)) return SKFInvalidArgument("SKF_Mac");
    return SKFCallObject<CSKeyMAC>(hMac, "SKF_Mac", [&](CSKeyMAC* pMac) {
      // Calc gets the caller's own length pointer, unlike the digest exports with their copy, so
      // whatever it writes there is seen by the caller even when it fails.
      return SKFConverted(pMac->Calc(pbData, ulDataLen, pbMacData, pulMacLen), "Calc");
    });
  });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return SKFRunExport("SKF_MacUpdate", [&]() -> ULONG {
    if (pbData == nullptr && ulDataLen != 0) return SKFInvalidArgument("SKF_MacUpdate");
    return SKFCallObject<CSKeyMAC>(hMac, "SKF_MacUpdate", [&](CSKeyMAC* pMac) {
      return SKFConverted(pMac->Update(pbData, ulDataLen), "Update");
    });
  });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return SKFRunExport("SKF_MacFinal", [&]() -> ULONG {
    if (pulMacDataLen == nullptr) return SKFInvalidArgument("SKF_MacFinal");
    return SKFCallObject<CSKeyMAC>(hMac, "SKF_MacFinal", [&](CSKeyMAC* pMac) {
      // As in SKF_Mac, the length pointer goes straight to the method, and pbMacData is passed on
      // without a null test.
      return SKFConverted(pMac->Final(pbMacData, pulMacDataLen), "Final");
    });
  });
}

}  // extern "C"
