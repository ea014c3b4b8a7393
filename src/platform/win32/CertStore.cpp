#include "platform/CertStore.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

#include "platform/NoDestroy.h"
#include "platform/win32/WinText.h"

// The user's and the machine's system stores through crypt32. Entries are
// found by their subject public key; a registered certificate carries the
// key provider information that leads CryptoAPI to its private key.

namespace plat {
namespace {

// Larger certificates and keys are no certificates of a token.
constexpr size_t kMaxCert = 64 * 1024;
constexpr size_t kMaxStoreName = 16;
constexpr size_t kMaxProvText = 1024;

class CStore {
 public:
  // The system store as programs see it (all its physical stores), or with
  // bRegistry its registry store alone, where the entries made here live.
  CStore(ECertStoreLocation location, const char* szStore, bool bRegistry = false) {
    if (szStore == nullptr || strnlen(szStore, kMaxStoreName + 1) > kMaxStoreName) return;
    const DWORD dwFlags = location == ECertStoreLocation::kLocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                                        : CERT_SYSTEM_STORE_CURRENT_USER;
    const std::wstring name = win32::ToWide(szStore);
    m_h = CertOpenStore(bRegistry ? CERT_STORE_PROV_SYSTEM_REGISTRY_W : CERT_STORE_PROV_SYSTEM_W, 0, 0, dwFlags,
                        name.c_str());
  }
  ~CStore() {
    if (m_h != nullptr) CertCloseStore(m_h, CERT_CLOSE_STORE_FORCE_FLAG);
  }
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;
  HCERTSTORE Get() const { return m_h; }

 private:
  HCERTSTORE m_h = nullptr;
};

// The first certificate of the store with this public key (the caller
// frees it), null when there is none.
PCCERT_CONTEXT FindByKey(HCERTSTORE hStore, std::span<const uint8_t> publicKeyInfo) {
  if (hStore == nullptr || publicKeyInfo.empty() || publicKeyInfo.size() > kMaxCert) return nullptr;
  CERT_PUBLIC_KEY_INFO* pInfo = nullptr;
  DWORD cbInfo = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, publicKeyInfo.data(),
                           static_cast<DWORD>(publicKeyInfo.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &pInfo,
                           &cbInfo)) {
    return nullptr;
  }
  PCCERT_CONTEXT pCert =
      CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_PUBLIC_KEY, pInfo, nullptr);
  LocalFree(pInfo);
  return pCert;
}

class CCryptCertStore final : public ICertStore {
 public:
  bool Add(ECertStoreLocation location, const char* szStore, std::span<const uint8_t> cert,
           std::span<const uint8_t> publicKeyInfo, const SCertKeyProvInfo& info) override {
    if (cert.empty() || cert.size() > kMaxCert || info.strContainer.size() > kMaxProvText ||
        info.strProvider.size() > kMaxProvText) {
      return false;
    }
    CStore store(location, szStore);
    if (store.Get() == nullptr) return false;
    PCCERT_CONTEXT pCert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.data(),
                                                        static_cast<DWORD>(cert.size()));
    if (pCert == nullptr) return false;
    // An entry of this key stays as it is.
    if (PCCERT_CONTEXT pFound = FindByKey(store.Get(), publicKeyInfo)) {
      CertFreeCertificateContext(pFound);
      CertFreeCertificateContext(pCert);
      return true;
    }
    std::wstring container = win32::ToWide(info.strContainer);
    std::wstring provider = win32::ToWide(info.strProvider);
    CRYPT_KEY_PROV_INFO prov{};
    prov.pwszContainerName = container.data();
    prov.pwszProvName = provider.data();
    prov.dwProvType = info.dwProvType;
    prov.dwKeySpec = info.dwKeySpec;
    const bool bDone = CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov) &&
                       CertAddCertificateContextToStore(store.Get(), pCert, CERT_STORE_ADD_USE_EXISTING, nullptr);
    CertFreeCertificateContext(pCert);
    return bDone;
  }

  bool Remove(ECertStoreLocation location, const char* szStore, std::span<const uint8_t> publicKeyInfo) override {
    // A deletion through the whole system store is not written back
    // everywhere (not under Wine); in the registry store it is.
    CStore store(location, szStore, true);
    PCCERT_CONTEXT pFound = FindByKey(store.Get(), publicKeyInfo);
    // The deletion frees the context, also when it fails.
    return pFound != nullptr && CertDeleteCertificateFromStore(pFound);
  }

  bool Contains(ECertStoreLocation location, const char* szStore, std::span<const uint8_t> publicKeyInfo) override {
    CStore store(location, szStore);
    PCCERT_CONTEXT pFound = FindByKey(store.Get(), publicKeyInfo);
    if (pFound == nullptr) return false;
    CertFreeCertificateContext(pFound);
    return true;
  }
};

}  // namespace

ICertStore& SystemCertStore() {
  static CNoDestroy<CCryptCertStore> store;
  return *store;
}

}  // namespace plat
