/*
 * Turns the bytes of a card key file into an SCardKey and back. Both parsers clear the key first,
 * walk the tagged items with CItems and set alg last, so a false return leaves a cleared key. The
 * item views point into the caller's content and are copied into the key before the parser
 * returns. The writers lay out the same tags, and their RSA private form carries n and e, so it
 * parses without a paired file.
 */
#include "vtoken/core/KeyFiles.h"

#include <algorithm>

#include "vtoken/core/CardSm2.h"

namespace vtoken {

namespace {

constexpr uint8_t TAG_P = 0x70;
constexpr uint8_t TAG_Q = 0x71;
constexpr uint8_t TAG_DP = 0x50;
constexpr uint8_t TAG_DQ = 0x51;
constexpr uint8_t TAG_QINV = 0x49;

// A reader over a key form: items of tag, one length byte and the value.
class CItems {
 public:
  explicit CItems(ByteView in) : m_in(in) {}

  // The next item if it has this tag and this length byte; the value is
  // `size` bytes (the length byte of a 256-byte value is 00).
  bool Next(uint8_t tag, uint8_t lengthByte, size_t size, ByteView& value) {
    // The size test comes first so that both header bytes can be read. On a mismatch the reader
    // does not move, which lets a caller try another size or form from the same place.
    if (m_in.size() < 2 + size || m_in[0] != tag || m_in[1] != lengthByte) return false;
    value = m_in.subspan(2, size);
    m_in = m_in.subspan(2 + size);
    return true;
  }
  bool NextIs(uint8_t tag) const { return !m_in.empty() && m_in[0] == tag; }
  bool AtEnd() const { return m_in.empty(); }

 private:
  ByteView m_in;
};

// 128 gives 80 and 256 gives 00, so the parsers pass the size they expect instead of deriving it
// from this byte.
uint8_t LengthByte(size_t size) { return static_cast<uint8_t>(size & 0xFF); }

// 6E L n 65 04 e: the modulus must use all of its k bytes, e must not be 0.
bool ReadRsaPublic(CItems& items, crypto::SRsaKey& key) {
  ByteView n, e;
  for (size_t k : {size_t{128}, size_t{256}}) {
    CItems probe = items;
    if (probe.Next(TAG_RSA_N, LengthByte(k), k, n) && probe.Next(TAG_RSA_E, 0x04, 4, e)) {
      items = probe;
      if (n[0] == 0 || std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0; }))
        return false;
      key.n.assign(n.begin(), n.end());
      key.e.assign(e.begin(), e.end());
      return true;
    }
  }
  return false;
}

void Append(Bytes& out, uint8_t tag, ByteView value) {
  out.push_back(tag);
  out.push_back(LengthByte(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// Writes in place without a bounds check: out must have 2 + value.size() bytes left at `at`. The
// buffer does not grow, so no reallocation leaves a copy of a secret behind.
void AppendSecret(plat::CSecureBuffer& out, size_t& at, uint8_t tag, ByteView value) {
  out[at++] = tag;
  out[at++] = LengthByte(value.size());
  std::copy(value.begin(), value.end(), out.data() + at);
  at += value.size();
}

}  // namespace

void SCardKey::Clear() {
  alg = EKeyAlg::None;
  rsa.Clear();
  point.clear();
  d.Clear();
}

bool ParsePublicKey(ByteView content, bool bExact, SCardKey& key) {
  key.Clear();
  CItems items(content);
  ByteView x, y;
  if (items.NextIs(TAG_RSA_N)) {
    if (!ReadRsaPublic(items, key.rsa) || (bExact && !items.AtEnd())) {
      key.Clear();
      return false;
    }
    key.alg = EKeyAlg::Rsa;
    return true;
  }
  if (!items.Next(TAG_SM2_X, 0x20, 32, x) || !items.Next(TAG_SM2_Y, 0x20, 32, y) ||
      (bExact && !items.AtEnd())) {
    return false;
  }
  key.point.assign(x.begin(), x.end());
  key.point.insert(key.point.end(), y.begin(), y.end());
  if (!crypto::Sm2PointValid(key.point)) {
    key.Clear();
    return false;
  }
  key.alg = EKeyAlg::Sm2;
  return true;
}

bool ParsePrivateKey(ByteView content, ByteView publicContent, bool bExact, SCardKey& key) {
  key.Clear();
  CItems items(content);
  ByteView v;
  // A failed Next leaves items at byte 0 for the RSA forms below. For SM2 the point is computed
  // from d, so the private key carries its public half too.
  if (items.Next(TAG_SM2_D, 0x20, 32, v)) {
    if ((bExact && !items.AtEnd()) || !crypto::Sm2PublicFromPrivate(v, key.point)) {
      key.Clear();
      return false;
    }
    key.d = plat::CSecureBuffer(v.data(), v.size());
    key.alg = EKeyAlg::Sm2;
    return true;
  }
  crypto::SRsaKey& rsa = key.rsa;
  bool bOk = false;
  // h is half the modulus size: 64 for 1024 bits, 128 for 2048. All five parts must share it.
  for (size_t h : {size_t{64}, size_t{128}}) {
    CItems probe = items;
    ByteView p, q, dp, dq, qinv;
    if (probe.Next(TAG_P, LengthByte(h), h, p) && probe.Next(TAG_Q, LengthByte(h), h, q) &&
        probe.Next(TAG_DP, LengthByte(h), h, dp) && probe.Next(TAG_DQ, LengthByte(h), h, dq) &&
        probe.Next(TAG_QINV, LengthByte(h), h, qinv)) {
      rsa.p.Assign(p.data(), h);
      rsa.q.Assign(q.data(), h);
      rsa.dp.Assign(dp.data(), h);
      rsa.dq.Assign(dq.data(), h);
      rsa.qinv.Assign(qinv.data(), h);
      items = probe;
      bOk = crypto::RsaModulusFromPrimes(rsa);
      break;
    }
  }
  // Even without bExact, a 6E right after the CRT parts is read as n; a malformed item or another
  // modulus rejects the whole key.
  if (bOk && items.NextIs(TAG_RSA_N)) {
    // The core's form carries n and e: n must be the product of the primes.
    crypto::SRsaKey pub;
    bOk = ReadRsaPublic(items, pub) && pub.n == rsa.n;
    rsa.e = pub.e;
  } else if (bOk) {
    // A paired file that is empty, SM2 or of another modulus is no error: the key still loads, but
    // e is not taken from it.
    SCardKey paired;
    if (ParsePublicKey(publicContent, false, paired) && paired.IsRsa() && paired.rsa.n == rsa.n)
      rsa.e = paired.rsa.e;
  }
  if (!bOk || (bExact && !items.AtEnd())) {
    key.Clear();
    return false;
  }
  key.alg = EKeyAlg::Rsa;
  return true;
}

Bytes RsaPublicFile(const crypto::SRsaKey& key) {
  Bytes out;
  Append(out, TAG_RSA_N, key.n);
  Append(out, TAG_RSA_E, key.e);
  return out;
}

plat::CSecureBuffer RsaPrivateFile(const crypto::SRsaKey& key) {
  const Bytes pub = RsaPublicFile(key);
  // All five parts must be as long as p. For 1024 bits: 5 * (2 + 64) = 330, plus 136 for n and e,
  // gives 466.
  plat::CSecureBuffer out(5 * (2 + key.p.size()) + pub.size());
  size_t at = 0;
  AppendSecret(out, at, TAG_P, key.p.span());
  AppendSecret(out, at, TAG_Q, key.q.span());
  AppendSecret(out, at, TAG_DP, key.dp.span());
  AppendSecret(out, at, TAG_DQ, key.dq.span());
  AppendSecret(out, at, TAG_QINV, key.qinv.span());
  std::copy(pub.begin(), pub.end(), out.data() + at);
  return out;
}

// xy must hold at least 64 bytes, X before Y.
Bytes Sm2PublicFile(ByteView xy) {
  Bytes out;
  Append(out, TAG_SM2_X, xy.first(32));
  Append(out, TAG_SM2_Y, xy.subspan(32, 32));
  return out;
}

plat::CSecureBuffer Sm2PrivateFile(ByteView d) {
  plat::CSecureBuffer out(2 + d.size());
  size_t at = 0;
  AppendSecret(out, at, TAG_SM2_D, d);
  return out;
}

}  // namespace vtoken
