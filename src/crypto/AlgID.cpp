#include "crypto/AlgID.h"

namespace {

constexpr int kNoCardCode = -1;

struct KeyRecordAlgRow {
  uint32_t ulAlgID;
  int nCardCode;  // kNoCardCode where the card has none
  uint32_t ulCalg;  // 0 where CryptoAPI has none
};

// Internal ids with their key-record card codes and CryptoAPI ALG_IDs.
constexpr KeyRecordAlgRow kKeyRecordAlgMap[] = {
    {QV_ALG_DES, 0x00, QV_CALG_DES},
    {QV_ALG_3DES_112, 0x02, QV_CALG_3DES_112},
    {QV_ALG_3DES, 0x02, QV_CALG_3DES},
    {QV_ALG_AES128, 0x04, QV_CALG_AES_128},
    {QV_ALG_AES192, 0x04, QV_CALG_AES_192},
    {QV_ALG_AES256, 0x04, QV_CALG_AES_256},
    {QV_ALG_SM1, 0x05, QV_CALG_SM1},
    {QV_ALG_SM4, 0x06, QV_CALG_SM4},
    {QV_ALG_SSF33, 0x03, QV_CALG_SSF33},
    {QV_ALG_RSA1024, 0xA1, 0},
    {QV_ALG_RSA2048, 0xA2, 0},
    {QV_ALG_SM2, 0xA4, 0},
    {QV_ALG_MD5, 0x21, QV_CALG_MD5},
    {QV_ALG_SSL3_SHAMD5, kNoCardCode, QV_CALG_SSL3_SHAMD5},
    {QV_ALG_SM3, 0x22, QV_CALG_SM3},
    {QV_ALG_SHA1, 0x11, QV_CALG_SHA1},
    {QV_ALG_SHA256, 0x12, QV_CALG_SHA_256},
};

struct KeyRecordCodeRow {
  uint8_t bCardCode;
  uint32_t ulAlgID;
};

// Key-record card code back to an internal id. Not the inverse of the map
// above: stored key files and sibling modules read 0x02 as three-key
// triple-DES and know no 0x03 or 0x04.
constexpr KeyRecordCodeRow kKeyRecordCodeToAlgID[] = {
    {0x00, QV_ALG_DES},     {0x02, QV_ALG_3DES},    {0x05, QV_ALG_SM1},
    {0x06, QV_ALG_SM4},     {0x11, QV_ALG_SHA1},    {0x12, QV_ALG_SHA256},
    {0x21, QV_ALG_MD5},     {0x22, QV_ALG_SM3},     {0xA1, QV_ALG_RSA1024},
    {0xA2, QV_ALG_RSA2048}, {0xA4, QV_ALG_SM2},
};

const KeyRecordAlgRow* FindAlg(uint32_t ulAlgID) {
  for (const KeyRecordAlgRow& row : kKeyRecordAlgMap) {
    if (row.ulAlgID == ulAlgID) return &row;
  }
  return nullptr;
}

}  // namespace

uint32_t CALGToAlgID(uint32_t ulCalg) {
  if (ulCalg == 0) return 0;
  for (const KeyRecordAlgRow& row : kKeyRecordAlgMap) {
    if (row.ulCalg == ulCalg) return row.ulAlgID;
  }
  return 0;
}

uint32_t AlgIDToCALG(uint32_t ulAlgID) {
  const KeyRecordAlgRow* row = FindAlg(ulAlgID);
  return row != nullptr ? row->ulCalg : 0;
}

uint8_t AlgIDToCardAlg(uint32_t ulAlgID) {
  const KeyRecordAlgRow* row = FindAlg(ulAlgID);
  if (row == nullptr || row->nCardCode == kNoCardCode) return 0x00;
  return static_cast<uint8_t>(row->nCardCode);
}

uint32_t CardAlgToAlgID(uint8_t bCardAlg) {
  for (const KeyRecordCodeRow& row : kKeyRecordCodeToAlgID) {
    if (row.bCardCode == bCardAlg) return row.ulAlgID;
  }
  return 0;
}
