#pragma once
// The software RSA object: an RSA key held in memory, imported from a key
// list or generated, and the raw RSA operations on whole modulus-sized
// blocks. Padding is the caller's business (crypto/Pkcs1.h).

#include <cstdint>

#include "runtime/QvErrors.h"

class ISoftAsymCrypt {
 public:
  virtual ~ISoftAsymCrypt() = default;
  // Deletes the object; the caller's pointer is dead afterwards.
  virtual void Release() = 0;
  // Loads the items of a key list: 'n' (modulus, whose length in bytes times
  // 8 becomes the key's bits), 'e', 'p', 'q', 'P' (d mod (p - 1)),
  // 'Q' (d mod (q - 1)) and 'I' (q^-1 mod p); other tags count but are not
  // stored. Values are big-endian, at most 256 bytes for 'n' and 'e' and 128
  // for the others. Several imports may build one key; a failed import
  // changes nothing.
  virtual QVRESULT ImportKey(const uint8_t* pbKeyList, uint32_t ulLen) = 0;
  // A fresh key pair of 1024 or 2048 bits with e = 65537.
  virtual QVRESULT GenerateKeyPair(uint16_t wBits) = 0;
  // The raw private-key operation on exactly bits / 8 bytes into pbOut
  // (bits / 8 bytes).
  virtual QVRESULT Sign(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) = 0;
  // The public-key operation on the signature compared with the expected
  // block of bits / 8 bytes: 0 when equal, QVR_SIGNATURE_MISMATCH otherwise.
  virtual QVRESULT Verify(const uint8_t* pbExpected, uint32_t ulExpectedLen,
                          const uint8_t* pbSignature, uint32_t ulSignatureLen) = 0;
  // The raw public-key operation into pbOut ((bits + 7) / 8 bytes); the
  // input must be below the modulus.
  virtual QVRESULT Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) = 0;
  // As Sign.
  virtual QVRESULT Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) = 0;
};

// A new object without a key for RSA-1024 (513) or RSA-2048 (514) in
// *ppAsym. Any other id gives QVR_INVALID_PARAM; when the object cannot be
// allocated, *ppAsym is set to null and the result is QVR_NO_MEMORY.
QVRESULT CreateIAsymCrypt(uint32_t ulAlgID, ISoftAsymCrypt** ppAsym);
