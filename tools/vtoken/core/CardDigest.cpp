/*
 * Runs one incremental hash in which a null context means idle: Init creates the context, and a
 * failed step or the final digest drops it, so Update and Final then fail until the next Init.
 */
#include "vtoken/core/CardDigest.h"

namespace vtoken {

namespace {

const EVP_MD* MdOf(EDigest alg) {
  switch (alg) {
    case EDigest::SHA1:
      return EVP_sha1();
    case EDigest::SHA256:
      return EVP_sha256();
    case EDigest::SM3:
      return EVP_sm3();
  }
  return nullptr;
}

}  // namespace

bool CCardDigest::Init(EDigest alg) {
  m_ctx.reset(EVP_MD_CTX_new());
  m_alg = alg;
  if (m_ctx && EVP_DigestInit_ex(m_ctx.get(), MdOf(alg), nullptr) == 1) return true;
  m_ctx.reset();
  return false;
}

bool CCardDigest::Update(ByteView data) {
  if (!m_ctx) return false;
  if (data.empty() || EVP_DigestUpdate(m_ctx.get(), data.data(), data.size()) == 1) return true;
  m_ctx.reset();
  return false;
}

bool CCardDigest::Final(ByteView last, Bytes& digest) {
  if (!Update(last)) return false;
  // Sized for the largest digest, then cut to the n bytes written, 20 for SHA-1.
  digest.assign(EVP_MAX_MD_SIZE, 0);
  unsigned int n = 0;
  const bool bOk = EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &n) == 1;
  m_ctx.reset();
  digest.resize(bOk ? n : 0);
  return bOk;
}

}  // namespace vtoken
