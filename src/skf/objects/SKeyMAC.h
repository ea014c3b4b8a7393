#pragma once
// CSKeyMAC: the object behind a MAC handle (class tag 6).
//
// A CBC-MAC with a session key: the key's own encryption without padding,
// of which the last cipher block is the MAC. Keys of SM1, SSF33 or SM4 in
// CBC and SM4 MAC keys serve. A handle computes one MAC: Init, then Calc
// once or Update any number of times and Final; afterwards every call
// answers QVR_FAILED until the handle is closed.
//
// The data goes through the key's engine in pieces that fit a work buffer
// of the object's own, so no call allocates. A message must be a whole,
// non-empty number of blocks (QVR_DATA_ERROR otherwise): a MAC over no data
// would be a block that was never computed. An output buffer shorter than a
// block answers QVR_BUFFER_TOO_SMALL and ends the computation, as the
// engines do.
//
// The MAC runs on the key's one operation: an init of the key by anyone
// else (another MAC, an encryption) ends it, and its next call answers
// QVR_FAILED instead of a MAC over mixed data.

#include <cstdint>

#include "skf.h"
#include "skf/objects/SKeyObject.h"
#include "skf/objects/SKeySymmKey.h"

class CSKeyMAC : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_MAC;

  explicit CSKeyMAC(CSKeySymmKey* pKey);

  // The key's device.
  CSKeyDevice* GetSKDevice() override { return m_pDevice.Get(); }

  // The key's algorithm must be a MAC one (else QVR_INVALID_PARAM); any
  // failure of the key's init answers SAR_INVALIDPARAMERR.
  QVRESULT Init(const BLOCKCIPHERPARAM* pParam);
  QVRESULT Update(const uint8_t* pbIn, uint32_t ulInLen);
  // *pulOutLen: capacity in, the block length out; a null pbOut asks for
  // the length and changes nothing.
  QVRESULT Final(uint8_t* pbOut, uint32_t* pulOutLen);
  QVRESULT Calc(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut, uint32_t* pulOutLen);

 protected:
  ~CSKeyMAC() override;

 private:
  enum : uint32_t { kIdle = 0, kInitialised = 1, kData = 2 };
  static constexpr uint32_t kWorkLen = 4096;

  // The key's operation is still the one this MAC's init began.
  QVRESULT CheckOwnOperation();
  QVRESULT Feed(const uint8_t* pbIn, uint32_t ulInLen);
  // Ends the key's operation and hands the last block out.
  QVRESULT Finish(uint8_t* pbOut, uint32_t* pulOutLen);
  // Ends the computation after a failure that leaves nothing to go on with.
  void Abandon();

  CSKeySymmKeyPtr m_pKey;
  CSKeyDevicePtr m_pDevice;
  uint8_t m_abLastBlock[32] = {};
  uint32_t m_ulBlockLen = 0;
  uint32_t m_nFlag = kIdle;
  uint64_t m_ullBytesIn = 0;
  uint64_t m_ullBytesOut = 0;
  uint64_t m_ullKeyInit = 0;  // the key's init count after this MAC's init
  uint8_t m_abWork[kWorkLen] = {};
};

using CSKeyMACPtr = CRefPtr<CSKeyMAC>;
