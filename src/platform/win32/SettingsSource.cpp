#include "platform/SettingsSource.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Settings.h"
#include "platform/win32/WinText.h"

namespace plat {
namespace {

// Values of one key: at most this many are read, each name and text bounded.
constexpr DWORD kMaxValues = 256;
constexpr DWORD kMaxValueName = 255;

void ReadKey(HKEY hRoot, const std::wstring& path, SettingValues& values) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return;
  std::vector<BYTE> data((kMaxSettingLength + 1) * sizeof(wchar_t));
  for (DWORD i = 0; i < kMaxValues; ++i) {
    wchar_t name[kMaxValueName + 1];
    DWORD dwName = kMaxValueName + 1;
    DWORD dwType = 0;
    DWORD dwData = static_cast<DWORD>(data.size());
    const LONG rc = RegEnumValueW(hKey, i, name, &dwName, nullptr, &dwType, data.data(), &dwData);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A value too long for the bound is left out, never cut.
    if (rc != ERROR_SUCCESS || dwName == 0) continue;
    if (dwType == REG_DWORD && dwData == sizeof(DWORD)) {
      DWORD dwValue = 0;
      std::memcpy(&dwValue, data.data(), sizeof dwValue);
      values[win32::ToUtf8(std::wstring_view(name, dwName))] = std::to_string(dwValue);
    } else if (dwType == REG_SZ) {
      size_t nChars = dwData / sizeof(wchar_t);
      const auto* text = reinterpret_cast<const wchar_t*>(data.data());
      while (nChars > 0 && text[nChars - 1] == L'\0') --nChars;
      if (nChars > kMaxSettingLength) continue;
      // Surrounding blanks are trimmed, as in the settings file.
      std::wstring_view value(text, nChars);
      const size_t b = value.find_first_not_of(L" \t\r\n");
      value = b == std::wstring_view::npos ? std::wstring_view() : value.substr(b, value.find_last_not_of(L" \t\r\n") - b + 1);
      values[win32::ToUtf8(std::wstring_view(name, dwName))] = win32::ToUtf8(value);
    }
  }
  RegCloseKey(hKey);
}

}  // namespace

void ReadSettingValues(SettingValues& values) {
  const char* env = std::getenv(kSettingsPathEnv);
  const bool bUser = env != nullptr && *env != '\0';
  const HKEY hRoot = bUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::wstring key = win32::ToWide(bUser ? env : kSettingsKey);
  ReadKey(hRoot, key, values);
  // The log's own key has the last word on the log's values.
  ReadKey(hRoot, key + L"\\" + win32::ToWide(kLogConfigSubkey), values);
}

}  // namespace plat
