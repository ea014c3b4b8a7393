#pragma once
// CSKeyContainer: the object behind a container handle (class tag 3).
//
// One of the ten container records of an application: file 0xEF02 in the
// application's DF, record i at 265 x i, read and written through the
// file-in-app memory that every process shares. The object is bound to a
// record index (255 while it is bound to none) and remembers the name it was
// bound under. It keeps no copy of the record: every operation reads the
// record afresh, because another handle or another process may have changed
// it since, and refuses with QVR_INVALID_HANDLE when the record no longer
// holds this container (freed, or taken by another container in the same
// record). A container deleted and made again under the same name in the
// same record is the same container to its handles.
//
// The files of record i, key kind t (0 exchange, 1 signature):
//   private key      0x2F11 + 2i + t
//   public key       0x2F31 + 2i + t
//   certificate      0x2F51 + 2i + t (t 0: the encryption certificate)
//   root certificate 0x2F71 + i
// A certificate file holds the certificate's length L (2 bytes, big-endian),
// the certificate, and 16 zero bytes: L + 18 bytes.
//
// The operations run inside the export frame (the token's SKF device mutex
// and the API lock) after the application was made current; the object has
// no lock of its own. The index is atomic because the handle table and a
// call that went on without the frame's locks may read it meanwhile.
//
// Results are internal codes (QVR_*, card status words).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/Log.h"
#include "runtime/QvErrors.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"
#include "skf/objects/SKeySymmKey.h"

// The container file of an application.
inline constexpr uint16_t SKEY_CONTAINER_FILE_ID = 0xEF02;
inline constexpr uint32_t SKEY_CONTAINER_RECORDS = 10;
inline constexpr uint32_t SKEY_CONTAINER_RECORD_SIZE = 265;
inline constexpr uint32_t SKEY_CONTAINER_FILE_SIZE = SKEY_CONTAINER_RECORDS * SKEY_CONTAINER_RECORD_SIZE;
// Names fill at most this field, without a terminator when they fill it.
inline constexpr uint32_t SKEY_CONTAINER_NAME_FIELD = 64;
// The index of an object bound to no record.
inline constexpr uint8_t SKEY_CONTAINER_UNBOUND = 255;

// Record states.
inline constexpr uint8_t SKEY_CONTAINER_FREE = 0;
inline constexpr uint8_t SKEY_CONTAINER_USED = 1;
inline constexpr uint8_t SKEY_CONTAINER_WITH_CERT = 2;

// The largest certificate a certificate file can describe: its size,
// L + 18, goes to the card in 16 bits.
inline constexpr uint32_t SKEY_MAX_CERT_LEN = 0xFFFF - 18;

// The registered message that tells other programs that certificates or
// containers of a token changed.
inline constexpr const char* SKEY_CHANGE_MESSAGE = "QVNT09F13C65_QVMSGTOOL_NOTIFY";

// What the token core keeps about a key pair of the record; the SKF objects
// only ever reset it.
struct ContainerKeyBlock {
  uint8_t abCommonName[64];  // of the key certificate's subject, NUL-padded
  uint8_t abKeyId[24];       // byte 0 the length of the subject key identifier, then its bytes
  uint8_t abUsage[3];        // each 0 or 1
  uint8_t bEncrypt;
  uint8_t bDecrypt;
  uint8_t bSign;
  uint8_t bVerify;
};

// A container record, byte for byte.
struct ContainerInfo {
  uint8_t abName[SKEY_CONTAINER_NAME_FIELD];  // NUL-padded; no terminator at 64 characters
  uint8_t bState;                             // SKEY_CONTAINER_*
  uint8_t bType;                              // CONTAINER_TYPE_*: of the last signature pair made
  uint8_t bExchAlg;                           // card algorithm codes: A1 RSA-1024, A2 RSA-2048, A4 SM2
  uint8_t bSignAlg;
  uint8_t bExchKeySpec;                       // 1 exchange, 2 signature, 3 both
  uint8_t bSignKeySpec;
  uint8_t bExchKeyFlags;                      // 0x01 public key present, 0x10 private key present
  uint8_t bSignKeyFlags;
  uint8_t bEncCert;                           // 1: the certificate file holds a certificate
  uint8_t bSignCert;
  uint8_t bRootCert;                          // set by the token core only
  ContainerKeyBlock exchKey;
  ContainerKeyBlock signKey;
};
static_assert(sizeof(ContainerKeyBlock) == 95);
static_assert(sizeof(ContainerInfo) == SKEY_CONTAINER_RECORD_SIZE);
static_assert(offsetof(ContainerInfo, bState) == 64 && offsetof(ContainerInfo, bEncCert) == 72 &&
              offsetof(ContainerInfo, exchKey) == 75 && offsetof(ContainerInfo, signKey) == 170);

// The name a record holds: up to its first NUL, never past its field.
std::string ContainerRecordName(const ContainerInfo& info);
// Whether a record is in use and holds that name.
bool IsContainerRecordOf(const ContainerInfo& info, const std::string& name);

class CSKeyAgreement;

class CSKeyContainer : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_CONTAINER;

  // Unbound; holds a reference on the application and one on its device for
  // as long as it lives.
  explicit CSKeyContainer(CSKeyApplication* pApplication);

  CSKeyDevice* GetSKDevice() override { return m_pSKeyDevice.Get(); }
  CSKeyObject* GetSKApplication() override { return m_pApplication.Get(); }
  CSKeyApplication* GetApplication() const { return m_pApplication.Get(); }

  uint8_t GetIndex() const { return m_bIndex.load(std::memory_order_acquire); }
  // The name the object was bound under; empty while unbound.
  const std::string& GetName() const { return m_strName; }

  // Binds the object to the free record bIndex as a new container of that
  // name (1 to 64 characters; anything else, or an index of 10 or more,
  // answers QVR_INVALID_PARAM before any card command). A record that is in
  // use answers QVR_INVALID_PARAM with nothing touched. Then the key files
  // of the index are made (and its certificate files deleted) and the
  // record written. After a failure the object stays unbound and the key
  // files of the index are deleted again, unless the record meanwhile holds
  // another container.
  QVRESULT Create(const char* szName, uint8_t bIndex);
  // Binds the object to the used record bIndex, which must hold that name
  // (QVR_INVALID_PARAM otherwise).
  QVRESULT Open(const char* szName, uint8_t bIndex);

  // The bound record as the card holds it now; QVR_CONTAINER_INDEX_INVALID
  // while unbound, QVR_INVALID_HANDLE when the record no longer holds this
  // container.
  QVRESULT ReadContainerInfo(ContainerInfo* pInfo);
  // Writes the record at the bound index (QVR_CONTAINER_INDEX_INVALID while
  // unbound).
  QVRESULT _UpdateContainerInfo(const ContainerInfo& info);

  // CONTAINER_TYPE_* of the record.
  QVRESULT GetContainerType(uint32_t* pulType);
  // Stores a certificate of 1 to SKEY_MAX_CERT_LEN bytes (others answer
  // QVR_INVALID_PARAM before any card command) in place of the one of that
  // kind, marks it in the record and broadcasts the change. A failure once
  // the new file was begun deletes it again; when the old certificate was
  // gone by then, the record stops naming one.
  QVRESULT ImportCert(uint32_t bSignFlag, const uint8_t* pbCert, uint32_t ulCertLen);
  // The certificate of that kind: *pulCertLen is the capacity of pbCert in
  // and the certificate's length out; a null pbCert asks for the length, a
  // smaller capacity answers QVR_BUFFER_TOO_SMALL. None of that kind:
  // QVR_CERT_NOT_FOUND and *pulCertLen 0.
  QVRESULT ExportCert(uint32_t bSignFlag, uint8_t* pbCert, uint32_t* pulCertLen);

  uint16_t GetPriKeyFileID(uint32_t bSign) const;
  uint16_t GetPubKeyFileID(uint32_t bSign) const;
  // The certificate file of a kind, and the root-certificate file, of a record.
  static uint16_t CertFileID(uint8_t bIndex, uint32_t bSign);
  static uint16_t RootCertFileID(uint8_t bIndex);

  // Tells other programs that certificates or containers changed.
  static void BroadcastChange();

  // Key pairs (SKeyContainerKeys.cpp): key number 1 is the signature pair,
  // made on the card; 0 the exchange pair, imported. Each operation reads
  // the record afresh, and again right before it writes it back.
  //
  // The public key of a pair as its blob: RSAPUBLICKEYBLOB (RSA containers)
  // or ECCPUBLICKEYBLOB (SM2). A null pBlob asks for the size; a smaller
  // *pulBlobLen answers QVR_BUFFER_TOO_SMALL. No key pair of the
  // container's type there answers QVR_KEY_NOT_FOUND.
  QVRESULT ExportPublicKey(uint32_t bSignFlag, void* pBlob, uint32_t* pulBlobLen);
  // A new signature pair of QV_ALG_RSA1024, QV_ALG_RSA2048 or QV_ALG_SM2
  // (others: QVR_ALG_INVALID) on the card; its public key goes to pBlob,
  // which holds ulBlobLen bytes. The container's type becomes the pair's.
  QVRESULT GenAsymKeyPair(uint32_t ulAlgID, void* pBlob, uint32_t ulBlobLen);
  // A PKCS#1 v1.5 signature (block type 1) of the data as given, at most
  // the modulus length less 11 bytes (QVR_INVALID_PARAM), with the
  // signature pair. A null pbSignature still signs and answers the length.
  QVRESULT RSASignData(const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature, uint32_t* pulSignLen);
  // The exchange pair of a PKCS #1 RSAPrivateKey enciphered (PKCS#5
  // padding, zero IV) under a session key that comes wrapped under the RSA
  // signature pair (QVR_OBJECT_ERROR without one, before any card command).
  // Nothing is written unless the key converts; the public-key file is
  // written before the private-key file, the record last.
  QVRESULT ImportRSAKeyPair(uint32_t ulSymAlgID, const uint8_t* pbWrappedKey, uint32_t ulWrappedKeyLen,
                            const uint8_t* pbEncryptedData, uint32_t ulEncryptedDataLen);
  // A device-bound session key of the algorithm, unwrapped by the private
  // key of a pair (bUseSignKey) from a PKCS#1 v1.5 block. A container
  // without a key pair answers QVR_KEY_NOT_FOUND.
  QVRESULT ImportSessionKey(uint32_t ulAlgID, uint32_t bUseSignKey, const uint8_t* pbWrapped, uint32_t ulWrappedLen,
                            CSKeySymmKeyPtr* ppKey);
  // The message of a PKCS#1 v1.5 block of type 2 deciphered by the private
  // key of a pair of an RSA container (another type: QVR_ALG_INVALID).
  // *pulOutLen holds the capacity in and the message's length out; a null
  // pbOut asks for the length, which only the card's decryption tells.
  QVRESULT RSADecrypt(uint32_t bUseSignKey, const uint8_t* pbCipher, uint32_t ulCipherLen, uint8_t* pbOut,
                      uint32_t* pulOutLen);
  // SKF_RSAExportSessionKey's step: a new key for the session-key object,
  // wrapped under the caller's public key (CSKeySymmKey::RSAGenSymmKey).
  QVRESULT GenExportSessionKey(CSKeySymmKey& key, const RSAPUBLICKEYBLOB* pPubKey, uint8_t* pbData,
                               uint32_t* pulDataLen);

  // SM2 (SKeyContainerEcc.cpp). The exchange pair from an envelope: its
  // session key unwrapped by the SM2 signature pair, the private key
  // deciphered with it; every length and size of the envelope is checked
  // before anything is read through it (QVR_INVALID_PARAM), and the key
  // files are written only once the key converted.
  QVRESULT ImportECCPrivateKey(const ENVELOPEDKEYBLOB* pEnvelope);
  // A signature r || s, right-aligned, of a digest of at most 32 bytes with
  // the signature pair of an SM2 container (another type:
  // QVR_KEY_NOT_FOUND).
  QVRESULT EccSignData(const uint8_t* pbDigest, uint32_t ulDigestLen, ECCSIGNATUREBLOB* pSignature);
  // The plaintext of a cipher blob deciphered by the private key of a pair
  // (bUseSignKey). *pulPlainLen: capacity in, length out; a null pbPlain
  // reports CipherLen and touches neither the card nor the record. A pair
  // whose flags do not say both halves are there: QVR_PRIVATE_KEY_NOT_EXISTS.
  QVRESULT ECCDecrypt(const ECCCIPHERBLOB* pCipher, uint8_t* pbPlain, uint32_t* pulPlainLen, uint32_t bUseSignKey);
  // Key agreement with the exchange pair. The responder's one step: a key
  // for an algorithm with 16-byte session keys (others: QVR_ALG_INVALID,
  // before the card is asked) and the responder's temporary public key.
  QVRESULT GenerateAgreementDataAndKeyWithECC(uint8_t* pbKey, uint32_t* pulKeyLen, uint32_t ulAlgID,
                                              const ECCPUBLICKEYBLOB* pSponsorKey,
                                              const ECCPUBLICKEYBLOB* pSponsorTempKey, ECCPUBLICKEYBLOB* pTempKey,
                                              const uint8_t* pbID, uint32_t ulIDLen, const uint8_t* pbSponsorID,
                                              uint32_t ulSponsorIDLen);
  // The initiator's two steps through its agreement object.
  QVRESULT GenerateAgreementDataWithECC(CSKeyAgreement& agreement, const uint8_t* pbID, uint32_t ulIDLen,
                                        ECCPUBLICKEYBLOB* pTempKey);
  QVRESULT GenerateKeyWithECC(CSKeyAgreement& agreement, uint8_t* pbKey, uint32_t* pulKeyLen,
                              const ECCPUBLICKEYBLOB* pResponderKey, const ECCPUBLICKEYBLOB* pResponderTempKey,
                              const uint8_t* pbResponderID, uint32_t ulResponderIDLen);

 protected:
  ~CSKeyContainer() override = default;

  // After a failed Create: the key files of bIndex go, unless the record
  // holds another container by now.
  void UndoCreate(uint8_t bIndex, const std::string& name);

  // Reads the record afresh, lets apply change it and writes it back.
  template <class F>
  QVRESULT UpdateRecord(F&& apply);
  // A key block of the record for a new pair: in the common application
  // the token core's description of the pair's certificate starts over.
  void ResetKeyBlock(ContainerKeyBlock& block, bool bSignature) const;
  // The private key of a pair deciphers one RSA block on the card and the
  // message of its PKCS#1 type-2 padding goes to pbOut (*pulOutLen: the
  // capacity in, the length out).
  QVRESULT UnwrapWithKeyFile(uint32_t bUseSignKey, const uint8_t* pbWrapped, uint32_t ulWrappedLen, uint8_t* pbOut,
                             uint32_t* pulOutLen);
  // A device-bound session key of the algorithm holding the 16 bytes.
  QVRESULT MakeSessionKey(uint32_t ulAlgID, const uint8_t* pbKey, CSKeySymmKeyPtr* ppKey);
  // The private key of a pair of an SM2 container deciphers a wrapped key:
  // a cipher blob of ulWrappedLen bytes whose cipher text lies inside them
  // and fits one card decryption (QVR_INVALID_PARAM otherwise).
  QVRESULT UnwrapWithEccKeyFile(uint32_t bUseSignKey, const uint8_t* pbWrapped, uint32_t ulWrappedLen,
                                uint8_t* pbOut, uint32_t* pulOutLen);
  // The exchange pair's key files, as the card takes them.
  QVRESULT _ImportEccPriKey(const uint8_t* pbKey, uint32_t ulKeyLen);
  QVRESULT _ImportEccPublicKey(const ECCPUBLICKEYBLOB* pKey);

 private:
  const CSKeyApplicationPtr m_pApplication;
  const CSKeyDevicePtr m_pSKeyDevice;
  std::string m_strName;  // written only while unbound, before the object is shared
  std::atomic<uint8_t> m_bIndex{SKEY_CONTAINER_UNBOUND};
};

template <class F>
QVRESULT CSKeyContainer::UpdateRecord(F&& apply) {
  ContainerInfo info{};
  QVRESULT rv = ReadContainerInfo(&info);
  if (rv != QVR_OK) return rv;
  apply(info);
  if ((rv = _UpdateContainerInfo(info)) != QVR_OK) {
    QVLOG_ERR("UpdateContainerInfo failed! qvrv = 0x%08x, Container : %s", rv, GetName().c_str());
  }
  return rv;
}

using CSKeyContainerPtr = CRefPtr<CSKeyContainer>;
