#pragma once
// SM2 computed with OpenSSL, apart from the library and from the virtual
// token's code: key pairs, signatures over a message (with Z of an ID, as
// OpenSSL computes it) or over a digest, encryption in OpenSSL's C1 C3 C2
// form converted to and from the GM/T 0016 cipher blob, Z, and the key
// agreement of GM/T 0003.3 with one side's ephemeral key known.
//
// Scalars are 32 bytes, points X || Y, 64 bytes, big-endian.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "skf.h"

namespace qvtest::sm2 {

using Bytes = std::vector<uint8_t>;

inline const Bytes& DefaultId() {
  static const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  return id;
}

struct SKeyPair {
  Bytes d;   // 32 bytes
  Bytes xy;  // 64 bytes
};

namespace detail {

template <class T, void (*F)(T*)>
struct SFree {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, SFree<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, SFree<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, SFree<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, SFree<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, SFree<EVP_PKEY, EVP_PKEY_free>>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, SFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdctxPtr = std::unique_ptr<EVP_MD_CTX, SFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SFree<ECDSA_SIG, ECDSA_SIG_free>>;

inline BnPtr Bn(const uint8_t* p, size_t n) { return BnPtr(BN_bin2bn(p, static_cast<int>(n), nullptr)); }
inline Bytes Bin32(const BIGNUM* bn) {
  Bytes out(32);
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), 32), 32);
  return out;
}

struct SCurve {
  GroupPtr group{EC_GROUP_new_by_curve_name(NID_sm2)};
  BnCtxPtr ctx{BN_CTX_new()};
  const BIGNUM* Order() const { return EC_GROUP_get0_order(group.get()); }
  PointPtr Point(const Bytes& xy) const {
    PointPtr pt(EC_POINT_new(group.get()));
    BnPtr x = Bn(xy.data(), 32), y = Bn(xy.data() + 32, 32);
    EXPECT_EQ(EC_POINT_set_affine_coordinates(group.get(), pt.get(), x.get(), y.get(), ctx.get()), 1);
    return pt;
  }
  Bytes Coords(const EC_POINT* pt) const {
    BnPtr x(BN_new()), y(BN_new());
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), pt, x.get(), y.get(), ctx.get()), 1);
    Bytes out = Bin32(x.get());
    const Bytes yb = Bin32(y.get());
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
  }
};

inline Bytes Sm3(const Bytes& in) {
  Bytes out(32);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr), 1);
  return out;
}

// An OpenSSL key of the pair (d may be empty for a public key).
inline PkeyPtr Pkey(const Bytes& d, const Bytes& xy) {
  std::unique_ptr<OSSL_PARAM_BLD, SFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  Bytes pub = {0x04};
  pub.insert(pub.end(), xy.begin(), xy.end());
  BnPtr priv = d.empty() ? nullptr : Bn(d.data(), d.size());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  std::unique_ptr<OSSL_PARAM, SFree<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return PkeyPtr(pkey);
}

// DER: one item's content at p (tag checked); p moves past it.
inline Bytes DerTake(const uint8_t*& p, const uint8_t* end, uint8_t tag) {
  EXPECT_LT(p + 2, end + 1);
  EXPECT_EQ(*p, tag);
  ++p;
  size_t len = *p++;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | *p++;
  }
  Bytes out(p, p + len);
  p += len;
  return out;
}
inline Bytes DerItem(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes DerInteger(const Bytes& be32) {
  size_t i = 0;
  while (i + 1 < be32.size() && be32[i] == 0) ++i;
  Bytes v(be32.begin() + static_cast<long>(i), be32.end());
  if (v[0] & 0x80) v.insert(v.begin(), 0x00);
  return DerItem(0x02, v);
}
inline Bytes Right32(const Bytes& v) {
  Bytes out(32, 0);
  const size_t n = std::min<size_t>(v.size(), 32);
  std::memcpy(out.data() + 32 - n, v.data() + v.size() - n, n);
  return out;
}

}  // namespace detail

inline SKeyPair Generate() {
  detail::PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EXPECT_TRUE(pkey);
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  detail::BnPtr dp(d);
  uint8_t pub[65];
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &n), 1);
  EXPECT_EQ(n, 65u);
  return {detail::Bin32(dp.get()), Bytes(pub + 1, pub + 65)};
}

// GM/T 0016 blobs of a pair.
inline ECCPUBLICKEYBLOB PublicBlob(const Bytes& xy) {
  ECCPUBLICKEYBLOB b;
  std::memset(&b, 0, sizeof(b));
  b.BitLen = 256;
  std::memcpy(b.XCoordinate + 32, xy.data(), 32);
  std::memcpy(b.YCoordinate + 32, xy.data() + 32, 32);
  return b;
}
inline ECCPRIVATEKEYBLOB PrivateBlob(const Bytes& d) {
  ECCPRIVATEKEYBLOB b;
  std::memset(&b, 0, sizeof(b));
  b.BitLen = 256;
  std::memcpy(b.PrivateKey + 32, d.data(), 32);
  return b;
}
inline Bytes PointOfBlob(const ECCPUBLICKEYBLOB& b) {
  Bytes xy(b.XCoordinate + 32, b.XCoordinate + 64);
  xy.insert(xy.end(), b.YCoordinate + 32, b.YCoordinate + 64);
  return xy;
}

// A fresh pair with its GM/T 0016 blobs, as the tests hand keys in.
struct STestKey {
  SKeyPair pair = Generate();
  ECCPUBLICKEYBLOB pub = PublicBlob(pair.xy);
  ECCPRIVATEKEYBLOB pri = PrivateBlob(pair.d);
};

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
inline Bytes Z(const Bytes& id, const Bytes& xy) {
  detail::SCurve c;
  detail::BnPtr p(BN_new()), a(BN_new()), b(BN_new());
  EXPECT_EQ(EC_GROUP_get_curve(c.group.get(), p.get(), a.get(), b.get(), c.ctx.get()), 1);
  const size_t bits = id.size() * 8;
  Bytes in = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  in.insert(in.end(), id.begin(), id.end());
  for (const Bytes& part :
       {detail::Bin32(a.get()), detail::Bin32(b.get()), c.Coords(EC_GROUP_get0_generator(c.group.get())), xy}) {
    in.insert(in.end(), part.begin(), part.end());
  }
  return detail::Sm3(in);
}

// e = SM3(Z || M), the digest an SM2 signature over M is made on.
inline Bytes Digest(const Bytes& id, const Bytes& xy, const Bytes& msg) {
  Bytes in = Z(id, xy);
  in.insert(in.end(), msg.begin(), msg.end());
  return detail::Sm3(in);
}

// r || s as DER and back.
inline Bytes SigDer(const Bytes& rs) {
  return detail::DerItem(0x30, [&] {
    Bytes v = detail::DerInteger(Bytes(rs.begin(), rs.begin() + 32));
    const Bytes s = detail::DerInteger(Bytes(rs.begin() + 32, rs.end()));
    v.insert(v.end(), s.begin(), s.end());
    return v;
  }());
}

// OpenSSL verifies r || s over the message, computing Z of the ID itself.
inline bool VerifyMessage(const Bytes& xy, const Bytes& id, const Bytes& msg, const Bytes& rs) {
  detail::PkeyPtr pkey = detail::Pkey({}, xy);
  detail::MdctxPtr md(EVP_MD_CTX_new());
  detail::PctxPtr pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size())), 1);
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()), 1);
  const Bytes der = SigDer(rs);
  return EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// OpenSSL's signature over the message with Z of the ID, as r || s.
inline Bytes SignMessage(const SKeyPair& key, const Bytes& id, const Bytes& msg) {
  detail::PkeyPtr pkey = detail::Pkey(key.d, key.xy);
  detail::MdctxPtr md(EVP_MD_CTX_new());
  detail::PctxPtr pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size())), 1);
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()), 1);
  uint8_t der[80];
  size_t n = sizeof(der);
  EXPECT_EQ(EVP_DigestSign(md.get(), der, &n, msg.data(), msg.size()), 1);
  const uint8_t* p = der;
  const uint8_t* end = der + n;
  Bytes seq = detail::DerTake(p, end, 0x30);
  const uint8_t* q = seq.data();
  Bytes rs = detail::Right32(detail::DerTake(q, seq.data() + seq.size(), 0x02));
  const Bytes s = detail::Right32(detail::DerTake(q, seq.data() + seq.size(), 0x02));
  rs.insert(rs.end(), s.begin(), s.end());
  return rs;
}

inline ECCSIGNATUREBLOB SignatureBlob(const Bytes& rs) {
  ECCSIGNATUREBLOB b;
  std::memset(&b, 0, sizeof(b));
  std::memcpy(b.r + 32, rs.data(), 32);
  std::memcpy(b.s + 32, rs.data() + 32, 32);
  return b;
}
inline Bytes RS(const ECCSIGNATUREBLOB& b) {
  Bytes rs(b.r + 32, b.r + 64);
  rs.insert(rs.end(), b.s + 32, b.s + 64);
  return rs;
}

// The bytes of a cipher blob (164 + n), as a caller allocates it.
inline ECCCIPHERBLOB* AsCipherBlob(Bytes& blob) { return reinterpret_cast<ECCCIPHERBLOB*>(blob.data()); }
inline constexpr size_t kCipherBlobFixed = 164;

// OpenSSL's encryption (DER of x, y, C3, C2) as a GM/T 0016 cipher blob.
inline Bytes Encrypt(const Bytes& xy, const Bytes& m) {
  detail::PkeyPtr pkey = detail::Pkey({}, xy);
  detail::PctxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, m.data(), m.size()), 1);
  Bytes der(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &n, m.data(), m.size()), 1);
  der.resize(n);
  const uint8_t* p = der.data();
  Bytes seq = detail::DerTake(p, der.data() + der.size(), 0x30);
  const uint8_t* q = seq.data();
  const uint8_t* end = seq.data() + seq.size();
  const Bytes x = detail::Right32(detail::DerTake(q, end, 0x02));
  const Bytes y = detail::Right32(detail::DerTake(q, end, 0x02));
  const Bytes c3 = detail::DerTake(q, end, 0x04);
  const Bytes c2 = detail::DerTake(q, end, 0x04);
  Bytes blob(kCipherBlobFixed + c2.size(), 0);
  std::memcpy(blob.data() + 32, x.data(), 32);
  std::memcpy(blob.data() + 96, y.data(), 32);
  std::memcpy(blob.data() + 128, c3.data(), 32);
  const uint32_t ulLen = static_cast<uint32_t>(c2.size());
  std::memcpy(blob.data() + 160, &ulLen, 4);
  std::memcpy(blob.data() + 164, c2.data(), c2.size());
  return blob;
}

// OpenSSL's decryption of a GM/T 0016 cipher blob; empty when it refuses.
inline Bytes Decrypt(const Bytes& d, const Bytes& xy, const ECCCIPHERBLOB& blob) {
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(&blob);
  Bytes content = detail::DerInteger(Bytes(pb + 32, pb + 64));
  for (const Bytes& part :
       {detail::DerInteger(Bytes(pb + 96, pb + 128)), detail::DerItem(0x04, Bytes(pb + 128, pb + 160)),
        detail::DerItem(0x04, Bytes(pb + 164, pb + 164 + blob.CipherLen))}) {
    content.insert(content.end(), part.begin(), part.end());
  }
  const Bytes der = detail::DerItem(0x30, content);
  detail::PkeyPtr pkey = detail::Pkey(d, xy);
  detail::PctxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  Bytes out(der.size());
  size_t n = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) != 1) return {};
  out.resize(n);
  return out;
}

// A GM/T 0016 envelope of the pair for a container whose signature key is
// signPub: a session key enciphered under it, and the private key under the
// session key in SM4-ECB or two-key triple-DES CBC (zero IV), enciphered as
// the second half of its 64-byte field alone (bHalf) or as the whole field.
inline Bytes Envelope(const SKeyPair& pair, const Bytes& signPub, ULONG ulAlg = SGD_SM4_ECB, bool bHalf = true) {
  Bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + 3 * i);
  Bytes field(64, 0);
  std::memcpy(field.data() + 32, pair.d.data(), 32);
  const Bytes plain = bHalf ? Bytes(field.begin() + 32, field.end()) : field;
  const bool bSm4 = ulAlg == SGD_SM4_ECB;
  const uint8_t abIv[8] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes enc(plain.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), bSm4 ? EVP_sm4_ecb() : EVP_des_ede_cbc(), nullptr, key.data(),
                               bSm4 ? nullptr : abIv),
            1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), enc.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), enc.data() + n, &m), 1);
  enc.resize(static_cast<size_t>(n + m));
  const Bytes wrapped = Encrypt(signPub, key);
  Bytes env(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
  auto* p = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
  p->Version = 1;
  p->ulSymmAlgID = ulAlg;
  p->ulBits = 256;
  std::memcpy(p->cbEncryptedPriKey + (bHalf ? 32 : 0), enc.data(), enc.size());
  p->PubKey = PublicBlob(pair.xy);
  std::memcpy(&p->ECCCipherBlob, wrapped.data(), wrapped.size());
  return env;
}
inline ENVELOPEDKEYBLOB* AsEnvelope(Bytes& b) { return reinterpret_cast<ENVELOPEDKEYBLOB*>(b.data()); }

// One side of the GM/T 0003.3 key agreement: own static d and ephemeral r
// with R = r·G, the peer's static P and ephemeral R; ZA and ZB of the
// initiator and the responder. K = KDF(x || y of t·(P + x̄·R), ZA, ZB).
inline Bytes AgreedKey(const Bytes& d, const SKeyPair& ephemeral, const Bytes& peerP, const Bytes& peerR,
                       const Bytes& za, const Bytes& zb, size_t klen) {
  detail::SCurve c;
  BN_CTX* ctx = c.ctx.get();
  // x̄ = 2^127 + (x mod 2^127).
  auto xbar = [&](const Bytes& point) {
    detail::BnPtr x = detail::Bn(point.data(), 32);
    EXPECT_EQ(BN_mask_bits(x.get(), 127), 1);
    EXPECT_EQ(BN_set_bit(x.get(), 127), 1);
    return x;
  };
  detail::BnPtr t(BN_new()), dd = detail::Bn(d.data(), 32), r = detail::Bn(ephemeral.d.data(), 32);
  detail::BnPtr x1 = xbar(ephemeral.xy), x2 = xbar(peerR);
  EXPECT_EQ(BN_mod_mul(t.get(), x1.get(), r.get(), c.Order(), ctx), 1);
  EXPECT_EQ(BN_mod_add(t.get(), t.get(), dd.get(), c.Order(), ctx), 1);
  detail::PointPtr pr = c.Point(peerR), pp = c.Point(peerP), sum(EC_POINT_new(c.group.get()));
  EXPECT_EQ(EC_POINT_mul(c.group.get(), sum.get(), nullptr, pr.get(), x2.get(), ctx), 1);
  EXPECT_EQ(EC_POINT_add(c.group.get(), sum.get(), sum.get(), pp.get(), ctx), 1);
  EXPECT_EQ(EC_POINT_mul(c.group.get(), sum.get(), nullptr, sum.get(), t.get(), ctx), 1);
  Bytes in = c.Coords(sum.get());
  in.insert(in.end(), za.begin(), za.end());
  in.insert(in.end(), zb.begin(), zb.end());
  Bytes key;
  for (uint32_t ct = 1; key.size() < klen; ++ct) {
    Bytes block = in;
    for (int shift : {24, 16, 8, 0}) block.push_back(static_cast<uint8_t>(ct >> shift));
    const Bytes h = detail::Sm3(block);
    key.insert(key.end(), h.begin(), h.end());
  }
  key.resize(klen);
  return key;
}

}  // namespace qvtest::sm2
