#include "crypto/AlgID.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Every internal id with its key-record card code and CryptoAPI ALG_ID
// (-1 and 0 where there is none). These are the codes that key files and key
// records store; the session-key commands of the device layer use a table of
// their own (258 is 0x01 there and 0x04 is another cipher), which is not this one.
struct Row {
  uint32_t id;
  int cardCode;
  uint32_t calg;
};
constexpr Row kRows[] = {
    {257, 0x00, 0x6601}, {258, 0x02, 0x6609}, {259, 0x02, 0x6603}, {260, 0x04, 0x660E},
    {261, 0x04, 0x660F}, {262, 0x04, 0x6610}, {265, 0x05, 0x6681}, {266, 0x06, 0x6684},
    {267, 0x03, 0x6621}, {513, 0xA1, 0},      {514, 0xA2, 0},      {515, 0xA4, 0},
    {1027, 0x21, 0x8003}, {1028, -1, 0x8008}, {1029, 0x22, 0x8083}, {1030, 0x11, 0x8004},
    {1031, 0x12, 0x800C},
};

// Card code back to internal id: a fixed table, not the inverse of the one
// above. 0x02 reads as three-key triple-DES even where 258 was written, and
// the codes written for SSF33 (0x03) and AES (0x04) read as nothing.
const std::map<int, uint32_t> kCodeToId = {
    {0x00, 257}, {0x02, 259}, {0x05, 265}, {0x06, 266}, {0x11, 1030}, {0x12, 1031},
    {0x21, 1027}, {0x22, 1029}, {0xA1, 513}, {0xA2, 514}, {0xA4, 515},
};

TEST(AlgID, KeyRecordCardCodeAndCryptoApiMapsHoldEveryRow) {
  for (const Row& r : kRows) {
    EXPECT_EQ(AlgIDToCardAlg(r.id), r.cardCode < 0 ? 0x00 : r.cardCode) << r.id;
    EXPECT_EQ(AlgIDToCALG(r.id), r.calg) << r.id;
    if (r.calg != 0) {
      EXPECT_EQ(CALGToAlgID(r.calg), r.id) << std::hex << r.calg;
    }
  }
  for (int code = 0; code < 256; ++code) {
    auto it = kCodeToId.find(code);
    EXPECT_EQ(CardAlgToAlgID(static_cast<uint8_t>(code)), it == kCodeToId.end() ? 0u : it->second)
        << std::hex << code;
  }

  // The asymmetries callers must know about.
  EXPECT_EQ(CardAlgToAlgID(AlgIDToCardAlg(QV_ALG_3DES_112)), QV_ALG_3DES);
  EXPECT_EQ(CardAlgToAlgID(AlgIDToCardAlg(QV_ALG_SSF33)), 0u);
  EXPECT_EQ(CardAlgToAlgID(AlgIDToCardAlg(QV_ALG_AES128)), 0u);
  EXPECT_EQ(AlgIDToCardAlg(QV_ALG_SSL3_SHAMD5), 0x00);
  EXPECT_EQ(AlgIDToCardAlg(9999), 0x00);
  EXPECT_EQ(AlgIDToCALG(QV_ALG_RSA1024), 0u);
  EXPECT_EQ(AlgIDToCALG(QV_ALG_SM2), 0u);
  EXPECT_EQ(CALGToAlgID(0x6602), 0u);  // CALG_RC2
  EXPECT_EQ(CALGToAlgID(0xA400), 0u);  // CALG_RSA_KEYX
}

// Every function is total: ids and ALG_IDs outside the table give 0.
TEST(AlgID, UnlistedValuesGiveZero) {
  std::map<uint32_t, const Row*> byId, byCalg;
  for (const Row& r : kRows) {
    byId[r.id] = &r;
    if (r.calg != 0) byCalg[r.calg] = &r;
  }
  auto check = [&](uint32_t v) {
    if (byId.count(v) == 0) {
      EXPECT_EQ(AlgIDToCardAlg(v), 0x00) << v;
      EXPECT_EQ(AlgIDToCALG(v), 0u) << v;
    }
    if (byCalg.count(v) == 0) {
      EXPECT_EQ(CALGToAlgID(v), 0u) << v;
    }
  };
  for (uint32_t v = 0; v < 0x10000; ++v) check(v);
  for (uint32_t v : {0x10000u, 0x10101u, 0x80000000u, 0xFFFF0101u, 0xFFFFFFFFu}) check(v);
}

}  // namespace
