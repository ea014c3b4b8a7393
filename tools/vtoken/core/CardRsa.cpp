/*
 * Runs RSA on OpenSSL big numbers, turning fixed-length big-endian key parts into BIGNUMs and
 * padding results back to full length. Both block operations check the key first, then require a
 * block of modulus length and below the modulus. RsaPrivate needs n as well as the CRT parts, so a
 * key read as primes only has to pass through RsaModulusFromPrimes first. RsaGenerate fills all
 * parts at once or clears them.
 */
#include "vtoken/core/CardRsa.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "vtoken/core/CardCrypto.h"
#include "vtoken/core/OsslPtr.h"

namespace vtoken::crypto {

namespace {

BnPtr BnOf(const plat::CSecureBuffer& b) { return BnFrom(b.data(), b.size()); }

// The flag makes OpenSSL choose constant-time code paths where it has them, so secret parts go
// through here rather than through BnOf.
BnPtr SecretBn(const plat::CSecureBuffer& b) {
  BnPtr bn = BnOf(b);
  if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// The buffer has length n whatever the size of the number, so small values get leading zeros. On
// failure it is left empty.
bool ToSecure(const BIGNUM* b, size_t n, plat::CSecureBuffer& out) {
  out = plat::CSecureBuffer(n);
  if (BnTo(b, out.data(), n)) return true;
  out.Clear();
  return false;
}

// The block as a number below n, or null.
BnPtr Block(const SRsaKey& key, ByteView in, const BIGNUM* n) {
  if (in.size() != key.Size()) return nullptr;
  BnPtr c = BnFrom(in.data(), in.size());
  if (!c || BN_cmp(c.get(), n) >= 0) return nullptr;
  return c;
}

// With b null on entry OpenSSL allocates the number, and the returned pointer owns it.
BnPtr GetParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) return nullptr;
  return BnPtr(b);
}

}  // namespace

// Emptying p also makes HasPrivate false, and an empty n makes Size 0, which both block operations
// reject.
void SRsaKey::Clear() {
  n.clear();
  e.clear();
  p.Clear();
  q.Clear();
  dp.Clear();
  dq.Clear();
  qinv.Clear();
}

ERsaResult RsaPublic(const SRsaKey& key, ByteView in, Bytes& out) {
  if (!IsRsaSize(key.Size()) || key.e.empty()) return ERsaResult::BadInput;
  BnPtr n = BnFrom(key.n.data(), key.n.size());
  BnPtr e = BnFrom(key.e.data(), key.e.size());
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr r = NewBn();
  if (!n || !e || !ctx || !r) return ERsaResult::Failed;
  BnPtr m = Block(key, in, n.get());
  if (!m) return ERsaResult::BadInput;
  // Results are padded to k bytes, so a small result keeps its leading zeros. On BadInput out is
  // not touched.
  out.assign(key.Size(), 0);
  if (BN_mod_exp(r.get(), m.get(), e.get(), n.get(), ctx.get()) != 1 ||
      !BnTo(r.get(), out.data(), out.size())) {
    out.clear();
    return ERsaResult::Failed;
  }
  return ERsaResult::Ok;
}

// Toy trace with p=11, q=5, n=55, e=3, so dp=7, dq=3, qinv=9. For c=13: 13 mod 11 = 2 and 2^7 mod
// 11 gives m1=7; 13 mod 5 = 3 and 3^3 mod 5 gives m2=2. Then h = (7-2)·9 mod 11 = 1 and m = 2+1·5
// = 7, and indeed 7^3 mod 55 = 13. BN_mod_sub keeps h non-negative when m2 is larger than m1.
ERsaResult RsaPrivate(const SRsaKey& key, ByteView in, Bytes& out) {
  if (!IsRsaSize(key.Size()) || !key.HasPrivate()) return ERsaResult::BadInput;
  BnPtr n = BnFrom(key.n.data(), key.n.size());
  BnPtr p = SecretBn(key.p), q = SecretBn(key.q);
  BnPtr dp = SecretBn(key.dp), dq = SecretBn(key.dq), qinv = SecretBn(key.qinv);
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr cp = NewBn(), cq = NewBn(), m1 = NewBn(), m2 = NewBn(), h = NewBn(), m = NewBn();
  if (!n || !p || !q || !dp || !dq || !qinv || !ctx || !cp || !cq || !m1 || !m2 || !h || !m)
    return ERsaResult::Failed;
  BnPtr c = Block(key, in, n.get());
  if (!c) return ERsaResult::BadInput;
  // m1 = c^dp mod p, m2 = c^dq mod q, m = m2 + q·(qinv·(m1 - m2) mod p).
  const bool bOk =
      BN_nnmod(cp.get(), c.get(), p.get(), ctx.get()) == 1 &&
      BN_nnmod(cq.get(), c.get(), q.get(), ctx.get()) == 1 &&
      BN_mod_exp_mont_consttime(m1.get(), cp.get(), dp.get(), p.get(), ctx.get(), nullptr) == 1 &&
      BN_mod_exp_mont_consttime(m2.get(), cq.get(), dq.get(), q.get(), ctx.get(), nullptr) == 1 &&
      BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) == 1 &&
      BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) == 1 &&
      BN_mul(m.get(), h.get(), q.get(), ctx.get()) == 1 && BN_add(m.get(), m.get(), m2.get()) == 1;
  out.assign(key.Size(), 0);
  // A failure midway may leave part of the plaintext in out, so it is wiped before the buffer is
  // emptied.
  if (!bOk || !BnTo(m.get(), out.data(), out.size())) {
    Wipe(out);
    out.clear();
    return ERsaResult::Failed;
  }
  return ERsaResult::Ok;
}

// Two primes of h bytes can give a product one byte short of 2h: with one-byte primes, 13·17 = 221
// fits in one byte and is refused, while 251·241 = 60491 takes two and passes. The size of p alone
// decides k, so q must match it.
bool RsaModulusFromPrimes(SRsaKey& key) {
  const size_t k = 2 * key.p.size();
  BnPtr p = BnOf(key.p), q = BnOf(key.q), n = NewBn();
  BnCtxPtr ctx(BN_CTX_new());
  if (!IsRsaSize(k) || key.q.size() != key.p.size() || !p || !q || !n || !ctx ||
      BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 ||
      static_cast<size_t>(BN_num_bytes(n.get())) != k) {
    return false;
  }
  key.n.assign(k, 0);
  return BnTo(n.get(), key.n.data(), k);
}

bool RsaGenerate(unsigned bits, SRsaKeyPair& out) {
  if (bits != 1024 && bits != 2048) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return false;
  }
  // From here pkey owns the generated key, so the returns below free it.
  PkeyPtr pkey(raw);
  const size_t k = bits / 8;
  const size_t h = k / 2;
  BnPtr n = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  BnPtr d = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  BnPtr p = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  BnPtr q = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  BnPtr dp = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  BnPtr dq = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  BnPtr qinv = GetParam(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return false;
  SRsaKey& key = out.key;
  key.n.assign(k, 0);
  // The fixed four bytes hold 65537 as 00 01 00 01.
  key.e.assign(4, 0);
  // Both primes must be exactly k/2 bytes: the key files have no room for
  // a longer one and a shorter one would not rebuild n.
  const bool bOk = BnTo(n.get(), key.n.data(), k) && BnTo(e.get(), key.e.data(), 4) &&
                   BN_num_bytes(p.get()) == static_cast<int>(h) &&
                   BN_num_bytes(q.get()) == static_cast<int>(h) && ToSecure(p.get(), h, key.p) &&
                   ToSecure(q.get(), h, key.q) && ToSecure(dp.get(), h, key.dp) &&
                   ToSecure(dq.get(), h, key.dq) && ToSecure(qinv.get(), h, key.qinv) &&
                   ToSecure(d.get(), k, out.d);
  // The chain stops at the first failure with some secret parts already copied, so everything is
  // cleared and no half-filled key remains.
  if (!bOk) {
    key.Clear();
    out.d.Clear();
  }
  return bOk;
}

}  // namespace vtoken::crypto
