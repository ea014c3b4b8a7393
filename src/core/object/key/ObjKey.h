#pragma once
// CObjKey: what every key object has (CKA_KEY_TYPE, CKA_ID, the dates,
// CKA_DERIVE, CKA_LOCAL and the card's algorithm code CKA_QVALGID), the RSA
// key structures of the RSA key objects and their card key-file forms.
//
// A token RSA key lives in one of the two key pairs k (0 exchange, 1
// signature) of container i: the private key in file 0x2F11 + 2i + k, the
// public key in 0x2F31 + 2i + k, and its attributes in key block k of the
// container's record.

#include <cstdint>

#include "core/container/ContainerFile.h"
#include "core/key/Key.h"
#include "core/object/Storage.h"
#include "runtime/QvErrors.h"

class CAttributeMap;

// The RSA key structures: numbers big-endian and right-aligned in their
// fields, so a 1024-bit modulus fills the last 128 bytes of its field.
struct QV_RSA_PUBLIC_KEY {
  uint32_t ulBits;
  uint8_t modulus[256];
  uint8_t exponent[256];
};
static_assert(sizeof(QV_RSA_PUBLIC_KEY) == 516);

struct QV_RSA_PRIVATE_KEY {
  uint32_t ulBits;
  uint8_t modulus[256];
  uint8_t publicExponent[256];
  uint8_t privateExponent[256];
  uint8_t prime1[128];
  uint8_t prime2[128];
  uint8_t exponent1[128];
  uint8_t exponent2[128];
  uint8_t coefficient[128];
};
static_assert(sizeof(QV_RSA_PRIVATE_KEY) == 1412);

// The key files and the container records (core/container/ContainerFile.h
// gives the record's layout).
inline constexpr uint16_t QV_OBJ_PRI_KEY_FILE = QV_PRI_KEY_FILE_BASE;
inline constexpr uint16_t QV_OBJ_PUB_KEY_FILE = QV_PUB_KEY_FILE_BASE;
inline constexpr uint16_t QV_OBJ_CERT_FILE = QV_CERT_FILE_BASE;
inline constexpr uint16_t QV_OBJ_ROOT_CERT_FILE = QV_ROOT_CERT_FILE_BASE;
inline constexpr uint32_t QV_OBJ_CONTAINERS = QV_MAX_CONTAINERS;

// Fields of a container record that the object classes use; k is the key
// pair.
namespace rec {
inline constexpr uint32_t kNameSize = QV_CI_NAME_LEN;
inline constexpr uint32_t kState = QV_CI_STATE;
inline constexpr uint32_t kType = QV_CI_TYPE;
inline constexpr uint32_t kAlg = QV_CI_ALG;
inline constexpr uint32_t kSpec = QV_CI_KEY_SPEC;
inline constexpr uint32_t kFlags = QV_CI_KEY_FLAGS;  // 0x01 public key, 0x10 private key
inline constexpr uint32_t kCert = QV_CI_CERT_FLAG;
inline constexpr uint32_t kRootCert = QV_CI_ROOT_FLAG;
inline constexpr uint32_t Block(uint32_t k) { return QV_CI_KEY_BLOCK + QV_CI_KEY_BLOCK_LEN * k; }
// In a key block: the subject text, the identifier (a length byte and 23
// bytes) and the usage bytes.
inline constexpr uint32_t kSubject = QV_CI_BLOCK_CN;
inline constexpr uint32_t kSubjectSize = QV_CI_BLOCK_CN_LEN;
inline constexpr uint32_t kId = QV_CI_BLOCK_SKI;
inline constexpr uint32_t kIdSize = QV_CI_BLOCK_SKI_LEN;
inline constexpr uint32_t kDerive = 88;
inline constexpr uint32_t kWrap = 89;
inline constexpr uint32_t kUnwrap = 90;
inline constexpr uint32_t kEncrypt = QV_CI_BLOCK_USAGE;
inline constexpr uint32_t kDecrypt = QV_CI_BLOCK_USAGE + 1;
inline constexpr uint32_t kSign = QV_CI_BLOCK_USAGE + 2;
inline constexpr uint32_t kVerify = QV_CI_BLOCK_USAGE + 3;
inline constexpr uint8_t kFlagPublic = 0x01;
inline constexpr uint8_t kFlagPrivate = 0x10;
inline constexpr uint8_t kTypeRSA = 1;
inline constexpr uint8_t kStateUsed = QV_CI_STATE_USED;
inline constexpr uint8_t kStateCert = QV_CI_STATE_CERT;
}  // namespace rec

// The card's algorithm codes of the RSA keys.
inline constexpr uint8_t QV_CARD_ALG_RSA1024 = 0xA1;
inline constexpr uint8_t QV_CARD_ALG_RSA2048 = 0xA2;

class CObjKey : public CStorage {
 public:
  explicit CObjKey(IToken* pToken) : CStorage(pToken) {}

  // The public-key file form of the key ('n' B/8 mod 256, modulus; 'e' 4,
  // the last four exponent bytes: 136 or 264 bytes). *pulOutLen holds the
  // room on entry and the length written. QVR_INVALID_PARAM for a null
  // argument or a key of neither 1024 nor 2048 bits, QVR_BUFFER_TOO_SMALL.
  static QVRESULT _RRSAPPublicKeyToStdPubBLOB(const QV_RSA_PUBLIC_KEY* pKey, uint8_t* pbOut, uint32_t* pulOutLen);
  // The private-key file form: 'p', 'q', 'P', 'Q', 'I' with B/16 bytes,
  // then 'n' and 'e' as above (466 or 914 bytes); the private exponent is
  // not written.
  static QVRESULT _RRSAPPrivateKeyToStdPrivBLOB(const QV_RSA_PRIVATE_KEY* pKey, uint8_t* pbOut,
                                                uint32_t* pulOutLen);

 protected:
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

  // The key values a template sets, after the storage values: key type,
  // identifier (shorter than 128 bytes, else 336), dates, derive, card
  // algorithm. The first failure is the result.
  struct SKeyValues {
    uint32_t ulKeyType;
    uint8_t bIdLen;
    uint8_t abId[127];
    uint8_t abStartDate[8];
    uint8_t abEndDate[8];
    uint8_t bDerive;
    uint8_t bAlgID;
  };
  void CurrentKeyValues(SKeyValues& values) const;
  static uint32_t TakeKeyValues(const CAttributeMap& map, SKeyValues& values);
  void StoreKeyValues(const SKeyValues& values);
  void CopyKeyTo(CObjKey& other) const;

  // The container (and key pair) whose public key has this modulus, among
  // the used records with a public key of the object's card algorithm
  // (pbRecords: the ten records, or null to read them). A key that cannot
  // be exported is passed over. QVR_CONTAINER_NOT_EXISTS when none has it.
  QVRESULT _FindContainerByPubKey(const uint8_t* pbRecords, const uint8_t* pbModulus, uint32_t ulLen,
                                  uint32_t* pulIndex, uint32_t* pulPair);

  // The 24-byte identifier area of a key block: the length byte and the
  // first 23 bytes.
  void PutIdInBlock(uint8_t* pbBlock) const;
  // The identifier from a key block: its 23 stored bytes, and the length
  // byte of the card bounded by the identifier field (the bytes beyond the
  // stored ones read as zero).
  void TakeIdFromBlock(const uint8_t* pbBlock);

  // The card key behind file wFileBase + 2 * container + pair, for the
  // key's own operations.
  uint32_t CardKey(uint16_t wFileBase, uint32_t ulKeySpec, IKey** ppKey, uint32_t* pbRelease);
  // What the card gives back of the key: its container record in abRecord,
  // its key block in *ppbBlock, and the modulus of the card algorithm's
  // size, right-aligned in pbModulus (ulField bytes; 1024 or 2048 bits in
  // *pulBits). The modulus comes only from what the card gave.
  uint32_t ReadCardKey(uint16_t wFileBase, uint32_t ulKeySpec, uint8_t* abRecord, const uint8_t** ppbBlock,
                       uint8_t* pbModulus, uint32_t ulField, uint32_t* pulBits);
  // A text field of a key block: the text, cut to the field, zero-filled.
  static void PutTextInBlock(uint8_t* pbOut, const char* szText, uint32_t ulSize);

  uint32_t m_ulKeyType = 0xFFFFFFFF;
  uint8_t m_bIdLen = 0;
  uint8_t m_abId[127] = {};
  uint8_t m_abStartDate[8] = {};
  uint8_t m_abEndDate[8] = {};
  uint8_t m_bDerive = 1;
  uint8_t m_bLocal = 0;
  uint8_t m_bAlgID = 0;
};
