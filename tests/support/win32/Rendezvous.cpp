/*
 * Gives two sides of a test a meeting point in the file system: one creates a file, and the other
 * polls until it exists or time runs out.
 */
#include "support/Rendezvous.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qvtest {

// Append mode creates a missing file and keeps the content of an existing one.
void TouchFile(const std::string& path) { std::ofstream(path, std::ios::app).close(); }

bool WaitForFile(const std::string& path, int nTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    // Tested only after a failed look, so a file already there succeeds even with a timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Kernel objects go with their last handle: nothing is left to remove.
ObjectCleanup::~ObjectCleanup() = default;

void ObjectCleanup::AddName(const std::string& name) { m_objectNames.push_back(name); }
void ObjectCleanup::AddObjectName(const std::string& objectName) { m_objectNames.push_back(objectName); }

}  // namespace qvtest
