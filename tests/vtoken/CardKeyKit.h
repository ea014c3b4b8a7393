/*
 * Gives key tests a ready card and an independent implementation to compare it with. The OpenSSL
 * helpers turn keys, signatures and ciphertexts into fixed-length big-endian byte strings, and the
 * form helpers wrap those in the tagged layout of the card's key files. A test typically makes a
 * key with OpenSSL, writes its form into a file through SKeyCard, sends a command with Chain and
 * checks the reply with the OpenSSL side. Helpers that verify or decrypt return their result, so a
 * test can also expect a failure.
 */
#pragma once
// Helpers for the key tests of the virtual token: a card with an application,
// the key files of container 0 and the user logged in; chained commands as
// the library sends them; and OpenSSL as the oracle for RSA and SM2 (keys,
// raw operations, Z, the DER form of SM2 ciphertexts).

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "CardTestKit.h"
#include "vtoken/core/Card.h"

namespace vtkit {

// ---- OpenSSL objects ----------------------------------------------------

struct SOsslFree {
  // One overload per OpenSSL type, so the compiler picks the matching free function. A type
  // without an overload here cannot be held in Ossl until one is added.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Ossl = std::unique_ptr<T, SOsslFree>;

// Reads the bytes as a big-endian number; an empty input gives zero.
inline Ossl<BIGNUM> Bn(const Bytes& b) {
  return Ossl<BIGNUM>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
// Pads with zeros on the left to len bytes. A number too large for len makes BN_bn2binpad return
// -1, which fails the expectation.
inline Bytes BnBytes(const BIGNUM* b, size_t len) {
  Bytes out(len);
  EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
  return out;
}
// There is no bounds check: at + n must not exceed the size of b.
inline Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
}
inline Bytes RandomBytes(size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}
// The buffer starts at the largest digest size and is cut to what the algorithm wrote, 32 bytes
// for SM3 and SHA-256.
inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

// ---- RSA ----------------------------------------------------------------

// The parts of an OpenSSL RSA key, each at its fixed length for k bytes of
// modulus (primes and CRT parts k/2, e 4).
struct SRsaParts {
  // Owns the OpenSSL key, so this struct can be moved but not copied.
  Ossl<EVP_PKEY> pkey;
  size_t k = 0;
  Bytes n, e, d, p, q, dp, dq, qinv;
};

inline SRsaParts OpenSslRsa(unsigned bits) {
  SRsaParts r;
  r.pkey.reset(EVP_RSA_gen(bits));
  // The modulus length in bytes: 2048 bits give k = 256 and primes of 128.
  r.k = bits / 8;
  // The pointer starts as null, so OpenSSL allocates the number and the caller owns it; the
  // wrapper frees it after the bytes are taken.
  auto get = [&r](const char* name, size_t len) {
    BIGNUM* b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(r.pkey.get(), name, &b), 1);
    Ossl<BIGNUM> owned(b);
    return BnBytes(b, len);
  };
  r.n = get(OSSL_PKEY_PARAM_RSA_N, r.k);
  // Padded to four bytes: the usual exponent 65537 becomes 00 01 00 01.
  r.e = get(OSSL_PKEY_PARAM_RSA_E, 4);
  r.d = get(OSSL_PKEY_PARAM_RSA_D, r.k);
  r.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1, r.k / 2);
  r.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2, r.k / 2);
  r.dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1, r.k / 2);
  r.dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2, r.k / 2);
  r.qinv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.k / 2);
  return r;
}

// An OpenSSL public key from a modulus and a 4-byte exponent.
inline Ossl<EVP_PKEY> RsaPublicKey(const Bytes& n, const Bytes& e) {
  // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param has run, so bn and
  // be must live at least that long.
  Ossl<BIGNUM> bn = Bn(n), be = Bn(e);
  Ossl<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
  Ossl<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // Only the public parts are given, so the key can encrypt and verify but not decrypt or sign.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return Ossl<EVP_PKEY>(key);
}

// Raw (unpadded) RSA: the public operation, or the private one.
inline Bytes RsaRaw(EVP_PKEY* key, const Bytes& in, bool bPrivate) {
  // The private operation goes through decrypt and the public one through encrypt, both without
  // padding. The input must therefore be exactly as long as the modulus and smaller than it in
  // value.
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EXPECT_EQ(bPrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  // Without padding the output is as long as the modulus, which is also the input's length.
  Bytes out(in.size());
  size_t len = out.size();
  const int rv = bPrivate ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                          : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size());
  EXPECT_EQ(rv, 1);
  out.resize(len);
  return out;
}

// 00 01 FF.. 00 || DigestInfo(SHA-256) || hash, k bytes.
inline Bytes Pkcs1Sha256Block(const Bytes& hash, size_t k) {
  // The last two bytes, 04 20, announce a 32-byte hash, so the hash passed in must have that
  // length.
  const Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes b = {0x00, 0x01};
  // The 3 counts the leading 00 01 and the 00 after the filling. For k = 256 that leaves 256 - 3 -
  // 19 - 32 = 202 bytes of FF. The subtraction is unsigned, so k must be at least 54.
  b.insert(b.end(), k - 3 - info.size() - hash.size(), 0xFF);
  b.push_back(0x00);
  return Cat({b, info, hash});
}

// Takes the hash itself, not the message. Any failing step gives false without a test failure, so
// callers can expect a bad signature to be rejected.
inline bool OpenSslVerifySha256(EVP_PKEY* key, const Bytes& hash, const Bytes& sig) {
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

// Key-file forms as the library writes them.
inline Bytes LenByte(size_t n) { return {static_cast<uint8_t>(n & 0xFF)}; }
// For a 2048-bit key the length 256 does not fit in one byte, and LenByte gives 00; a 1024-bit key
// gives 80. The whole form is 2 + 256 + 2 + 4 = 264 bytes for 2048 bits.
inline Bytes RsaPublicForm(const SRsaParts& r) {
  return Cat({{0x6E}, LenByte(r.k), r.n, {0x65, 0x04}, r.e});
}
// Five parts of equal length share one length byte. For 2048 bits this is five times 2 + 128, so
// 650 bytes.
inline Bytes RsaCrtForm(const SRsaParts& r) {
  const Bytes h = LenByte(r.k / 2);
  return Cat({{0x70}, h, r.p, {0x71}, h, r.q, {0x50}, h, r.dp, {0x51}, h, r.dq, {0x49}, h, r.qinv});
}
// The private parts come first, then the public form: 650 + 264 = 914 bytes for 2048 bits, which
// fits the 1024-byte files that SKeyCard creates.
inline Bytes RsaCoreForm(const SRsaParts& r) { return Cat({RsaCrtForm(r), RsaPublicForm(r)}); }

// ---- SM2 ----------------------------------------------------------------

inline const Bytes kDefaultId = {'1', '2', '3', '4', '5', '6', '7', '8',
                                 '1', '2', '3', '4', '5', '6', '7', '8'};

// Both parts are big-endian, and the point has no leading 04 byte.
struct SSm2Key {
  Bytes d;   // 32 bytes
  Bytes xy;  // 64 bytes
};

inline Ossl<EC_GROUP> Sm2Group() { return Ossl<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_sm2)); }

// Each coordinate is padded to 32 bytes, so a small x cannot shift y.
inline Bytes PointBytes(const EC_GROUP* g, const EC_POINT* pt) {
  Ossl<BIGNUM> x(BN_new()), y(BN_new());
  EXPECT_EQ(EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), nullptr), 1);
  return Cat({BnBytes(x.get(), 32), BnBytes(y.get(), 32)});
}
// Needs all 64 bytes. OpenSSL rejects coordinates that are not on the curve, which fails the
// expectation.
inline Ossl<EC_POINT> PointOf(const EC_GROUP* g, const Bytes& xy) {
  Ossl<EC_POINT> pt(EC_POINT_new(g));
  Ossl<BIGNUM> x = Bn(Slice(xy, 0, 32)), y = Bn(Slice(xy, 32, 32));
  EXPECT_EQ(EC_POINT_set_affine_coordinates(g, pt.get(), x.get(), y.get(), nullptr), 1);
  return pt;
}

inline SSm2Key NewSm2Key() {
  auto g = Sm2Group();
  Ossl<BIGNUM> d(BN_new());
  // BN_rand_range can return 0, which is no private key, so it is drawn again.
  do {
    EXPECT_EQ(BN_rand_range(d.get(), EC_GROUP_get0_order(g.get())), 1);
  } while (BN_is_zero(d.get()));
  Ossl<EC_POINT> pt(EC_POINT_new(g.get()));
  // With no other point given, this multiplies the curve's generator by d.
  EXPECT_EQ(EC_POINT_mul(g.get(), pt.get(), d.get(), nullptr, nullptr, nullptr), 1);
  return {BnBytes(d.get(), 32), PointBytes(g.get(), pt.get())};
}

// With bPrivate false, k.d is never handed to OpenSSL, so callers that know only the point may put
// any filler there.
inline Ossl<EVP_PKEY> Sm2Pkey(const SSm2Key& k, bool bPrivate) {
  // OpenSSL expects an encoded point, and the prefix 04 marks it as uncompressed.
  Bytes pub = Cat({{0x04}, k.xy});
  Ossl<BIGNUM> d = Bn(k.d);
  Ossl<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  // The builder refers to pub without copying it, so pub has to stay alive until the parameters
  // are built.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (bPrivate) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  Ossl<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // The selection has to agree with what was pushed above: a key pair only when the private number
  // is among the parameters.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, bPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                              params.get()),
            1);
  return Ossl<EVP_PKEY>(key);
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), from the curve's
// parameters as OpenSSL holds them.
inline Bytes Sm2Z(const Bytes& id, const Bytes& xy) {
  auto g = Sm2Group();
  Ossl<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
  EXPECT_EQ(EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), nullptr), 1);
  // The length of the ID counts in bits: 16 characters give 128, written as 00 80.
  const uint16_t bits = static_cast<uint16_t>(id.size() * 8);
  // Each curve value takes its full 32 bytes, because a dropped leading zero would change the
  // hash. With the 16-byte ID the input is 2 + 16 + 6 * 32 = 210 bytes.
  return Digest(EVP_sm3(), Cat({Be16(bits), id, BnBytes(a.get(), 32), BnBytes(b.get(), 32),
                                PointBytes(g.get(), EC_GROUP_get0_generator(g.get())), xy}));
}

// e = SM3(Z || M) for the default ID.
inline Bytes Sm2E(const Bytes& xy, const Bytes& msg) {
  return Digest(EVP_sm3(), Cat({Sm2Z(kDefaultId, xy), msg}));
}

// OpenSSL's SM2 signature over a message (Z with the default ID), as r || s.
inline Bytes OpenSslSm2Sign(const SSm2Key& k, const Bytes& msg) {
  Ossl<EVP_PKEY> key = Sm2Pkey(k, true);
  Ossl<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  // The ID goes into the context before DigestSignInit, since Z, which depends on it, is hashed
  // ahead of the message.
  EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, kDefaultId.data(), kDefaultId.size()), 1);
  // The digest context does not take ownership of pctx here, which is why it is freed by hand
  // further down.
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()), 1);
  size_t len = 0;
  // This call only asks for the largest possible size; the second one signs and sets len to the
  // size used.
  EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()), 1);
  Bytes der(len);
  EXPECT_EQ(EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()), 1);
  EVP_PKEY_CTX_free(pctx);
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy of the buffer's address.
  const uint8_t* pp = der.data();
  Ossl<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &pp, static_cast<long>(len)));
  // DER drops leading zeros from r and s; padding both to 32 bytes restores the fixed 64-byte
  // form.
  return Cat({BnBytes(ECDSA_SIG_get0_r(sig.get()), 32), BnBytes(ECDSA_SIG_get0_s(sig.get()), 32)});
}

inline bool OpenSslSm2Verify(const Bytes& xy, const Bytes& msg, const Bytes& rs) {
  // The 32 bytes of 01 only fill the private field, which Sm2Pkey ignores for a public key.
  Ossl<EVP_PKEY> key = Sm2Pkey({Bytes(32, 1), xy}, false);
  Ossl<ECDSA_SIG> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes over both numbers, so they are released from their wrappers to avoid a
  // double free.
  ECDSA_SIG_set0(sig.get(), Bn(Slice(rs, 0, 32)).release(), Bn(Slice(rs, 32, 32)).release());
  unsigned char* der = nullptr;
  // With a null pointer given, OpenSSL allocates the buffer itself; OPENSSL_free gives it back
  // below.
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  Ossl<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  EVP_PKEY_CTX_set1_id(pctx, kDefaultId.data(), kDefaultId.size());
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
  // The result is returned and not expected, so a test can also check that an altered message or
  // signature fails.
  const bool bOk =
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen), msg.data(), msg.size()) == 1;
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return bOk;
}

// OpenSSL's SM2 ciphertext is DER: SEQUENCE { INTEGER x, INTEGER y,
// OCTET STRING C3, OCTET STRING C2 }. These take it apart and build it.
struct SSm2Cipher {
  // c1 is the point as x || y without a leading 04, c3 the 32-byte SM3 value, and c2 is as long as
  // the message.
  Bytes c1, c3, c2;
};

inline Bytes DerTlv(uint8_t tag, const Bytes& v) {
  Bytes out = {tag};
  // Lengths below 128 take one byte, up to 255 the prefix 81 and one byte, and above that 82 and
  // two bytes. So 136 becomes 81 88. Values over 65535 bytes are outside what this can encode.
  if (v.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(v.size()));
  } else if (v.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(v.size())});
  } else {
    out.push_back(0x82);
    const Bytes len = Be16(static_cast<uint16_t>(v.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  return Cat({out, v});
}
inline Bytes DerInt(const Bytes& be) {
  Ossl<BIGNUM> b = Bn(be);
  Bytes v(static_cast<size_t>(BN_num_bytes(b.get())));
  BN_bn2bin(b.get(), v.data());
  // DER integers are signed and as short as possible. A coordinate starting with 9A needs a 00
  // before it to stay positive and takes 33 bytes; zero, which has no bytes here, is written as a
  // single 00.
  if (v.empty() || (v[0] & 0x80) != 0) v.insert(v.begin(), 0x00);
  return DerTlv(0x02, v);
}
inline Bytes ToDer(const SSm2Cipher& c) {
  // C3 comes before C2 in the sequence, and the order here has to match the one FromDer reads.
  return DerTlv(0x30, Cat({DerInt(Slice(c.c1, 0, 32)), DerInt(Slice(c.c1, 32, 32)),
                           DerTlv(0x04, c.c3), DerTlv(0x04, c.c2)}));
}
inline SSm2Cipher FromDer(const Bytes& der) {
  size_t at = 0;
  // Reads one item at the current position, checks its tag, returns its value and moves past it.
  // It assumes well-formed input and does not check lengths against the end.
  auto item = [&der, &at](uint8_t tag) {
    EXPECT_EQ(der[at], tag);
    size_t len = der[at + 1], hdr = 2;
    if (len == 0x81) len = der[at + 2], hdr = 3;
    if (len == 0x82) len = static_cast<size_t>(der[at + 2] << 8 | der[at + 3]), hdr = 4;
    Bytes v = Slice(der, at + hdr, len);
    at += hdr + len;
    return v;
  };
  item(0x30);  // the sequence; step back into it
  // Reading the sequence as an item moved past everything inside it. The position goes back to
  // just after its header, which is 2, 3 or 4 bytes long depending on the length form.
  at = der[1] == 0x81 ? 3 : der[1] == 0x82 ? 4 : 2;
  auto fixed = [](Bytes v) {
    while (v.size() > 32) v.erase(v.begin());
    // Undoes the DER shortening: a 33-byte integer has already lost its leading 00, and a 31-byte
    // one gains a zero in front.
    v.insert(v.begin(), 32 - v.size(), 0x00);
    return v;
  };
  SSm2Cipher c;
  const Bytes x = fixed(item(0x02)), y = fixed(item(0x02));
  c.c1 = Cat({x, y});
  c.c3 = item(0x04);
  c.c2 = item(0x04);
  return c;
}

inline SSm2Cipher OpenSslSm2Encrypt(const Bytes& xy, const Bytes& m) {
  Ossl<EVP_PKEY> key = Sm2Pkey({Bytes(32, 1), xy}, false);
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m.data(), m.size()), 1);
  Bytes der(len);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &len, m.data(), m.size()), 1);
  // The size from the first call can be larger than what is written, so the spare bytes must go
  // before the DER is taken apart.
  der.resize(len);
  return FromDer(der);
}

inline Bytes OpenSslSm2Decrypt(const SSm2Key& k, const SSm2Cipher& c) {
  Ossl<EVP_PKEY> key = Sm2Pkey(k, true);
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const Bytes der = ToDer(c);
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()), 1);
  Bytes m(len);
  // An empty result stands for a refused ciphertext, so a test can expect a failure without the
  // helper reporting one.
  if (EVP_PKEY_decrypt(ctx.get(), m.data(), &len, der.data(), der.size()) != 1) return {};
  m.resize(len);
  return m;
}

// Two tagged coordinates of 32 bytes each, 68 bytes in all; 0x20 is the length.
inline Bytes Sm2PublicForm(const Bytes& xy) {
  return Cat({{0x78, 0x20}, Slice(xy, 0, 32), {0x79, 0x20}, Slice(xy, 32, 32)});
}
inline Bytes Sm2PrivateForm(const Bytes& d) { return Cat({{0x64, 0x20}, d}); }

// ---- The card -----------------------------------------------------------

constexpr uint16_t kKeyApp = 0x4F02;
// Container 0: exchange pair (k = 0) and signature pair (k = 1).
constexpr uint16_t kPriExch = 0x2F11, kPriSign = 0x2F12;
// Each public file id is 0x20 above the private one of the same pair: 2F11 goes with 2F31 and 2F12
// with 2F32.
constexpr uint16_t kPubExch = 0x2F31, kPubSign = 0x2F32;
inline const std::string kKeyUser = "12345678";
inline const std::string kKeyAdmin = "admin-pin-9";

// A card with an application, container 0's four key files (1024 bytes,
// the attribute bytes the library gives them) and the user logged in.
struct SKeyCard {
  // The constructor uses expectations, which do not stop the test, so a failed step here shows up
  // as a failure and the later commands still run.
  explicit SKeyCard(EGeneration g = EGeneration::V2) : card(Options(g)), d(card), gen(g) {
    const auto seeds = card.GetImage().SeedKeys();
    // Kept for WritePrivate, because the application is created with this same key below.
    k112.assign(seeds.k112.begin(), seeds.k112.end());
    EXPECT_EQ(d.CreateApp(g, kKeyApp, kKeyAdmin, 10, kKeyUser, 3,
                          Bytes(seeds.k64.begin(), seeds.k64.end()), k112),
              0x9000);
    for (uint16_t k = 0; k < 2; ++k) {
      // The access byte shared by both files of a pair: 1F for the exchange pair and 20 for the
      // signature pair.
      const uint8_t s = static_cast<uint8_t>(0x1F + k);
      EXPECT_EQ(d.CreateEF(g, 0x00, kPubExch + k, 1024, {0xF0, 0xF0, s, 0x00}), 0x9000);
      EXPECT_EQ(d.CreateEF(g, 0x04, kPriExch + k, 1024, {0xEF, 0xF2, s, 0xF0}, true), 0x9000);
    }
    // Logging in comes last, so a test starts with the user PIN already verified.
    EXPECT_EQ(d.Verify(kKeyUser, 0), 0x9000);
  }
  // Static because it runs in the initializer of card, before any member exists.
  static vtoken::SImageOptions Options(EGeneration g) {
    vtoken::SImageOptions opt;
    opt.generation = g;
    return opt;
  }

  // Looks the file up by its full path from the MF, so the current selection on the card does not
  // matter. The image is kept in a local because node points into it. A missing file gives empty
  // bytes.
  Bytes File(uint16_t fid) const {
    const auto image = card.GetImage();
    const vtoken::SFileNode* node = image.Find(std::vector<uint16_t>{0x3F00, kKeyApp, fid});
    return node != nullptr ? node->content : Bytes();
  }
  uint16_t Send(const Bytes& cmd) { return d.Send(cmd); }
  Bytes Out() const { return d.Out(); }

  // A public-key file written in clear, a private-key file with the secure
  // write under the application's K112, 200 bytes per command.
  void WritePublic(uint16_t fid, const Bytes& form) {
    // ASSERT needs a function returning void and leaves only this helper on failure; the calling
    // test goes on.
    ASSERT_EQ(d.Select(fid), 0x9000);
    // The 264-byte form of a 2048-bit public key goes out as 240 bytes at offset 0 and 24 at
    // offset 240.
    for (size_t at = 0; at < form.size(); at += 240) {
      const size_t n = std::min<size_t>(240, form.size() - at);
      // The offset travels big-endian in P1 and P2: 240 is 00 F0.
      const Bytes off = Be16(static_cast<uint16_t>(at));
      ASSERT_EQ(Send(Apdu(0x00, 0xD6, off[0], off[1], Slice(form, at, n))), 0x9000);
    }
  }
  void WritePrivate(uint16_t fid, const Bytes& form) {
    ASSERT_EQ(d.Select(fid), 0x9000);
    // A 914-byte private form takes five commands: four of 200 bytes and one of 114.
    for (size_t at = 0; at < form.size(); at += 200) {
      const size_t n = std::min<size_t>(200, form.size() - at);
      ASSERT_EQ(d.SecureWrite(k112, static_cast<uint16_t>(at), Slice(form, at, n)), 0x9000);
    }
  }

  // Data pieces as the library chains them: P2 00 with the first 128 bytes,
  // 01 with each further whole piece, 02 with the rest (Lc 0 when none).
  uint16_t Chain(uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& data) {
    // 300 bytes go out as 128 with P2 00, 128 with 01 and 44 with 02. Data of 128 bytes or fewer
    // still gets a second command, with an empty last piece.
    const size_t first = std::min<size_t>(128, data.size());
    const uint16_t sw = Send(Apdu(cla, ins, p1, 0x00, Slice(data, 0, first)));
    return sw != 0x9000 ? sw : Continue(cla, ins, p1, Slice(data, first, data.size() - first));
  }
  // Pieces after a separate first command: 01 for each whole 128 bytes,
  // then 02 with the rest.
  uint16_t Continue(uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& data) {
    size_t at = 0;
    uint16_t sw = 0x9000;
    // Stops at the first status other than 9000, which is then returned, so a test sees the error
    // of the piece that caused it.
    for (; sw == 0x9000 && data.size() - at >= 128; at += 128)
      sw = Send(Apdu(cla, ins, p1, 0x01, Slice(data, at, 128)));
    if (sw != 0x9000) return sw;
    // Sent even when nothing is left, because P2 02 is what marks the end of the chain. Its status
    // is the result, and Out() then holds the reply to this last command.
    return Send(Apdu(cla, ins, p1, 0x02, Slice(data, at, data.size() - at)));
  }

  // Must stay ahead of d: members are built in the order they are declared, and d is built from
  // card.
  vtoken::CCard card;
  SCardDriver d;
  EGeneration gen;
  Bytes k112;
};

}  // namespace vtkit
