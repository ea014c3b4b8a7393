/*
 * Gives the mechanism numbers and the SSL 3.0 parameter layouts through which callers and the
 * session understand each other. Both are a binary interface: the numbers arrive in CK_MECHANISM
 * and the structures are read straight from the caller's memory, so neither can change on one side
 * alone.
 */
#pragma once
// The PKCS#11 mechanisms the session knows, with the core's vendor ones, and
// the SSL 3.0 derivation parameters as the sibling module passes them
// (packed on 1-byte boundaries, 4-byte numbers).

#include <cstdint>

// Numbers below 0x80000000 are those of the PKCS#11 standard. They are unsigned 32-bit because the
// vendor values further down do not fit a signed int.
inline constexpr uint32_t CKM_RSA_PKCS_KEY_PAIR_GEN = 0x000;
inline constexpr uint32_t CKM_RSA_PKCS = 0x001;
inline constexpr uint32_t CKM_RSA_X_509 = 0x003;
inline constexpr uint32_t CKM_MD5_RSA_PKCS = 0x005;
inline constexpr uint32_t CKM_SHA1_RSA_PKCS = 0x006;
inline constexpr uint32_t CKM_SHA256_RSA_PKCS = 0x040;
inline constexpr uint32_t CKM_DES_KEY_GEN = 0x120;
inline constexpr uint32_t CKM_DES_ECB = 0x121;
inline constexpr uint32_t CKM_DES_CBC = 0x122;
// In the DES, triple-DES, CDMF and AES groups the padded CBC mode is CBC plus 3, here 0x122 and
// 0x125. The vendor groups do not follow this, so modes must be looked up by name and not
// computed.
inline constexpr uint32_t CKM_DES_CBC_PAD = 0x125;
inline constexpr uint32_t CKM_DES2_KEY_GEN = 0x130;
inline constexpr uint32_t CKM_DES3_KEY_GEN = 0x131;
inline constexpr uint32_t CKM_DES3_ECB = 0x132;
inline constexpr uint32_t CKM_DES3_CBC = 0x133;
inline constexpr uint32_t CKM_DES3_CBC_PAD = 0x136;
inline constexpr uint32_t CKM_CDMF_ECB = 0x141;
inline constexpr uint32_t CKM_CDMF_CBC = 0x142;
inline constexpr uint32_t CKM_CDMF_CBC_PAD = 0x145;
inline constexpr uint32_t CKM_MD2 = 0x200;
inline constexpr uint32_t CKM_MD5 = 0x210;
// For each digest that has MACs here, plus 1 is its HMAC and plus 2 the HMAC_GENERAL form, whose
// parameter gives the MAC length.
inline constexpr uint32_t CKM_MD5_HMAC = 0x211;
inline constexpr uint32_t CKM_MD5_HMAC_GENERAL = 0x212;
inline constexpr uint32_t CKM_SHA_1 = 0x220;
inline constexpr uint32_t CKM_SHA_1_HMAC = 0x221;
inline constexpr uint32_t CKM_SHA_1_HMAC_GENERAL = 0x222;
inline constexpr uint32_t CKM_SHA256 = 0x250;
inline constexpr uint32_t CKM_SHA256_HMAC = 0x251;
inline constexpr uint32_t CKM_SHA256_HMAC_GENERAL = 0x252;
inline constexpr uint32_t CKM_GENERIC_SECRET_KEY_GEN = 0x350;
inline constexpr uint32_t CKM_SSL3_PRE_MASTER_KEY_GEN = 0x370;
inline constexpr uint32_t CKM_SSL3_MASTER_KEY_DERIVE = 0x371;
inline constexpr uint32_t CKM_SSL3_KEY_AND_MAC_DERIVE = 0x372;
inline constexpr uint32_t CKM_AES_KEY_GEN = 0x1080;
inline constexpr uint32_t CKM_AES_ECB = 0x1081;
inline constexpr uint32_t CKM_AES_CBC = 0x1082;
inline constexpr uint32_t CKM_AES_CBC_PAD = 0x1085;
// Vendor mechanisms start at 0x80000000, the range PKCS#11 leaves to vendors. Padded ECB exists
// only in this range.
inline constexpr uint32_t CKM_QV_SSF33_KEY_GEN = 0x80000001;
inline constexpr uint32_t CKM_QV_SSF33_ECB = 0x80000002;
inline constexpr uint32_t CKM_QV_SSF33_CBC = 0x80000003;
inline constexpr uint32_t CKM_QV_SSF33_CBC_PAD = 0x80000004;
inline constexpr uint32_t CKM_QV_SSF33_ECB_PAD = 0x80000005;
inline constexpr uint32_t CKM_QV_SM1_KEY_GEN = 0x80000006;
inline constexpr uint32_t CKM_QV_SM1_ECB = 0x80000007;
inline constexpr uint32_t CKM_QV_SM1_ECB_PAD = 0x80000008;
inline constexpr uint32_t CKM_QV_SM1_CBC = 0x80000009;
inline constexpr uint32_t CKM_QV_SM1_CBC_PAD = 0x8000000A;
inline constexpr uint32_t CKM_QV_SM4_KEY_GEN = 0x80000011;
inline constexpr uint32_t CKM_QV_SM4_ECB = 0x80000012;
inline constexpr uint32_t CKM_QV_SM4_ECB_PAD = 0x80000013;
inline constexpr uint32_t CKM_QV_SM4_CBC = 0x80000014;
inline constexpr uint32_t CKM_QV_SM4_CBC_PAD = 0x80000015;
inline constexpr uint32_t CKM_QV_SM4_OFB = 0x80000016;
inline constexpr uint32_t CKM_QV_SM3 = 0x80000301;
inline constexpr uint32_t CKM_QV_SM3_HMAC = 0x80000302;
inline constexpr uint32_t CKM_QV_SM3_HMAC_GENERAL = 0x80000303;
inline constexpr uint32_t CKM_QV_SM2_ENCRYPT = 0x80000401;
inline constexpr uint32_t CKM_QV_SM2_KEY_PAIR_GEN = 0x80000402;

#pragma pack(push, 1)
// Two pointers and two 4-byte lengths, 24 bytes when packed; natural alignment would pad it to 32
// and shift the server random.
struct CK_SSL3_RANDOM_DATA {
  uint8_t* pClientRandom;
  uint32_t ulClientRandomLen;
  uint8_t* pServerRandom;
  uint32_t ulServerRandomLen;
};
struct CK_VERSION {
  uint8_t major;
  uint8_t minor;
};
struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
  CK_SSL3_RANDOM_DATA RandomInfo;
  CK_VERSION* pVersion;
};
// The caller provides this block and both IV buffers; the derivation fills in the handles and the
// IVs.
struct CK_SSL3_KEY_MAT_OUT {
  uint32_t hClientMacSecret;
  uint32_t hServerMacSecret;
  uint32_t hClientKey;
  uint32_t hServerKey;
  uint8_t* pIVClient;
  uint8_t* pIVServer;
};
// Sizes are in bits, so a 128-bit key is 16 bytes. The single flag byte puts RandomInfo at offset
// 13, which leaves its pointers unaligned.
struct CK_SSL3_KEY_MAT_PARAMS {
  uint32_t ulMacSizeInBits;
  uint32_t ulKeySizeInBits;
  uint32_t ulIVSizeInBits;
  uint8_t bIsExport;
  CK_SSL3_RANDOM_DATA RandomInfo;
  CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
};
#pragma pack(pop)
// Holds only with 8-byte pointers: 8+4+8+4 is 24, and 24+8 is 32.
static_assert(sizeof(CK_SSL3_RANDOM_DATA) == 24 && sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS) == 32);
// 12 for the three sizes, 1 for the flag, 24 for the randoms and 8 for the pointer.
static_assert(sizeof(CK_SSL3_KEY_MAT_PARAMS) == 45);
