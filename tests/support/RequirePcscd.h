#pragma once
// Skips the test when no pcscd with the vpcd driver can run here, with the
// reason; in CI (the CI environment variable set) that is a failure instead,
// since CI must run these tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vtoken/pcsc/PcscdRunner.h"

#define QV_REQUIRE_PCSCD()                                                           \
  do {                                                                               \
    const std::string qvWhy = ::vtoken::CPcscdRunner::UnusableReason();              \
    if (!qvWhy.empty()) {                                                            \
      if (std::getenv("CI") != nullptr) FAIL() << "pcscd unusable: " << qvWhy;       \
      GTEST_SKIP() << "pcscd unusable: " << qvWhy;                                   \
    }                                                                                \
  } while (0)
