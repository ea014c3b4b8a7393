#pragma once
// Helpers of the hash tests: hex text, OpenSSL as the oracle.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/HexBytes.h"

namespace hashtest {

inline std::string Hex(const uint8_t* p, size_t n) { return qvtest::HexText(p, n); }
inline std::string Hex(const std::vector<uint8_t>& v) { return qvtest::HexText(v.data(), v.size()); }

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
