#pragma once
// A fixture for tests of named objects: names of the running test's own,
// removed with their per-user names when the test ends.

#include <gtest/gtest.h>

#include <string>

#include "support/Rendezvous.h"

namespace qvtest {

class NamedObjectTest : public ::testing::Test {
 protected:
  // The test's name and the suffix; the object is removed after the test.
  std::string Name(const char* suffix = "") {
    std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
    m_cleanup.AddName(name);
    return name;
  }

  ObjectCleanup m_cleanup;
};

}  // namespace qvtest
