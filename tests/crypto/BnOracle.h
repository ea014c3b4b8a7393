#pragma once
// OpenSSL's BIGNUM as the oracle of the multi-precision and RSA tests, with
// conversions to and from NN digit arrays that do not go through the code
// under test.

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/NN.h"

namespace bntest {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

inline Bn NewBn() { return Bn(BN_new()); }

inline Bn ToBn(const NN_DIGIT* a, uint32_t digits) {
  std::vector<uint8_t> bytes(4 * digits + 1);
  for (uint32_t i = 0; i < digits; ++i) {
    size_t at = bytes.size() - 4 * (i + 1);
    bytes[at] = static_cast<uint8_t>(a[i] >> 24);
    bytes[at + 1] = static_cast<uint8_t>(a[i] >> 16);
    bytes[at + 2] = static_cast<uint8_t>(a[i] >> 8);
    bytes[at + 3] = static_cast<uint8_t>(a[i]);
  }
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
inline Bn ToBn(const std::vector<NN_DIGIT>& a) {
  return ToBn(a.data(), static_cast<uint32_t>(a.size()));
}

// The digits of b, which must fit in `digits`.
inline std::vector<NN_DIGIT> FromBn(const BIGNUM* b, uint32_t digits) {
  std::vector<uint8_t> bytes(4 * digits);
  if (BN_bn2binpad(b, bytes.data(), static_cast<int>(bytes.size())) < 0) return {};
  std::vector<NN_DIGIT> a(digits);
  for (uint32_t i = 0; i < digits; ++i) {
    size_t at = bytes.size() - 4 * (i + 1);
    a[i] = static_cast<NN_DIGIT>(bytes[at]) << 24 | static_cast<NN_DIGIT>(bytes[at + 1]) << 16 |
           static_cast<NN_DIGIT>(bytes[at + 2]) << 8 | bytes[at + 3];
  }
  return a;
}

inline std::string Hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string out = s != nullptr ? s : "?";
  OPENSSL_free(s);
  return out;
}
inline std::string Hex(const std::vector<NN_DIGIT>& a) { return Hex(ToBn(a).get()); }

// Operand shapes that reach the rare paths: long carry and borrow chains,
// divisors whose normalisation shift is 0 or 31, near-zero limbs.
enum class Shape { Random, AllOnes, TopBitOnly, TopDigitOne, Sparse, LowZeros };
inline constexpr Shape kShapes[] = {Shape::Random, Shape::AllOnes, Shape::TopBitOnly,
                                    Shape::TopDigitOne, Shape::Sparse, Shape::LowZeros};

inline std::vector<NN_DIGIT> MakeOperand(std::mt19937_64& rng, uint32_t digits, Shape shape) {
  std::vector<NN_DIGIT> a(digits);
  for (auto& d : a) d = static_cast<NN_DIGIT>(rng());
  if (digits == 0) return a;
  switch (shape) {
    case Shape::Random:
      if (a[digits - 1] == 0) a[digits - 1] = 1;
      break;
    case Shape::AllOnes:
      for (auto& d : a) d = 0xFFFFFFFF;
      break;
    case Shape::TopBitOnly:
      a[digits - 1] = 0x80000000;
      break;
    case Shape::TopDigitOne:
      a[digits - 1] = 1;
      break;
    case Shape::Sparse:
      for (auto& d : a) d = (rng() % 4 == 0) ? static_cast<NN_DIGIT>(rng()) : 0;
      a[digits - 1] |= 0x80000000;
      break;
    case Shape::LowZeros:
      for (uint32_t i = 0; i + 1 < digits && i < digits / 2; ++i) a[i] = 0;
      if (a[digits - 1] == 0) a[digits - 1] = 0xFFFFFFFF;
      break;
  }
  return a;
}

// b as exactly len big-endian bytes.
inline std::vector<uint8_t> BnBytes(const BIGNUM* b, size_t len) {
  std::vector<uint8_t> out(len);
  BN_bn2binpad(b, out.data(), static_cast<int>(len));
  return out;
}
// b in its minimal length.
inline std::vector<uint8_t> BnBytes(const BIGNUM* b) { return BnBytes(b, static_cast<size_t>(BN_num_bytes(b))); }

inline Bn BytesBn(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

}  // namespace bntest
