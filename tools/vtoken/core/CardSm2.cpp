/*
 * Does SM2 signing, encryption and key agreement on raw fixed-length strings: 32-byte scalars and
 * digests, 64-byte points X || Y. Signing, verification and encryption build an OpenSSL key with
 * MakeKey and translate between the raw layout and the DER that OpenSSL reads and writes. Key
 * agreement and Z work directly on curve points and SM3. Scalars and points enter through
 * ScalarFrom and PointFrom, which hold the range and curve checks. Each operation builds its own
 * curve or key objects, so no state passes between calls.
 */
#include "vtoken/core/CardSm2.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

#include "vtoken/core/CardCrypto.h"
#include "vtoken/core/OsslPtr.h"

namespace vtoken::crypto {

namespace {

struct SParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct SParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// The curve with a context for its arithmetic. A group per operation keeps
// cards on different threads from sharing OpenSSL objects.
struct SCurve {
  EcGroupPtr group{EC_GROUP_new_by_curve_name(NID_sm2)};
  BnCtxPtr ctx{BN_CTX_secure_new()};
  bool Ok() const { return group && ctx; }
  const BIGNUM* Order() const { return EC_GROUP_get0_order(group.get()); }
};

// The point X || Y, checked to lie on the curve; null otherwise.
EcPointPtr PointFrom(const SCurve& c, ByteView xy) {
  // The length check comes first because the next line reads 64 bytes without looking at the size.
  if (xy.size() != SM2_POINT_LEN) return nullptr;
  BnPtr x = BnFrom(xy.data(), 32), y = BnFrom(xy.data() + 32, 32);
  EcPointPtr pt(EC_POINT_new(c.group.get()));
  if (!x || !y || !pt ||
      EC_POINT_set_affine_coordinates(c.group.get(), pt.get(), x.get(), y.get(), c.ctx.get()) !=
          1 ||
      EC_POINT_is_on_curve(c.group.get(), pt.get(), c.ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(c.group.get(), pt.get()) == 1) {
    return nullptr;
  }
  return pt;
}

// xy must have room for 64 bytes. The point at infinity has no affine coordinates and gives false.
bool PointTo(const SCurve& c, const EC_POINT* pt, uint8_t* xy) {
  BnPtr x = NewBn(), y = NewBn();
  return x && y && EC_POINT_is_at_infinity(c.group.get(), pt) != 1 &&
         EC_POINT_get_affine_coordinates(c.group.get(), pt, x.get(), y.get(), c.ctx.get()) == 1 &&
         BnTo(x.get(), xy, 32) && BnTo(y.get(), xy + 32, 32);
}

// d as a secret number in [1, n-2]; null otherwise.
BnPtr ScalarFrom(const SCurve& c, ByteView d) {
  if (d.size() != SM2_SCALAR_LEN) return nullptr;
  BnPtr k(BN_secure_new());
  BnPtr limit = NewBn();
  // limit becomes n-1 and k must be below it. The value n-1 is excluded because SM2 signing
  // divides by 1+d, which would then be 0 mod n.
  if (!k || !limit || BN_bin2bn(d.data(), static_cast<int>(d.size()), k.get()) == nullptr ||
      !BN_copy(limit.get(), c.Order()) || BN_sub_word(limit.get(), 1) != 1 || BN_is_zero(k.get()) ||
      BN_cmp(k.get(), limit.get()) >= 0) {
    return nullptr;
  }
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  return k;
}

// An OpenSSL SM2 key from d (may be empty) and the public point.
PkeyPtr MakeKey(ByteView d, ByteView xy) {
  // A non-empty d decides: xy is then ignored and the public point is computed from d, so the two
  // halves always match. Without d, xy must be a point on the curve.
  SCurve c;
  if (!c.Ok()) return nullptr;
  Bytes pub;
  BnPtr priv;
  if (!d.empty()) {
    priv = ScalarFrom(c, d);
    if (!priv || !Sm2PublicFromPrivate(d, pub)) return nullptr;
  } else {
    if (!PointFrom(c, xy)) return nullptr;
    pub.assign(xy.begin(), xy.end());
  }
  // OpenSSL takes the point as 65 bytes, the format octet followed by X || Y, while the rest of
  // this code leaves that octet out.
  uint8_t octets[1 + SM2_POINT_LEN];
  octets[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::copy(pub.begin(), pub.end(), octets + 1);
  std::unique_ptr<OSSL_PARAM_BLD, SParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets) !=
          1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)) {
    return nullptr;
  }
  // The builder only refers to octets and priv until this call copies them, so both must stay
  // alive up to here.
  std::unique_ptr<OSSL_PARAM, SParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// A null key gives a null context, so callers can nest MakeKey inside and test only the context.
// The context holds its own reference to the key, which lets the caller's temporary go away.
PkeyCtxPtr OpCtx(const PkeyPtr& key) {
  return key ? PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)) : nullptr;
}

// OpenSSL writes SM2 ciphertexts as SEQUENCE { INTEGER x, INTEGER y,
// OCTET STRING C3, OCTET STRING C2 }; these read and write that form.
bool DerItem(ByteView& in, uint8_t tag, ByteView& value) {
  // Takes one item off the front of in and leaves in at the next one; on false in is unchanged.
  // The value is a view into the same bytes, so the buffer must outlive it.
  if (in.size() < 2 || in[0] != tag) return false;
  // A byte up to 7F is the length itself. 81 90 means 144 in a 3-byte header and 82 01 00 means
  // 256 in a 4-byte one. The indefinite form 80 and longer length fields are refused.
  size_t len = in[1];
  size_t header = 2;
  if (len == 0x81 || len == 0x82) {
    header = len == 0x81 ? 3 : 4;
    if (in.size() < header) return false;
    len = len == 0x81 ? in[2] : static_cast<size_t>(GetBE16(in.data() + 2));
  } else if (len > 0x7F) {
    return false;
  }
  // header is already known to fit, so the subtraction cannot wrap, whereas adding the claimed
  // length first would need its own check.
  if (in.size() - header < len) return false;
  value = in.subspan(header, len);
  in = in.subspan(header + len);
  return true;
}

// A length of 16 is written as 10, 200 as 81 C8 and 300 as 82 01 2C. The longest form has two
// length bytes, so a value may be at most 65535 bytes.
void DerAppend(Bytes& out, uint8_t tag, ByteView value) {
  out.push_back(tag);
  if (value.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(value.size()));
  } else if (value.size() <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(value.size()));
  } else {
    out.push_back(0x82);
    AppendBE16(out, static_cast<uint16_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
}

// A coordinate as the shortest positive INTEGER.
void DerUnsigned(Bytes& out, ByteView be) {
  // The last byte is always kept, so zero becomes 02 01 00. The bytes 00 00 9A become 02 02 00 9A:
  // both zeros go, then one returns because the top bit of 9A would make the INTEGER negative. be
  // must not be empty.
  size_t skip = 0;
  while (skip + 1 < be.size() && be[skip] == 0) ++skip;
  Bytes v;
  if ((be[skip] & 0x80) != 0) v.push_back(0x00);
  v.insert(v.end(), be.begin() + static_cast<ptrdiff_t>(skip), be.end());
  DerAppend(out, 0x02, v);
}

// An INTEGER value as exactly 32 bytes; false when it is negative or longer.
bool UnsignedTo32(ByteView v, uint8_t* out) {
  // A coordinate with its top bit set arrives as 33 bytes with a leading 00, and a small one as
  // fewer than 32. The first loses its zero, the second is right-aligned: the value 05 becomes 31
  // zeros and 05.
  if (v.empty() || (v[0] & 0x80) != 0) return false;
  while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
  if (v.size() > 32) return false;
  std::fill(out, out + 32, 0);
  std::copy(v.begin(), v.end(), out + 32 - v.size());
  return true;
}

bool Sm3(ByteView data, uint8_t* out) {
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out, &n, EVP_sm3(), nullptr) == 1 &&
         n == SM2_HASH_LEN;
}

// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... as 32-bit big-endian counters.
bool Sm3Kdf(ByteView z, size_t klen, plat::CSecureBuffer& out) {
  // For klen 48 the first round copies 32 bytes of SM3(Z || 00000001) and the second the first 16
  // of SM3(Z || 00000002). Only the last four bytes of block change between rounds.
  out = plat::CSecureBuffer(klen);
  plat::CSecureBuffer block(z.size() + 4);
  std::copy(z.begin(), z.end(), block.data());
  uint8_t digest[SM2_HASH_LEN];
  bool bOk = true;
  for (uint32_t ct = 1, done = 0; bOk && done < klen; ++ct) {
    for (int i = 0; i < 4; ++i) block[z.size() + i] = static_cast<uint8_t>(ct >> (24 - 8 * i));
    bOk = Sm3(block.span(), digest);
    const size_t n = std::min<size_t>(SM2_HASH_LEN, klen - done);
    std::copy_n(digest, n, out.data() + done);
    done += static_cast<uint32_t>(n);
  }
  // The last digest holds output bytes, and for a cut final block also some beyond klen, so it
  // does not stay on the stack.
  Wipe(digest, sizeof digest);
  if (!bOk) out.Clear();
  return bOk;
}

// x̄ = 2^127 + (x mod 2^127) of a point X || Y.
BnPtr XBar(ByteView xy) {
  BnPtr x = BnFrom(xy.data(), 32);
  // Bits 0 to 126 stay, the higher ones go and bit 127 is set, so the result lies in [2^127,
  // 2^128). The same with 3 bits: 11010 is cut to 010 and becomes 1010. The caller guarantees at
  // least 32 bytes in xy.
  if (!x || BN_mask_bits(x.get(), 127) != 1 || BN_set_bit(x.get(), 127) != 1) return nullptr;
  return x;
}

}  // namespace

bool Sm2PointValid(ByteView xy) {
  SCurve c;
  return c.Ok() && PointFrom(c, xy) != nullptr;
}

bool Sm2ScalarValid(ByteView d) {
  SCurve c;
  return c.Ok() && ScalarFrom(c, d) != nullptr;
}

// Multiplies the generator by d. With d in [1, n-2] the result cannot be the point at infinity. On
// failure after the curve is set up, xy is left empty.
bool Sm2PublicFromPrivate(ByteView d, Bytes& xy) {
  SCurve c;
  if (!c.Ok()) return false;
  BnPtr k = ScalarFrom(c, d);
  EcPointPtr pt(EC_POINT_new(c.group.get()));
  xy.assign(SM2_POINT_LEN, 0);
  if (!k || !pt ||
      EC_POINT_mul(c.group.get(), pt.get(), k.get(), nullptr, nullptr, c.ctx.get()) != 1 ||
      !PointTo(c, pt.get(), xy.data())) {
    xy.clear();
    return false;
  }
  return true;
}

// With a toy order of 13 the range is 11, the random number 0 to 10 and the scalar 1 to 11, which
// is n-2. That is the range ScalarFrom accepts, so a generated scalar passes its check when the
// public point is computed.
bool Sm2Generate(plat::CSecureBuffer& d, Bytes& xy) {
  SCurve c;
  BnPtr k(BN_secure_new()), range = NewBn();
  // d in [1, n-2]: a random number below n-2, plus one.
  if (!c.Ok() || !k || !range || !BN_copy(range.get(), c.Order()) ||
      BN_sub_word(range.get(), 2) != 1 || BN_priv_rand_range(k.get(), range.get()) != 1 ||
      BN_add_word(k.get(), 1) != 1) {
    return false;
  }
  d = plat::CSecureBuffer(SM2_SCALAR_LEN);
  if (!BnTo(k.get(), d.data(), d.size()) || !Sm2PublicFromPrivate(d.span(), xy)) {
    d.Clear();
    return false;
  }
  return true;
}

// e is signed as it is: no Z and no message hash is added here, so the caller must have computed
// SM3(Z || M) already.
bool Sm2Sign(ByteView d, ByteView e, Bytes& rs) {
  if (e.size() != SM2_HASH_LEN) return false;
  PkeyCtxPtr ctx = OpCtx(MakeKey(d, {}));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) != 1) {
    return false;
  }
  // The first call gives an upper bound and the second sets len to the real size, which may be
  // smaller. The parse below therefore uses len and not the size of der.
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) != 1) return false;
  const uint8_t* p = der.data();
  std::unique_ptr<ECDSA_SIG, SSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return false;
  // r and s are padded to 32 bytes each. Without that, a value with a leading zero byte would move
  // s away from offset 32.
  rs.assign(64, 0);
  if (!BnTo(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) ||
      !BnTo(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32)) {
    rs.clear();
    return false;
  }
  return true;
}

// The return value says whether the check could be run and bValid holds the verdict. A wrong
// signature gives true with bValid false, so callers must look at both.
bool Sm2Verify(ByteView xy, ByteView e, ByteView rs, bool& bValid) {
  bValid = false;
  if (e.size() != SM2_HASH_LEN || rs.size() != 64) return false;
  PkeyPtr key = MakeKey({}, xy);
  if (!key) return true;  // not a point: nothing verifies under it
  std::unique_ptr<ECDSA_SIG, SSigFree> sig(ECDSA_SIG_new());
  BnPtr r = BnFrom(rs.data(), 32), s = BnFrom(rs.data() + 32, 32);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // A successful ECDSA_SIG_set0 hands r and s to sig, so they must be released here or they would
  // be freed twice. When it fails they still belong to the BnPtrs.
  r.release();
  s.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is freed right after the check
  // and before the result is judged.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  PkeyCtxPtr ctx = OpCtx(key);
  const int rv = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
                     ? EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), e.data(), e.size())
                     : -1;
  OPENSSL_free(der);
  // OpenSSL returns 1 for a good signature, 0 for a bad one and a negative value for an error.
  if (rv < 0) return false;
  bValid = rv == 1;
  return true;
}

// OpenSSL's C3 before C2 is turned into C1 || C2 || C3, with C1 as a bare 64-byte point. A 16-byte
// message gives 64+16+32 = 112 bytes. An empty message is refused.
bool Sm2Encrypt(ByteView xy, ByteView m, Bytes& c1c2c3) {
  if (m.empty()) return false;
  PkeyCtxPtr ctx = OpCtx(MakeKey({}, xy));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m.data(), m.size()) != 1) {
    return false;
  }
  Bytes der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, m.data(), m.size()) != 1) return false;
  // The views point into der. The two emptiness checks make sure that nothing follows the SEQUENCE
  // or its four items, and the size checks fix where C2 and C3 lie in the output.
  ByteView in(der.data(), len), seq, x, y, c3, c2;
  if (!DerItem(in, 0x30, seq) || !in.empty() || !DerItem(seq, 0x02, x) || !DerItem(seq, 0x02, y) ||
      !DerItem(seq, 0x04, c3) || !DerItem(seq, 0x04, c2) || !seq.empty() ||
      c3.size() != SM2_HASH_LEN || c2.size() != m.size()) {
    return false;
  }
  c1c2c3.assign(SM2_POINT_LEN, 0);
  if (!UnsignedTo32(x, c1c2c3.data()) || !UnsignedTo32(y, c1c2c3.data() + 32)) {
    c1c2c3.clear();
    return false;
  }
  c1c2c3.insert(c1c2c3.end(), c2.begin(), c2.end());
  c1c2c3.insert(c1c2c3.end(), c3.begin(), c3.end());
  return true;
}

// Note the argument order, C3 before C2, as in the DER. OpenSSL recomputes C3 from the plaintext,
// so altered input gives false. m is replaced only on success.
bool Sm2Decrypt(ByteView d, ByteView c1, ByteView c3, ByteView c2, plat::CSecureBuffer& m) {
  if (c1.size() != SM2_POINT_LEN || c3.size() != SM2_HASH_LEN || c2.empty() || !Sm2PointValid(c1)) {
    return false;
  }
  // The SEQUENCE header needs the body length, so the body is built first. With both coordinates
  // at 33 value bytes and 16 bytes of C2 it is 35+35+34+18 = 122 bytes, header 30 7A; with 32
  // bytes of C2 it is 138, header 30 81 8A.
  Bytes body;
  DerUnsigned(body, c1.first(32));
  DerUnsigned(body, c1.subspan(32));
  DerAppend(body, 0x04, c3);
  DerAppend(body, 0x04, c2);
  Bytes der;
  DerAppend(der, 0x30, body);
  PkeyCtxPtr ctx = OpCtx(MakeKey(d, {}));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) {
    return false;
  }
  // len is only an upper bound here. The decrypt call sets the true length, which must equal that
  // of C2 because SM2 encrypts by XOR with a key stream.
  plat::CSecureBuffer out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1 ||
      len != c2.size()) {
    return false;
  }
  out.Resize(len);
  m = std::move(out);
  return true;
}

bool Sm2Z(ByteView id, ByteView xy, Bytes& z) {
  // The length goes into the hash in bits as 16 bits: 8191 bytes are 65528 bits and fit, while
  // 8192 would be 65536 and wrap to 0.
  if (id.size() > 8191 || xy.size() != SM2_POINT_LEN) return false;
  SCurve c;
  BnPtr p = NewBn(), a = NewBn(), b = NewBn();
  Bytes msg;
  AppendBE16(msg, static_cast<uint16_t>(id.size() * 8));
  msg.insert(msg.end(), id.begin(), id.end());
  const size_t at = msg.size();
  // Room for a, b and the generator's X and Y, at offsets 0, 32 and 64 from at. With the public
  // point behind them, a 16-byte id makes a message of 2+16+128+64 = 210 bytes.
  msg.resize(at + 4 * 32);
  if (!c.Ok() || !p || !a || !b ||
      EC_GROUP_get_curve(c.group.get(), p.get(), a.get(), b.get(), c.ctx.get()) != 1 ||
      !BnTo(a.get(), msg.data() + at, 32) || !BnTo(b.get(), msg.data() + at + 32, 32) ||
      !PointTo(c, EC_GROUP_get0_generator(c.group.get()), msg.data() + at + 64)) {
    return false;
  }
  msg.insert(msg.end(), xy.begin(), xy.end());
  z.assign(SM2_HASH_LEN, 0);
  return Sm3(msg, z.data());
}

// The ephemeral scalar has the same range as a private key, which Sm2AgreedKey requires when it
// reads r back through ScalarFrom.
bool Sm2Ephemeral(plat::CSecureBuffer& r, Bytes& rPoint) { return Sm2Generate(r, rPoint); }

// Computes t = d + x̄own·r mod n and S = t·(Ppeer + x̄peer·Rpeer). The peer's point in brackets is
// its own t times the generator, so both sides reach the same S. za and zb are hashed in the order
// given, so both sides must pass them in the same order, not each its own first.
bool Sm2AgreedKey(ByteView d, ByteView r, ByteView rOwn, ByteView pPeer, ByteView rPeer,
                  ByteView za, ByteView zb, size_t klen, plat::CSecureBuffer& key) {
  SCurve c;
  if (!c.Ok() || rOwn.size() != SM2_POINT_LEN || klen == 0) return false;
  BnPtr dk = ScalarFrom(c, d), rk = ScalarFrom(c, r);
  EcPointPtr peer = PointFrom(c, pPeer), peerR = PointFrom(c, rPeer);
  // XBar reads 32 bytes unchecked. rOwn was measured above, but rPeer has only been through
  // PointFrom, whose result is not looked at until below, so its length is tested again here.
  BnPtr xOwn = XBar(rOwn), xPeer = rPeer.size() == SM2_POINT_LEN ? XBar(rPeer) : nullptr;
  BnPtr t(BN_secure_new());
  EcPointPtr q(EC_POINT_new(c.group.get())), s(EC_POINT_new(c.group.get()));
  if (!dk || !rk || !peer || !peerR || !xOwn || !xPeer || !t || !q || !s) return false;
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);
  uint8_t shared[SM2_POINT_LEN];
  // The chain forms t, then x̄peer·Rpeer, adds Ppeer and multiplies by t. PointTo fails on the
  // point at infinity, so no key is derived from it.
  const bool bOk =
      BN_mod_mul(t.get(), xOwn.get(), rk.get(), c.Order(), c.ctx.get()) == 1 &&
      BN_mod_add(t.get(), t.get(), dk.get(), c.Order(), c.ctx.get()) == 1 &&
      EC_POINT_mul(c.group.get(), q.get(), nullptr, peerR.get(), xPeer.get(), c.ctx.get()) == 1 &&
      EC_POINT_add(c.group.get(), q.get(), q.get(), peer.get(), c.ctx.get()) == 1 &&
      EC_POINT_mul(c.group.get(), s.get(), nullptr, q.get(), t.get(), c.ctx.get()) == 1 &&
      PointTo(c, s.get(), shared);
  if (!bOk) {
    Wipe(shared, sizeof shared);
    return false;
  }
  // Z for the KDF is Sx || Sy || za || zb. With two 32-byte hashes that is 128 bytes, and the KDF
  // appends its counter to them.
  plat::CSecureBuffer z(SM2_POINT_LEN + za.size() + zb.size());
  std::copy_n(shared, SM2_POINT_LEN, z.data());
  std::copy(za.begin(), za.end(), z.data() + SM2_POINT_LEN);
  std::copy(zb.begin(), zb.end(), z.data() + SM2_POINT_LEN + za.size());
  Wipe(shared, sizeof shared);
  return Sm3Kdf(z.span(), klen, key);
}

}  // namespace vtoken::crypto
