// CSKeyContainer: the key pairs of a container and the operations with its
// private keys. The signature pair (key number 1) is made on the card; the
// exchange pair (key number 0) is imported wrapped under a session key that
// the signature pair unwraps. Private keys never leave the card: padding,
// checks and format conversions run here, the private-key operations on the
// card against the key files of the container.
//
// The record is read afresh for every operation and again just before it is
// written back, so that no flag another handle or process set meanwhile is
// lost.

#include <cstring>

#include "crypto/AlgID.h"
#include "crypto/Pkcs1.h"
#include "device/Device.h"
#include "platform/SecureBuffer.h"
#include "runtime/Log.h"
#include "skf/convert/DerReader.h"
#include "skf/convert/GMUtil.h"
#include "skf/objects/MethodLog.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeySymmKey.h"

namespace {

// The first byte of a public-key image tells the kind of key: 'n' opens an RSA image, 'x' an SM2
// image. ExportPublicKey and RSASignData both rely on it.
constexpr uint8_t kTagModulus = 'n';
constexpr uint8_t kTagX = 'x';
constexpr uint8_t kTagY = 'y';
// The public-key image the device layer reads back: items of a tag, a
// two-byte length and the value.
constexpr uint32_t kPubKeyImageCap = 1024;
constexpr uint32_t kEccCoordLen = 0x20;
// In an SM2 image the tag 'x', two length bytes and 32 bytes of coordinate come first, so the
// second tag stands at 1 + 2 + 32 = 35.
constexpr uint32_t kEccYTagAt = 35;
// The block of a private-key operation, and the session key it unwraps.
constexpr uint32_t kBlockCap = 2048;
constexpr uint32_t kSignatureCap = 1024;
// A 2048-bit RSA block is 256 bytes, of which PKCS#1 padding takes at least 11. An unwrapped
// message is therefore at most 245 bytes and fits.
constexpr uint32_t kUnwrappedCap = 256;

// The record's algorithm codes.
constexpr uint8_t kCodeRsa1024 = 0xA1;
constexpr uint8_t kCodeRsa2048 = 0xA2;
constexpr uint8_t kCodeSm2 = 0xA4;

// The key pairs a container holds, by internal algorithm.
struct SKeyPairAlg {
  uint32_t ulAlgID;
  uint8_t bCardCode;     // of the record
  uint8_t bType;         // CONTAINER_TYPE_*
  uint32_t ulBlobSize;   // of its public key blob
};
constexpr SKeyPairAlg kKeyPairAlgs[] = {
    {QV_ALG_RSA1024, kCodeRsa1024, CONTAINER_TYPE_RSA, sizeof(RSAPUBLICKEYBLOB)},
    {QV_ALG_RSA2048, kCodeRsa2048, CONTAINER_TYPE_RSA, sizeof(RSAPUBLICKEYBLOB)},
    {QV_ALG_SM2, kCodeSm2, CONTAINER_TYPE_SM2, sizeof(ECCPUBLICKEYBLOB)},
};
// Returns null for an algorithm that is not in the table. GenAsymKeyPair has to test for that, as
// its caller chooses the algorithm; ExportPublicKey uses the result at once, because it only asks
// for the three values listed. An algorithm added there needs its row here first.
const SKeyPairAlg* FindKeyPairAlg(uint32_t ulAlgID) {
  for (const SKeyPairAlg& a : kKeyPairAlgs) {
    if (a.ulAlgID == ulAlgID) return &a;
  }
  return nullptr;
}

constexpr uint8_t kKeySpecExchange = 1;
constexpr uint8_t kKeySpecSignature = 2;
// Both halves of a pair are present.
constexpr uint8_t kKeyFlagsPair = 0x11;

// The modulus length of an RSA key by its record code.
uint32_t RsaModulusLen(uint8_t bCardCode) { return bCardCode == kCodeRsa1024 ? 128 : 256; }

// A key file that was never written reads as no key at all.
QVRESULT KeyNotFoundIfEmpty(QVRESULT rv) { return rv == QVR_KEY_NOT_LOADED ? QVR_KEY_NOT_FOUND : rv; }

}  // namespace

// Sets the usage bytes by kind of pair: 1, 0, 0 for a signature pair and 1, 1, 1 for an exchange
// pair. It changes only the block it is given, so it belongs inside an UpdateRecord callback,
// which is where both kinds of callers use it. Outside the common application the block keeps its
// content.
void CSKeyContainer::ResetKeyBlock(ContainerKeyBlock& block, bool bSignature) const {
  // The token core of the common application describes the pair's
  // certificate here; a new pair has none yet.
  if (!m_pApplication->IsCommonApp()) return;
  // A zero in the first byte makes the text empty; the bytes behind it are not cleared. The same
  // goes for the key id.
  block.abCommonName[0] = 0;
  block.abKeyId[0] = 0;
  block.abUsage[0] = 1;
  block.abUsage[1] = bSignature ? 0 : 1;
  block.abUsage[2] = bSignature ? 0 : 1;
  block.bEncrypt = 1;
  block.bDecrypt = 1;
  block.bSign = 1;
  block.bVerify = 1;
}

// Finds the algorithm from the image in the key file, not from the record's algorithm code, and
// converts that image to the caller's blob. A null pBlob asks for the size only, yet the key is
// still read and checked, so the query fails when there is no key. The length is written on
// success alone.
QVRESULT CSKeyContainer::ExportPublicKey(uint32_t bSignFlag, void* pBlob, uint32_t* pulBlobLen) {
  CMethodLog log("CSKeyContainer::ExportPublicKey");
  QVLOG_INF("ExportPublicKey-bSignFlag:%d", static_cast<int>(bSignFlag));
  QVLOG_INF("The Container name is :%s", GetName().c_str());
  if (pulBlobLen == nullptr) return log(QVR_INVALID_PARAM);
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  if (info.bType != CONTAINER_TYPE_RSA && info.bType != CONTAINER_TYPE_SM2) {
    QVLOG_ERR("Container type invalid! Container : %s", GetName().c_str());
    return log(QVR_KEY_NOT_FOUND);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  const uint16_t wFileID = GetPubKeyFileID(bSignFlag);
  QVLOG_INF("The PubKeyID : 0x%4x", wFileID);
  // Zeroed so that an image shorter than expected fails the tag tests below and cannot match
  // remains of the stack.
  uint8_t abImage[kPubKeyImageCap] = {};
  uint32_t ulImageLen = sizeof(abImage);
  if ((rv = KeyNotFoundIfEmpty(pDevice->ExportPublicKey(wFileID, abImage, &ulImageLen))) != QVR_OK) {
    QVLOG_ERR("ExportPublicKey failed! qvrv = 0x%08x, PubKeyID : 0x%4x", rv, wFileID);
    return log(rv);
  }
  uint32_t ulAlgID = 0;
  if (info.bType == CONTAINER_TYPE_RSA) {
    if (abImage[0] != kTagModulus) {
      QVLOG_ERR("The Key is not exist! Container : %s, The PubKeyID is 0x%04x", GetName().c_str(), wFileID);
      return log(QVR_KEY_NOT_FOUND);
    }
    // The length has its high byte first: 0x00 0x80 gives 128 and 0x01 0x00 gives 256. These are
    // the only two sizes that have a row in the table.
    const uint32_t ulModLen = (uint32_t{abImage[1]} << 8) | abImage[2];
    if (ulModLen != 128 && ulModLen != 256) {
      QVLOG_ERR("The tag is wrong! Container : %s", GetName().c_str());
      return log(QVR_ALG_INVALID);
    }
    ulAlgID = ulModLen == 128 ? QV_ALG_RSA1024 : QV_ALG_RSA2048;
  } else {
    // The image runs: tag at 0, length at 1 and 2, x at 3 to 34, tag at 35, length at 36 and 37, y
    // from 38. The bytes at 2 and 37 are thus the low bytes of the two lengths, each 0x20.
    if (abImage[0] != kTagX || abImage[2] != kEccCoordLen || abImage[kEccYTagAt] != kTagY ||
        abImage[kEccYTagAt + 2] != kEccCoordLen) {
      QVLOG_ERR("The Key is not exist! Container : %s", GetName().c_str());
      return log(QVR_KEY_NOT_FOUND);
    }
    ulAlgID = QV_ALG_SM2;
  }
  const uint32_t ulSize = FindKeyPairAlg(ulAlgID)->ulBlobSize;
  if (pBlob != nullptr) {
    // The converter is not told how large pBlob is, so the size has to be tested before it writes.
    if (*pulBlobLen < ulSize) {
      QVLOG_ERR("The buffer is too small!");
      return log(QVR_BUFFER_TOO_SMALL);
    }
    if ((rv = GetPubKeyFromTLVData(ulAlgID, abImage, ulImageLen, pBlob)) != QVR_OK) {
      QVLOG_ERR("GetPubKeyFromSourceData failed! qvrv = 0x%08x", rv);
      return log(rv);
    }
  }
  *pulBlobLen = ulSize;
  QVLOG_INF("ExportPublicKey-dwDataLen:%d", static_cast<int>(ulSize));
  return log(QVR_OK);
}

// Makes the signature pair, key number 1, whichever algorithm is asked for. The card writes both
// key files, the public key goes to the caller's blob, and only then does the record change, so
// its type and flags never announce a pair whose public key could not be converted.
QVRESULT CSKeyContainer::GenAsymKeyPair(uint32_t ulAlgID, void* pBlob, uint32_t ulBlobLen) {
  CMethodLog log("CSKeyContainer::GenAsymKeyPair");
  const SKeyPairAlg* pAlg = FindKeyPairAlg(ulAlgID);
  if (pAlg == nullptr) {
    QVLOG_ERR("AlgID not support! Container : %s", GetName().c_str());
    return log(QVR_ALG_INVALID);
  }
  // Tested before the card is asked, so that a blob that is too small does not cost the container
  // its present signature pair.
  if (pBlob == nullptr || ulBlobLen < pAlg->ulBlobSize) return log(QVR_INVALID_PARAM);
  // The values read here are not used further. The read makes sure that the record is readable
  // before new keys are made; the update below works on its own fresh copy.
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  uint8_t* pbImage = nullptr;
  uint32_t ulImageLen = 0;
  rv = pDevice->GenAsymKeyPair(ulAlgID, GetPubKeyFileID(1), GetPriKeyFileID(1), &pbImage, &ulImageLen);
  if (rv != QVR_OK) {
    QVLOG_ERR("GenAsymKeyPair(%d) failed! qvrv = 0x%08x, Container : %s", 1, rv, GetName().c_str());
    return log(rv);
  }
  rv = GetPubKeyFromTLVData(ulAlgID, pbImage, ulImageLen, pBlob);
  // Freed before the conversion's result is judged, so that success and failure both give the
  // device layer its buffer back.
  pDevice->FreeBuffer(&pbImage);
  if (rv != QVR_OK) {
    QVLOG_ERR("_GetPubKeyFromTVLData failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // bType follows the signature pair, and ImportSessionKey later chooses between RSA and SM2
  // unwrapping by it. The exchange fields are left alone.
  rv = UpdateRecord([&](ContainerInfo& record) {
    record.bType = pAlg->bType;
    record.bSignAlg = pAlg->bCardCode;
    record.bSignKeySpec = kKeySpecSignature;
    record.bSignKeyFlags = kKeyFlagsPair;
    ResetKeyBlock(record.signKey, true);
  });
  if (rv != QVR_OK) return log(rv);
  m_pApplication->NotifyObjectChange();
  return log(QVR_OK);
}

// Pads the data to a full block here and has the card apply the signature pair's private key to
// it. Nothing is hashed, so pbData must already be what is to be signed. Null data is accepted
// with a length of 0, and a null pbSignature asks for the length.
QVRESULT CSKeyContainer::RSASignData(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature,
                                     uint32_t* pulSignLen) {
  CMethodLog log("CSKeyContainer::RSASignData");
  if ((pbData == nullptr && ulDataLen != 0) || pulSignLen == nullptr) return log(QVR_INVALID_PARAM);
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  if (info.bType == CONTAINER_TYPE_NONE) {
    QVLOG_ERR("The key is not found! Container : %s", GetName().c_str());
    return log(QVR_KEY_NOT_FOUND);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);
  uint8_t abImage[kPubKeyImageCap] = {};
  uint32_t ulImageLen = sizeof(abImage);
  rv = KeyNotFoundIfEmpty(pDevice->ExportPublicKey(GetPubKeyFileID(1), abImage, &ulImageLen));
  if (rv != QVR_OK) {
    QVLOG_ERR("Container:%s ExportPublicKey failed! qvrv = 0x%08x, PubKeyID : 0x%4x", GetName().c_str(), rv,
              GetPubKeyFileID(1));
    return log(rv);
  }
  const bool bRsaImage = abImage[0] == kTagModulus;
  const bool bSm2Image = abImage[0] == kTagX;
  // The key file and the record are written in separate steps and can disagree. The image's tag is
  // compared with the recorded type so that a key of one kind is not used as the other.
  if ((bRsaImage && info.bType != CONTAINER_TYPE_RSA) || (bSm2Image && info.bType != CONTAINER_TYPE_SM2)) {
    QVLOG_ERR("Container type Dosen't match PubKey! Container : %s", GetName().c_str());
    return log(QVR_CONTAINER_TYPE_MISMATCH);
  }
  if (bRsaImage) {
    const uint32_t ulModLen = (uint32_t{abImage[1]} << 8) | abImage[2];
    // The first test keeps the subtraction from wrapping when the card reports a tiny modulus.
    // With the 11 bytes PKCS#1 needs, a 128-byte modulus takes up to 117 bytes of data and a
    // 256-byte one up to 245.
    if (ulModLen < PKCS1_MIN_PAD || ulDataLen > ulModLen - PKCS1_MIN_PAD) {
      QVLOG_ERR("The InputDataLen is invalid! Container : %s", GetName().c_str());
      return log(QVR_INVALID_PARAM);
    }
  }
  uint32_t k = 64;
  // The padded block must be exactly as long as the modulus: code 0xA1 gives 128 bytes and 0xA2
  // gives 256.
  if (info.bType == CONTAINER_TYPE_RSA) k = RsaModulusLen(info.bSignAlg);
  plat::CSecureBuffer block(kBlockCap);
  if ((rv = Pkcs1V15Encode(pbData, ulDataLen, PKCS1_BT_SIGN, k, block.data())) != QVR_OK) {
    QVLOG_ERR("Pkcs1V15Encode Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  // The card signs into this local buffer, so the caller's capacity can be compared with the true
  // length before a byte is copied. When it is too small, the caller's buffer and length both stay
  // unchanged.
  uint8_t abSignature[kSignatureCap];
  uint32_t ulLen = sizeof(abSignature);
  // A length query signs as well: the card tells the length.
  if ((rv = pDevice->RSASignData(GetPriKeyFileID(1), block.data(), k, abSignature, &ulLen)) != QVR_OK) {
    QVLOG_ERR("Container: %s RSASignData failed! qvrv = 0x%08x", GetName().c_str(), rv);
    return log(rv);
  }
  if (pbSignature != nullptr) {
    if (*pulSignLen < ulLen) {
      QVLOG_ERR("The buffer is too small!");
      return log(QVR_BUFFER_TOO_SMALL);
    }
    memcpy(pbSignature, abSignature, ulLen);
  }
  *pulSignLen = ulLen;
  return log(QVR_OK);
}

// The card does the bare private-key operation and the padding is taken off here. pulOutLen
// carries the capacity of pbOut in and the message's length out, as ImportSessionKey and
// RSADecrypt use it.
QVRESULT CSKeyContainer::UnwrapWithKeyFile(uint32_t bUseSignKey, const uint8_t* pbWrapped, uint32_t ulWrappedLen,
                                           uint8_t* pbOut, uint32_t* pulOutLen) {
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return QVR_INVALID_HANDLE;
  plat::CSecureBuffer block(kBlockCap);
  uint32_t ulBlockLen = kBlockCap;
  QVRESULT rv = pDevice->AsymDecrypt(GetPriKeyFileID(bUseSignKey), pbWrapped, ulWrappedLen, block.data(),
                                     &ulBlockLen, 1);
  if (rv != QVR_OK) {
    QVLOG_ERR("AsymDecrypt failed! qvrv = 0x%08x", rv);
    return rv;
  }
  // The length the card returned serves both as the input's length and as the block size, so
  // unwrapping does not depend on the record's algorithm code.
  if ((rv = Pkcs1V15Decode(block.data(), ulBlockLen, PKCS1_BT_ENCRYPT, ulBlockLen, pbOut, pulOutLen)) != QVR_OK) {
    QVLOG_ERR("Pkcs1V15Decode failed! qvrv = 0x%08x", rv);
  }
  return rv;
}

// Gives a key object bound to this device. No length comes with pbKey, so the caller must hold as
// many bytes as the algorithm takes. *ppKey is assigned only on success; after a failure the new
// object goes with its local reference and the caller's pointer is untouched.
QVRESULT CSKeyContainer::MakeSessionKey(uint32_t ulAlgID, const uint8_t* pbKey, CSKeySymmKeyPtr* ppKey) {
  CSKeySymmKeyPtr pKey = MakeRef<CSKeySymmKey>(m_pSKeyDevice.Get());
  // An algorithm without an engine leaves nothing to set: SetSymKey says so.
  pKey->CreateSymmBase(ulAlgID);
  const QVRESULT rv = pKey->SetSymKey(pbKey);
  if (rv != QVR_OK) {
    QVLOG_ERR("SetSymKey(Algo:%d) Failed. qvrv = 0x%08x", static_cast<int>(ulAlgID), rv);
    return rv;
  }
  *ppKey = std::move(pKey);
  return QVR_OK;
}

// The signature pair unwraps the session key, that key deciphers the DER private key, and the
// parsed key is turned into two card images. Both images are complete before the first file is
// written, so a malformed key changes nothing on the card. The record follows the files.
QVRESULT CSKeyContainer::ImportRSAKeyPair(uint32_t ulSymAlgID, const uint8_t* pbWrappedKey, uint32_t ulWrappedKeyLen,
                                          const uint8_t* pbEncryptedData, uint32_t ulEncryptedDataLen) {
  CMethodLog log("CSKeyContainer::ImportRSAKeyPair");
  if (pbWrappedKey == nullptr || pbEncryptedData == nullptr) return log(QVR_INVALID_PARAM);
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return log(rv);
  // The session key comes wrapped under the RSA signature pair.
  if (info.bSignAlg != kCodeRsa1024 && info.bSignAlg != kCodeRsa2048) {
    QVLOG_ERR("The SignKey's algID is wrong!");
    return log(QVR_OBJECT_ERROR);
  }
  IDevice* pDevice = m_pSKeyDevice->GetIDevice();
  if (pDevice == nullptr) return log(QVR_INVALID_HANDLE);

  // Every image of the private key is wiped on the way out.
  struct SSecrets {
    uint8_t abSessionKey[kUnwrappedCap] = {};
    RSAPRIVATEKEYBLOB blob{};
    ~SSecrets() { plat::SecureWipe(this, sizeof *this); }
  } s;
  uint32_t ulKeyLen = sizeof(s.abSessionKey);
  if ((rv = UnwrapWithKeyFile(1, pbWrappedKey, ulWrappedKeyLen, s.abSessionKey, &ulKeyLen)) != QVR_OK) {
    return log(rv);
  }
  CSKeySymmKeyPtr pKey;
  if ((rv = MakeSessionKey(ulSymAlgID, s.abSessionKey, &pKey)) != QVR_OK) return log(rv);
  // Zeroed first, so the 16-byte IV is all zeros. PKCS#5 padding is taken off by the decryption,
  // which makes the plain text shorter than the data given.
  BLOCKCIPHERPARAM param{};
  param.IVLen = 16;
  param.PaddingType = PKCS5_PADDING;
  if ((rv = pKey->DecryptInit(&param)) != QVR_OK) {
    QVLOG_ERR("DecryptInit failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Two passes: with a null buffer the first only asks for the length, the second writes into a
  // buffer of that size. The length left by the second pass is what the parser is given.
  uint32_t ulPlainLen = 0;
  if ((rv = pKey->Decrypt(pbEncryptedData, ulEncryptedDataLen, nullptr, &ulPlainLen)) != QVR_OK) {
    QVLOG_ERR("Decrypt failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  plat::CSecureBuffer der(ulPlainLen);
  if ((rv = pKey->Decrypt(pbEncryptedData, ulEncryptedDataLen, der.data(), &ulPlainLen)) != QVR_OK) {
    QVLOG_ERR("Decrypt failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // Works in place and has to come before the parser, which reads these same bytes.
  RepairDerOuterLength(der.data(), ulPlainLen);
  uint32_t ulBits = 0;
  // The reader answers 0 for success; any other value is handed to the caller unchanged.
  const uint32_t ulReader = GetRsaPriKeyFromAsn1(der.data(), ulPlainLen, &s.blob, &ulBits);
  if (ulReader != 0) {
    QVLOG_ERR("GetRsaPriKeyFromAsn1 failed.");
    return log(ulReader);
  }
  if (s.blob.AlgID != SGD_RSA) {
    QVLOG_ERR("Privatekey's algID error! algID = %d", static_cast<int>(s.blob.AlgID));
    return log(QVR_ALG_INVALID);
  }
  // Only these two sizes have a record code, and the exchange pair's code is chosen from ulBits
  // below.
  if (ulBits != 1024 && ulBits != 2048) {
    QVLOG_ERR("Privatekey's Module error! BitLen = %d", static_cast<int>(ulBits));
    return log(QVR_MODULUS_LEN_INVALID);
  }

  // The public half is copied from the private key's own blob and not taken from the caller, so
  // the two files cannot belong to different keys.
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = SGD_RSA;
  pub.BitLen = s.blob.BitLen;
  memcpy(pub.Modulus, s.blob.Modulus, sizeof(pub.Modulus));
  memcpy(pub.PublicExponent, s.blob.PublicExponent, sizeof(pub.PublicExponent));
  uint8_t abPubImage[RSA_CARD_PUBKEY_MAX_LEN];
  uint32_t ulPubImageLen = 0;
  if ((rv = ConvertSKFRSAPubKeyToCardForm(&pub, abPubImage, &ulPubImageLen)) != QVR_OK) return log(rv);
  const uint32_t ulSignAlg = info.bSignAlg == kCodeRsa1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048;
  uint32_t ulPriImageLen = 0;
  // The null buffer asks for the image's length; the second call fills the buffer made from it.
  if ((rv = GetRSATLVDataFromPriKey(ulSignAlg, &s.blob, nullptr, &ulPriImageLen)) != QVR_OK) {
    QVLOG_ERR("GetTLVDataFromPriKey Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  plat::CSecureBuffer priImage(ulPriImageLen);
  if ((rv = GetRSATLVDataFromPriKey(ulSignAlg, &s.blob, priImage.data(), &ulPriImageLen)) != QVR_OK) {
    QVLOG_ERR("GetTLVDataFromPriKey Failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // The public key goes in plain mode and the private key in secure mode. Both must succeed before
  // the record claims the pair.
  if ((rv = pDevice->WriteFile(GetPubKeyFileID(0), 0, abPubImage, ulPubImageLen, QV_FILE_MODE_PLAIN)) != QVR_OK) {
    QVLOG_ERR("WriteFile PublicKey failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  rv = pDevice->WriteFile(GetPriKeyFileID(0), 0, priImage.data(), ulPriImageLen, QV_FILE_MODE_SECURE);
  if (rv != QVR_OK) {
    QVLOG_ERR("WriteFile PrivateKey failed! qvrv = 0x%08x", rv);
    return log(rv);
  }
  // bType is not touched: GenAsymKeyPair set it along with the RSA signature code that was checked
  // at the start.
  rv = UpdateRecord([&](ContainerInfo& record) {
    record.bExchAlg = ulBits == 1024 ? kCodeRsa1024 : kCodeRsa2048;
    record.bExchKeySpec = kKeySpecExchange;
    record.bExchKeyFlags = kKeyFlagsPair;
    ResetKeyBlock(record.exchKey, false);
  });
  if (rv != QVR_OK) return log(rv);
  m_pApplication->NotifyObjectChange();
  return log(QVR_OK);
}

// The container's type decides how the wrapped bytes are read: as one RSA block or as an SM2
// cipher blob. bUseSignKey picks the pair; ImportECCPrivateKey passes 1 because the exchange pair
// is still to come. The plain key exists here only in s.
QVRESULT CSKeyContainer::ImportSessionKey(uint32_t ulAlgID, uint32_t bUseSignKey, const uint8_t* pbWrapped,
                                          uint32_t ulWrappedLen, CSKeySymmKeyPtr* ppKey) {
  CMethodLog log("CSKeyContainer::ImportSessionKey");
  if (pbWrapped == nullptr || ppKey == nullptr) return log(QVR_INVALID_PARAM);
  uint32_t ulType = 0;
  QVRESULT rv = GetContainerType(&ulType);
  if (rv != QVR_OK) {
    QVLOG_ERR("ImportSessionKey Failed. qvrv = 0x%08x", rv);
    return log(rv);
  }
  struct SSecrets {
    uint8_t abKey[kUnwrappedCap] = {};
    ~SSecrets() { plat::SecureWipe(this, sizeof *this); }
  } s;
  uint32_t ulKeyLen = sizeof(s.abKey);
  switch (ulType) {
    case CONTAINER_TYPE_RSA:
      rv = UnwrapWithKeyFile(bUseSignKey, pbWrapped, ulWrappedLen, s.abKey, &ulKeyLen);
      break;
    case CONTAINER_TYPE_SM2:
      rv = UnwrapWithEccKeyFile(bUseSignKey, pbWrapped, ulWrappedLen, s.abKey, &ulKeyLen);
      // A shorter key would take the rest of its 16 bytes from the buffer.
      if (rv == QVR_OK && ulKeyLen != CSKeySymmKey::kKeyLen) {
        QVLOG_ERR("ImportSessionKey Failed: a key of %d bytes.", static_cast<int>(ulKeyLen));
        rv = QVR_DATA_ERROR;
      }
      break;
    default:
      // No key pair to unwrap with, as the other key operations answer.
      QVLOG_ERR("The key is not found! Container : %s", GetName().c_str());
      rv = QVR_KEY_NOT_FOUND;
      break;
  }
  if (rv != QVR_OK) return log(rv);
  // The key is set before s is destroyed and wiped, so SetSymKey has to take what it needs during
  // this call.
  return log(MakeSessionKey(ulAlgID, s.abKey, ppKey));
}

// With an output buffer this is plain unwrapping, and the caller's capacity goes through
// pulOutLen. Without one, the message is deciphered into a scratch buffer and only its length is
// handed back. The type is checked first, since an SM2 container has no RSA key file to use.
QVRESULT CSKeyContainer::RSADecrypt(uint32_t bUseSignKey, const uint8_t* pbCipher, uint32_t ulCipherLen,
                                    uint8_t* pbOut, uint32_t* pulOutLen) {
  CMethodLog log("CSKeyContainer::RSADecrypt");
  if (pbCipher == nullptr || pulOutLen == nullptr) return log(QVR_INVALID_PARAM);
  uint32_t ulType = 0;
  QVRESULT rv = GetContainerType(&ulType);
  if (rv != QVR_OK) return log(rv);
  if (ulType != CONTAINER_TYPE_RSA) {
    QVLOG_ERR("ContainerType Not Match. bType = %d", static_cast<int>(ulType));
    return log(QVR_ALG_INVALID);
  }
  if (pbOut != nullptr) return log(UnwrapWithKeyFile(bUseSignKey, pbCipher, ulCipherLen, pbOut, pulOutLen));
  // A length query decrypts as well: only the card knows the message's length.
  plat::CSecureBuffer scratch(ulCipherLen);
  // RSA padding only makes the message shorter than its cipher text, so ulCipherLen bytes are room
  // enough: 256 bytes of cipher text hold at most 245 of message.
  uint32_t ulLen = ulCipherLen;
  if ((rv = UnwrapWithKeyFile(bUseSignKey, pbCipher, ulCipherLen, scratch.data(), &ulLen)) != QVR_OK) return log(rv);
  *pulOutLen = ulLen;
  return log(QVR_OK);
}

// The container's own pairs play no part. The key object makes the session key and wraps it under
// the public key given, so the result is for the owner of that key.
QVRESULT CSKeyContainer::GenExportSessionKey(CSKeySymmKey& key, const RSAPUBLICKEYBLOB* pPubKey, uint8_t* pbData,
                                             uint32_t* pulDataLen) {
  CMethodLog log("CSKeyContainer::GenExportSessionKey");
  const QVRESULT rv = key.RSAGenSymmKey(pPubKey, pbData, pulDataLen);
  if (rv != QVR_OK) QVLOG_ERR("GenKey failed! qvrv = 0x%08x", rv);
  return log(rv);
}
