#pragma once
// The digest object: one software hash behind argument checks and a small
// state machine, bound to an opened token although every byte is hashed in
// the process.
//
// Calling order: CreateIDigesBase, SetDevice, Init, any number of Update,
// then Final; or Init followed by one Digest. After Final or Digest the
// object is idle and needs a new Init.
//
// States: 0 idle, 1 initialised (no data yet), 2 data hashed. Digest is
// accepted in state 1, and in state 2 only for SM3: the SM2 signer-identity
// form feeds Z through Update and may then finish with Digest of the message
// (see core/SM2SignerID.h).
//
// Results: QVR_NO_DEVICE no device bound, QVR_OBJECT_ERROR wrong state,
// QVR_INVALID_PARAM bad argument or algorithm, QVR_BUFFER_TOO_SMALL output
// shorter than the digest, QVR_NO_MEMORY from the hash factory. The object
// logs nothing; its callers log.

#include <cstdint>

#include "runtime/QvErrors.h"

class IDevice;
class ISoftHash;

class IDigesBase {
 public:
  // Binds the object to a token (not owned); null unbinds it.
  virtual void SetDevice(IDevice* pDevice) = 0;
  virtual ~IDigesBase() = default;
  // Internal hash id of the last successful Init; 0xFFFFFFFF before it.
  virtual uint32_t GetAlgID() const = 0;
  // Digest bytes of the current algorithm; 0 before Init and after a
  // refused Init.
  virtual uint32_t GetDigestLen() const = 0;
  // Starts a digest of ulAlgID (1027 to 1031) in any state, discarding a
  // running one.
  virtual QVRESULT Init(uint32_t ulAlgID) = 0;
  // Hashes ulLen bytes; pbData must not be null, even for ulLen 0.
  virtual QVRESULT Update(const uint8_t* pbData, uint32_t ulLen) = 0;
  // Writes the digest; a null pbOut only reports its length in *pulOutLen.
  virtual QVRESULT Final(uint8_t* pbOut, uint32_t* pulOutLen) = 0;
  // Update then Final in one call; a null pbOut only reports the length.
  virtual QVRESULT Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut,
                          uint32_t* pulOutLen) = 0;

  // A new idle object without device, or null when memory is exhausted.
  // The caller deletes it through the virtual destructor.
  static IDigesBase* CreateIDigesBase();
};

class CDigestBase final : public IDigesBase {
 public:
  CDigestBase() = default;
  ~CDigestBase() override;
  CDigestBase(const CDigestBase&) = delete;
  CDigestBase& operator=(const CDigestBase&) = delete;

  void SetDevice(IDevice* pDevice) override { m_pIDevice = pDevice; }
  uint32_t GetAlgID() const override { return m_ulAlgID; }
  uint32_t GetDigestLen() const override { return m_ulDigestLen; }
  QVRESULT Init(uint32_t ulAlgID) override;
  QVRESULT Update(const uint8_t* pbData, uint32_t ulLen) override;
  QVRESULT Final(uint8_t* pbOut, uint32_t* pulOutLen) override;
  QVRESULT Digest(const uint8_t* pbData, uint32_t ulLen, uint8_t* pbOut,
                  uint32_t* pulOutLen) override;

 private:
  enum : uint32_t { kIdle = 0, kInitialised = 1, kHashing = 2 };

  void ReleaseHash();

  IDevice* m_pIDevice = nullptr;
  uint32_t m_bSoftware = 0;  // 1 once an Init has made the software hash
  ISoftHash* m_pIHashBase = nullptr;
  uint32_t m_ulAlgID = 0xFFFFFFFF;
  uint32_t m_ulState = kIdle;
  uint32_t m_ulDigestLen = 0;
};
