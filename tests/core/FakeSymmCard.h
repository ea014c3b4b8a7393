/*
 * Replaces the device's key and cipher calls with real ciphers run in memory. An import fills a
 * slot whose index is the key id for later calls; an init sets the one context that updates then
 * use and advance. The one-shot call works on the slot's own register and leaves that context
 * alone. Calls on keys and data are logged first, then may take a planned failure, and only then
 * check their arguments. All of this state lives in the card object, which must outlive the
 * devices that refer to it.
 */
#pragma once
// A stand-in token for the card symmetric engine: a CDevice whose
// session-key and symmetric operations run on a small card model in the
// process (three key slots, one init/update context, an OFB register per
// slot), with a log of what was asked of it and failures on demand.
// Several device objects may share one card model.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/AlgID.h"
#include "crypto/DES.h"
#include "crypto/SM4.h"
#include "device/Device.h"

namespace hsymmtest {

using Bytes = std::vector<uint8_t>;

// Used both to label log entries and to choose which call fails. Encrypting and decrypting updates
// share one kind.
enum class ECardOp { kImport, kDestroy, kEncryptInit, kDecryptInit, kUpdate, kOneShot };

// An entry is written even when the call is then refused, so the log shows attempts and not
// successes.
struct SCardCall {
  ECardOp op;
  // For an import this is 0 until a slot is found and then becomes the slot's index; a refused
  // import keeps the 0.
  uint16_t wKeyId;
  uint32_t ulLen;  // data bytes (one-shot, update), key bytes (import)
  bool bIV;        // the call carried an IV
  Bytes data;      // the data of a one-shot call
};

class CFakeSymmCard {
 public:
  // The register stays empty until a one-shot call brings an IV, and its size tells whether the
  // slot has one.
  struct SSlot {
    bool bInUse = false;
    uint32_t ulAlg = 0;
    Bytes key;
    Bytes ofb;
  };

  // The index is the key id, so valid ids are 0 to 2.
  std::array<SSlot, 3> slots;
  std::vector<SCardCall> calls;
  // The next call of this kind answers rvFail (once).
  ECardOp eFailOp = ECardOp::kImport;
  // QVR_OK means that no failure is planned.
  QVRESULT rvFail = QVR_OK;

  size_t SlotsInUse() const {
    size_t n = 0;
    for (const auto& s : slots) n += s.bInUse ? 1 : 0;
    return n;
  }

  // Only looks. The caller must follow a true answer with TakeFailure, which clears the plan;
  // otherwise the same kind of call would keep failing.
  bool Failing(ECardOp op) {
    if (rvFail == QVR_OK || eFailOp != op) return false;
    return true;
  }
  QVRESULT TakeFailure() {
    QVRESULT rv = rvFail;
    rvFail = QVR_OK;
    return rv;
  }

  // 8 bytes for the DES family and 16 for everything else. The IV length and the data length are
  // checked against this.
  static uint32_t BlockOf(uint32_t alg) {
    return alg == QV_ALG_DES || alg == QV_ALG_3DES_112 || alg == QV_ALG_3DES ? 8 : 16;
  }

  // One block of the slot's cipher; SM1 and SSF33 stand in as SM4 under a
  // key of their own, so that only round trips tell about them.
  static void Block(const SSlot& s, bool bEncrypt, const uint8_t* in, uint8_t* out) {
    switch (s.ulAlg) {
      case QV_ALG_DES: {
        CDESKey k;
        k.SetKey(s.key.data());
        bEncrypt ? k.EncryptBlock(in, out) : k.DecryptBlock(in, out);
        return;
      }
      case QV_ALG_3DES_112:
      case QV_ALG_3DES: {
        // The cipher takes 24 key bytes. A 16-byte key is extended with its own first 8 bytes (K1,
        // K2, K1), while a 24-byte key supplies bytes 16 to 23 itself.
        uint8_t ab[24];
        std::memcpy(ab, s.key.data(), 16);
        std::memcpy(ab + 16, s.key.data() + (s.ulAlg == QV_ALG_3DES ? 16 : 0), 8);
        CTDESKey k;
        k.SetKey(ab);
        bEncrypt ? k.EncryptBlock(in, out) : k.DecryptBlock(in, out);
        return;
      }
      default: {
        // Reads 16 key bytes, so the imported key must have at least that many. For SM4 they are
        // used as they are; otherwise each is XORed with the low byte of the algorithm id, so 0x5A
        // under an id ending in 0x03 becomes 0x59.
        uint8_t ab[16];
        for (int i = 0; i < 16; ++i)
          ab[i] = static_cast<uint8_t>(s.key[i] ^ (s.ulAlg == QV_ALG_SM4 ? 0 : s.ulAlg & 0xFF));
        CSM4Key k;
        k.SetKey(ab);
        bEncrypt ? k.EncryptBlock(in, out) : k.DecryptBlock(in, out);
        return;
      }
    }
  }

  // The data command without a key id (80 A2 01 00): it ciphers under
  // whatever context the card holds. Off, the command names its key and a
  // context of another key refuses it.
  bool bPlainDataForm = false;

  // The init/update context.
  bool bActive = false;
  // This and the fields after it mean something only while bActive is true.
  uint16_t wCtxKey = 0;
  bool bCtxDecrypt = false;
  bool bCtxCbc = false;
  Bytes chain;
};

class CFakeSymmDevice : public CDevice {
 public:
  // Gives the device back through Release and does not delete it directly, as the object is
  // reference counted.
  struct SRelease {
    void operator()(CFakeSymmDevice* p) const {
      if (p != nullptr) p->Release();
    }
  };
  using Ptr = std::unique_ptr<CFakeSymmDevice, SRelease>;

  static Ptr Make(CFakeSymmCard& card, std::string sn) {
    return Ptr(new CFakeSymmDevice(card, std::move(sn)));
  }

  // Unlike the card's rvFail this is not used up: GetSN keeps failing until a test sets it back to
  // QVR_OK.
  QVRESULT rvGetSN = QVR_OK;

  // The stand-in has no command mutex: every hold is granted.
  QVRESULT LockDev(uint32_t) override { return QVR_OK; }
  QVRESULT UnlockDev() override { return QVR_OK; }

  QVRESULT GetSN(char* szSN) override {
    if (rvGetSN != QVR_OK) return rvGetSN;
    // The caller's buffer must hold QV_SN_TEXT_SIZE bytes; a longer serial number is cut and still
    // terminated.
    std::snprintf(szSN, QV_SN_TEXT_SIZE, "%s", m_sn.c_str());
    return QVR_OK;
  }

  QVRESULT ImportSessionKey(uint16_t wWrapFileId, uint32_t ulAlgId, const uint8_t* pbKey,
                            uint32_t ulKeyLen, uint16_t* pwKeyId) override {
    // Another wrap file id marks the running test as failed, but the import goes on.
    EXPECT_EQ(wWrapFileId, 0);
    m_card.calls.push_back({ECardOp::kImport, 0, ulKeyLen, false, {}});
    if (m_card.Failing(ECardOp::kImport)) return m_card.TakeFailure();
    // The lowest free slot wins: with 0 and 2 in use the new key gets id 1.
    for (uint16_t i = 0; i < 3; ++i) {
      auto& s = m_card.slots[i];
      if (s.bInUse) continue;
      // Starts from an empty slot, so no register of an earlier key carries over.
      s = CFakeSymmCard::SSlot();
      s.bInUse = true;
      s.ulAlg = ulAlgId;
      s.key.assign(pbKey, pbKey + ulKeyLen);
      *pwKeyId = i;
      m_card.calls.back().wKeyId = i;
      return QVR_OK;
    }
    return 0xC0006A84;
  }

  QVRESULT DestroySessionKey(uint16_t wKeyId) override {
    m_card.calls.push_back({ECardOp::kDestroy, wKeyId, 0, false, {}});
    // A planned failure leaves the slot occupied, which SlotsInUse then shows.
    if (m_card.Failing(ECardOp::kDestroy)) return m_card.TakeFailure();
    if (wKeyId >= 3 || !m_card.slots[wKeyId].bInUse) return 0xC0006A88;
    m_card.slots[wKeyId] = CFakeSymmCard::SSlot();
    // The context goes with its key. Otherwise the next key imported into the same slot could be
    // used under the old context without an init.
    if (m_card.bActive && m_card.wCtxKey == wKeyId) m_card.bActive = false;
    return QVR_OK;
  }

  QVRESULT EncryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                       uint32_t ulIVLen) override {
    return Init(ECardOp::kEncryptInit, wKeyId, ulMode, pbIV, ulIVLen);
  }
  QVRESULT DecryptInit(uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                       uint32_t ulIVLen) override {
    return Init(ECardOp::kDecryptInit, wKeyId, ulMode, pbIV, ulIVLen);
  }
  QVRESULT EncryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                         uint32_t* pulOutLen) override {
    // Both update calls end in the same method. The direction comes from the init that set the
    // context, not from which of the two was called.
    return Update(wKeyId, pbIn, ulInLen, pbOut, pulOutLen);
  }
  QVRESULT DecryptUpdate(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                         uint32_t* pulOutLen) override {
    return Update(wKeyId, pbIn, ulInLen, pbOut, pulOutLen);
  }

  // OFB with the slot's register, as the card's one-shot command.
  QVRESULT SymmetricCrypt(uint16_t wKeyId, uint32_t, const uint8_t* pbIV, uint32_t ulIVLen,
                          const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                          uint32_t* pulOutLen) override {
    m_card.calls.push_back(
        {ECardOp::kOneShot, wKeyId, ulInLen, pbIV != nullptr, Bytes(pbIn, pbIn + ulInLen)});
    if (m_card.Failing(ECardOp::kOneShot)) return m_card.TakeFailure();
    // The IV is either absent or 16 bytes, and the data is 1 to 12 whole blocks, since 192 is 12
    // times 16.
    if ((ulIVLen != 0 && ulIVLen != 16) || ulInLen == 0 || ulInLen > 192 || ulInLen % 16 != 0)
      return QVR_INVALID_PARAM;
    if (wKeyId >= 3 || !m_card.slots[wKeyId].bInUse) return 0xC0006A88;
    auto& s = m_card.slots[wKeyId];
    // An IV restarts the key stream. Without one the call goes on where the last one on this slot
    // stopped.
    if (ulIVLen == 16) s.ofb.assign(pbIV, pbIV + 16);
    if (s.ofb.size() != 16) return 0xC0006985;
    if (*pulOutLen < ulInLen) return QVR_BUFFER_TOO_SMALL;
    // The result is built aside and copied at the end, so input and output may be the same buffer.
    Bytes out(ulInLen);
    for (uint32_t at = 0; at < ulInLen; at += 16) {
      uint8_t next[16];
      // The register is enciphered, kept as the next register and XORed onto the data. That makes
      // encrypting and decrypting the same step. After 48 bytes, a call without an IV continues
      // with the fourth block of the stream.
      CFakeSymmCard::Block(s, true, s.ofb.data(), next);
      s.ofb.assign(next, next + 16);
      for (int i = 0; i < 16; ++i) out[at + i] = static_cast<uint8_t>(pbIn[at + i] ^ next[i]);
    }
    std::memcpy(pbOut, out.data(), ulInLen);
    *pulOutLen = ulInLen;
    return QVR_OK;
  }

 protected:
  QVRESULT Open(const char*) override { return QVR_OK; }
  QVRESULT Close() override { return QVR_OK; }
  QVRESULT __SendAPDU(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) override {
    // Nothing goes out as a raw command, so an operation that relies on one gets a clear refusal.
    return QVR_NOT_SUPPORTED;
  }

 private:
  CFakeSymmDevice(CFakeSymmCard& card, std::string sn) : m_card(card), m_sn(std::move(sn)) {}

  QVRESULT Init(ECardOp op, uint16_t wKeyId, uint32_t ulMode, const uint8_t* pbIV,
                uint32_t ulIVLen) {
    m_card.calls.push_back({op, wKeyId, 0, pbIV != nullptr, {}});
    if (m_card.Failing(op)) return m_card.TakeFailure();
    // Mode 2 works without chaining and ignores an IV; mode 1 chains and must have one.
    if (ulMode != 2 && !(ulMode == 1 && pbIV != nullptr)) return QVR_INVALID_PARAM;
    if (wKeyId >= 3 || !m_card.slots[wKeyId].bInUse) return 0xC0006A88;
    const uint32_t b = CFakeSymmCard::BlockOf(m_card.slots[wKeyId].ulAlg);
    if (ulMode == 1 && ulIVLen != b) return 0xC0006700;
    // Reached only after all checks, so a refused init leaves the earlier context usable. An
    // accepted one replaces it, even if it belonged to another key.
    m_card.bActive = true;
    m_card.wCtxKey = wKeyId;
    m_card.bCtxDecrypt = op == ECardOp::kDecryptInit;
    m_card.bCtxCbc = ulMode == 1;
    // In mode 2 the range is empty, which also covers a null IV pointer.
    m_card.chain.assign(pbIV, pbIV + (ulMode == 1 ? b : 0));
    return QVR_OK;
  }

  QVRESULT Update(uint16_t wKeyId, const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut,
                  uint32_t* pulOutLen) {
    m_card.calls.push_back({ECardOp::kUpdate, wKeyId, ulInLen, false, {}});
    if (m_card.Failing(ECardOp::kUpdate)) return m_card.TakeFailure();
    // A first check for multiples of 8, whatever the cipher. 24 bytes pass here and suit DES, but
    // under a 16-byte cipher they fail the block check further down.
    if (pbIn == nullptr || ulInLen == 0 || ulInLen % 8 != 0) return QVR_INVALID_PARAM;
    // In this form the caller's key id is ignored in favour of the context's.
    if (m_card.bPlainDataForm && m_card.bActive) wKeyId = m_card.wCtxKey;
    // The order matters: the id must equal the context's, which the init has already limited to 0
    // to 2, before it is used as an index.
    if (!m_card.bActive || m_card.wCtxKey != wKeyId || !m_card.slots[wKeyId].bInUse)
      return 0xC0006985;
    const auto& s = m_card.slots[wKeyId];
    const uint32_t b = CFakeSymmCard::BlockOf(s.ulAlg);
    if (ulInLen % b != 0) return 0xC0006700;
    // Checked before any block is processed, so the chain has not moved and the call can be
    // repeated with a larger buffer.
    if (*pulOutLen < ulInLen) return QVR_BUFFER_TOO_SMALL;
    Bytes out(ulInLen);
    for (uint32_t at = 0; at < ulInLen; at += b) {
      uint8_t x[16];
      if (m_card.bCtxDecrypt) {
        CFakeSymmCard::Block(s, false, pbIn + at, x);
        if (m_card.bCtxCbc)
          for (uint32_t i = 0; i < b; ++i) x[i] ^= m_card.chain[i];
        std::memcpy(out.data() + at, x, b);
        // The next block needs this block's ciphertext, which is the input when decrypting and the
        // output when encrypting. The chain stays in the card between calls, so two updates of 16
        // bytes equal one of 32.
        if (m_card.bCtxCbc) m_card.chain.assign(pbIn + at, pbIn + at + b);
      } else {
        std::memcpy(x, pbIn + at, b);
        if (m_card.bCtxCbc)
          for (uint32_t i = 0; i < b; ++i) x[i] ^= m_card.chain[i];
        CFakeSymmCard::Block(s, true, x, out.data() + at);
        if (m_card.bCtxCbc) m_card.chain.assign(out.data() + at, out.data() + at + b);
      }
    }
    std::memcpy(pbOut, out.data(), ulInLen);
    *pulOutLen = ulInLen;
    return QVR_OK;
  }

  // A reference, so devices made on the same card see each other's keys, context and log.
  CFakeSymmCard& m_card;
  std::string m_sn;
};

}  // namespace hsymmtest
