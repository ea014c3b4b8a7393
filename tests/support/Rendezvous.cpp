/*
 * Processes signal each other by a file's mere existence, which the waiter polls; object names
 * gather in a list that the destructor removes.
 */
#include "support/Rendezvous.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/NamedObject.h"

namespace qvtest {

void TouchFile(const std::string& path) {
  // A failed open is not reported; the waiter then runs into its timeout.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

bool WaitForFile(const std::string& path, int nTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (access(path.c_str(), F_OK) != 0) {
    // Tested only after a failed look, so an existing file succeeds even with timeout 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

ObjectCleanup::~ObjectCleanup() {
  for (const auto& objectName : m_objectNames) {
    plat::RemoveNamedObject(objectName);
    // For effective user 1000, "x" also removes "x-u1000".
    plat::RemoveNamedObject(objectName + "-u" + std::to_string(geteuid()));
  }
}

void ObjectCleanup::AddName(const std::string& name) { AddObjectName(plat::NamedObjectName(name)); }

void ObjectCleanup::AddObjectName(const std::string& objectName) { m_objectNames.push_back(objectName); }

}  // namespace qvtest
