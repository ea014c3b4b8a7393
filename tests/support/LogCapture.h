#pragma once
// The library's log at its most verbose, written into a folder of the test's
// own for as long as the object lives, with a settings file that holds the
// log's values and the test's others.
//
//   qvtest::LogCapture log({{"HidSysfsRoot", dir}});
//   ... code that logs ...
//   EXPECT_NE(log.Text().find("Open x failed."), std::string::npos) << log.Text();
//
// Header-only: it uses the runtime's log, which the support library is below.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Log.h"
#include "support/TempSettings.h"

namespace qvtest {

class LogCapture {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;

  explicit LogCapture(const Values& extra = {}) : m_settings(WithLog(extra)) {
    CLogManager::DestroyInstance();
    LoadLogConfigFromRegistry(kLogFolderOfUser, nullptr, "QVK5730_GM");
  }
  ~LogCapture() { CLogManager::DestroyInstance(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Rewrites the other settings; the log's stay.
  void SetSettings(const Values& extra) { m_settings.Set(WithLog(extra)); }

  // Everything written so far.
  std::string Text() const { return TextIn(m_dir.Path()); }
  // Everything the log files of a folder hold.
  static std::string TextIn(const std::string& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  bool Contains(const std::string& line) const { return Text().find(line) != std::string::npos; }

 private:
  Values WithLog(const Values& extra) const {
    Values values = {{"LogFolder", m_dir.Path()}, {"MaxLogLevel", "5"}};
    values.insert(values.end(), extra.begin(), extra.end());
    return values;
  }

  TempDir m_dir;  // before the settings that name it
  TempSettings m_settings;
};

}  // namespace qvtest
