#pragma once
// The software hash interface and its factory.
//
// One class per algorithm (internal ids of crypto/AlgID.h):
//   1027 CMD5 (16 bytes), 1028 CSSL3SHAMD5 (36: MD5 then SHA-1 of the same
//   data), 1029 CSM3 (32), 1030 CSHA1 (20), 1031 CSHA256 (32).
// Calling order: CreateISoftHash, Init, any number of Update, Final, then Init
// for a new digest or Release. Final wipes the running state, so after it the
// object holds nothing until the next Init.

#include <cstdint>

#include "runtime/QvErrors.h"

class ISoftHash {
 public:
  virtual ~ISoftHash() = default;
  // Deletes the object; the caller's pointer is dead afterwards.
  virtual void Release() = 0;
  // Starts a new digest.
  virtual void Init() = 0;
  // Hashes ulLen more bytes; a length of 0 changes nothing.
  virtual void Update(const uint8_t* pbData, uint32_t ulLen) = 0;
  // Writes the digest (its length by the table above) and wipes the state.
  virtual void Final(uint8_t* pbDigest) = 0;
};

// A new hash object for ulAlgID in *ppHash, result 0. An unknown id gives
// QVR_ALG_INVALID and leaves *ppHash as it was; when the object cannot be
// allocated, *ppHash is set to null and the result is QVR_NO_MEMORY.
QVRESULT CreateISoftHash(uint32_t ulAlgID, ISoftHash** ppHash);
