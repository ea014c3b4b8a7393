#include "skf/runtime/ServiceAccessCode.h"

#include <optional>
#include <string>

#include "device/CommandBuilder.h"
#include "device/SecureMessaging.h"
#include "platform/Random.h"
#include "platform/Settings.h"
#include "runtime/Log.h"

namespace {

// The built-in code is never held whole in the library's data: byte j is
// kHalfA[j] ^ kHalfB[j]. Both halves were drawn at random once.
constexpr uint8_t kHalfA[kServiceAccessCodeLen] = {0x08, 0xf5, 0xda, 0xf5, 0xf6, 0xd4, 0xe3, 0x74,
                                                   0xe3, 0x69, 0x32, 0x28, 0xbf, 0xa3, 0x3b, 0x3c};
constexpr uint8_t kHalfB[kServiceAccessCodeLen] = {0x29, 0xc6, 0x54, 0x40, 0xb5, 0xcb, 0xde, 0x45,
                                                   0x8f, 0xa7, 0x78, 0x86, 0xce, 0xb1, 0x28, 0xa0};

// The code in force into abCode; false when the setting holds no code.
bool BuildCode(uint8_t (&abCode)[kServiceAccessCodeLen]) {
  std::optional<std::string> setting = plat::GetSetting(kServiceAccessCodeSetting);
  bool bOk = true;
  if (!setting) {
    for (uint32_t j = 0; j < kServiceAccessCodeLen; ++j) abCode[j] = kHalfA[j] ^ kHalfB[j];
  } else {
    bOk = setting->size() == 2 * kServiceAccessCodeLen &&
          CCommandBuilder::HexToBytes(abCode, setting->c_str(), 2 * kServiceAccessCodeLen) ==
              kServiceAccessCodeLen;
    plat::SecureWipe(setting->data(), setting->size());
    if (!bOk) QVLOG_ERR("%s is not 32 hex digits; no access code is accepted.", kServiceAccessCodeSetting);
  }
  return bOk;
}

}  // namespace

bool ServiceAccessCodeMatches(const uint8_t* pbCode, uint32_t ulLen) {
  if (pbCode == nullptr || ulLen != kServiceAccessCodeLen) return false;
  uint8_t abCode[kServiceAccessCodeLen] = {};
  CWipeOnExit wipe(abCode, sizeof abCode);
  return BuildCode(abCode) && SMEqualConstTime(abCode, pbCode, kServiceAccessCodeLen);
}
