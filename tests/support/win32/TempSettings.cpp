// Settings of a test's own on Windows: a registry key under the current
// user, named by QVK5730_CONFIG, as the library reads it there.

#include "support/TempSettings.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/Settings.h"
#include "platform/win32/WinText.h"

namespace qvtest {
namespace {

// The process ID separates processes running at once, the counter separates calls within one
// process, and the random part separates a run from leftovers of an earlier process with the same
// ID.
std::string FreshName(const char* szStem) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::string(szStem) + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() & 0xFFFFF);
}

// A decimal number is written as a 32-bit value, as an installer would.
bool IsDword(const std::string& value, DWORD& dw) {
  // Ten digits are enough for the largest 32-bit value and keep strtoull from overflowing. A
  // leading zero, as in "007", makes the value text, since a number would lose the zeros.
  if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
      (value.size() > 1 && value[0] == '0')) {
    return false;
  }
  const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
  // Ten digits can still be too large: 4294967295 becomes a number, 4294967296 stays text.
  if (n > 0xFFFFFFFFull) return false;
  dw = static_cast<DWORD>(n);
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  const auto path = std::filesystem::temp_directory_path(ec) / FreshName("qvtest-");
  // create_directory returns false for a directory that already exists, so m_path names only one
  // made here and the destructor removes nothing else.
  if (std::filesystem::create_directory(path, ec)) m_path = path.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

TempSettings::TempSettings(const std::vector<std::pair<std::string, std::string>>& values) {
  m_dir = "Software\\QvTest\\" + FreshName("settings-");
  m_path = m_dir;
  if (const char* prev = std::getenv(plat::kSettingsPathEnv)) {
    m_previous = prev;
    m_hadPrevious = true;
  }
  // Must precede Set, whose closing reload reads the settings through this variable.
  _putenv_s(plat::kSettingsPathEnv, m_path.c_str());
  Set(values);
}

TempSettings::~TempSettings() {
  // The variable goes back before the reload, so the library has left this key when it is deleted.
  _putenv_s(plat::kSettingsPathEnv, m_hadPrevious ? m_previous.c_str() : "");
  plat::ReloadSettings();
  RegDeleteTreeW(HKEY_CURRENT_USER, plat::win32::ToWide(m_path).c_str());
}

void TempSettings::Set(const std::vector<std::pair<std::string, std::string>>& values) {
  // Dropping the old key first makes each call a full replacement: names missing from the new list
  // do not survive.
  RegDeleteTreeW(HKEY_CURRENT_USER, plat::win32::ToWide(m_path).c_str());
  HKEY hKey = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, plat::win32::ToWide(m_path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                      nullptr) == ERROR_SUCCESS) {
    for (const auto& [name, value] : values) {
      DWORD dw = 0;
      if (IsDword(value, dw)) {
        RegSetValueExW(hKey, plat::win32::ToWide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), sizeof dw);
      } else {
        const std::wstring text = plat::win32::ToWide(value);
        // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8.
        RegSetValueExW(hKey, plat::win32::ToWide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
      }
    }
    RegCloseKey(hKey);
  }
  plat::ReloadSettings();
}

}  // namespace qvtest
