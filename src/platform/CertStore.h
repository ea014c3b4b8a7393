#pragma once
// The system certificate store: where certificates written to a token are
// registered with the key provider information that lets CryptoAPI
// programs find their private keys on the token through the maker's CSP.
//
// On Windows the system's store is the user's and the machine's system
// stores of crypt32. Linux has none; programs reach a token's certificates
// through PKCS#11, and nothing reads a CryptoAPI-style store, so the
// system's store there keeps nothing: it accepts every addition and removal
// and finds nothing. A process (a test) may put a store of its own in its
// place.
//
// Certificates are keyed by their subject public key (the DER
// SubjectPublicKeyInfo): an addition keeps an entry of the same key as it
// is, a removal and a search look that key up.

#include <cstdint>
#include <span>
#include <string>

namespace plat {

enum class ECertStoreLocation : uint32_t { kCurrentUser, kLocalMachine };

// What a registered certificate tells about its private key.
struct SCertKeyProvInfo {
  std::string strContainer;  // "\\@<slot>\<container name>"
  std::string strProvider;
  uint32_t dwProvType = 1;  // PROV_RSA_FULL
  uint32_t dwKeySpec = 0;   // 1 exchange, 2 signature
};

class ICertStore {
 public:
  virtual ~ICertStore() = default;
  // szStore is "MY", "CA" or "ROOT". False when the store cannot be written.
  virtual bool Add(ECertStoreLocation location, const char* szStore, std::span<const uint8_t> cert,
                   std::span<const uint8_t> publicKeyInfo, const SCertKeyProvInfo& info) = 0;
  // False when no certificate of that key is there or it cannot be removed.
  virtual bool Remove(ECertStoreLocation location, const char* szStore, std::span<const uint8_t> publicKeyInfo) = 0;
  virtual bool Contains(ECertStoreLocation location, const char* szStore,
                        std::span<const uint8_t> publicKeyInfo) = 0;
};

// The process's store; SetCertStore returns the one it replaces, null for
// the system's (null puts the system's back). The store is not owned.
ICertStore& GetCertStore();
ICertStore* SetCertStore(ICertStore* pStore);

// The system's store (posix/ and win32/CertStore.cpp).
ICertStore& SystemCertStore();

}  // namespace plat
