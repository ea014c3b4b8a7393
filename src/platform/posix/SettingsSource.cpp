/*
 * Reads name=value lines from the file named in the environment, or from the default path if that
 * is unset or empty. Blank lines, # comments and lines without a name or '=' are skipped, and an
 * unreadable file adds nothing.
 */
#include "platform/SettingsSource.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/Settings.h"

namespace plat {
namespace {

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

void ReadSettingValues(SettingValues& values) {
  const char* env = std::getenv(kSettingsPathEnv);
  std::ifstream in(env != nullptr && *env != '\0' ? env : kDefaultSettingsPath);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v = Trim(line);
    if (v.empty() || v.front() == '#') continue;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(v.substr(0, eq));
    if (name.empty()) continue;
    // Split at the first '=': "a = b=c" stores "b=c" under "a". A later line replaces an earlier
    // value.
    values[std::string(name)] = std::string(Trim(v.substr(eq + 1)));
  }
}

}  // namespace plat
