#pragma once
// Helpers of the hash tests: hex text, OpenSSL as the oracle.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hashtest {

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The digest of data by OpenSSL's implementation of md.
inline std::vector<uint8_t> OpenSslDigest(const EVP_MD* md, const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

}  // namespace hashtest
