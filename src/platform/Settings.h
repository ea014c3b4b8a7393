#pragma once
// Settings: the stand-in for the registry. One key=value file, read once.
//
// The file is QVK5730_CONFIG when that environment variable is set, else
// kDefaultSettingsPath. Lines are "Name=Value"; blank lines and lines that
// start with '#' are ignored; names are case-sensitive; surrounding blanks are
// trimmed. A missing file or value gives the caller's default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

inline constexpr const char* kDefaultSettingsPath = "/etc/qvk5730/qvk5730.conf";
inline constexpr const char* kSettingsPathEnv = "QVK5730_CONFIG";

std::optional<std::string> GetSetting(std::string_view name);
std::string GetSettingString(std::string_view name, std::string_view def);
// A decimal or 0x-prefixed hexadecimal 32-bit value; anything else gives def.
int64_t GetSettingInt(std::string_view name, int64_t def);

// Forgets what was read so that the next lookup reads the file again. Tests
// call it after pointing QVK5730_CONFIG at a file of their own.
void ReloadSettings();

}  // namespace plat
