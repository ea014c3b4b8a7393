// SKFI_Func: the service table against the access code, the code's setting,
// and what a caller that gets the table sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Settings.h"
#include "skf.h"
#include "support/HexBytes.h"
#include "support/SKFLoadCalls.h"
#include "support/TempSettings.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kCode(qvtest::kServiceAccessCode, qvtest::kServiceAccessCode + 16);

// Takes the code by value, so kCode itself stays intact for the other cases.
Bytes WithByte(Bytes code, size_t i, uint8_t b) {
  code[i] = b;
  return code;
}

// The answer, and whether the table pointer was written.
struct SFuncAnswer {
  ULONG ulResult;
  bool bTable;
};

// ulLen goes to the export as given, whatever the size of *pCode, so a case can state a length
// that does not fit its code.
SFuncAnswer Func(bool bWithTable, const Bytes* pCode, ULONG ulLen) {
  // A marker that is never dereferenced. As it is not null, a null written by the export would
  // also count as a write.
  SKFI_FUNCLIST* pUntouched = reinterpret_cast<SKFI_FUNCLIST*>(uintptr_t{0x5A5A5A5A});
  SKFI_FUNCLIST* pList = pUntouched;
  std::vector<BYTE> code = pCode != nullptr ? *pCode : Bytes();
  // Keeps the buffer longer than the largest length passed, 17, so a wrong length never makes the
  // export read past it.
  code.resize(32, 0x00);
  const ULONG ulResult = SKFI_Func(bWithTable ? &pList : nullptr, pCode != nullptr ? code.data() : nullptr, ulLen);
  return {ulResult, pList != pUntouched};
}

TEST(SKFIFuncTest, TheCodeIsCheckedWholeAndTheTablePointerFirst) {
  Bytes extended = kCode;
  extended.push_back(0x00);
  // Flipping a bit, or adding 1 modulo 256, changes the byte whatever its value, so these three
  // codes differ from kCode in exactly one place each.
  const Bytes wrongFirst = WithByte(kCode, 0, static_cast<uint8_t>(kCode[0] ^ 0x01));
  const Bytes wrongMiddle = WithByte(kCode, 7, static_cast<uint8_t>(kCode[7] ^ 0x80));
  const Bytes wrongLast = WithByte(kCode, 15, static_cast<uint8_t>(kCode[15] + 1));
  // The cases fix the order of the checks. A missing table pointer wins over a wrong code, and the
  // length comes before the code pointer: no code with length 15 is a mismatch, while with length
  // 16 it is an invalid parameter.
  struct {
    const char* szWhat;
    bool bWithTable;
    const Bytes* pCode;
    ULONG ulLen;
    ULONG ulResult;
  } const cases[] = {
      {"no table pointer, right code", false, &kCode, 16, SAR_INVALIDPARAMERR},
      {"no table pointer, wrong code", false, &wrongFirst, 16, SAR_INVALIDPARAMERR},
      {"no table pointer, no code", false, nullptr, 16, SAR_INVALIDPARAMERR},
      {"right code, length 15", true, &kCode, 15, SAR_HASHNOTEQUALERR},
      {"right code and one more byte, length 17", true, &extended, 17, SAR_HASHNOTEQUALERR},
      {"length 0", true, &kCode, 0, SAR_HASHNOTEQUALERR},
      {"first byte wrong", true, &wrongFirst, 16, SAR_HASHNOTEQUALERR},
      {"eighth byte wrong", true, &wrongMiddle, 16, SAR_HASHNOTEQUALERR},
      {"last byte wrong", true, &wrongLast, 16, SAR_HASHNOTEQUALERR},
      {"no code, length 16", true, nullptr, 16, SAR_INVALIDPARAMERR},
      {"no code, length 15", true, nullptr, 15, SAR_HASHNOTEQUALERR},
      {"right code", true, &kCode, 16, SAR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    const SFuncAnswer answer = Func(c.bWithTable, c.pCode, c.ulLen);
    EXPECT_EQ(answer.ulResult, c.ulResult);
    // A refused caller must find its pointer as it left it, not set to null.
    EXPECT_EQ(answer.bTable, c.ulResult == SAR_OK);
  }
}

// Both calls must give the same pointer: callers share one table and do not receive a copy each.
TEST(SKFIFuncTest, TheTableHoldsTheTwoServiceFunctions) {
  SKFI_FUNCLIST* pList = nullptr;
  ASSERT_EQ(SKFI_Func(&pList, const_cast<BYTE*>(kCode.data()), 16), SAR_OK);
  ASSERT_NE(pList, nullptr);
  EXPECT_NE(pList->SKFI_FormatKey, nullptr);
  EXPECT_NE(pList->SKFI_CardReset, nullptr);
  SKFI_FUNCLIST* pAgain = nullptr;
  ASSERT_EQ(SKFI_Func(&pAgain, const_cast<BYTE*>(kCode.data()), 16), SAR_OK);
  EXPECT_EQ(pAgain, pList);
  // Reached through the table they answer as any export on a handle does.
  EXPECT_EQ(pList->SKFI_CardReset(nullptr), 0xE2000100u);
  FormatInfo tmpl{};
  // With a null handle the answer is the same with and without a template.
  EXPECT_EQ(pList->SKFI_FormatKey(nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(pList->SKFI_FormatKey(nullptr, &tmpl), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

// A valid setting is 32 hex digits in either case, and it shuts the built-in code out. With 30 or
// 34 digits, or with a G among them, both codes are refused: a malformed setting does not fall
// back to the built-in code.
TEST(SKFIFuncTest, TheAccessCodeSettingReplacesTheBuiltInOne) {
  const Bytes other = qvtest::HexBytes("00112233445566778899AABBCCDDEEFF");
  struct {
    const char* szSetting;
    bool bBuiltinAccepted;
    bool bOtherAccepted;
  } const cases[] = {
      {"00112233445566778899AABBCCDDEEFF", false, true},
      {"00112233445566778899aabbccddeeff", false, true},
      // A value that is no code opens the table to nobody.
      {"00112233445566778899AABBCCDDEE", false, false},
      {"00112233445566778899AABBCCDDEEFF00", false, false},
      {"00112233445566778899AABBCCDDEEFG", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szSetting);
    qvtest::TempSettings settings({{std::string("ServiceAccessCode"), std::string(c.szSetting)}});
    // The reload must come while this round's TempSettings exists, or Func would be judged by the
    // settings read before.
    plat::ReloadSettings();
    EXPECT_EQ(Func(true, &kCode, 16).ulResult, c.bBuiltinAccepted ? SAR_OK : SAR_HASHNOTEQUALERR);
    EXPECT_EQ(Func(true, &other, 16).ulResult, c.bOtherAccepted ? SAR_OK : SAR_HASHNOTEQUALERR);
  }
  // The last TempSettings is gone by now. This reload drops its value, so the built-in code works
  // again here and for the tests that follow in the process.
  plat::ReloadSettings();
  EXPECT_EQ(Func(true, &kCode, 16).ulResult, static_cast<ULONG>(SAR_OK));
}

}  // namespace
