#pragma once
// CContainerNoDevice: the container of a context acquired without a usable
// token. It takes only a verify context without a name; every key, hash and
// record operation answers QVR_DEVICE_REMOVED.

#include "core/container/ContainerBase.h"

class CContainerNoDevice final : public CContainerBase {
 public:
  // The token may be null.
  explicit CContainerNoDevice(IToken* pToken) : CContainerBase(pToken) {}

  // 0 for a verify context without a name and index 0xFF;
  // QVR_DEVICE_REMOVED for an open (flags 0) by name at an index below 10;
  // QVR_INVALID_PARAM otherwise.
  QVRESULT SetParam(uint32_t dwFlags, const char* szName, uint8_t bIndex) override;

  IToken* GetToken() override { return nullptr; }
  uint32_t IsTokenRemoved() override { return m_pToken == nullptr ? 1 : m_pToken->IsRemoved(); }
  QVRESULT GetContainerInfo(uint8_t*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT GetFlags(uint32_t*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT ImportRootCert(const uint8_t*, uint32_t) override { return QVR_DEVICE_REMOVED; }
  QVRESULT ExportCert(uint32_t, uint32_t, uint8_t*, uint32_t*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT GenAsymKeyPair(uint32_t, uint32_t, IKey**) override { return QVR_DEVICE_REMOVED; }
  QVRESULT GetUserKey(uint32_t, IKey**) override { return QVR_DEVICE_REMOVED; }
  QVRESULT GenSessionKey(uint32_t, uint32_t, IKey**) override { return QVR_DEVICE_REMOVED; }
  QVRESULT ImportSessionKey(uint32_t, uint32_t, const uint8_t*, uint32_t, IKey**) override {
    return QVR_DEVICE_REMOVED;
  }
  QVRESULT ImportTmpPubKey(uint32_t, uint32_t, const uint8_t*, uint32_t, IKey**) override {
    return QVR_DEVICE_REMOVED;
  }
  QVRESULT ImportKeyPair(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, IKey**) override {
    return QVR_DEVICE_REMOVED;
  }
  QVRESULT SetKeyParam(IKey*, uint32_t, const uint8_t*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT GetKeyParam(IKey*, uint32_t, uint8_t*, uint32_t*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT DuplicateKey(IKey*, IKey**) override { return QVR_DEVICE_REMOVED; }
  QVRESULT DestroyKey(IKey*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT CreateHash(uint32_t, uint32_t, IHash**) override { return QVR_DEVICE_REMOVED; }
  QVRESULT DuplicateHash(IHash*, IHash**) override { return QVR_DEVICE_REMOVED; }
  QVRESULT DestroyHash(IHash*) override { return QVR_DEVICE_REMOVED; }
  QVRESULT CheckHandle(const void*, uint32_t) override { return QVR_DEVICE_REMOVED; }
  QVRESULT SwitchToCurrentApp(uint32_t) override { return QVR_OK; }

 private:
  ~CContainerNoDevice() override = default;
};
