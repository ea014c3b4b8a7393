/*
 * Checks the data queries of an opened device against a simulated card: serial number, label,
 * capabilities, memory sizes and the record that gathers them all. The fixture opens the device
 * and clears the card's trace, so a test sees just the commands it caused. A test either lets the
 * card answer or injects a reply for a command prefix, then compares the result, the output and
 * often the exact bytes sent. An injected reply serves one command, after which the card answers
 * for itself again; table tests still clear injections before each case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "device/Device.h"

namespace devtest {
namespace {

using vtoken::EGeneration;
using vtoken::SImageOptions;

// Text outputs exactly as large as the interface promises, on the heap, so
// that a write past them shows under the address sanitizer.
std::unique_ptr<char[]> TextBuffer(uint32_t ulSize) {
  std::unique_ptr<char[]> p(new char[ulSize]);
  // The filler is not zero, so a missing terminator is not hidden by a byte that happened to be 0.
  memset(p.get(), '#', ulSize);
  return p;
}

class DeviceDataTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    m_dev = Open();
    ASSERT_NE(m_dev, nullptr);
    // Opening sends commands of its own, which would otherwise stand in front of the test's.
    m_card.ClearTrace();
  }
  void TearDown() override { m_dev.reset(); }

  CDevVirtualPtr m_dev;
};

// ---------------------------------------------------------------------------
// Serial number

TEST_F(DeviceDataTest, SerialNumberBlocks) {
  struct Case {
    const char* szBlock;
    QVRESULT rv;
    const char* szSN;
  };
  const Case cases[] = {
      {"01 02 AA BB 03 08 11 22 33 44 55 66 77 88", QVR_OK, "1122334455667788"},
      {"03 08 de ad be ef 00 01 02 03", QVR_OK, "DEADBEEF00010203"},
      {"03 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", QVR_OK,
       "00112233445566778899AABBCCDDEEFF"},
      {"02 00 03 08 11 22 33 44 55 66 77 88 04 01 FF", QVR_OK, "1122334455667788"},
      {"03 08 11 22 33 44 55 66 77 88 03 08 99 99 99 99 99 99 99 99", QVR_OK, "1122334455667788"},
      {"03 0A 11 22 33 44 55 66 77 88 99 AA", QVR_DATA_ERROR, nullptr},
      {"03 00", QVR_DATA_ERROR, nullptr},
      {"03 08 11 22 33 44", QVR_DATA_ERROR, nullptr},
      {"01 05 AA", QVR_DATA_ERROR, nullptr},
      {"01 02 AA BB", QVR_DATA_ERROR, nullptr},
      {"01 02 AA BB 03", QVR_DATA_ERROR, nullptr},
      {"", QVR_DATA_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szBlock);
    m_card.ClearInjections();
    // The prefix includes the requested length 31, so the reply is given only if the command asks
    // for exactly that.
    m_card.AddInjection(Answer("80 32 00 00 31", 0x9000, HexBytes(c.szBlock)));
    auto sz = TextBuffer(QV_SN_TEXT_SIZE);
    EXPECT_EQ(m_dev->GetSN(sz.get()), c.rv);
    if (c.szSN != nullptr) {
      EXPECT_STREQ(sz.get(), c.szSN);
    }
  }
}

TEST_F(DeviceDataTest, SerialNumberAfterManyItemsAndFromTheCard) {
  // Item 3 after 1000 bytes of other items: the whole 1024-byte reply is read.
  Bytes block;
  // Each round adds 2 + 248 bytes, so four make the 1000 that precede the serial item.
  for (int i = 0; i < 4; ++i) {
    block.push_back(0x01);
    block.push_back(0xF8);
    block.insert(block.end(), 0xF8, 0x5A);
  }
  const Bytes sn = HexBytes("03 08 01 02 03 04 05 06 07 08");
  block.insert(block.end(), sn.begin(), sn.end());
  m_card.AddInjection(Answer("80 32 00 00", 0x9000, block));
  char sz[QV_SN_TEXT_SIZE];
  EXPECT_EQ(m_dev->GetSN(sz), QVR_OK);
  EXPECT_STREQ(sz, "0102030405060708");

  // The injected block is used up, so this serial comes from the card.
  EXPECT_EQ(m_dev->GetSN(sz), QVR_OK);
  EXPECT_STREQ(sz, "51564B3537333001");
  EXPECT_EQ(Commands().back(), HexBytes("80 32 00 00 31"));

  m_card.AddInjection(Answer("80 32 00 00", 0x6A86));
  EXPECT_EQ(m_dev->GetSN(sz), QvCardStatus(0x6A86));
  EXPECT_EQ(m_dev->GetSN(nullptr), QVR_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Label

TEST_F(DeviceDataTest, SetLabelSendsTheTaggedTextAndGetLabelReadsItBack) {
  const std::string label32(32, 'L');
  ASSERT_EQ(m_dev->SetLabel(label32.c_str()), QVR_OK);
  // The data is tag 06, the length 20 (32) and the text, which makes 34 bytes, the 22 in front of
  // it. For "A" the same rule gives 03 06 01 41.
  Bytes expected = HexBytes("80 30 00 03 22 06 20");
  expected.insert(expected.end(), label32.begin(), label32.end());
  EXPECT_EQ(Commands().back(), expected);
  auto sz = TextBuffer(QV_LABEL_TEXT_SIZE);
  ASSERT_EQ(m_dev->GetLabel(sz.get()), QVR_OK);
  EXPECT_EQ(std::string(sz.get()), label32);
  // Reading asks for the largest possible item, 34 bytes, since the label's length is not known
  // beforehand.
  EXPECT_EQ(Commands().back(), HexBytes("80 32 00 03 22"));

  ASSERT_EQ(m_dev->SetLabel("A"), QVR_OK);
  EXPECT_EQ(Commands().back(), HexBytes("80 30 00 03 03 06 01 41"));

  // A card that answers 6Cxx to the length asked for still gives the label.
  m_card.SetShortRead6C(true);
  ASSERT_EQ(m_dev->GetLabel(sz.get()), QVR_OK);
  EXPECT_STREQ(sz.get(), "A");
}

TEST_F(DeviceDataTest, BadLabelsAreRefusedBeforeSending) {
  // One character more than a label may have; 32 is accepted in the test above.
  const std::string label33(33, 'L');
  EXPECT_EQ(m_dev->SetLabel(label33.c_str()), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->SetLabel(""), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->SetLabel(nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->GetLabel(nullptr), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

// The length byte must fit both the bytes received and the 32 characters of a label. Bytes after
// the item are ignored and a length of 0 gives an empty label, though SetLabel refuses to write
// one.
TEST_F(DeviceDataTest, LabelRepliesAreBoundedByTheReplyAndTheField) {
  struct Case {
    const char* szReply;
    QVRESULT rv;
    const char* szLabel;
  };
  // Length 21 is 33 and all 33 characters are present, so only the label limit can refuse this
  // one.
  const std::string long33 = "06 21 " + [] {
    std::string s;
    for (int i = 0; i < 33; ++i) s += "41 ";
    return s;
  }();
  const std::string claim255 = "06 FF 41 42 43";
  // The table keeps pointers into long33 and claim255, so both strings must live as long as the
  // loop.
  const Case cases[] = {
      {"06 03 41 42 43", QVR_OK, "ABC"},
      {"06 03 41 42 43 44 45", QVR_OK, "ABC"},
      {"06 00", QVR_OK, ""},
      {"06 05 41 42", QVR_DATA_ERROR, nullptr},
      {claim255.c_str(), QVR_DATA_ERROR, nullptr},
      {long33.c_str(), QVR_DATA_ERROR, nullptr},
      {"06", QVR_DATA_ERROR, nullptr},
      {"", QVR_DATA_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szReply);
    m_card.ClearInjections();
    m_card.AddInjection(Answer("80 32 00 03", 0x9000, HexBytes(c.szReply)));
    auto sz = TextBuffer(QV_LABEL_TEXT_SIZE);
    EXPECT_EQ(m_dev->GetLabel(sz.get()), c.rv);
    if (c.szLabel != nullptr) {
      EXPECT_STREQ(sz.get(), c.szLabel);
    }
  }
}

// ---------------------------------------------------------------------------
// Capabilities and spaces

TEST_F(DeviceDataTest, CapabilityBytesAreSymmetricHashAsymmetric) {
  uint32_t sym = 0, asym = 0, hash = 0;
  ASSERT_EQ(m_dev->GetAlgCapabilities(&sym, &asym, &hash), QVR_OK);
  EXPECT_EQ(Commands().back(), HexBytes("80 32 00 07 00"));
  EXPECT_EQ(sym, 0x20u);
  EXPECT_EQ(hash, 0x05u);
  EXPECT_EQ(asym, 0x07u);

  m_card.AddInjection(Answer("80 32 00 07", 0x9000, HexBytes("20 05")));
  EXPECT_EQ(m_dev->GetAlgCapabilities(&sym, &asym, &hash), QVR_DATA_ERROR);
  EXPECT_EQ(m_dev->GetAlgCapabilities(nullptr, &asym, &hash), QVR_INVALID_PARAM);
}

// The number is big-endian in two, three or four bytes: 01 00 00 is 65536. One byte or five are
// refused, even where the value itself would fit.
TEST_F(DeviceDataTest, FreeSpaceRepliesOfTwoToFourBytes) {
  struct Case {
    const char* szReply;
    QVRESULT rv;
    uint32_t ulFree;
  };
  const Case cases[] = {
      {"01 00 00", QVR_OK, 65536}, {"12 34", QVR_OK, 0x1234}, {"12 34 56 78", QVR_OK, 0x12345678},
      {"80", QVR_DATA_ERROR, 0},   {"", QVR_DATA_ERROR, 0},   {"00 00 00 00 01", QVR_DATA_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szReply);
    m_card.ClearInjections();
    m_card.AddInjection(Answer("80 26 01 00", 0x9000, HexBytes(c.szReply)));
    uint32_t ulFree = 0xDEAD;
    EXPECT_EQ(m_dev->GetAvailableRoom(&ulFree), c.rv);
    if (c.rv == QVR_OK) {
      EXPECT_EQ(ulFree, c.ulFree);
    }
  }
  // With no injection left, the card's real figure is compared.
  m_card.ClearInjections();
  uint32_t ulFree = 0;
  ASSERT_EQ(m_dev->GetAvailableRoom(&ulFree), QVR_OK);
  EXPECT_EQ(ulFree, m_card.GetImage().FreeSpace());
  EXPECT_EQ(Commands().back(), HexBytes("80 26 01 00 00"));
}

TEST_F(DeviceDataTest, TotalSpaceByGeneration) {
  auto id = m_card.GetIdentity();
  // Differs from the 0x10000 of the first generation, so a constant could not pass for the card's
  // answer.
  id.dwTotalSpace = 0x20000;
  m_card.SetIdentity(id);
  uint32_t ulTotal = 0;
  ASSERT_EQ(m_dev->GetTotalSpace(&ulTotal), QVR_OK);
  EXPECT_EQ(ulTotal, 0x20000u);
  EXPECT_EQ(Commands().back(), HexBytes("80 26 00 00 00"));
  m_card.AddInjection(Answer("80 26 00 00", 0x9000, HexBytes("01")));
  EXPECT_EQ(m_dev->GetTotalSpace(&ulTotal), QVR_DATA_ERROR);

  // The first generation has no such command and answers 0x10000.
  SImageOptions v1;
  v1.generation = EGeneration::V1;
  CCard card(v1);
  CDevVirtualPtr dev;
  ASSERT_EQ(CDevVirtual::OpenNew(card, DevName("-v1").c_str(), 0, dev), QVR_OK);
  card.ClearTrace();
  ASSERT_EQ(dev->GetTotalSpace(&ulTotal), QVR_OK);
  EXPECT_EQ(ulTotal, 0x10000u);
  // ClearTrace empties the trace but not this counter, so the two exchanges of opening are still
  // in it.
  EXPECT_EQ(card.GetExchangeCount(), 2u);  // the open's two commands only
  uint32_t ulFree = 0;
  ASSERT_EQ(dev->GetAvailableRoom(&ulFree), QVR_OK);
  // The first generation asks for free space with 80 26 00 00, which on the later card means total
  // space. Sending the wrong form would give a plausible but wrong number.
  EXPECT_EQ(card.GetTrace().back().command, HexBytes("80 26 00 00 02"));
  EXPECT_EQ(ulFree, card.GetImage().FreeSpace());

  EXPECT_EQ(m_dev->GetTotalSpace(nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->GetAvailableRoom(nullptr), QVR_INVALID_PARAM);
}

// OpenDevice on its own leaves the command builder null. The space queries need it because their
// commands depend on the generation, so they report QVR_NOT_INITIALIZED.
TEST_F(DeviceDataTest, SpacesNeedTheBuilderChosenAtOpen) {
  CDevVirtualPtr dev = CDevVirtual::Make(m_card);
  ASSERT_EQ(dev->OpenDevice(DevName("-raw").c_str(), 0, 1), QVR_OK);
  uint32_t ul = 0;
  EXPECT_EQ(dev->GetTotalSpace(&ul), QVR_NOT_INITIALIZED);
  EXPECT_EQ(dev->GetAvailableRoom(&ul), QVR_NOT_INITIALIZED);
  EXPECT_EQ(dev->GetCommandBuilder(), nullptr);
}

// ---------------------------------------------------------------------------
// GetDevInfo

uint32_t U32At(const CARDDEVINFO& info, size_t offset) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(&info) + offset, 4);
  return v;
}

TEST_F(DeviceDataTest, DevInfoFieldByField) {
  CARDDEVINFO info;
  // Filled with CC so that every zero found below must have been written by GetDevInfo.
  memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(m_dev->GetDevInfo(&info), QVR_OK);
  const auto* raw = reinterpret_cast<const uint8_t*>(&info);

  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[1], 0);
  // Two 64-byte text fields, at 2 and 66; past the eight letters they must be zero to the end.
  for (size_t field : {size_t{2}, size_t{66}}) {
    EXPECT_EQ(memcmp(raw + field, "Quorvant", 8), 0);
    for (size_t i = 8; i < 64; ++i) EXPECT_EQ(raw[field + i], 0) << field + i;
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 130), "QVK5730 Virtual Token");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 162), "51564B3537333001");
  // Sixteen digits leave the second half of the 32-byte field, up to offset 193, to be zeroed.
  for (size_t i = 162 + 16; i < 194; ++i) EXPECT_EQ(raw[i], 0) << i;
  // COS version reply 02 05 01 00: firmware 2.5, hardware 1.0.
  EXPECT_EQ(raw[194], 0x01);
  EXPECT_EQ(raw[195], 0x00);
  EXPECT_EQ(raw[196], 0x02);
  EXPECT_EQ(raw[197], 0x05);
  EXPECT_EQ(raw[198], 0x06);
  EXPECT_EQ(raw[199], 0x00);
  EXPECT_EQ(U32At(info, 200), 0x20u);  // symmetric
  EXPECT_EQ(U32At(info, 204), 0x07u);  // asymmetric
  EXPECT_EQ(U32At(info, 208), 0x05u);  // hash
  EXPECT_EQ(U32At(info, 212), 0x10000u);
  EXPECT_EQ(U32At(info, 216), static_cast<uint32_t>(m_card.GetImage().FreeSpace()));
  EXPECT_EQ(U32At(info, 220), 32u);
  EXPECT_EQ(U32At(info, 224), 128u);
  for (size_t i = 228; i < 292; ++i) EXPECT_EQ(raw[i], 0) << i;

  // The order matters as well as the content: a failed query can end the sequence, so it decides
  // which later values are still fetched.
  EXPECT_EQ(Commands(), (std::vector<Bytes>{HexBytes("80 32 00 03 22"), HexBytes("80 32 00 00 31"),
                                            HexBytes("80 32 00 04 00"), HexBytes("80 32 00 06 01"),
                                            HexBytes("80 32 00 07 00"), HexBytes("80 26 00 00 00"),
                                            HexBytes("80 26 01 00 00")}));
  EXPECT_EQ(m_dev->GetDevInfo(nullptr), QVR_INVALID_PARAM);
}

// Both texts have 32 characters, but the fields are 32 bytes and keep the last for the terminator.
// Character 32 is dropped, so the serial ends in DEEF instead of DEEFF without its final F. All 32
// bytes are compared, terminator included.
TEST_F(DeviceDataTest, DevInfoKeepsThirtyOneCharactersOfLabelAndSerial) {
  SImageOptions opt;
  opt.serial = HexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  opt.label = std::string(32, 'Z');
  CCard card(opt);
  CDevVirtualPtr dev;
  ASSERT_EQ(CDevVirtual::OpenNew(card, DevName("-long").c_str(), 0, dev), QVR_OK);
  CARDDEVINFO info;
  ASSERT_EQ(dev->GetDevInfo(&info), QVR_OK);
  EXPECT_EQ(std::string(info.Label, 32), std::string(31, 'Z') + '\0');
  EXPECT_EQ(std::string(info.SerialNumber, 32),
            std::string("00112233445566778899AABBCCDDEEF") + '\0');
}

// Failures fall into three groups. A failed authentication query gives 0 and a failed total space
// gives 0x10000, both with QVR_OK. A failed free space puts 256 in the record but still returns
// the error. Label, serial, version and capabilities simply fail the call.
TEST_F(DeviceDataTest, DevInfoFallbacksAndFailures) {
  struct Case {
    const char* szWhat;
    const char* szPrefix;
    uint16_t wSW;
    const char* szData;
    QVRESULT rv;
    uint8_t bAuthAlg;
    uint32_t ulTotal;  // 0: the card's
    uint32_t ulFree;   // 0: the card's
  };
  const Case cases[] = {
      {"auth query fails", "80 32 00 06", 0x6A81, "", QVR_OK, 0, 0, 0},
      {"auth reply empty", "80 32 00 06", 0x9000, "", QVR_OK, 0, 0, 0},
      {"total space fails", "80 26 00 00", 0x6D00, "", QVR_OK, 6, 0x10000, 0},
      {"free space fails", "80 26 01 00", 0x6D00, "", QvCardStatus(0x6D00), 6, 0, 256},
      {"free space malformed", "80 26 01 00", 0x9000, "80", QVR_DATA_ERROR, 6, 0, 256},
      {"label fails", "80 32 00 03", 0x6F00, "", QvCardStatus(0x6F00), 0, 0, 0},
      {"serial fails", "80 32 00 00", 0x9000, "01 02 AA BB", QVR_DATA_ERROR, 0, 0, 0},
      {"version fails", "80 32 00 04", 0x6F00, "", QvCardStatus(0x6F00), 0, 0, 0},
      {"version of three bytes", "80 32 00 04", 0x9000, "02 05 01", QVR_DATA_ERROR, 0, 0, 0},
      {"capabilities short", "80 32 00 07", 0x9000, "20", QVR_DATA_ERROR, 0, 0, 0},
  };
  auto id = m_card.GetIdentity();
  // Not the fallback 0x10000, so the check tells a total read from the card from a substituted
  // one.
  id.dwTotalSpace = 0x30000;
  m_card.SetIdentity(id);
  const uint32_t ulCardFree = static_cast<uint32_t>(m_card.GetImage().FreeSpace());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_card.ClearInjections();
    m_card.AddInjection(Answer(c.szPrefix, c.wSW, HexBytes(c.szData)));
    CARDDEVINFO info;
    EXPECT_EQ(m_dev->GetDevInfo(&info), c.rv);
    // The fallbacks fill the record whatever the result.
    if (c.bAuthAlg != 0 || c.rv == QVR_OK) {
      EXPECT_EQ(info.DevAuthAlgId, c.bAuthAlg);
      EXPECT_EQ(info.TotalSpace, c.ulTotal != 0 ? c.ulTotal : 0x30000u);
      EXPECT_EQ(info.FreeSpace, c.ulFree != 0 ? c.ulFree : ulCardFree);
      EXPECT_EQ(info.MaxECCBufferSize, 32u);
      EXPECT_EQ(info.MaxBufferSize, 128u);
    }
  }
}

}  // namespace
}  // namespace devtest
