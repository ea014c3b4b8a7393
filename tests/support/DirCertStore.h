#pragma once
// A certificate store in a folder, for the tests: what the library would
// register in the system store becomes two files per certificate,
// <root>/<user|machine>/<store>/<hex SHA-256 of the public key info>.der and
// .prov (provider, container, provider type and key spec, one a line).
// An addition keeps an entry of the same key as it is; a removal deletes
// both files. Install it with plat::SetCertStore.

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CertStore.h"
#include "support/HexBytes.h"

namespace qvtest {

struct SStoredCert {
  std::vector<uint8_t> der;
  std::string provider, container;
  uint32_t dwProvType = 0;
  uint32_t dwKeySpec = 0;
};

class CDirCertStore final : public plat::ICertStore {
 public:
  explicit CDirCertStore(std::filesystem::path root) : m_root(std::move(root)) {}

  bool Add(plat::ECertStoreLocation location, const char* szStore, std::span<const uint8_t> cert,
           std::span<const uint8_t> publicKeyInfo, const plat::SCertKeyProvInfo& info) override {
    const std::filesystem::path base = Entry(location, szStore, publicKeyInfo);
    std::error_code ec;
    std::filesystem::create_directories(base.parent_path(), ec);
    if (std::filesystem::exists(base.string() + ".der")) return true;
    std::ofstream der(base.string() + ".der", std::ios::binary);
    der.write(reinterpret_cast<const char*>(cert.data()), static_cast<std::streamsize>(cert.size()));
    std::ofstream prov(base.string() + ".prov");
    prov << info.strProvider << "\n" << info.strContainer << "\n" << info.dwProvType << "\n" << info.dwKeySpec << "\n";
    return der.good() && prov.good();
  }
  bool Remove(plat::ECertStoreLocation location, const char* szStore, std::span<const uint8_t> publicKeyInfo) override {
    const std::filesystem::path base = Entry(location, szStore, publicKeyInfo);
    std::error_code ec;
    const bool bRemoved = std::filesystem::remove(base.string() + ".der", ec);
    std::filesystem::remove(base.string() + ".prov", ec);
    return bRemoved;
  }
  bool Contains(plat::ECertStoreLocation location, const char* szStore,
                std::span<const uint8_t> publicKeyInfo) override {
    return std::filesystem::exists(Entry(location, szStore, publicKeyInfo).string() + ".der");
  }

  // Every entry of a store.
  std::vector<SStoredCert> Entries(const char* szStore,
                                   plat::ECertStoreLocation location = plat::ECertStoreLocation::kCurrentUser) const {
    std::vector<SStoredCert> out;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(Folder(location, szStore), ec)) {
      if (file.path().extension() != ".der") continue;
      SStoredCert entry;
      std::ifstream der(file.path(), std::ios::binary);
      entry.der.assign(std::istreambuf_iterator<char>(der), {});
      std::ifstream prov(std::filesystem::path(file.path()).replace_extension(".prov"));
      std::getline(prov, entry.provider);
      std::getline(prov, entry.container);
      prov >> entry.dwProvType >> entry.dwKeySpec;
      out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  std::filesystem::path Folder(plat::ECertStoreLocation location, const char* szStore) const {
    return m_root / (location == plat::ECertStoreLocation::kCurrentUser ? "user" : "machine") / szStore;
  }
  std::filesystem::path Entry(plat::ECertStoreLocation location, const char* szStore,
                              std::span<const uint8_t> publicKeyInfo) const {
    uint8_t digest[32];
    unsigned n = 0;
    EVP_Digest(publicKeyInfo.data(), publicKeyInfo.size(), digest, &n, EVP_sha256(), nullptr);
    return Folder(location, szStore) / HexText(digest, n);
  }

  std::filesystem::path m_root;
};

// Puts a store in while it lives.
class CCertStoreInstall {
 public:
  explicit CCertStoreInstall(plat::ICertStore* pStore) : m_pSaved(plat::SetCertStore(pStore)) {}
  ~CCertStoreInstall() { plat::SetCertStore(m_pSaved); }
  CCertStoreInstall(const CCertStoreInstall&) = delete;
  CCertStoreInstall& operator=(const CCertStoreInstall&) = delete;

 private:
  plat::ICertStore* m_pSaved;
};

}  // namespace qvtest
