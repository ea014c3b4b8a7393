// The random-number, session-key and symmetric-cipher exports, the public
// key of a container, and the closing of any handle.

#include <algorithm>
#include <cstring>

#include "device/Device.h"
#include "platform/Random.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/exports/SKFObjectCall.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeySymmKey.h"

namespace {

// The most random bytes one GET CHALLENGE asks for.
constexpr uint32_t kChallengeChunk = 245;

// The device's step of SKF_SetSymmKey: the key bytes into the new object.
QVRESULT DeviceSetSymmKey(CSKeySymmKey& key, const uint8_t* pbKey) {
  CMethodLog log("CSKeyDevice::SetSymmKey");
  // No length travels with pbKey, so the caller's buffer has to hold a whole key of the algorithm
  // the object was created for.
  const QVRESULT rv = key.SetSymKey(pbKey);
  if (rv != QVR_OK) QVLOG_ERR("SetSymKey Failed!");
  return log(rv);
}

// SKF_Encrypt and SKF_Decrypt tell input that is not whole blocks apart.
ULONG WholeCallResult(QVRESULT rv, const char* szMethod) {
  // This branch writes its own log line because it bypasses SKFConverted. Only the one-shot calls
  // come through here; the Init, Update and Final exports hand the same result to SKFConverted.
  if (rv == QVR_DATA_LEN_RANGE) {
    QVLOG_ERR("%s failed. qvrv = 0x%08x", szMethod, rv);
    return SAR_INDATALENERR;
  }
  return SKFConverted(rv, szMethod);
}

// The in/out length the cipher calls need, and their input unless it is empty.
bool DataArgsPresent(const BYTE* pbIn, ULONG ulInLen, const ULONG* pulOutLen) {
  // A null input of length 0 passes, a null input of length 16 does not, and a null length pointer
  // is refused either way. The output buffer is not looked at: a null one goes on to the key
  // object.
  return pulOutLen != nullptr && (pbIn != nullptr || ulInLen == 0);
}

}  // namespace

extern "C" {

// Fills the buffer piece by piece from the card's GET CHALLENGE, all under one hold of the device
// lock. A request for 600 bytes takes three commands, of 245, 245 and 110 bytes.
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return SKFRunExport("SKF_GenRandom", [&]() -> ULONG {
    if (pbRandom == nullptr || ulRandomLen == 0) return SKFInvalidArgument("SKF_GenRandom");
    // Declared before the lock, so that on every return the lock is released first and the device
    // reference dropped after it.
    CSKeyDevicePtr pDevice;
    const ULONG ulLookup = SKFLookupDevice(hDev, &pDevice, 1, "SKF_GenRandom");
    if (ulLookup != SAR_OK) return ulLookup;
    // The device mutex: a caller that holds the token from a challenge to
    // the command that uses it (device authentication) is never cut in on,
    // which would replace the card's challenge.
    CSKFApiLock lock(pDevice.Get(), false);
    // Asked for only once the lock is held; a null answer ends the call as an invalid handle.
    IDevice* pIDevice = SKFLockedIDevice(pDevice.Get(), "SKF_GenRandom");
    if (pIDevice == nullptr) return SAR_INVALIDHANDLEERR;
    uint8_t abChunk[kChallengeChunk];
    QVRESULT rv = QVR_OK;
    for (ULONG ulDone = 0; ulDone < ulRandomLen;) {
      // The chunk limit also keeps n within the uint8_t that GetChallenge takes. The subtraction
      // cannot wrap, since the loop runs only while ulDone is below ulRandomLen.
      const uint32_t n = std::min(kChallengeChunk, ulRandomLen - ulDone);
      // A failure leaves the loop rather than the function, so the wipe below still runs. Chunks
      // copied before it stay in pbRandom, whose content therefore counts only with SAR_OK.
      if ((rv = pIDevice->GetChallenge(abChunk, static_cast<uint8_t>(n))) != QVR_OK) break;
      memcpy(pbRandom + ulDone, abChunk, n);
      ulDone += n;
    }
    plat::SecureWipe(abChunk, sizeof(abChunk));
    return SKFConverted(rv, "GetChallenge");
  });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  return SKFRunExport("SKF_ExportPublicKey", [&]() -> ULONG {
    // BOOL is an integer type, so a value such as 2 can arrive; it is refused instead of being
    // taken as true.
    if (bSignFlag != FALSE && bSignFlag != TRUE) {
      QVLOG_ERR("The parameter bSignFlag is wrong!");
      return SAR_INVALIDPARAMERR;
    }
    if (pulBlobLen == nullptr) return SKFInvalidArgument("SKF_ExportPublicKey");
    // The container works on a copy of the length. The caller's value changes only on SAR_OK and
    // keeps what it held after any failure.
    uint32_t ulLen = *pulBlobLen;
    const ULONG ulResult =
        SKFRunInContainer(hContainer, "SKF_ExportPublicKey", "ExportPublicKey", [&](CSKeyContainer& container) {
          return container.ExportPublicKey(static_cast<uint32_t>(bSignFlag), pbBlob, &ulLen);
        });
    if (ulResult == SAR_OK) *pulBlobLen = ulLen;
    return ulResult;
  });
}

// Unwraps a session key inside the container and gives the caller a handle to the resulting key
// object. Only the pointers are checked here; ulWrappedLen goes on as it is, zero included.
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE* phKey) {
  return SKFRunExport("SKF_ImportSessionKey", [&]() -> ULONG {
    if (pbWrapedData == nullptr) {
      QVLOG_ERR("The parameter pbWrapedData is NULL!");
      return SAR_INVALIDPARAMERR;
    }
    if (phKey == nullptr) return SKFInvalidArgument("SKF_ImportSessionKey");
    return SKFRunOnContainer(hContainer, "SKF_ImportSessionKey", [&](CSKeyContainer& container) -> ULONG {
      CSKeySymmKeyPtr pKey;
      // The encryption pair unwraps the key.
      const ULONG ulResult =
          SKFConverted(container.ImportSessionKey(ulAlgId, 0, pbWrapedData, ulWrapedLen, &pKey), "ImportSessionKey");
      // Returning here registers nothing and leaves *phKey unwritten by this function.
      if (ulResult != SAR_OK) return ulResult;
      return SKFRegister(*pKey, phKey, "pSKeySymmKey");
    });
  });
}

// Builds a key object on the device from plain key bytes. The order matters: the algorithm's
// engine first, then the key, and the handle last, so that no handle is given out for an object
// whose key was refused.
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return SKFRunExport("SKF_SetSymmKey", [&]() -> ULONG {
    if (phKey == nullptr || pbKey == nullptr) {
      QVLOG_ERR("Parameter invalid. phKey = %p pbKey = %p", static_cast<void*>(phKey), static_cast<void*>(pbKey));
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunOnDevice(hDev, "SKF_SetSymmKey", ESKFDeviceStep::kAsItIs, [&](CSKeyDevice& device, IDevice&) -> ULONG {
      CSKeySymmKeyPtr pKey = MakeRef<CSKeySymmKey>(&device);
      // An algorithm outside the map leaves no engine; the key step then
      // answers that nothing can be set.
      pKey->CreateSymmBase(ulAlgID);
      const ULONG ulResult = SKFConverted(DeviceSetSymmKey(*pKey, pbKey), "SetSymmKey");
      if (ulResult != SAR_OK) return ulResult;
      return SKFRegister(*pKey, phKey, "pSKeySymmKey");
    });
  });
}

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return SKFRunExport("SKF_EncryptInit", [&]() -> ULONG {
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_EncryptInit", [&](CSKeySymmKey* pKey) {
      // EncryptParam is this call's own copy and its address dies with the call, so a key object
      // that needs the parameters later must keep them itself.
      return SKFConverted(pKey->EncryptInit(&EncryptParam), "EncryptInit");
    });
  });
}

// One part of a longer encryption. The caller's length pointer goes straight to the key object,
// unlike in SKF_ExportPublicKey, so what it holds after a failure is up to that object.
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
  return SKFRunExport("SKF_EncryptUpdate", [&]() -> ULONG {
    if (!DataArgsPresent(pbData, ulDataLen, pulEncryptedLen)) return SKFInvalidArgument("SKF_EncryptUpdate");
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_EncryptUpdate", [&](CSKeySymmKey* pKey) {
      return SKFConverted(pKey->EncryptUpdate(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen),
                          "EncryptUpdate");
    });
  });
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return SKFRunExport("SKF_EncryptFinal", [&]() -> ULONG {
    // Only the length pointer is required; a null output buffer is passed on.
    if (pulEncryptedDataLen == nullptr) return SKFInvalidArgument("SKF_EncryptFinal");
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_EncryptFinal", [&](CSKeySymmKey* pKey) {
      return SKFConverted(pKey->EncryptFinal(pbEncryptedData, pulEncryptedDataLen), "EncryptFinal");
    });
  });
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen) {
  return SKFRunExport("SKF_Encrypt", [&]() -> ULONG {
    if (!DataArgsPresent(pbData, ulDataLen, pulEncryptedLen)) return SKFInvalidArgument("SKF_Encrypt");
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_Encrypt", [&](CSKeySymmKey* pKey) {
      // The one-shot form goes through WholeCallResult, so a QVR_DATA_LEN_RANGE from the key
      // object reaches the caller as SAR_INDATALENERR.
      return WholeCallResult(pKey->Encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen), "Encrypt");
    });
  });
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return SKFRunExport("SKF_DecryptInit", [&]() -> ULONG {
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_DecryptInit", [&](CSKeySymmKey* pKey) {
      // As in SKF_EncryptInit, the pointer is good only until this call returns.
      return SKFConverted(pKey->DecryptInit(&DecryptParam), "DecryptInit");
    });
  });
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen) {
  return SKFRunExport("SKF_DecryptUpdate", [&]() -> ULONG {
    // The roles are swapped against encryption: the encrypted data is the input checked here, and
    // pulDataLen the length that must be present.
    if (!DataArgsPresent(pbEncryptedData, ulEncryptedLen, pulDataLen)) return SKFInvalidArgument("SKF_DecryptUpdate");
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_DecryptUpdate", [&](CSKeySymmKey* pKey) {
      return SKFConverted(pKey->DecryptUpdate(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen), "DecryptUpdate");
    });
  });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return SKFRunExport("SKF_DecryptFinal", [&]() -> ULONG {
    if (pulDecryptedDataLen == nullptr) return SKFInvalidArgument("SKF_DecryptFinal");
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_DecryptFinal", [&](CSKeySymmKey* pKey) {
      return SKFConverted(pKey->DecryptFinal(pbDecryptedData, pulDecryptedDataLen), "DecryptFinal");
    });
  });
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return SKFRunExport("SKF_Decrypt", [&]() -> ULONG {
    if (!DataArgsPresent(pbEncryptedData, ulEncryptedLen, pulDataLen)) return SKFInvalidArgument("SKF_Decrypt");
    return SKFCallObject<CSKeySymmKey>(hKey, "SKF_Decrypt", [&](CSKeySymmKey* pKey) {
      // Same mapping as in SKF_Encrypt: a length error of the input keeps its own code.
      return WholeCallResult(pKey->Decrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen), "Decrypt");
    });
  });
}

ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
  return SKFRunExport("SKF_CloseHandle", [&]() -> ULONG {
    // One path serves every kind of handle, because the manager finds the object by key alone. Its
    // answer is returned without SKFConverted, so it has to be a SAR code already.
    return CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(SKFHandleKey(hHandle));
  });
}

}  // extern "C"
