#pragma once
// IHash: the hash object of the token core, shaped after a CryptoAPI
// provider's hash: made for one token and an algorithm, it hashes data in
// pieces, gives its parameters (algorithm, value, size), takes a value
// computed elsewhere (to sign a hash made outside) and can be duplicated.
// CHash computes with an embedded digest object (core/DigestBase.h).
//
// States: open (made; Init chooses the algorithm), hashing (after Init),
// fixed (the value was read with HP_HASHVAL, or given with SetHashParam):
// further hashing is refused with QVR_NO_DEVICE until Init starts afresh.
// Final hands the digest out without fixing the object.
//
// SetHashParam's value carries no length, as CryptoAPI's does: it holds the
// digest length of the algorithm. No operation logs; none takes a lock (a
// hash belongs to one container or session, used under the token manager's
// API lock).

#include <cstdint>

#include "core/DigestBase.h"
#include "runtime/QvErrors.h"

class IDevice;

// CryptoAPI hash parameters (HP_*).
inline constexpr uint32_t QV_HP_ALGID = 1;
inline constexpr uint32_t QV_HP_HASHVAL = 2;
inline constexpr uint32_t QV_HP_HASHSIZE = 4;

class IHash {
 public:
  // *ppHash := null first. No device QVR_INVALID_PARAM; an algorithm
  // outside 1027 to 1031 QVR_ALG_INVALID; no memory QVR_NO_MEMORY. The
  // algorithm is only checked here: Init chooses it.
  static QVRESULT CreateIHash(IDevice* pDevice, uint32_t ulAlgID, IHash** ppHash);

  virtual void Release() = 0;
  // A copy of the fixed state (value and flag) with a fresh digest: the copy
  // of an object that is not fixed needs its own Init.
  virtual QVRESULT Duplicate(IHash** ppHash) = 0;
  virtual QVRESULT GetHashParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) = 0;
  virtual QVRESULT SetHashParam(uint32_t dwParam, const uint8_t* pbValue) = 0;
  virtual QVRESULT Init(uint32_t ulAlgID) = 0;
  virtual QVRESULT HashData(const uint8_t* pbData, uint32_t ulLen) = 0;
  virtual QVRESULT Final(uint8_t* pbOut, uint32_t* pulLen) = 0;

 protected:
  virtual ~IHash() = default;
};

class CHash final : public IHash {
 public:
  static constexpr uint32_t kMaxHashLen = 128;

  explicit CHash(IDevice* pDevice);
  CHash(const CHash&) = delete;
  CHash& operator=(const CHash&) = delete;

  void Release() override;
  QVRESULT Duplicate(IHash** ppHash) override;
  QVRESULT GetHashParam(uint32_t dwParam, uint8_t* pbValue, uint32_t* pulLen) override;
  QVRESULT SetHashParam(uint32_t dwParam, const uint8_t* pbValue) override;
  QVRESULT Init(uint32_t ulAlgID) override;
  QVRESULT HashData(const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT Final(uint8_t* pbOut, uint32_t* pulLen) override;

 private:
  ~CHash() override = default;

  IDevice* m_pIDevice;  // not owned
  CDigestBase m_digest;
  uint32_t m_bFinal = 0;
  uint8_t m_abHash[kMaxHashLen] = {};
  uint32_t m_ulHashLen = 0;
};
