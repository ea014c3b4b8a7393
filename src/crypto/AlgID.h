#pragma once
// Internal algorithm identifiers and the maps to the card's algorithm codes
// and to CryptoAPI ALG_ID values.
//
// The high byte of an internal id gives its class: 0x01 block cipher,
// 0x02 asymmetric, 0x04 hash.

#include <cstdint>

inline constexpr uint32_t QV_ALG_DES = 0x0101;          // 257, 8-byte key
inline constexpr uint32_t QV_ALG_3DES_112 = 0x0102;     // 258, two-key triple-DES, 16-byte key
inline constexpr uint32_t QV_ALG_3DES = 0x0103;         // 259, three-key triple-DES, 24-byte key
inline constexpr uint32_t QV_ALG_AES128 = 0x0104;       // 260
inline constexpr uint32_t QV_ALG_AES192 = 0x0105;       // 261
inline constexpr uint32_t QV_ALG_AES256 = 0x0106;       // 262
inline constexpr uint32_t QV_ALG_SM1 = 0x0109;          // 265, on the card only
inline constexpr uint32_t QV_ALG_SM4 = 0x010A;          // 266
inline constexpr uint32_t QV_ALG_SSF33 = 0x010B;        // 267, on the card only
inline constexpr uint32_t QV_ALG_RSA1024 = 0x0201;      // 513
inline constexpr uint32_t QV_ALG_RSA2048 = 0x0202;      // 514
inline constexpr uint32_t QV_ALG_SM2 = 0x0203;          // 515, on the card only
inline constexpr uint32_t QV_ALG_MD5 = 0x0403;          // 1027
inline constexpr uint32_t QV_ALG_SSL3_SHAMD5 = 0x0404;  // 1028, MD5 then SHA-1, 36 bytes
inline constexpr uint32_t QV_ALG_SM3 = 0x0405;          // 1029
inline constexpr uint32_t QV_ALG_SHA1 = 0x0406;         // 1030
inline constexpr uint32_t QV_ALG_SHA256 = 0x0407;       // 1031

// CryptoAPI ALG_ID values. 0x6681, 0x6684, 0x6621 and 0x8083 are this
// system's own: block-cipher class values with sub-ids 0x81, 0x84 and 0x21,
// and a hash-class value with sub-id 0x83.
inline constexpr uint32_t QV_CALG_DES = 0x6601;
inline constexpr uint32_t QV_CALG_3DES_112 = 0x6609;
inline constexpr uint32_t QV_CALG_3DES = 0x6603;
inline constexpr uint32_t QV_CALG_AES_128 = 0x660E;
inline constexpr uint32_t QV_CALG_AES_192 = 0x660F;
inline constexpr uint32_t QV_CALG_AES_256 = 0x6610;
inline constexpr uint32_t QV_CALG_SM1 = 0x6681;
inline constexpr uint32_t QV_CALG_SM4 = 0x6684;
inline constexpr uint32_t QV_CALG_SSF33 = 0x6621;
inline constexpr uint32_t QV_CALG_MD5 = 0x8003;
inline constexpr uint32_t QV_CALG_SHA1 = 0x8004;
inline constexpr uint32_t QV_CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr uint32_t QV_CALG_SHA_256 = 0x800C;
inline constexpr uint32_t QV_CALG_SM3 = 0x8083;

// Every function below is a total table look-up: a value that is not mapped
// gives 0 (which for AlgIDToCardAlg is also the code of DES, so callers
// validate an id before they convert it).

// CryptoAPI ALG_ID to internal id; RSA and ECC ALG_IDs give 0.
uint32_t CALGToAlgID(uint32_t ulCalg);

// Internal id to CryptoAPI ALG_ID; RSA, SM2 and unlisted ids give 0.
uint32_t AlgIDToCALG(uint32_t ulAlgID);

// The card codes that key files and key records store. The
// session-key commands of the device layer use a different table of their
// own (two-key triple-DES there is 0x01, and 0x04 is not AES); these two
// functions never serve them.
//
// Internal id to key-record card code; 1028 and unlisted ids give 0x00.
uint8_t AlgIDToCardAlg(uint32_t ulAlgID);

// Key-record card code to internal id by a fixed reverse table, not the
// inverse of AlgIDToCardAlg: 0x02 gives 259 (three-key triple-DES) even for a
// key written as 258, and 0x03 (SSF33) and 0x04 (AES) give 0. Take a key's
// length from its stored length, never from the id read back.
uint32_t CardAlgToAlgID(uint8_t bCardAlg);
