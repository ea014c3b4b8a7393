// The library's attach: where its log goes when no LogFolder is set.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/Settings.h"
#include "runtime/Log.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/TempSettings.h"

namespace {

// The user's own folder, as the settings say: never the library's folder,
// which every user shares and few may write.
TEST(LibraryRuntime, AttachLogsIntoTheUsersLogFolder) {
  qvtest::TempDir dir;
  const char* szPrevious = getenv("XDG_STATE_HOME");
  const std::optional<std::string> previous =
      szPrevious != nullptr ? std::optional<std::string>(szPrevious) : std::nullopt;
  setenv("XDG_STATE_HOME", (dir.Path() + "/state").c_str(), 1);
  qvtest::TempSettings settings;
  plat::ReloadSettings();
  LibraryAttach();
  CLogger* pLogger = CLogManager::ActiveLogger();
  ASSERT_NE(pLogger, nullptr);
  EXPECT_EQ(pLogger->GetFolder(), dir.Path() + "/state/QVK5730Log");
  LibraryDetach();
  if (previous) {
    setenv("XDG_STATE_HOME", previous->c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
