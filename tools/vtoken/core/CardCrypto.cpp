/*
 * Runs the card's ciphers, hash, random bytes and comparison on OpenSSL. The block cipher calls
 * all end in RunCipher, which checks key and block lengths and turns padding off; the generic ones
 * first choose the algorithm through CipherOf, which takes single DES from a private library
 * context. Results go to the caller's buffer, and failure is a false return, or an empty digest
 * from Sha1.
 */
#include "vtoken/core/CardCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace vtoken::crypto {

namespace {

struct SCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// A null cipher, a wrong key length or a partial block fails before out is touched. The input must
// not be a view of out, because out is zeroed before the cipher reads it.
bool RunCipher(const EVP_CIPHER* cipher, ByteView key, const uint8_t* iv, ByteView in, Bytes& out,
               bool bEncrypt) {
  if (cipher == nullptr) return false;
  const int block = EVP_CIPHER_get_block_size(cipher);
  if (block <= 0 || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) ||
      in.size() % static_cast<size_t>(block) != 0) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, SCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // With padding on, OpenSSL would add 16 bytes to a 16-byte SM4 input and write past the end of
  // out, which is only as long as the input.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, bEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  out.assign(in.size(), 0);
  if (in.empty()) return true;
  int produced = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &produced, in.data(), static_cast<int>(in.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &tail) != 1 ||
      static_cast<size_t>(produced + tail) != in.size()) {
    // Some plaintext may already be in the buffer, so it is erased before the length drops to
    // zero.
    Wipe(out);
    out.clear();
    return false;
  }
  return true;
}

// Single DES lives in OpenSSL's legacy provider. The card loads it into a
// library context of its own, so that the process's default context (which
// tests use as their oracle) stays as it is. Fetched once, kept for the
// life of the process.
const EVP_CIPHER* LegacyDes(bool bCbc) {
  // Loading a provider by name turns off OpenSSL's automatic fallback, so default is loaded
  // explicitly beside legacy. If a load fails both pointers stay null, and RunCipher turns that
  // into false.
  struct SLegacy {
    EVP_CIPHER* ecb = nullptr;
    EVP_CIPHER* cbc = nullptr;
    SLegacy() {
      OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
      if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr ||
          OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
        return;
      }
      ecb = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
      cbc = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    }
  };
  static const SLegacy legacy;
  return bCbc ? legacy.cbc : legacy.ecb;
}

const EVP_CIPHER* CipherOf(ECipher cipher, bool bCbc) {
  switch (cipher) {
    case ECipher::DES:
      return LegacyDes(bCbc);
    case ECipher::TDES2:
      return bCbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    case ECipher::TDES3:
      return bCbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case ECipher::SM4:
      return bCbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    case ECipher::AES128:
      return bCbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case ECipher::ARIA128:
      return bCbc ? EVP_aria_128_cbc() : EVP_aria_128_ecb();
    case ECipher::CAMELLIA128:
      return bCbc ? EVP_camellia_128_cbc() : EVP_camellia_128_ecb();
  }
  return nullptr;
}

}  // namespace

size_t CipherKeyLen(ECipher cipher) {
  switch (cipher) {
    case ECipher::DES:
      return 8;
    case ECipher::TDES3:
      return 24;
    default:
      return 16;
  }
}

size_t CipherBlockLen(ECipher cipher) {
  return cipher == ECipher::DES || cipher == ECipher::TDES2 || cipher == ECipher::TDES3 ? 8 : 16;
}

bool CipherEcb(ECipher cipher, ByteView key, ByteView in, Bytes& out, bool bEncrypt) {
  return RunCipher(CipherOf(cipher, false), key, nullptr, in, out, bEncrypt);
}

bool CipherCbc(ECipher cipher, ByteView key, ByteView iv, ByteView in, Bytes& out, bool bEncrypt) {
  // RunCipher gets only a raw pointer to the IV, so its length has to be checked here.
  if (iv.size() != CipherBlockLen(cipher)) return false;
  return RunCipher(CipherOf(cipher, true), key, iv.data(), in, out, bEncrypt);
}

bool Des3Ecb(ByteView key, ByteView in, Bytes& out, bool bEncrypt) {
  return RunCipher(EVP_des_ede_ecb(), key, nullptr, in, out, bEncrypt);
}

bool Des3CbcEncrypt(ByteView key, ByteView iv, ByteView in, Bytes& out) {
  if (iv.size() != 8) return false;
  return RunCipher(EVP_des_ede_cbc(), key, iv.data(), in, out, true);
}

// A 5-byte message is padded to 8 and an 8-byte one to 16, where the MAC is bytes 8 to 11 of the
// ciphertext. Even an empty message gives one block, so the index below cannot go under zero.
bool Des3Mac4(ByteView key, ByteView iv, ByteView message, uint8_t mac[4]) {
  Bytes padded(message.begin(), message.end());
  padded.push_back(0x80);
  while (padded.size() % 8 != 0) padded.push_back(0x00);
  Bytes cipher;
  if (!Des3CbcEncrypt(key, iv, padded, cipher)) return false;
  for (size_t i = 0; i < 4; ++i) mac[i] = cipher[cipher.size() - 8 + i];
  return true;
}

bool Sm4Ecb(ByteView key, ByteView in, Bytes& out, bool bEncrypt) {
  return RunCipher(EVP_sm4_ecb(), key, nullptr, in, out, bEncrypt);
}

Bytes Sha1(ByteView data) {
  Bytes digest(SHA_DIGEST_LENGTH, 0);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr) != 1 ||
      n != SHA_DIGEST_LENGTH) {
    digest.clear();
  }
  return digest;
}

bool RandomBytes(uint8_t* p, size_t n) { return n == 0 || RAND_bytes(p, static_cast<int>(n)) == 1; }

void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool EqualConstTime(const uint8_t* a, const uint8_t* b, size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace vtoken::crypto
