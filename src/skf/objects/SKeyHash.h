#pragma once
// CSKeyHash: the object behind a hash handle (class tag 7).
//
// SM3, SHA-1 or SHA-256 through the digest object, hashed in the process.
// SM3 with a signer identity first hashes Z = SM3(ENTL || ID || curve || key)
// of GM/T 0009 (core/SM2SignerID.h), so that the digest is the one an SM2
// signature is made over; the key must be a 256-bit one and the ID at most
// 8191 bytes (ENTL holds its bit length in 16 bits).
//
// A handle hashes one message: after the final or one-call digest further
// calls answer QVR_OBJECT_ERROR. An output buffer shorter than the digest
// answers QVR_BUFFER_TOO_SMALL and ends the digest as well; a null output
// only asks for the length.

#include <cstdint>
#include <memory>

#include "core/DigestBase.h"
#include "skf.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"

class CSKeyHash : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_HASH;

  // Makes the digest object and binds it to the device's token; without
  // one every call answers QVR_NO_DEVICE.
  explicit CSKeyHash(CSKeyDevice* pDevice);

  CSKeyDevice* GetSKDevice() override { return m_pDevice.Get(); }

  // ulAlgID 1 SM3, 2 SHA-1, 4 SHA-256. The identity form applies to SM3
  // with ulIDLen not 0 only; otherwise key and ID are not looked at.
  QVRESULT DigestInit(uint32_t ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const uint8_t* pbID, uint32_t ulIDLen);
  QVRESULT DigestUpdate(const uint8_t* pbIn, uint32_t ulInLen);
  // *pulOutLen: capacity in, digest length out.
  QVRESULT DigestFinal(uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT Digest(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);

 protected:
  ~CSKeyHash() override = default;

 private:
  // A digest object, and one whose digest a short buffer ended.
  QVRESULT Usable() const;
  QVRESULT EndOnShortBuffer(QVRESULT rv);

  CSKeyDevicePtr m_pDevice;
  std::unique_ptr<IDigesBase> m_pIHashBase;
  uint32_t m_ulReady = 0;
  bool m_bEnded = false;
};

using CSKeyHashPtr = CRefPtr<CSKeyHash>;
