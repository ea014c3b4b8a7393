#pragma once
// Settings, read once (platform/SettingsSource.h reads them).
//
// Linux: one key=value file, QVK5730_CONFIG when that environment variable
// is set, else kDefaultSettingsPath. Lines are "Name=Value"; blank lines and
// lines that start with '#' are ignored; names are case-sensitive;
// surrounding blanks are trimmed.
//
// Windows: the registry. The values of the key kSettingsKey under
// HKEY_LOCAL_MACHINE, and over them those of its subkey kLogConfigSubkey (the
// log's key); with QVK5730_CONFIG set, the key of that path under
// HKEY_CURRENT_USER (and its subkey) instead. Text values (REG_SZ) and 32-bit
// numbers (REG_DWORD, given in decimal) count; any other type, and a text
// longer than kMaxSettingLength characters, is left out.
//
// A missing file, key or value gives the caller's default.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace plat {

inline constexpr const char* kDefaultSettingsPath = "/etc/qvk5730/qvk5730.conf";
inline constexpr const char* kSettingsPathEnv = "QVK5730_CONFIG";
inline constexpr const char* kSettingsKey = "SOFTWARE\\Quorvant\\QVK5730";
inline constexpr const char* kLogConfigSubkey = "LOG_CONFIG\\GM";
inline constexpr size_t kMaxSettingLength = 1024;

std::optional<std::string> GetSetting(std::string_view name);
std::string GetSettingString(std::string_view name, std::string_view def);
// A decimal or 0x-prefixed hexadecimal 32-bit value; anything else gives def.
int64_t GetSettingInt(std::string_view name, int64_t def);

// The user PIN a new application gets when a token is formatted or
// initialised: 4 to 16 printable ASCII characters. Every module that makes
// applications on the same tokens uses the same value.
inline constexpr const char* kDefaultUserPinSetting = "DefaultUserPIN";
inline constexpr const char* kShippedDefaultUserPin = "40627195";
// The setting's text with its terminating zero, or the shipped value when
// it is not set or not a PIN (then *pbRefused is set true, when given, so
// that the caller can say so; the value itself is never to be logged).
CSecureBuffer GetDefaultUserPin(bool* pbRefused = nullptr);
// The same for the administrator PIN that formatting writes into a token's
// master file beside the user PIN.
inline constexpr const char* kDefaultAdminPinSetting = "DefaultAdminPIN";
inline constexpr const char* kShippedDefaultAdminPin = "97031642";
CSecureBuffer GetDefaultAdminPin(bool* pbRefused = nullptr);

// Forgets what was read so that the next lookup reads the file again. Tests
// call it after pointing QVK5730_CONFIG at a file of their own.
void ReloadSettings();

}  // namespace plat
