#pragma once
// The PKCS#11 records and values of the core's object classes.
//
// CK_ATTRIBUTE and CK_MECHANISM are the records the sibling modules of the
// core pass in: 4-byte numbers and one-byte packing, 16 bytes on every
// platform, whatever size a system's CK_ULONG has. No system PKCS#11 header
// is used. Members of a packed record are read and written by value only;
// never take their address.

#include <cstdint>

#pragma pack(push, 1)
struct CK_ATTRIBUTE {
  uint32_t type;
  void* pValue;
  uint32_t ulValueLen;
};
struct CK_MECHANISM {
  uint32_t mechanism;
  void* pParameter;
  uint32_t ulParameterLen;
};
#pragma pack(pop)
static_assert(sizeof(CK_ATTRIBUTE) == 16 && sizeof(CK_MECHANISM) == 16);

// A value length that could not be given out.
inline constexpr uint32_t CK_UNAVAILABLE_INFORMATION = 0xFFFFFFFF;

// Attribute types.
inline constexpr uint32_t CKA_CLASS = 0x000;
inline constexpr uint32_t CKA_TOKEN = 0x001;
inline constexpr uint32_t CKA_PRIVATE = 0x002;
inline constexpr uint32_t CKA_LABEL = 0x003;
inline constexpr uint32_t CKA_APPLICATION = 0x010;
inline constexpr uint32_t CKA_VALUE = 0x011;
inline constexpr uint32_t CKA_OBJECT_ID = 0x012;
inline constexpr uint32_t CKA_CERTIFICATE_TYPE = 0x080;
inline constexpr uint32_t CKA_ISSUER = 0x081;
inline constexpr uint32_t CKA_SERIAL_NUMBER = 0x082;
inline constexpr uint32_t CKA_AC_ISSUER = 0x083;
inline constexpr uint32_t CKA_OWNER = 0x084;
inline constexpr uint32_t CKA_ATTR_TYPES = 0x085;
inline constexpr uint32_t CKA_TRUSTED = 0x086;
inline constexpr uint32_t CKA_KEY_TYPE = 0x100;
inline constexpr uint32_t CKA_SUBJECT = 0x101;
inline constexpr uint32_t CKA_ID = 0x102;
inline constexpr uint32_t CKA_SENSITIVE = 0x103;
inline constexpr uint32_t CKA_ENCRYPT = 0x104;
inline constexpr uint32_t CKA_DECRYPT = 0x105;
inline constexpr uint32_t CKA_WRAP = 0x106;
inline constexpr uint32_t CKA_UNWRAP = 0x107;
inline constexpr uint32_t CKA_SIGN = 0x108;
inline constexpr uint32_t CKA_SIGN_RECOVER = 0x109;
inline constexpr uint32_t CKA_VERIFY = 0x10A;
inline constexpr uint32_t CKA_VERIFY_RECOVER = 0x10B;
inline constexpr uint32_t CKA_DERIVE = 0x10C;
inline constexpr uint32_t CKA_START_DATE = 0x110;
inline constexpr uint32_t CKA_END_DATE = 0x111;
inline constexpr uint32_t CKA_MODULUS = 0x120;
inline constexpr uint32_t CKA_MODULUS_BITS = 0x121;
inline constexpr uint32_t CKA_PUBLIC_EXPONENT = 0x122;
inline constexpr uint32_t CKA_PRIVATE_EXPONENT = 0x123;
inline constexpr uint32_t CKA_PRIME_1 = 0x124;
inline constexpr uint32_t CKA_PRIME_2 = 0x125;
inline constexpr uint32_t CKA_EXPONENT_1 = 0x126;
inline constexpr uint32_t CKA_EXPONENT_2 = 0x127;
inline constexpr uint32_t CKA_COEFFICIENT = 0x128;
inline constexpr uint32_t CKA_VALUE_BITS = 0x160;
inline constexpr uint32_t CKA_VALUE_LEN = 0x161;
inline constexpr uint32_t CKA_EXTRACTABLE = 0x162;
inline constexpr uint32_t CKA_LOCAL = 0x163;
inline constexpr uint32_t CKA_NEVER_EXTRACTABLE = 0x164;
inline constexpr uint32_t CKA_ALWAYS_SENSITIVE = 0x165;
inline constexpr uint32_t CKA_KEY_GEN_MECHANISM = 0x166;
inline constexpr uint32_t CKA_MODIFIABLE = 0x170;
inline constexpr uint32_t CKA_SECONDARY_AUTH = 0x200;
inline constexpr uint32_t CKA_AUTH_PIN_FLAGS = 0x201;
inline constexpr uint32_t CKA_ALWAYS_AUTHENTICATE = 0x202;
inline constexpr uint32_t CKA_WRAP_TEMPLATE = 0x40000211;
inline constexpr uint32_t CKA_UNWRAP_TEMPLATE = 0x40000212;
inline constexpr uint32_t CKA_DERIVE_TEMPLATE = 0x40000213;
inline constexpr uint32_t CKA_VENDOR_DEFINED = 0x80000000;
// The core's own: the card file of a token object (2 bytes, host order; a
// data object that stands for a container holds the container index + 1),
// and the card's algorithm code of a key object (1 byte).
inline constexpr uint32_t CKA_QVFID = 0x80000001;
inline constexpr uint32_t CKA_QVALGID = 0x80000002;

// Object classes.
inline constexpr uint32_t CKO_DATA = 0;
inline constexpr uint32_t CKO_CERTIFICATE = 1;
inline constexpr uint32_t CKO_PUBLIC_KEY = 2;
inline constexpr uint32_t CKO_PRIVATE_KEY = 3;
inline constexpr uint32_t CKO_SECRET_KEY = 4;
inline constexpr uint32_t CKO_VENDOR_DEFINED = 0x80000000;

// Certificate types.
inline constexpr uint32_t CKC_X_509 = 0;
inline constexpr uint32_t CKC_X_509_ATTR_CERT = 1;

// Key types, with the core's vendor ones.
inline constexpr uint32_t CKK_RSA = 0x00;
inline constexpr uint32_t CKK_GENERIC_SECRET = 0x10;
inline constexpr uint32_t CKK_RC2 = 0x11;
inline constexpr uint32_t CKK_RC4 = 0x12;
inline constexpr uint32_t CKK_DES = 0x13;
inline constexpr uint32_t CKK_DES2 = 0x14;
inline constexpr uint32_t CKK_DES3 = 0x15;
inline constexpr uint32_t CKK_RC5 = 0x19;
inline constexpr uint32_t CKK_AES = 0x1F;
inline constexpr uint32_t CKK_QV_SSF33 = 0x80000001;
inline constexpr uint32_t CKK_QV_SM1 = 0x80000006;
inline constexpr uint32_t CKK_QV_SM1_B = 0x80000007;
inline constexpr uint32_t CKK_QV_SM4 = 0x80000011;
// What the token's object list gives keys of containers that are not RSA.
inline constexpr uint32_t CKK_QV_SM2 = 0x80000201;

// The attribute operations of the object classes.
inline constexpr uint32_t SAFE_OBJ_ATTR_SET = 1;
inline constexpr uint32_t SAFE_OBJ_ATTR_CREATE = 2;
inline constexpr uint32_t SAFE_OBJ_ATTR_GENERATE = 3;
inline constexpr uint32_t SAFE_OBJ_ATTR_COPY = 4;
inline constexpr uint32_t SAFE_OBJ_ATTR_UNWRAP = 5;
