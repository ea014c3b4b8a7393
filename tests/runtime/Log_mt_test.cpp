/*
 * Attaches the file logger with temporary settings, writes entries through macros, methods or the
 * begin and write pair, and reads the files back to compare them. The log manager, the count of
 * missing lines and the log lock are shared by the whole process, so the fixture detaches and
 * clears the count around each test, and each attach detaches first. Child processes hold the lock
 * or write to the same files, with marker files or exit codes as signals. Some tests also change
 * the environment, working directory or umask, which are process-wide too, and put them back.
 */
#include "runtime/Log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/LogLock.h"
#include "support/Child.h"
#include "support/TempSettings.h"

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

constexpr const char* kBase = "QVK5730_GM";

// A file that cannot be opened gives an empty list, the same as an empty file. Callers therefore
// check the number of lines before they index.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Keeps line ends, unlike ReadLines, so a comparison also notices an added or lost newline.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is
// missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Counts files, links and folders directly inside the folder, without going into subfolders.
size_t CountEntries(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

// Polls every 2 ms against the steady clock, so a change of the system time cannot shorten or
// stretch the limit.
bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string LogFileIn(const std::string& folder, int n) {
  return folder + "/" + kBase + "_" + std::to_string(n) + ".log";
}

// "2026-01-31 23:59:59": the header's time.
bool IsHeaderTime(const std::string& line) {
  // A 'd' accepts one digit and every other character must match itself. Ranges are not checked,
  // so month 99 would pass, and text after the first 19 characters is ignored.
  static const char* shape = "dddd-dd-dd dd:dd:dd";
  if (line.size() < 19) return false;
  for (size_t i = 0; i < 19; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Uses the calling thread's id, so it matches only entries written by the thread that calls it.
// Ids are filled with zeros to four digits: process 57 gives "0057".
std::string Ids() {
  char text[64];
  std::snprintf(text, sizeof text, "%04ld|%04ld", static_cast<long>(getpid()),
                static_cast<long>(gettid()));
  return text;
}

// The file part of a header: the name padded to 14 and the line to 3 digits.
std::string FilePart(const std::string& file, int line) {
  // "Tok.cpp" and 42 give "-'Tok.cpp       '[042] - ", with seven spaces of padding. Longer names
  // and line numbers are widened, not cut.
  char text[128];
  std::snprintf(text, sizeof text, "-'%-14s'[%03d] - ", file.c_str(), line);
  return text;
}

// Enters a folder for the life of the object and then goes back. Declare it after the temporary
// folder it enters, so that it is destroyed first and the process has left the folder by then.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) : m_previous(fs::current_path()) {
    fs::current_path(path);
  }
  ~CurrentDirectory() { fs::current_path(m_previous); }

 private:
  fs::path m_previous;
};

// Sets a variable, or removes it when the value is null, and restores the earlier state on
// destruction. The optional keeps "was not set" apart from "was set to an empty string".
class EnvVariable {
 public:
  EnvVariable(const char* name, const char* value) : m_name(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) m_previous = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVariable() {
    if (m_previous) {
      setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLogManager::DestroyInstance();
    // The count outlives the manager object, so losses from one test would otherwise show up in
    // the next.
    g_nLogMissingLines = 0;
  }
  void TearDown() override {
    CLogManager::DestroyInstance();
    g_nLogMissingLines = 0;
  }

  // Attaches the log as the library does, with these settings; an empty
  // folder leaves LogFolder unset.
  CLogger* Attach(const std::string& folder, Values values) {
    CLogManager::DestroyInstance();
    if (!folder.empty()) values.emplace_back("LogFolder", folder);
    m_settings.reset();
    m_settings.emplace(values);
    // An ASSERT cannot be used in a function that returns a value. A failed load is only recorded
    // here, so callers test the returned pointer themselves.
    EXPECT_TRUE(LoadLogConfigFromRegistry(kLogFolderOfUser, nullptr, kBase));
    CLogger* logger = CLogManager::ActiveLogger();
    EXPECT_NE(logger, nullptr);
    return logger;
  }

  std::string LogFile(int n) const { return LogFileIn(m_dir.Path(), n); }

  qvtest::TempDir m_dir;
  // Stays alive until the next Attach or the end of the test, because the LogWriter children load
  // the same settings on their own.
  std::optional<qvtest::TempSettings> m_settings;
};

// ---------------------------------------------------------------------------
// Headers

enum class Emit { Macro, LogError, LogInfo, LogDebug, Direct };

// One way of writing an entry and the header it must produce. When filePart is true, shownFile and
// line give the expected position, except for Macro, which fills in its own.
struct HeaderCase {
  const char* name;
  const char* isLogFileInfo;
  Emit emit;
  int level;
  const char* levelName;
  bool filePart;
  const char* file = "";  // Direct only
  int line = 0;           // Direct only
  const char* shownFile = "";
};

TEST_F(LogTest, HeaderCarriesTheFilePartOnlyWhenAsked) {
  const HeaderCase cases[] = {
      {"macro, file info set", "1", Emit::Macro, 2, "ERR", true},
      {"any nonzero file info counts as set", "7", Emit::Macro, 2, "ERR", true},
      {"macro, file info clear", "0", Emit::Macro, 2, "ERR", false},
      {"LogError never", "1", Emit::LogError, 2, "ERR", false},
      {"LogInfo never", "1", Emit::LogInfo, 4, "INF", false},
      {"LogDebug never", "1", Emit::LogDebug, 5, "DBG", false},
      {"line 0", "1", Emit::Direct, 2, "ERR", false, "src/core/Token.cpp", 0},
      {"empty file name", "1", Emit::Direct, 2, "ERR", false, "src/core/", 12},
      {"backslash path", "1", Emit::Direct, 2, "ERR", true, ".\\KeyDevStateManager.cpp", 7,
       "KeyDevStateManager.cpp"},
      {"critical", "1", Emit::Direct, 1, "CRI", true, "a/Dev.cpp", 1234, "Dev.cpp"},
      {"warning", "1", Emit::Direct, 3, "WRN", true, "Dev.cpp", 5, "Dev.cpp"},
      {"level 0 is written as ERR", "1", Emit::Direct, 0, "ERR", true, "Dev.cpp", 5, "Dev.cpp"},
      {"level 6 is written as ERR", "1", Emit::Direct, 6, "ERR", true, "Dev.cpp", 5, "Dev.cpp"},
      {"negative level is written as ERR", "1", Emit::Direct, -1, "ERR", true, "Dev.cpp", 5,
       "Dev.cpp"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir folder;
    // The maximum of 9 is above every level in the table, so the level gate cannot swallow a row
    // such as level 6.
    CLogger* logger = Attach(folder.Path(), {{"MaxLogLevel", "9"}, {"IsLogFileInfo", c.isLogFileInfo}});
    ASSERT_NE(logger, nullptr);
    std::string file = c.shownFile;
    int line = c.line;
    switch (c.emit) {
      case Emit::Macro:
        file = "Log_mt_test.cpp";
        // The macro records the line it stands on, so it must stay directly below this statement.
        line = __LINE__ + 1;
        QVLOG_AT(c.level, "body %d", 42);
        break;
      case Emit::LogError:
        EXPECT_TRUE(logger->LogError("body %d", 42));
        break;
      case Emit::LogInfo:
        EXPECT_TRUE(logger->LogInfo("body %d", 42));
        break;
      case Emit::LogDebug:
        EXPECT_TRUE(logger->LogDebug("body %d", 42));
        break;
      case Emit::Direct: {
        CLogEntry entry;
        ASSERT_TRUE(logger->BeginEntry(c.level, c.line, c.file, entry));
        EXPECT_TRUE(logger->WriteEntry(entry, "body %d", 42));
        break;
      }
    }
    // The library's logger has the empty module name: "-  -".
    std::string expected = " - " + Ids() + " -  - " + c.levelName + " " +
                           (c.filePart ? FilePart(file, line) : std::string("- ")) + "body 42";
    auto lines = ReadLines(LogFileIn(folder.Path(), 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsHeaderTime(lines[0])) << lines[0];
    // The first 19 characters are the time, which cannot be predicted, so only its shape is
    // checked and the rest is compared exactly.
    EXPECT_EQ(lines[0].substr(19), expected);
  }
}

TEST_F(LogTest, ModuleWithFilesOfItsOwnHasItsOwnHeaderAndCounter) {
  CLogManager* manager = CLogManager::GetInstance();
  manager->Init(m_dir.Path().c_str(), kBase, 0, 2, 5, true, true);
  CLogger* own = manager->GetLogger("P11");
  CLogger* shared = manager->GetLogger("");
  ASSERT_NE(own, shared);
  // Asking again for the same module must return the same logger, or its count of missing lines
  // would be split.
  EXPECT_EQ(manager->GetLogger("P11"), own);
  EXPECT_EQ(CLogManager::ActiveLogger(), shared);

  const std::string ownFile = m_dir.Path() + "/QVK5730_GM_P11_0.log";
  // A folder in place of the file makes the open fail for root as well, which permission bits
  // would not do.
  ASSERT_EQ(mkdir(ownFile.c_str(), 0700), 0);  // its open fails
  CLogEntry entry;
  ASSERT_TRUE(own->BeginEntry(2, 42, "a/Tok.cpp", entry));
  EXPECT_FALSE(own->WriteEntry(entry, "lost"));
  EXPECT_EQ(own->GetMissingLines(), 1);
  // The loss is counted by the module's own logger and must not appear in the library's global
  // count.
  EXPECT_EQ(g_nLogMissingLines.load(), 0);
  EXPECT_TRUE(shared->LogError("shared"));

  ASSERT_EQ(rmdir(ownFile.c_str()), 0);
  // The entry object is used again after a failed write; a new BeginEntry is all it needs.
  ASSERT_TRUE(own->BeginEntry(2, 42, "a/Tok.cpp", entry));
  EXPECT_TRUE(own->WriteEntry(entry, "kept"));
  EXPECT_EQ(own->GetMissingLines(), 0);

  auto ownLines = ReadLines(ownFile);
  ASSERT_EQ(ownLines.size(), 2u);
  // The report of lost lines comes before the entry that got through. It has the process id
  // without zero padding and no thread id, so Ids() does not fit here.
  EXPECT_EQ(ownLines[0].substr(19), " - " + std::to_string(getpid()) +
                                        ": ...ERROR: This file could not be opened. 1 logging "
                                        "line(s) are missing...");
  EXPECT_EQ(ownLines[1].substr(19), " - " + Ids() + " - ERR " + FilePart("Tok.cpp", 42) + "kept");
  auto sharedLines = ReadLines(LogFile(0));
  ASSERT_EQ(sharedLines.size(), 1u);
  EXPECT_EQ(sharedLines[0].substr(19), " - " + Ids() + " -  - ERR - shared");
}

// ---------------------------------------------------------------------------
// Level gate

QV_TEST_CHILD(HoldLogLock) {
  // folder, ready file, release file
  if (args.size() != 3) return 2;
  // The lock is taken for a given folder, so the parent has to pass the same folder its logger
  // writes to.
  if (!g_hLogMutex.Lock(args[0])) return 3;
  // Written only once the lock is held, so the parent never starts its checks too early.
  WriteAll(args[1], "ready");
  // The limit ends the child even if the parent fails before it writes the release file; exit code
  // 4 reports that case.
  bool released = WaitForFile(args[2], std::chrono::seconds(120));
  g_hLogMutex.Unlock();
  return released ? 0 : 4;
}

TEST_F(LogTest, LevelGateRunsWithoutTheLock) {
  // With a maximum of 2, levels 3 to 5 must return at the gate, while level 0 passes and is
  // written as ERR.
  CLogger* logger = Attach(m_dir.Path(), {{"MaxLogLevel", "2"}});
  ASSERT_NE(logger, nullptr);
  qvtest::TempDir signals;
  const std::string ready = signals.Path() + "/ready";
  const std::string release = signals.Path() + "/release";
  pid_t holder = qvtest::SpawnChild("HoldLogLock", {m_dir.Path(), ready, release});
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(WaitForFile(ready, std::chrono::seconds(60)));

  // Another process holds the log lock; entries above the maximum return.
  auto aboveMaximum = std::async(std::launch::async, [logger] {
    CLogEntry entry;
    bool begun = logger->BeginEntry(3, __LINE__, __FILE__, entry);
    // The call stands to the left of ||, so it runs even when an earlier entry was wrongly begun.
    begun = logger->LogInfo("not written") || begun;
    begun = logger->LogDebug("not written") || begun;
    QVLOG_WRN("not written");
    QVLOG_DBG("not written");
    return begun;
  });
  // The holder keeps the lock for up to 120 seconds, so a blocked entry would still be waiting
  // after 30. This must not end the test: the future's destructor waits for its thread, which
  // might need the release below.
  EXPECT_EQ(aboveMaximum.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "an entry above the maximum waited for the log lock";

  // An entry that is written waits for the holder.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    QVLOG_AT(0, "level 0 waits");
    QVLOG_ERR("error waits");
    done = true;
  });
  // A slow start of the writer leaves done false as well, so bad timing can hide an error here but
  // not cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  WriteAll(release, "go");
  // The join must come after the release file is written, since the writer is waiting for the
  // holder.
  writer.join();
  EXPECT_EQ(qvtest::WaitChild(holder), 0);
  EXPECT_FALSE(aboveMaximum.get());

  auto lines = ReadLines(LogFile(0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" -  - ERR - level 0 waits")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" -  - ERR - error waits")) << lines[1];
}

TEST_F(LogTest, ChildForkedWhileAnotherThreadWritesCanLog) {
  CLogger* logger = Attach(m_dir.Path(), {});
  ASSERT_NE(logger, nullptr);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    // Only the forking thread lives on in the child. A lock copied while this thread holds it
    // would have nobody in the child to release it.
    ASSERT_TRUE(g_hLogMutex.Lock(m_dir.Path()));
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_hLogMutex.Unlock();
  });
  while (!held) std::this_thread::yield();
  pid_t child = fork();
  if (child == 0) {
    // The raw exit: ThreadSanitizer's _exit would report the parent's holder
    // thread, which this child never had, as a thread it did not join.
    syscall(SYS_exit_group, logger->LogError("from the child") ? 0 : 1);
  }
  holder.join();
  // A failed fork is checked only after the join, because returning with a joinable thread would
  // terminate the whole test program.
  ASSERT_GT(child, 0);

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // WNOHANG keeps the parent in control: a blocking wait would hang together with the child. A
  // child that is killed is waited for once more so that it does not stay a zombie.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the forked child hangs on the log lock";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto lines = ReadLines(LogFile(0));
  ASSERT_EQ(lines.size(), 1u);
  char ids[32];
  // The header must show the child's process id; one remembered from before the fork would show
  // the parent's.
  std::snprintf(ids, sizeof ids, " - %04ld|", static_cast<long>(child));
  EXPECT_NE(lines[0].find(ids), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" - from the child"));
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(LogTest, SettingsAndTheirDefaults) {
  // Settings as text and the values they must lead to. A file number below 2 becomes 2 and one
  // above the limit is cut to it, text that is not a number gives the default, and 0xFFFFFFFF as a
  // size is read as the 32-bit value -1.
  struct Case {
    Values values;
    int32_t size, number, level;
    bool fileInfo;
  };
  const Case cases[] = {
      {{}, 0xA00000, 2, 2, false},
      {{{"MaxFileSize", "0x1000"}, {"MaxFileNumber", "5"}, {"MaxLogLevel", "5"}, {"IsLogFileInfo", "1"}},
       4096, 5, 5, true},
      {{{"MaxFileNumber", "0"}}, 0xA00000, 2, 2, false},
      {{{"MaxFileNumber", "1"}}, 0xA00000, 2, 2, false},
      {{{"MaxFileNumber", "5000"}}, 0xA00000, kLogMaxFileNumberLimit, 2, false},
      {{{"MaxFileNumber", "-3"}}, 0xA00000, 2, 2, false},
      {{{"MaxFileSize", "0xFFFFFFFF"}}, -1, 2, 2, false},
      {{{"MaxLogLevel", "-1"}}, 0xA00000, 2, -1, false},
      {{{"IsLogFileInfo", "yes"}, {"MaxLogLevel", "junk"}}, 0xA00000, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    CLogger* logger = Attach(m_dir.Path(), c.values);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->GetFolder(), m_dir.Path());
    EXPECT_EQ(logger->GetMaxFileSize(), c.size);
    EXPECT_EQ(logger->GetMaxFileNumber(), c.number);
    EXPECT_EQ(logger->GetMaxLogLevel(), c.level);
    EXPECT_EQ(logger->IsLogFileInfo(), c.fileInfo);
  }
}

TEST_F(LogTest, DefaultFolderIsTheUsersOwn) {
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string fromDatabase = std::string(pw->pw_dir) + "/.cache/QVK5730Log";
  const std::string exeFolder = fs::read_symlink("/proc/self/exe").parent_path().string();
  // HOME points elsewhere on purpose: the expected folder comes from the user database, so using
  // HOME would fail the rows without a usable XDG_STATE_HOME.
  EnvVariable home("HOME", "/nowhere/else");
  // A null xdg removes the variable. A relative path is ignored, an unknown mode such as 7 acts
  // like the user mode, and the module mode does not look at the variable at all.
  struct Case {
    const char* xdg;
    int mode;
    const void* module;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/state", kLogFolderOfUser, nullptr, "/srv/state/QVK5730Log"},
      {nullptr, kLogFolderOfUser, nullptr, fromDatabase},
      {"relative/state", kLogFolderOfUser, nullptr, fromDatabase},
      {nullptr, 7, nullptr, fromDatabase},
      {"/srv/state", kLogFolderOfModule, nullptr, exeFolder},
      {"/srv/state", kLogFolderOfModule, reinterpret_cast<const void*>(&ReadLines), exeFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EnvVariable xdg("XDG_STATE_HOME", c.xdg);
    EXPECT_EQ(GetDefaultLogFolder(c.mode, c.module), c.expected);
  }

  // Attach makes the folder and its missing base, owner only whatever the
  // umask; files are the owner's only.
  const std::string base = m_dir.Path() + "/state";
  EnvVariable xdg("XDG_STATE_HOME", base.c_str());
  // With a umask of 0 no permission bits are taken away, so the modes found below are exactly
  // those the logger asked for.
  mode_t previous = umask(0);
  CLogger* logger = Attach("", {});
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->GetFolder(), base + "/QVK5730Log");
  // The log file is made by the first entry and not by the attach, so this has to run before the
  // umask is put back.
  QVLOG_ERR("in the user's folder");
  umask(previous);
  struct stat st {};
  ASSERT_EQ(stat(logger->GetFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type but keeps the special bits, so a set-id or sticky bit would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(LogFileIn(logger->GetFolder(), 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// Files made in whatever folder the caller runs in would be an unsafe place
// for them: a missing folder gives way to the default one.
TEST_F(LogTest, MissingFolderFallsBackToTheDefaultFolderForGood) {
  qvtest::TempDir work;
  CurrentDirectory cwd(work.Path());
  const std::string base = m_dir.Path() + "/state";
  EnvVariable xdg("XDG_STATE_HOME", base.c_str());
  const std::string defaultFolder = base + "/QVK5730Log";
  const struct {
    const char* szWhat;
    bool bRemoveAfterAttach;
  } cases[] = {{"its parent is missing", false}, {"removed after the attach", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // Each round starts without the default folder, so its log can hold only the two entries of
    // that round.
    fs::remove_all(base);
    const std::string folder = m_dir.Path() + (c.bRemoveAfterAttach ? "/gone" : "/not/there");
    CLogger* logger = Attach(folder, {});
    ASSERT_NE(logger, nullptr);
    if (c.bRemoveAfterAttach) {
      // fs::remove deletes a folder only when it is empty and returns true only if there was one.
      // This also shows that the attach made the folder and put no file in it.
      ASSERT_TRUE(fs::remove(folder));
    }
    QVLOG_ERR("first");
    EXPECT_EQ(logger->GetFolder(), defaultFolder);

    // The wanted folder is available again, yet the second entry must still go to the default one:
    // the switch lasts until the next attach.
    fs::create_directories(folder);
    QVLOG_ERR("second");
    EXPECT_FALSE(Exists(LogFileIn(folder, 0)));
    EXPECT_TRUE(fs::is_empty(work.Path()));
    auto lines = ReadLines(LogFileIn(defaultFolder, 0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    EXPECT_NE(lines[1].find("second"), std::string::npos);
    EXPECT_EQ(g_nLogMissingLines.load(), 0);
    fs::remove_all(folder);
  }
}

TEST_F(LogTest, AfterDetachLoggingDoesNothingUntilTheNextAttach) {
  qvtest::TempDir work;
  CurrentDirectory cwd(work.Path());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    qvtest::TempDir folder;
    ASSERT_NE(Attach(folder.Path(), {}), nullptr);
    QVLOG_ERR("round %d", round);
    // From here there is no active logger, so the macro and the banner have to cope with a null
    // one. Repeating the round shows that a new attach works after a detach.
    CLogManager::DestroyInstance();
    EXPECT_EQ(CLogManager::ActiveLogger(), nullptr);
    QVLOG_ERR("after detach %d", round);
    LogStartupBanner();
    auto lines = ReadLines(LogFileIn(folder.Path(), 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("round " + std::to_string(round)), std::string::npos);
  }
  // Nothing was made in the working directory (no YQ_0.log).
  EXPECT_TRUE(fs::is_empty(work.Path()));
}

TEST_F(LogTest, StartupBannerIsAnInfoEntry) {
  ASSERT_NE(Attach(m_dir.Path(), {{"MaxLogLevel", "4"}}), nullptr);
  LogStartupBanner();
  auto lines = ReadLines(LogFile(0));
  ASSERT_EQ(lines.size(), 1u);
#if defined(__x86_64__)
  const std::string arch = "x64";
#else
  const std::string arch = "[a-z0-9]+";
#endif
  std::string ids = Ids();
  // A plain | would mean "or" in the regular expression and split the pattern in two.
  ids.replace(ids.find('|'), 1, "\\|");
  std::regex banner(" - " + ids +
                    R"( -  - INF - ----- PID : (\d{4,}) \| ProcessName : test_runtime_mt \[)" + arch +
                    R"(\] \| CompileTime : [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2} \| OS:\d+\.\d+ Build:\d+---------)");
  std::smatch m;
  const std::string rest = lines[0].substr(19);
  ASSERT_TRUE(std::regex_match(rest, m, banner)) << lines[0];
  // Parsing the number drops padding zeros, so "0057" equals process 57.
  EXPECT_EQ(std::stol(m[1].str()), getpid());

  qvtest::TempDir quiet;
  // The banner has level 4, one above this maximum. It must be stopped before the file is opened,
  // so that not even an empty file appears.
  ASSERT_NE(Attach(quiet.Path(), {{"MaxLogLevel", "3"}}), nullptr);
  LogStartupBanner();
  EXPECT_FALSE(Exists(LogFileIn(quiet.Path(), 0)));
}

// ---------------------------------------------------------------------------
// Files

TEST_F(LogTest, RotationTable) {
  struct Case {
    const char* maxFileNumber;
    const char* maxFileSize;
    int entries;
    std::vector<std::vector<std::string>> files;  // markers per file, in index order
  };
  // Every entry is longer than 100 bytes, so with MaxFileSize 100 one entry
  // fills a file.
  const Case cases[] = {
      {"2", "100", 3, {{"M2"}, {"M3"}}},
      {"0", "100", 3, {{"M2"}, {"M3"}}},
      {"1", "100", 3, {{"M2"}, {"M3"}}},
      {"2", "100", 2, {{"M1"}, {"M2"}}},
      {"3", "100", 5, {{"M3"}, {"M4"}, {"M5"}}},
      {"2", "0", 3, {{"M1", "M2", "M3"}}},
      {"2", "-5", 3, {{"M1", "M2", "M3"}}},
      {"2", "0xFFFFFFFF", 3, {{"M1", "M2", "M3"}}},
      {"2", "100000", 3, {{"M1", "M2", "M3"}}},
  };
  const std::string padding(120, 'x');
  // File 0 holds the oldest entries still kept. With two files and three one-entry files' worth of
  // text, M1 is dropped, M2 ends in file 0 and M3 in file 1. A file number of 0 or 1 behaves like
  // 2, and a size of zero or less never starts a new file.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MaxFileNumber ") + c.maxFileNumber + ", MaxFileSize " + c.maxFileSize);
    qvtest::TempDir folder;
    ASSERT_NE(Attach(folder.Path(), {{"MaxFileNumber", c.maxFileNumber}, {"MaxFileSize", c.maxFileSize}}),
              nullptr);
    for (int i = 1; i <= c.entries; ++i) QVLOG_ERR("M%d %s", i, padding.c_str());
    for (size_t n = 0; n < c.files.size(); ++n) {
      std::vector<std::string> markers;
      for (const std::string& line : ReadLines(LogFileIn(folder.Path(), static_cast<int>(n)))) {
        // The marker starts three characters after the match and runs to the next space, so " - M2
        // xxx" gives "M2". A line without a marker is kept whole, so the failure message shows it.
        size_t at = line.find(" - M");
        markers.push_back(at == std::string::npos ? line : line.substr(at + 3, line.find(' ', at + 3) - at - 3));
      }
      EXPECT_EQ(markers, c.files[n]) << "file " << n;
    }
    EXPECT_FALSE(Exists(LogFileIn(folder.Path(), static_cast<int>(c.files.size()))));
    EXPECT_EQ(g_nLogMissingLines.load(), 0);
  }
}

TEST_F(LogTest, FileNumberAboveTheLimitIsCut) {
  CLogger* logger = Attach(m_dir.Path(), {{"MaxFileNumber", "20000"}, {"MaxFileSize", "1"}});
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->GetMaxFileNumber(), kLogMaxFileNumberLimit);
  // A size of 1 gives each entry a file of its own. Three entries more than the limit push out M1
  // to M3, so file 0 starts at M4.
  for (int i = 1; i <= kLogMaxFileNumberLimit + 3; ++i) QVLOG_ERR("M%d", i);
  EXPECT_FALSE(Exists(LogFile(kLogMaxFileNumberLimit)));
  auto first = ReadLines(LogFile(0));
  auto last = ReadLines(LogFile(kLogMaxFileNumberLimit - 1));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(first[0].ends_with(" - M4"));
  EXPECT_TRUE(last[0].ends_with(" - M" + std::to_string(kLogMaxFileNumberLimit + 3)));
}

TEST_F(LogTest, LostLinesAreThrottledAndReported) {
  CLogger* logger = Attach(m_dir.Path(), {});
  ASSERT_NE(logger, nullptr);
  const std::string file = LogFile(0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);  // the open fails with EISDIR

  // Two flags tell an entry that was throttled (not begun) from one that tried the file and failed
  // (begun but not written).
  struct Result {
    bool begun, written;
  };
  auto entry = [&](int i) {
    CLogEntry e;
    bool begun = logger->BeginEntry(2, __LINE__, __FILE__, e);
    return Result{begun, begun && logger->WriteEntry(e, "entry %d", i)};
  };
  // Six entries try the file system; then only every hundredth does.
  for (int i = 1; i <= 6; ++i) {
    Result r = entry(i);
    EXPECT_TRUE(r.begun) << i;
    EXPECT_FALSE(r.written) << i;
  }
  // Throttled entries are refused early but still counted: 6 tried and 94 refused make 100.
  for (int i = 7; i <= 100; ++i) EXPECT_FALSE(entry(i).begun) << i;
  EXPECT_EQ(g_nLogMissingLines.load(), 100);
  // With 100 lines missing the next entry tries again. It fails, and with the 99 refused after it
  // the count reaches 200, so entry 201 is the next to try.
  Result r101 = entry(101);
  EXPECT_TRUE(r101.begun);
  EXPECT_FALSE(r101.written);
  for (int i = 102; i <= 200; ++i) EXPECT_FALSE(entry(i).begun) << i;
  EXPECT_EQ(g_nLogMissingLines.load(), 200);

  ASSERT_EQ(rmdir(file.c_str()), 0);
  Result r201 = entry(201);
  EXPECT_TRUE(r201.begun);
  EXPECT_TRUE(r201.written);
  EXPECT_EQ(g_nLogMissingLines.load(), 0);

  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsHeaderTime(lines[0]));
  EXPECT_EQ(lines[0].substr(19), " - " + std::to_string(getpid()) +
                                     " - : ...ERROR: This file could not be opened. 200 logging "
                                     "line(s) are missing...");
  EXPECT_EQ(lines[1].substr(19), " - " + Ids() + " -  - ERR - entry 201");
  // Both lines must carry the same time. Reading the clock separately for each could differ by a
  // second.
  EXPECT_EQ(lines[0].substr(0, 19), lines[1].substr(0, 19));
}

TEST_F(LogTest, FilesAndFoldersOfOthersAreNeverWritten) {
  const uid_t other = 65534;
  // Each row plants something the logger must not touch. The file to check starts as "theirs\n" in
  // every row, so one comparison serves them all.
  struct Case {
    const char* name;
    bool needsRoot;
    void (*plant)(const std::string& folder, uid_t other);
    std::string protectedFile;  // relative to the folder; must stay as planted
  };
  const Case cases[] = {
      {"log file of another user", true,
       [](const std::string& folder, uid_t uid) {
         WriteAll(LogFileIn(folder, 0), "theirs\n");
         ASSERT_EQ(chown(LogFileIn(folder, 0).c_str(), uid, uid), 0);
       },
       std::string(kBase) + "_0.log"},
      {"symbolic link in place of the log file", false,
       [](const std::string& folder, uid_t) {
         WriteAll(folder + "/target", "theirs\n");
         ASSERT_EQ(symlink((folder + "/target").c_str(), LogFileIn(folder, 0).c_str()), 0);
       },
       "target"},
      {"lock file of another user", true,
       [](const std::string& folder, uid_t uid) {
         WriteAll(folder + "/" + kLogLockFileName, "theirs\n");
         ASSERT_EQ(chown((folder + "/" + kLogLockFileName).c_str(), uid, uid), 0);
       },
       kLogLockFileName},
      {"folder of another user", true,
       [](const std::string& folder, uid_t uid) {
         WriteAll(folder + "/keep", "theirs\n");
         ASSERT_EQ(chown(folder.c_str(), uid, uid), 0);
       },
       "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give files to another user, so these rows are skipped for an ordinary one.
    if (c.needsRoot && geteuid() != 0) continue;
    qvtest::TempDir folder;
    CLogger* logger = Attach(folder.Path(), {});
    ASSERT_NE(logger, nullptr);
    // Planted after the attach, so the refusal has to come when the entry is written, not when the
    // folder is accepted.
    c.plant(folder.Path(), other);
    const auto entriesBefore = CountEntries(folder.Path());

    EXPECT_FALSE(logger->LogError("must not be written"));
    EXPECT_EQ(g_nLogMissingLines.load(), 1);
    EXPECT_EQ(ReadAll(folder.Path() + "/" + c.protectedFile), "theirs\n");
    // Only our own lock file may have been added.
    EXPECT_LE(CountEntries(folder.Path()), entriesBefore + 1);
    EXPECT_FALSE(Exists(LogFileIn(folder.Path(), 1)));
    // Attach does not clear this count, so the next row would otherwise not find exactly 1.
    g_nLogMissingLines = 0;
  }
}

// ---------------------------------------------------------------------------
// Many processes and threads

constexpr int kWriterThreads = 4;
constexpr int kWriterProcesses = 4;
// Four processes with four threads each make 32000 entries per case.
constexpr int kEntriesPerThread = 2000;

QV_TEST_CHILD(LogWriter) {
  // The child attaches on its own from the settings the parent made, so both use the same folder
  // and limits.
  if (!LoadLogConfigFromRegistry(kLogFolderOfUser, nullptr, kBase)) return 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kEntriesPerThread; ++n) {
        // Length and letter follow from n, so the reader can rebuild the text: n = 41 gives a
        // single 'p'. The changing length makes mixed or cut entries easier to notice.
        std::string padding(static_cast<size_t>(n % 40), static_cast<char>('a' + n % 26));
        QVLOG_ERR("w p=%d t=%d n=%d %s #END", static_cast<int>(getpid()), t, n, padding.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after all threads have ended, so no late loss is left out of the exit code.
  int lost = g_nLogMissingLines.load();
  CLogManager::DestroyInstance();
  return lost == 0 ? 0 : 10;
}

// Parses one entry of LogWriter; false for anything but one whole entry.
bool ParseWriterLine(const std::string& line, long& pid, int& thread, int& seq) {
  if (!IsHeaderTime(line)) return false;
  long headerPid = 0, tid = 0;
  int srcLine = 0, p = 0;
  // A blank in the format matches any run of spaces and the tail is not looked at, so this step
  // only collects the numbers. The exact check is the comparison with the rebuilt line below.
  if (std::sscanf(line.c_str() + 19, " - %ld|%ld -  - ERR -'Log_mt_test.cpp'[%d] - w p=%d t=%d n=%d",
                  &headerPid, &tid, &srcLine, &p, &thread, &seq) != 6) {
    return false;
  }
  // A negative number converted to size_t would ask for a huge padding string.
  if (seq < 0 || thread < 0) return false;
  std::string padding(static_cast<size_t>(seq % 40), static_cast<char>('a' + seq % 26));
  char expected[256];
  std::snprintf(expected, sizeof expected,
                " - %04ld|%04ld -  - ERR -'Log_mt_test.cpp'[%03d] - w p=%d t=%d n=%d %s #END",
                headerPid, tid, srcLine, p, thread, seq, padding.c_str());
  pid = headerPid;
  // The process id in the header and the one in the text must agree; a header joined to another
  // process's text would differ here.
  return headerPid == p && line.compare(19, std::string::npos, expected) == 0;
}

TEST_F(LogTest, ProcessesAndThreadsWriteWholeEntries) {
  struct Case {
    const char* maxFileSize;
    const char* maxFileNumber;
  };
  const Case cases[] = {{"20000", "3"}, {"0", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MaxFileSize ") + c.maxFileSize);
    qvtest::TempDir folder;
    ASSERT_NE(Attach(folder.Path(), {{"MaxFileSize", c.maxFileSize},
                                     {"MaxFileNumber", c.maxFileNumber},
                                     {"IsLogFileInfo", "1"}}),
              nullptr);
    std::vector<pid_t> children;
    // All children are started before the first wait, so that they compete for the lock and the
    // files.
    for (int i = 0; i < kWriterProcesses; ++i) children.push_back(qvtest::SpawnChild("LogWriter"));
    for (pid_t child : children) EXPECT_EQ(qvtest::WaitChild(child), 0) << "lost lines or failure";

    const int maxFiles = std::atoi(c.maxFileNumber);
    int logFiles = 0;
    for (const auto& e : fs::directory_iterator(folder.Path())) {
      if (e.path().extension() == ".log") ++logFiles;
    }
    EXPECT_LE(logFiles, maxFiles);

    // Holds the last number seen for each thread of each process. It spans the files, which are
    // read from index 0 up, so order is also checked across a change of file.
    std::map<std::pair<long, int>, int> lastSeq;
    size_t total = 0;
    bool whole = true;
    for (int n = 0; n < maxFiles; ++n) {
      for (const std::string& line : ReadLines(LogFileIn(folder.Path(), n))) {
        long pid = 0;
        int thread = 0, seq = 0;
        if (!ParseWriterLine(line, pid, thread, seq)) {
          ADD_FAILURE() << "not one whole entry: " << line;
          whole = false;
          break;
        }
        auto key = std::make_pair(pid, thread);
        auto it = lastSeq.find(key);
        // Older files hold older entries; each thread's entries stay in order.
        if (it != lastSeq.end()) {
          // Strictly rising numbers also rule out an entry written twice. A gap is not noticed
          // here; the total below covers that when no file is dropped.
          EXPECT_LT(it->second, seq) << line;
        }
        lastSeq[key] = seq;
        ++total;
      }
      if (!whole) break;
    }
    // Without rotation nothing may be missing, so the full 32000 entries from 16 threads must be
    // there. With it the oldest files are dropped, and how many entries remain depends on their
    // lengths.
    if (std::atoi(c.maxFileSize) <= 0) {
      EXPECT_EQ(total, static_cast<size_t>(kWriterProcesses * kWriterThreads * kEntriesPerThread));
      EXPECT_EQ(lastSeq.size(), static_cast<size_t>(kWriterProcesses * kWriterThreads));
    } else {
      EXPECT_GT(total, 0u);
    }
  }
}

}  // namespace
