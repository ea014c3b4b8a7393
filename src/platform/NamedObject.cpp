/*
 * Builds an object name in one pass: configured prefix plus bare name, then byte-wise escaping
 * chosen by the caller's predicate.
 */
#include "platform/NamedObject.h"

#include <cstdlib>

#include "platform/Settings.h"

namespace plat {

bool EscapedObjectName(std::string_view name, bool (*pfnEscape)(unsigned char c, size_t i), std::string& out) {
  // Only one prefix is dropped; substr clamps, so shorter names are safe.
  if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) name.remove_prefix(kGlobalPrefix.size());
  if (name.empty()) return false;
  std::string raw;
  // A variable set but empty still overrides the setting.
  if (const char* env = std::getenv(kNamePrefixEnv)) {
    raw = env;
  } else {
    raw = GetSettingString(kNamePrefixSetting, "");
  }
  raw.append(name);
  static const char kHex[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (pfnEscape(c, i)) {
      out += '%';
      // High nibble first: '/' (0x2F) becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return true;
}

}  // namespace plat
