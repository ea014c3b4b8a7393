// CSKeyDevice: the operations with keys the caller gives. They convert the
// GM/T 0016 blobs into the card's key forms, run one card operation and
// keep nothing; private key images are wiped as soon as they are sent.

#include <cstring>

#include "crypto/AlgID.h"
#include "crypto/Pkcs1.h"
#include "device/Device.h"
#include "platform/SecureBuffer.h"
#include "runtime/Log.h"
#include "skf/convert/GMUtil.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyDevice.h"

namespace {

// The two sizes accepted throughout this file. It has to run before RsaAlgOfBits, which maps
// anything other than 2048 to the 1024-bit algorithm.
bool IsRsaBits(uint32_t ulBits) { return ulBits == 1024 || ulBits == 2048; }

uint32_t RsaAlgOfBits(uint32_t ulBits) { return ulBits == 2048 ? QV_ALG_RSA2048 : QV_ALG_RSA1024; }

// The raw operations with a key of ulBits: the key's size, then the length
// query or the room of the output, then send() with the card; on success
// the output holds one block.
template <class F>
QVRESULT RawOperation(uint32_t ulBits, const uint8_t* pbInput, const uint8_t* pbOutput, uint32_t* pulOutputLen,
                      const char* szOperation, F&& send) {
  if (!IsRsaBits(ulBits) || pulOutputLen == nullptr) return QVR_INVALID_PARAM;
  // The modulus length in bytes, which is also the size of the output block: 128 for 1024 bits,
  // 256 for 2048.
  const uint32_t k = ulBits / 8;
  // Comes before the test of pbInput, so a caller can ask for the size without having any input
  // yet.
  if (pbOutput == nullptr) {
    *pulOutputLen = k;
    return QVR_OK;
  }
  if (pbInput == nullptr) return QVR_INVALID_PARAM;
  if (*pulOutputLen < k) {
    QVLOG_ERR("The BufferLen is too small!");
    return QVR_BUFFER_TOO_SMALL;
  }
  // *pulOutputLen must still hold the caller's room at this point, because the callbacks read it
  // as the output's capacity. It is set to k only after success, so a failure does not change it
  // here.
  const QVRESULT rv = send();
  if (rv != QVR_OK) {
    QVLOG_ERR("%s Failed! qvrv = 0x%08x", szOperation, rv);
    return rv;
  }
  *pulOutputLen = k;
  return QVR_OK;
}

}  // namespace

// Has the card generate a key pair and hands it out as a blob. The device is called twice, first
// with a null buffer for the length and then for the data.
QVRESULT CSKeyDevice::GenExtRSAKey(uint32_t ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
  CMethodLog log("CSKeyDevice::GenExtRSAKey");
  if (!IsRsaBits(ulBitsLen)) {
    QVLOG_ERR("Paramter ulBitsLen invalid! ulBitsLen = %d", ulBitsLen);
    return log(QVR_INVALID_PARAM);
  }
  IDevice* pDevice = GetIDevice();
  if (pBlob == nullptr || pDevice == nullptr) return log(QVR_INVALID_PARAM);
  uint32_t ulLen = 0;
  QVRESULT rv = pDevice->GenExtRSAKey(ulBitsLen, nullptr, &ulLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("GenExtRSAKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Holds the private key in the card's form, hence a secure buffer instead of a plain vector. It
  // must outlive the conversion below, which reads from it.
  plat::CSecureBuffer pair(ulLen);
  if ((rv = pDevice->GenExtRSAKey(ulBitsLen, pair.data(), &ulLen)) != QVR_OK) {
    QVLOG_ERR("GenExtRSAKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  if ((rv = GetRSAPriKeyFromTVLData(RsaAlgOfBits(ulBitsLen), pair.data(), ulLen, pBlob)) != QVR_OK) {
    QVLOG_ERR("GetRSAPriKeyFromTVLData Failed. qvrv = 0x%08x", rv);
  }
  return log(rv);
}

// The card only applies the public key to the signature; removing the padding and comparing happen
// here. pbData must equal the entire content of the padded block, as nothing is hashed or wrapped
// on the way.
QVRESULT CSKeyDevice::RSAVerify(const RSAPUBLICKEYBLOB* pKey, const uint8_t* pbData, uint32_t ulDataLen,
                                const uint8_t* pbSignature, uint32_t ulSignLen) {
  CMethodLog log("CSKeyDevice::RSAVerify");
  IDevice* pDevice = GetIDevice();
  if (pKey == nullptr || !IsRsaBits(pKey->BitLen) || pDevice == nullptr || pbSignature == nullptr ||
      (pbData == nullptr && ulDataLen != 0)) {
    return log(QVR_INVALID_PARAM);
  }
  const uint32_t k = pKey->BitLen / 8;
  uint8_t abForm[RSA_CARD_PUBKEY_MAX_LEN];
  uint32_t ulFormLen = 0;
  QVRESULT rv = ConvertSKFRSAPubKeyToCardForm(pKey, abForm, &ulFormLen);
  if (rv != QVR_OK) return log(rv);
  uint8_t abBlock[MAX_RSA_MODULUS_LEN] = {};
  // In: the room offered, one modulus length. Out: the length the decoder is given.
  uint32_t ulBlockLen = k;
  if ((rv = pDevice->RSAVerify(abForm, ulFormLen, pbSignature, ulSignLen, abBlock, &ulBlockLen)) != QVR_OK) {
    QVLOG_ERR("VerifySign Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  uint8_t abData[MAX_RSA_MODULUS_LEN];
  uint32_t ulLen = sizeof(abData);
  // A block with bad padding is reported as a failed verification, the same code as for differing
  // data. Errors of the card command above keep their own codes.
  if ((rv = Pkcs1V15Decode(abBlock, ulBlockLen, PKCS1_BT_SIGN, k, abData, &ulLen)) != QVR_OK) {
    QVLOG_ERR("VerifySign(Pkcs1V15Decode) Failed! qvrv = 0x%08x", rv);
    return log(QVR_VERIFY_FAILED);
  }
  // Comparing lengths first keeps memcmp within both buffers: 51 decoded bytes against 32 expected
  // fail at once. Empty data may come with a null pbData, so memcmp is skipped for length 0.
  if (ulLen != ulDataLen || (ulLen != 0 && memcmp(abData, pbData, ulLen) != 0)) return log(QVR_VERIFY_FAILED);
  return log(QVR_OK);
}

QVRESULT CSKeyDevice::ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pKey, const uint8_t* pbInput,
                                            uint32_t ulInputLen, uint8_t* pbOutput, uint32_t* pulOutputLen) {
  CMethodLog log("CSKeyDevice::ExtRSAPubKeyOperation");
  IDevice* pDevice = GetIDevice();
  if (pKey == nullptr || pDevice == nullptr) return log(QVR_INVALID_PARAM);
  // The key is converted inside the callback, so a length query or a refused argument costs no
  // conversion, and BitLen has been checked by the time it runs.
  return log(RawOperation(pKey->BitLen, pbInput, pbOutput, pulOutputLen, "ExtRSAPubKeyOperation", [&] {
    uint8_t abForm[RSA_CARD_PUBKEY_MAX_LEN];
    uint32_t ulFormLen = 0;
    const QVRESULT rv = ConvertSKFRSAPubKeyToCardForm(pKey, abForm, &ulFormLen);
    if (rv != QVR_OK) return rv;
    return pDevice->ExtRSAPubKeyOperation(abForm, ulFormLen, pbInput, ulInputLen, pbOutput, *pulOutputLen);
  }));
}

// The private-key counterpart of ExtRSAPubKeyOperation, with the same length query and checks. No
// padding is added or removed, so the caller supplies the input block ready for the card.
QVRESULT CSKeyDevice::ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pKey, const uint8_t* pbInput,
                                            uint32_t ulInputLen, uint8_t* pbOutput, uint32_t* pulOutputLen) {
  CMethodLog log("CSKeyDevice::ExtRSAPriKeyOperation");
  IDevice* pDevice = GetIDevice();
  if (pKey == nullptr || pDevice == nullptr) return log(QVR_INVALID_PARAM);
  return log(RawOperation(pKey->BitLen, pbInput, pbOutput, pulOutputLen, "ExtRSAPriKeyOperation", [&] {
    const uint32_t ulAlg = RsaAlgOfBits(pKey->BitLen);
    uint32_t ulFormLen = 0;
    QVRESULT rv = GetRSATLVDataFromPriKey(ulAlg, pKey, nullptr, &ulFormLen);
    // If the size query failed, the buffer is made empty instead of using a length that may mean
    // nothing. It is declared outside the condition because it has to live until the card command
    // has read it.
    plat::CSecureBuffer form(rv == QVR_OK ? ulFormLen : 0);
    if (rv == QVR_OK) rv = GetRSATLVDataFromPriKey(ulAlg, pKey, form.data(), &ulFormLen);
    if (rv != QVR_OK) {
      QVLOG_ERR("GetRSATLVDataFromPriKey Failed! qvrv = 0x%08x", rv);
      return rv;
    }
    return pDevice->ExtRSAPriKeyOperation(form.data(), ulFormLen, pbInput, ulInputLen, pbOutput, *pulOutputLen);
  }));
}
