#include "vtoken/core/CardCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace vtoken::crypto {

namespace {

struct SCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

bool RunCipher(const EVP_CIPHER* cipher, ByteView key, const uint8_t* iv, ByteView in, Bytes& out,
               bool bEncrypt) {
  if (cipher == nullptr) return false;
  const int block = EVP_CIPHER_get_block_size(cipher);
  if (block <= 0 || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) ||
      in.size() % static_cast<size_t>(block) != 0) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, SCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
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
    Wipe(out);
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

bool Des3Ecb(ByteView key, ByteView in, Bytes& out, bool bEncrypt) {
  return RunCipher(EVP_des_ede_ecb(), key, nullptr, in, out, bEncrypt);
}

bool Des3CbcEncrypt(ByteView key, ByteView iv, ByteView in, Bytes& out) {
  if (iv.size() != 8) return false;
  return RunCipher(EVP_des_ede_cbc(), key, iv.data(), in, out, true);
}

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
