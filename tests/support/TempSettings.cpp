/*
 * Gives a test its own settings file or bare directory under the system's temporary folder, made
 * with mkdtemp and deleted on destruction. The settings path travels through the process
 * environment, so the variable is set before the file is written and the settings reloaded.
 */
#include "support/TempSettings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Settings.h"

namespace qvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // After a failed mkdtemp the path stays empty, which the destructor takes as nothing to remove.
  m_path = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

TempSettings::TempSettings(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvsettings-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  m_dir = made != nullptr ? made : ".";
  m_path = m_dir + "/qvk5730.conf";
  // Copied before setenv, which may invalidate getenv's pointer. The flag tells a variable set to
  // an empty text from one not set.
  if (const char* prev = std::getenv(plat::kSettingsPathEnv)) {
    m_previous = prev;
    m_hadPrevious = true;
  }
  setenv(plat::kSettingsPathEnv, m_path.c_str(), 1);
  Set(values);
}

TempSettings::~TempSettings() {
  if (m_hadPrevious) {
    setenv(plat::kSettingsPathEnv, m_previous.c_str(), 1);
  } else {
    unsetenv(plat::kSettingsPathEnv);
  }
  plat::ReloadSettings();
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

void TempSettings::Set(const std::vector<std::pair<std::string, std::string>>& values) {
  std::ofstream out(m_path, std::ios::trunc);
  for (const auto& [name, value] : values) out << name << '=' << value << '\n';
  // Closing flushes the values to disk before the reload reads them.
  out.close();
  plat::ReloadSettings();
}

}  // namespace qvtest
