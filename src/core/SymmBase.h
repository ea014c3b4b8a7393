#pragma once
// The symmetric engine interface, its factory, and the base that holds the
// state and the operation flow both engines share.
//
// Two engines implement ISymmBase: the software engine CSoftSymmBase
// (core/SoftSymmBase.h), which ciphers in the process, and the card engine
// CHardSymmBase (core/HardSymmBase.h), which loads its key into one of the
// token's session-key slots and ciphers with card commands.
//
// Calling order: CreateISymmBase; SetIDeviceAndSessionKeyCache (the card
// engine needs it, the software engine ignores it); SetKey, optionally SetIV,
// SetPadding, SetMode; then EncryptInit, any number of EncryptUpdate and one
// EncryptFinal, or EncryptInit and one Encrypt; likewise for decryption.
// Release ends the engine.
//
// Conventions both engines keep:
// - A null output pointer asks for the size: the length the call would
//   produce goes to the in/out length and nothing else changes.
// - In/out lengths carry the output capacity in and the bytes written out; a
//   call whose output would not fit answers QVR_BUFFER_TOO_SMALL.
// - Updates output whole blocks and hold the rest for the next call. Mode 3
//   (OFB) is a stream: every call outputs as many bytes as it is given.
// - Padding 1 is PKCS#5: n bytes of value n, 1 to a whole block. Padding 2
//   and 3 are stored but add and remove nothing; only size queries count
//   them as padded.
// - DecryptUpdate with bFinalPending holds the last whole block back (as
//   plaintext) when padding 1 is set, so that DecryptFinal can strip it.
// - DecryptFinal with bUpdated finishes the held data; without it, the
//   *pulOutLen bytes in pbOut are ciphertext that it deciphers in place.
// - A failure, and a final or one-shot call that wrote output, end the
//   operation (state 0); the key stays.
// - Input and output may be the same buffer; they may also overlap.
//
// Results: QVR_KEY_OPERATION_NOT_INITIALIZED no key, unbound or wrong
// state; QVR_INVALID_PARAM bad argument; QVR_BUFFER_TOO_SMALL; QVR_DATA_ERROR
// not whole blocks at a final, or bad padding; QVR_DATA_LEN_RANGE one-shot
// input not whole blocks without padding; QVR_ALG_INVALID algorithm refused
// by SetKey.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/QvErrors.h"

class IDevice;
class ICache;

// Who asks the factory for an engine.
inline constexpr uint32_t kSymmUsageKeySession = 1;         // a core key session
inline constexpr uint32_t kSymmUsageKeySessionChanged = 2;  // one whose algorithm changed
inline constexpr uint32_t kSymmUsageSKF = 4;                // SKF session keys and MACs

// Modes: the CryptoAPI KP_MODE values.
inline constexpr uint32_t kSymmModeCBC = 1;
inline constexpr uint32_t kSymmModeECB = 2;
inline constexpr uint32_t kSymmModeOFB = 3;

// Padding types: the CryptoAPI KP_PADDING values.
inline constexpr uint32_t kSymmPaddingNone = 0;
inline constexpr uint32_t kSymmPaddingPKCS5 = 1;

// Marks the algorithm, card key id and lengths as not set.
inline constexpr uint32_t kSymmUnset = 0xFFFF;

// Largest key, IV and block the engines handle.
inline constexpr uint32_t kSymmMaxKeyLen = 32;
inline constexpr uint32_t kSymmMaxIVLen = 32;
inline constexpr uint32_t kSymmMaxBlockLen = 16;

// Operation states.
inline constexpr uint32_t kSymmIdle = 0;
inline constexpr uint32_t kSymmEncryptInit = 1;
inline constexpr uint32_t kSymmEncrypting = 2;
inline constexpr uint32_t kSymmDecryptInit = 3;
inline constexpr uint32_t kSymmDecrypting = 4;

class ISymmBase {
 public:
  // The card engine first gives its card slot up; every engine wipes its
  // key, IV and work buffers.
  virtual ~ISymmBase() = default;
  // Deletes the engine; the caller's pointer is dead afterwards.
  virtual void Release() = 0;
  // Forgets the key (the card engine also deletes it on the card).
  virtual QVRESULT DestroyKey() = 0;
  virtual bool IsKeySet() const = 0;
  virtual uint32_t GetBlockLen() const = 0;
  // Bytes held back in the work buffer between calls.
  virtual uint32_t GetBufferedLen() const = 0;
  virtual uint32_t GetKeyLen() const = 0;
  virtual QVRESULT GetKey(uint8_t* pbKey, uint32_t* pulKeyLen) = 0;
  virtual uint32_t GetIVLen() const = 0;
  virtual QVRESULT GetIV(uint8_t* pbIV, uint32_t* pulIVLen) const = 0;
  virtual uint32_t GetMode() const = 0;
  virtual uint32_t GetPadding() const = 0;
  // Binds the card engine to a token and to the session-key cache (neither
  // owned); the software engine ignores it. The result is informative only:
  // the card engine records the binding in its own state.
  virtual QVRESULT SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) = 0;
  // The token the engine is bound to is being closed by its owner: the card
  // engine forgets its key and binding without sending a command, and leaves
  // a slot that is still its own idle, so that the next key taking it
  // deletes the card key. The software engine has nothing to forget.
  virtual void ForgetDevice() = 0;
  // Sets the algorithm and key; key, block and IV lengths follow from the
  // algorithm. The IV bytes, mode and padding keep their values.
  virtual QVRESULT SetKey(uint32_t ulAlgID, const uint8_t* pbKey) = 0;
  // 0 to 32 bytes; fewer than a block are completed with zeros.
  virtual QVRESULT SetIV(const uint8_t* pbIV, uint32_t ulIVLen) = 0;
  virtual QVRESULT SetPadding(uint32_t ulPadding) = 0;
  virtual QVRESULT SetMode(uint32_t ulMode) = 0;

  virtual QVRESULT EncryptInit() = 0;
  virtual QVRESULT EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                 uint32_t* pulOutLen) = 0;
  virtual QVRESULT EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  // One-shot, right after EncryptInit.
  virtual QVRESULT Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                           uint32_t* pulOutLen) = 0;
  virtual QVRESULT DecryptInit() = 0;
  virtual QVRESULT DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                 uint32_t* pulOutLen, uint32_t bFinalPending) = 0;
  virtual QVRESULT DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bUpdated) = 0;
  // One-shot, right after DecryptInit.
  virtual QVRESULT Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                           uint32_t* pulOutLen) = 0;

  // A new engine for ulAlgID and ulUsage (1, 2 or 4), or null for an
  // algorithm or usage the table does not hold, or when memory is exhausted.
  // DES, triple-DES and AES always run in software; SM1 and SSF33 always on
  // the card; SM4 on the card for the core's key sessions (usage 1, 2) and in
  // software for the SKF layer (usage 4).
  static ISymmBase* CreateISymmBase(uint32_t ulUsage, uint32_t ulAlgID);
};

// Releases an engine when it goes out of scope.
struct CSymmBaseReleaser {
  void operator()(ISymmBase* p) const {
    if (p != nullptr) p->Release();
  }
};
using SymmBasePtr = std::unique_ptr<ISymmBase, CSymmBaseReleaser>;

// The state both engines share, the getters and setters of it, and the
// operation flow both run: every update, final and one-shot is written once
// here, and the hooks below carry what the engine does its own way.
class CSymmBase : public ISymmBase {
 public:
  CSymmBase(const CSymmBase&) = delete;
  CSymmBase& operator=(const CSymmBase&) = delete;

  void Release() override;
  uint32_t GetBlockLen() const override { return m_ulBlockLen; }
  uint32_t GetBufferedLen() const override { return m_ulBufferedLen; }
  uint32_t GetKeyLen() const override { return m_ulKeyLen; }
  // QVR_KEY_OPERATION_NOT_INITIALIZED without a key, before anything else.
  QVRESULT GetKey(uint8_t* pbKey, uint32_t* pulKeyLen) override;
  uint32_t GetIVLen() const override { return m_ulIVLen; }
  // QVR_KEY_OPERATION_NOT_INITIALIZED while no IV length is set.
  QVRESULT GetIV(uint8_t* pbIV, uint32_t* pulIVLen) const override;
  uint32_t GetMode() const override { return m_ulMode; }
  uint32_t GetPadding() const override { return m_ulPadding; }
  QVRESULT SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) override;
  void ForgetDevice() override {}
  // The base knows no algorithm: QVR_ALG_INVALID (QVR_INVALID_PARAM for a
  // null key). Both engines replace it.
  QVRESULT SetKey(uint32_t ulAlgID, const uint8_t* pbKey) override;
  QVRESULT SetIV(const uint8_t* pbIV, uint32_t ulIVLen) override;
  QVRESULT SetPadding(uint32_t ulPadding) override;
  QVRESULT SetMode(uint32_t ulMode) override;

  QVRESULT EncryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                         uint32_t* pulOutLen) override;
  QVRESULT EncryptFinal(uint8_t* pbOut, uint32_t* pulOutLen) override;
  QVRESULT Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                   uint32_t* pulOutLen) override;
  QVRESULT DecryptUpdate(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                         uint32_t* pulOutLen, uint32_t bFinalPending) override;
  QVRESULT DecryptFinal(uint8_t* pbOut, uint32_t* pulOutLen, uint32_t bUpdated) override;
  QVRESULT Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                   uint32_t* pulOutLen) override;

 protected:
  CSymmBase() = default;
  // Wipes key and IV.
  ~CSymmBase() override;

  // Ends the operation and passes rv on.
  QVRESULT Fail(QVRESULT rv);

  // ---- hooks of the operation flow ----
  // False while the engine can run no operation at all (the card engine
  // unbound); the state checks come on top.
  virtual bool IsReady() const { return true; }
  // Called once a call is past its checks and size query, before it
  // ciphers anything; a failure fails the call. The card engine claims its
  // slot here.
  virtual QVRESULT BeginWork() { return QVR_OK; }
  // State 0; held bytes and keystream wiped.
  virtual void EndOperation() = 0;
  // The buffer whose first bytes are the held bytes (m_ulBufferedLen of
  // them; one deciphered block while m_bHeldPlain).
  virtual uint8_t* WorkBuffer() = 0;
  // cbOut bytes, the held bytes first, then input, in the operation's mode
  // into pbOut; cbOut is a whole number of blocks larger than the held count.
  // Any overlap of in and out.
  virtual QVRESULT CipherHeldAndInput(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen,
                                      uint8_t* pbOut, uint32_t cbOut) = 0;
  // Completes the ulLen bytes at pbLast (a block of the caller's, or the
  // work buffer) to one block with PKCS#5 padding and enciphers it into
  // pbOut, which overlaps neither.
  virtual QVRESULT EncipherPadded(uint8_t* pbLast, uint32_t ulLen, uint8_t* pbOut) = 0;
  // Deciphers the one block the work buffer holds, in place.
  virtual QVRESULT DecipherHeldBlock() = 0;
  // OFB: out = in XOR keystream, any overlap. bMore: further calls follow,
  // so the unused keystream is kept for them.
  virtual QVRESULT CipherStream(bool bEncrypt, bool bMore, const uint8_t* pbIn, uint32_t ulLen,
                                uint8_t* pbOut) = 0;
  // Room for the ulLen plaintext bytes of an in-place DecryptFinal inside
  // the engine's own buffers, or null: the flow then allocates it.
  virtual uint8_t* FinalScratch(uint32_t ulLen) = 0;
  // A one-shot decryption of ulInLen bytes (whole blocks) into pbOut, any
  // overlap; strips PKCS#5 padding when set (QVR_DATA_ERROR when bad).
  // *pulPlain: the plaintext length.
  virtual QVRESULT DecryptWhole(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                                uint32_t* pulPlain) = 0;

  // The IV as the chaining value of a new operation: a whole block, the
  // bytes after the IV's own length zero.
  // pbWorkingIV has kSymmMaxIVLen bytes.
  void LoadWorkingIV(uint8_t* pbWorkingIV) const;

  // True when the two ranges share a byte.
  static bool BuffersOverlap(const uint8_t* a, size_t na, const uint8_t* b, size_t nb);
  // PKCS#5: the last byte n lies in 1..ulBlock and the last n of ulLen bytes
  // all equal n; *pulPad := n. Every byte of the last block is looked at
  // whatever n is.
  static bool CheckPKCS5(const uint8_t* pbData, uint32_t ulLen, uint32_t ulBlock, uint32_t* pulPad);

  // Length rules both engines keep for the block modes (not OFB).
  // An update: the whole blocks of the held bytes and ulInLen more go out
  // (*pulWhole), *pulRest bytes stay held. QVR_INVALID_PARAM past 4 GiB.
  QVRESULT UpdateLens(uint32_t ulInLen, uint32_t* pulWhole, uint32_t* pulRest) const;
  // The size a DecryptUpdate query reports for ulInLen more bytes.
  uint32_t DecryptQueryLen(uint32_t ulInLen) const;
  // The bytes a decryption run over the held bytes and ulInLen more
  // outputs, the last block held back when bHold.
  uint32_t DecryptRunLen(uint32_t ulInLen, bool bHold) const;
  // EncryptFinal: QVR_DATA_ERROR when bytes are held without padding 1
  // (padding 2 and 3 add nothing); else the size a query reports
  // (*pulQuery) and the bytes the final writes (*pulCount).
  QVRESULT EncryptFinalLens(uint32_t* pulQuery, uint32_t* pulCount) const;
  // A one-shot encryption of ulInLen bytes: the whole blocks (*pulBody), the
  // bytes that padding completes (*pulRest) and the output (*pulReport).
  QVRESULT EncryptLens(uint32_t ulInLen, uint32_t* pulBody, uint32_t* pulRest,
                       uint32_t* pulReport) const;
  // A one-shot decryption's input: whole blocks, and not empty when padded.
  QVRESULT CheckDecryptLen(uint32_t ulInLen) const;
  // DecryptFinal after updates: the plaintext length that the held bytes
  // pbHeld give. Held ciphertext and (unless bQuery) a bad pad give
  // QVR_DATA_ERROR; a query with a bad pad reports the whole block.
  QVRESULT HeldPlainLen(const uint8_t* pbHeld, bool bQuery, uint32_t* pulPlain) const;

  uint32_t m_ulAlgID = kSymmUnset;
  uint16_t m_wKeyID = 0xFFFF;  // card key id of the loaded key (card engine)
  uint8_t m_abKey[kSymmMaxKeyLen] = {};
  uint32_t m_ulKeyLen = kSymmUnset;
  uint32_t m_ulBlockLen = kSymmUnset;
  uint32_t m_ulPadding = kSymmPaddingNone;
  uint32_t m_ulMode = kSymmModeECB;
  uint32_t m_ulIVLen = kSymmUnset;
  uint8_t m_abIV[kSymmMaxIVLen] = {};
  uint32_t m_ulBufferedLen = 0;
  uint32_t m_ulState = kSymmIdle;
  bool m_bHeldPlain = false;  // the held bytes are one deciphered block
  bool m_bStream = false;     // the running operation is a keystream (OFB)

 private:
  // An OFB update, which moves the operation to ulState, or with kSymmIdle
  // a one-shot, which refuses padding and ends the operation.
  QVRESULT StreamCall(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                      uint32_t* pulOutLen, uint32_t ulState);
  // The decryption of an update or an in-place final: held bytes and input,
  // the last block held back when bHold; *pulOutLen must already cover the
  // output, which is written and reported.
  QVRESULT DecryptRun(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen,
                      bool bHold);
};
