#pragma once
// CSKeySymmKey: the object behind a session-key handle (class tag 4).
//
// It owns one symmetric engine of the engine factory's SKF usage, keeps the
// GM/T 0016 algorithm the caller chose, and hands the cipher calls to the
// engine: SM4 and two-key triple-DES keys are ciphered in the process, SM1
// and SSF33 keys in a session-key slot of the token (core/HardSymmBase.h).
// The key bytes live only in the engine, which wipes them when it goes.
//
// A device-bound key holds its device; a container-bound key also holds its
// container and the container's application. Every call runs inside the
// export frame, under the key's device mutex and the API lock.
//
// A disconnect releases the device's token while a key may still be alive
// (a MAC holds it, or another thread looked it up just before): every call
// then answers QVR_INVALID_HANDLE, and closing the key forgets the card key
// without a command. The close of a card key takes its device mutex, under
// which a disconnect releases the token, so the two never overlap.

#include <cstdint>

#include "core/SymmBase.h"
#include "skf.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"

class IDevice;

class CSKeySymmKey : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_SYMMKEY;
  // Every session key has 16 bytes.
  static constexpr uint32_t kKeyLen = 16;

  // Device-bound.
  explicit CSKeySymmKey(CSKeyDevice* pDevice);
  // Container-bound: the container, its application and the device.
  CSKeySymmKey(CSKeyObject* pContainer, CSKeyObject* pApplication, CSKeyDevice* pDevice);

  CSKeyDevice* GetSKDevice() override { return m_pDevice.Get(); }

  // The key length of an SKF algorithm that has session keys: 16, or
  // QVR_ALG_INVALID (SM4 MAC among them).
  static QVRESULT GetSymmAlgLen(uint32_t ulAlgID, uint32_t* pulLen);

  // Makes the engine of the algorithm and binds it to the device's token;
  // false for an algorithm outside the map (no engine: the next call
  // answers QVR_KEY_OPERATION_NOT_INITIALIZED).
  bool CreateSymmBase(uint32_t ulAlgID);
  // 16 key bytes.
  QVRESULT SetSymKey(const uint8_t* pbKey);
  // IVLen 0 keeps the engine's IV; padding 0 none, 1 PKCS#5; FeedBitLen is
  // not used.
  QVRESULT EncryptInit(const BLOCKCIPHERPARAM* pParam);
  QVRESULT DecryptInit(const BLOCKCIPHERPARAM* pParam);
  // *pulOutLen: capacity in, bytes written out; a null output asks for the
  // length. The rules of lengths, padding and state are the engine's.
  QVRESULT EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);

  // A new key of 16 random bytes from the token, wrapped under the RSA
  // public key (PKCS#1 v1.5 type 2) into pbOut, and set as this object's
  // key. A null pbOut only reports the wrapped length (128 or 256) and does
  // nothing else; a capacity below it answers QVR_BUFFER_TOO_SMALL before
  // the token is asked.
  QVRESULT RSAGenSymmKey(const RSAPUBLICKEYBLOB* pPubKey, uint8_t* pbOut, uint32_t* pulOutLen);

  // The engine's block length, 0 without an engine.
  uint32_t GetBlockLen();
  // The SKF algorithm; 0 until CreateSymmBase succeeded.
  uint32_t GetAlgID() const { return m_ulAlgID; }
  // Counts the inits: a MAC computed on the key tells by it whether another
  // init has taken the key's operation over since its own.
  uint64_t GetInitCount() const { return m_ullInits; }

  // Releases the engine and the references; run by the destructor.
  void Close();

 protected:
  ~CSKeySymmKey() override;

 private:
  // The engine, when there is one and its token is still the device's.
  QVRESULT UsableEngine(ISymmBase** ppEngine);
  // A method that hands its call to the usable engine.
  template <class F>
  QVRESULT OnEngine(const char* szMethod, const char* szEngineCall, F&& call);
  QVRESULT Init(const BLOCKCIPHERPARAM* pParam, bool bDecrypt);

  CSKeyObjectPtr m_pContainer;    // container-bound form only
  CSKeyObjectPtr m_pApplication;  // set exactly when the container is
  CSKeyDevicePtr m_pDevice;
  SymmBasePtr m_pISymmBase;
  IDevice* m_pBoundDevice = nullptr;  // the token the engine was bound to
  uint32_t m_ulAlgID = 0;
  bool m_bOnCard = false;
  uint64_t m_ullInits = 0;
};

using CSKeySymmKeyPtr = CRefPtr<CSKeySymmKey>;
