#pragma once
// Where the settings come from: on Linux one key=value file, on Windows the
// registry. Settings.cpp keeps what was read; this reads it.

#include <functional>
#include <map>
#include <string>

namespace plat {

using SettingValues = std::map<std::string, std::string, std::less<>>;

// Every value there is, as text (32-bit registry numbers in decimal).
void ReadSettingValues(SettingValues& values);

}  // namespace plat
