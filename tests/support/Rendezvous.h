#pragma once
// Small helpers for tests with named objects and second processes: marker
// files to say "I got here" across processes, and removal of the named
// objects a test made.

#include <string>
#include <vector>

namespace qvtest {

// Creates an empty file at path (the signal).
void TouchFile(const std::string& path);
// Waits until the file exists; false after nTimeoutMs.
bool WaitForFile(const std::string& path, int nTimeoutMs = 10000);

// Removes the named objects (by their object names) when it goes away, and
// their per-user names with them.
class ObjectCleanup {
 public:
  ObjectCleanup() = default;
  ~ObjectCleanup();
  ObjectCleanup(const ObjectCleanup&) = delete;
  ObjectCleanup& operator=(const ObjectCleanup&) = delete;

  // Takes the name as the code under test gets it ("Global\" and prefix are
  // handled as the platform does).
  void AddName(const std::string& name);
  void AddObjectName(const std::string& objectName);

 private:
  std::vector<std::string> m_objectNames;
};

}  // namespace qvtest
