// The raw RSA block operations.

#include "crypto/Rsa.h"

#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// Every number of a block fits MAX_NN_DIGITS digits; products twice that.
struct BlockWork {
  NN_DIGIT c[MAX_NN_DIGITS];
  NN_DIGIT n[MAX_NN_DIGITS];
  NN_DIGIT e[MAX_NN_DIGITS];
  NN_DIGIT p[MAX_NN_DIGITS];
  NN_DIGIT q[MAX_NN_DIGITS];
  NN_DIGIT dP[MAX_NN_DIGITS];
  NN_DIGIT dQ[MAX_NN_DIGITS];
  NN_DIGIT qInv[MAX_NN_DIGITS];
  NN_DIGIT cP[MAX_NN_DIGITS];
  NN_DIGIT cQ[MAX_NN_DIGITS];
  NN_DIGIT mP[MAX_NN_DIGITS];
  NN_DIGIT mQ[MAX_NN_DIGITS];
  NN_DIGIT t[MAX_NN_DIGITS];
  NN_DIGIT check[MAX_NN_DIGITS];
  NN_DIGIT s[MAX_NN_DIGITS2];
  ~BlockWork() { plat::SecureWipe(this, sizeof(*this)); }
};

// Decodes an input block of any length. False when its value cannot be below
// any modulus of MAX_NN_DIGITS digits: a non-zero byte beyond that width
// must not be dropped silently.
bool DecodeInput(NN_DIGIT* c, const uint8_t* in, uint32_t inLen) {
  uint32_t skip = 0;
  while (skip < inLen && in[skip] == 0) ++skip;
  if (inLen - skip > 4 * MAX_NN_DIGITS) return false;
  NN_Decode(c, MAX_NN_DIGITS, in + skip, inLen - skip);
  return true;
}

uint32_t BitLength(const NN_DIGIT* a, uint32_t digits) {
  digits = NN_Digits(a, digits);
  if (digits == 0) return 0;
  return 32 * digits - static_cast<uint32_t>(__builtin_clz(a[digits - 1]));
}

// The output length of a key whose modulus is n: (bits + 7) / 8 bytes, which
// must hold the modulus itself so that no result is ever truncated.
bool OutputLength(uint32_t bits, const NN_DIGIT* n, uint32_t* len) {
  if (bits == 0 || bits > SOFT_RSA_MAX_BITS) return false;
  *len = (bits + 7) / 8;
  return BitLength(n, MAX_NN_DIGITS) <= 8 * *len;
}

QVRESULT Fail(const char* op, QVRESULT rv) {
  QVLOG_ERR("%s failed. rv = 0x%08x", op, rv);
  return rv;
}

}  // namespace

QVRESULT RSAPublicBlock(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const SoftRsaPublicKey* key) {
  if (out == nullptr || outLen == nullptr || key == nullptr || (in == nullptr && inLen != 0))
    return Fail("RSAPublicBlock", QVR_INVALID_PARAM);
  BlockWork w;
  NN_Decode(w.n, MAX_NN_DIGITS, key->modulus, sizeof(key->modulus));
  NN_Decode(w.e, MAX_NN_DIGITS, key->exponent, sizeof(key->exponent));
  if (!DecodeInput(w.c, in, inLen) || NN_Cmp(w.c, w.n, MAX_NN_DIGITS) >= 0)
    return Fail("RSAPublicBlock", QVR_RSA_DATA);
  uint32_t len = 0;
  if (!OutputLength(key->bits, w.n, &len)) return Fail("RSAPublicBlock", QVR_INVALID_PARAM);

  const uint32_t nDigits = NN_Digits(w.n, MAX_NN_DIGITS);
  NN_ModExp(w.t, w.c, w.e, NN_Digits(w.e, MAX_NN_DIGITS), w.n, nDigits);
  NN_Encode(out, len, w.t, nDigits);
  *outLen = len;
  return QVR_OK;
}

QVRESULT RSAPrivateBlock(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                         const SoftRsaPrivateKey* key) {
  if (out == nullptr || outLen == nullptr || key == nullptr || (in == nullptr && inLen != 0))
    return Fail("RSAPrivateBlock", QVR_INVALID_PARAM);
  BlockWork w;
  NN_Decode(w.n, MAX_NN_DIGITS, key->modulus, sizeof(key->modulus));
  NN_Decode(w.e, MAX_NN_DIGITS, key->publicExponent, sizeof(key->publicExponent));
  NN_Decode(w.p, MAX_NN_DIGITS, key->prime[0], sizeof(key->prime[0]));
  NN_Decode(w.q, MAX_NN_DIGITS, key->prime[1], sizeof(key->prime[1]));
  NN_Decode(w.dP, MAX_NN_DIGITS, key->primeExponent[0], sizeof(key->primeExponent[0]));
  NN_Decode(w.dQ, MAX_NN_DIGITS, key->primeExponent[1], sizeof(key->primeExponent[1]));
  NN_Decode(w.qInv, MAX_NN_DIGITS, key->coefficient, sizeof(key->coefficient));
  if (!DecodeInput(w.c, in, inLen) || NN_Cmp(w.c, w.n, MAX_NN_DIGITS) >= 0)
    return Fail("RSAPrivateBlock", QVR_RSA_DATA);
  uint32_t len = 0;
  if (!OutputLength(key->bits, w.n, &len)) return Fail("RSAPrivateBlock", QVR_INVALID_PARAM);
  // A public key only: there is nothing to divide by.
  if (NN_Zero(w.p, MAX_NN_DIGITS) || NN_Zero(w.q, MAX_NN_DIGITS) ||
      NN_Zero(w.dP, MAX_NN_DIGITS) || NN_Zero(w.dQ, MAX_NN_DIGITS) ||
      NN_Zero(w.qInv, MAX_NN_DIGITS))
    return Fail("RSAPrivateBlock", QVR_INVALID_PARAM);

  const uint32_t nDigits = NN_Digits(w.n, MAX_NN_DIGITS);
  const uint32_t pDigits = NN_Digits(w.p, MAX_NN_DIGITS);
  const uint32_t qDigits = NN_Digits(w.q, MAX_NN_DIGITS);
  // One width for both halves, so that either prime may be the larger. The
  // fields hold at most SOFT_RSA_MAX_PRIME_LEN bytes, so 2 k < MAX_NN_DIGITS.
  uint32_t k = pDigits > qDigits ? pDigits : qDigits;
  const uint32_t invDigits = NN_Digits(w.qInv, MAX_NN_DIGITS);
  if (invDigits > k) k = invDigits;

  NN_Mod(w.cP, w.c, nDigits, w.p, k);
  NN_Mod(w.cQ, w.c, nDigits, w.q, k);
  NN_ModExp(w.mP, w.cP, w.dP, NN_Digits(w.dP, MAX_NN_DIGITS), w.p, k);
  NN_ModExp(w.mQ, w.cQ, w.dQ, NN_Digits(w.dQ, MAX_NN_DIGITS), w.q, k);

  // Garner: s = ((mP - mQ) qInv mod p) q + mQ. mQ is reduced mod p first,
  // which changes nothing when q < p and keeps the difference in range when
  // q > p.
  NN_Mod(w.t, w.mQ, k, w.p, k);
  if (NN_Cmp(w.mP, w.t, k) >= 0) {
    NN_Sub(w.t, w.mP, w.t, k);
  } else {
    NN_Sub(w.t, w.t, w.mP, k);
    NN_Sub(w.t, w.p, w.t, k);
  }
  NN_ModMult(w.t, w.t, w.qInv, w.p, k);
  NN_Mult(w.s, w.t, w.q, k);
  NN_AssignZero(w.check, 2 * k);
  NN_Assign(w.check, w.mQ, k);
  NN_Add(w.s, w.s, w.check, 2 * k);

  // Release the result only when it is the image of the input: below the
  // modulus and, with a public exponent, s^e = c. A key whose parts do not
  // belong together fails here instead of leaking a factor through a faulty
  // result.
  if (NN_Digits(w.s, 2 * k) > nDigits || NN_Cmp(w.s, w.n, nDigits) >= 0)
    return Fail("RSAPrivateBlock", QVR_FAILED);
  const uint32_t eDigits = NN_Digits(w.e, MAX_NN_DIGITS);
  if (eDigits != 0) {
    NN_ModExp(w.check, w.s, w.e, eDigits, w.n, nDigits);
    if (NN_Cmp(w.check, w.c, nDigits) != 0) return Fail("RSAPrivateBlock", QVR_FAILED);
  }
  NN_Encode(out, len, w.s, nDigits);
  *outLen = len;
  return QVR_OK;
}
