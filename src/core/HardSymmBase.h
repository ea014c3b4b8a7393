#pragma once
// The card symmetric engine: SM1, SSF33 and SM4 (and DES, triple-DES) keys
// loaded into one of the token's three session-key slots and ciphered with
// card commands.
//
// Engines of every process share the three slots. Who holds which slot is
// the session-key record of the token's serial number in the session-key
// cache (cache/CacheSessionKey.h): per slot {process id, object tag, card
// key id, state}, states 0 free, 1 operation initialised, 2 operation under
// way, 3 key loaded and idle. The engine binds only when that record exists.
// A new key takes the first free slot, else the first idle or initialised
// one (whose card key is destroyed first); a slot whose operation is under
// way is never taken unless its process has gone. An engine that finds its
// slot taken loads its key again at the next EncryptInit/DecryptInit; for
// that it keeps the key enciphered under a random key of its own. Every
// update, final and one-shot call first checks that the slot is still its
// own and fails with QVR_OBJECT_ERROR (state 0) when it is not, so that it
// never ciphers under another engine's key.
//
// The card has one init/update context for all its keys. Every init is
// recorded as this engine's in the token's CCardSymmContext; a data command
// whose context another engine has replaced since is preceded by this
// engine's init again, with the chaining value reached so far, and both run
// under one hold of the token's command mutex, so no update ever ciphers
// under another engine's context.
//
// Modes: ECB and CBC through the card's init/update commands, in runs of at
// most kWorkLen bytes. SM4 in OFB runs as a keystream through the card's
// one-shot command in pieces of kStreamPiece bytes; the keystream left over
// from a piece serves the next call. SM1, SSF33 and the DES family in OFB
// are refused at EncryptInit/DecryptInit by the device. AES is not accepted.
//
// The conventions of core/SymmBase.h hold: size queries change nothing, in
// and out may overlap, updates hold partial blocks, a failure ends the
// operation. Lengths set by SetKey (key / block / IV): 257 8/8/8, 258
// 16/8/8, 259 24/8/8, 265, 266, 267 16/16/16; any other QVR_ALG_INVALID.

#include <cstdint>

#include "cache/Cache.h"
#include "core/CardSymmContext.h"
#include "core/SymmBase.h"

class CHardSymmBase final : public CSymmBase {
 public:
  // Bytes of one update run on the card, and of the work buffer.
  static constexpr uint32_t kWorkLen = 1536;
  // Bytes of one command of the OFB keystream.
  static constexpr uint32_t kStreamPiece = 128;
  static constexpr uint32_t kNoSlot = 0xFFFFFFFF;

  CHardSymmBase();
  // Gives the slot up (DestroyKey) and wipes every key and buffer.
  ~CHardSymmBase() override;

  // The slot is given up and the card key deleted while the slot is still
  // this engine's; the key is forgotten in any case. QVR_OBJECT_ERROR when
  // another engine had taken the slot (its key stays).
  QVRESULT DestroyKey() override;
  bool IsKeySet() const override { return m_wKeyID != 0xFFFF; }
  // The key, deciphered from the engine's protected copy.
  QVRESULT GetKey(uint8_t* pbKey, uint32_t* pulKeyLen) override;
  // Reads the token's serial number and looks its session-key record up;
  // bound only when it is found. A key held from an earlier binding is
  // given up first.
  QVRESULT SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) override;
  void ForgetDevice() override;
  // Loads the key into a card slot; a key held before is given up first.
  QVRESULT SetKey(uint32_t ulAlgID, const uint8_t* pbKey) override;

  QVRESULT EncryptInit() override;
  QVRESULT DecryptInit() override;

  // Loads the key (of the algorithm and length already set) into a slot
  // under the cache lock and records it as this engine's, idle. bReimport 0
  // also keeps the protected copy. QVR_NO_SESSION_KEY_ROOM when every slot
  // has an operation under way.
  QVRESULT ImportSessionKey(const uint8_t* pbKey, uint32_t bReimport);
  // Stores dwType as the state of this engine's slot, only while the record
  // still names this engine (else QVR_OBJECT_ERROR, record untouched);
  // dwType 0 with bDeleteCardKey also deletes the card key.
  QVRESULT SetCurrentSessionKeyFlag(uint32_t dwType, uint32_t bDeleteCardKey);

  bool IsBound() const { return m_bBound; }
  // The slot this engine believes it holds (0 to 2), or kNoSlot.
  uint32_t GetSlotIndex() const { return m_ulSlot; }

 private:
  QVRESULT Init(bool bDecrypt);
  // State 0, held bytes and keystream wiped; EndOperation also marks the
  // slot idle.
  void ResetOperation();
  // The key fields back to "not set"; the slot is not touched.
  void ForgetKey();
  // Before an update, final or one-shot sends anything: the slot is still
  // this engine's (state 2 stored), else QVR_OBJECT_ERROR.
  QVRESULT ClaimSlot();
  // With the cache lock held: the offset of this token's record.
  QVRESULT LocateRecord(uint32_t* pulOffset);
  bool OwnsSlot();

  // The hooks of the operation flow (core/SymmBase.h). Every card command
  // can fail; the flow then fails the call.
  bool IsReady() const override { return m_bBound; }
  QVRESULT BeginWork() override { return ClaimSlot(); }
  void EndOperation() override;
  uint8_t* WorkBuffer() override { return m_abWork; }
  // Runs of kWorkLen bytes through the work buffer.
  QVRESULT CipherHeldAndInput(bool bEncrypt, const uint8_t* pbIn, uint32_t ulInLen,
                              uint8_t* pbOut, uint32_t cbOut) override;
  // Pads in the work buffer, which the card command reads.
  QVRESULT EncipherPadded(uint8_t* pbLast, uint32_t ulLen, uint8_t* pbOut) override;
  QVRESULT DecipherHeldBlock() override;
  QVRESULT CipherStream(bool bEncrypt, bool bMore, const uint8_t* pbIn, uint32_t ulLen,
                        uint8_t* pbOut) override {
    return CardCipher(bEncrypt, bMore, pbIn, ulLen, pbOut);
  }
  // None: the work buffer assembles the card runs.
  uint8_t* FinalScratch(uint32_t) override { return nullptr; }
  // Puts the caller's bytes back under the padding, so that out holds
  // nothing of it, and over the last block when the padding is bad.
  QVRESULT DecryptWhole(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                        uint32_t* pulPlain) override;

  // Whole blocks from pbIn (kWorkLen at most, not overlapping pbOut)
  // through the card's update command of the running operation, after its
  // init again when another engine has set the card's context since. The
  // working IV follows the chain.
  QVRESULT CardBlocks(const uint8_t* pbIn, uint32_t cb, uint8_t* pbOut);
  // The card init of the running operation with the working IV, recorded in
  // the context entry; the caller holds the command mutex.
  QVRESULT SendInit();
  bool IsDecrypting() const {
    return m_ulState == kSymmDecryptInit || m_ulState == kSymmDecrypting;
  }
  // The card's one-shot command over ulLen bytes: as an OFB keystream when
  // bStream (the rest of a piece stays as keystream), else the last piece
  // zero-filled to whole blocks. The IV goes with the first command while
  // m_bIVPending. Any overlap.
  QVRESULT CardCipher(bool bEncrypt, bool bStream, const uint8_t* pbIn, uint32_t ulLen,
                      uint8_t* pbOut);
  static void XorBuffers(uint8_t* pbOut, const uint8_t* pbA, const uint8_t* pbB, uint32_t ulLen);

  IDevice* m_pIDevice = nullptr;  // not owned
  ICache* m_pCache = nullptr;     // not owned
  bool m_bBound = false;
  bool m_bIVPending = false;
  uint32_t m_ulOpMode = kSymmModeECB;
  uint32_t m_ulKsOffset = 0;
  uint32_t m_ulKsCount = 0;
  uint32_t m_dwProcessID;
  uint32_t m_dwObjectTag;  // unique among this process's engines
  char m_szSN[kCacheKeySize + 1] = {};
  uint32_t m_ulSNLen = 0;
  uint8_t m_abProtectedKey[kSymmMaxKeyLen] = {};
  uint32_t m_ulProtectedKeyLen = 0;
  uint8_t m_abWrapKey[16] = {};
  uint32_t m_ulSlot = kNoSlot;
  SSessionKeyEntry m_ownEntry = {};
  CCardSymmContext m_context;
  alignas(16) uint8_t m_abWorkingIV[kSymmMaxIVLen] = {};
  alignas(16) uint8_t m_abWork[kWorkLen] = {};
};
