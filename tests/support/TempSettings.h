#pragma once
// A settings file of the test's own, in a fresh temporary folder.

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class TempSettings {
 public:
  // Writes the values and points QVK5730_CONFIG at the file.
  explicit TempSettings(const std::vector<std::pair<std::string, std::string>>& values = {});
  ~TempSettings();
  TempSettings(const TempSettings&) = delete;
  TempSettings& operator=(const TempSettings&) = delete;

  // Rewrites the file with these values and makes the settings reread it.
  void Set(const std::vector<std::pair<std::string, std::string>>& values);

  const std::string& Dir() const { return m_dir; }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_dir;
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace qvtest
