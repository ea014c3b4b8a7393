#pragma once
// Logging: one process-wide log manager, one logger per module name, and the
// QVLOG_* macros every writer uses.
//
// Entries go into rotating text files <folder>/<base>_<n>.log that every
// process of the user shares. The level gate runs first and costs a load and
// a compare; the body is formatted only for entries that are written, and
// nothing is evaluated under the log lock (runtime/LogLock.h), the innermost
// lock of the library. Logging never fails its caller.

// The printf dialect of the log's formats: the C library's own (the C99 one
// on Windows too, where the library is built with the standard stdio).
#if defined(_WIN32)
#define QV_PRINTF_FORMAT gnu_printf
#else
#define QV_PRINTF_FORMAT printf
#endif

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Levels; an entry is written when its level is at most the configured
// maximum. Any other value is written with the name of kLogError.
inline constexpr int kLogCritical = 1;
inline constexpr int kLogError = 2;
inline constexpr int kLogWarning = 3;
inline constexpr int kLogInfo = 4;
inline constexpr int kLogDebug = 5;

// Every entry stats up to this many files, so larger settings are cut down.
inline constexpr int32_t kLogMaxFileNumberLimit = 1000;

// Modes of LoadLogConfigFromRegistry: where the default folder is.
inline constexpr int kLogFolderOfModule = 0;  // the folder of the module file
inline constexpr int kLogFolderOfUser = 1;    // the user's own log folder

// State of one entry between the gate and the write; lives on the caller's
// stack, never in the shared logger.
struct CLogEntry {
  int nLevel = 0;
  int nLine = 0;
  const char* szFile = "";
};

// Lost-line counter of every logger that shares the log files. The next entry
// that is written reports it and resets it.
extern std::atomic<int32_t> g_nLogMissingLines;

// What a logger is made with.
struct CLogConfig {
  std::string strFolder = ".";
  // Where the files go once strFolder is found missing; empty: nowhere (the
  // entries are lost and counted).
  std::string strDefaultFolder;
  std::string strBaseName = "YQ";
  int32_t nMaxFileSize = 100000;  // bytes; 0 or less: one file that grows without limit
  int32_t nMaxFileNumber = 2;
  int32_t nMaxLogLevel = 2;
  bool bPerModule = false;  // each module name writes files of its own
  bool bIsLogFileInfo = true;  // headers carry the source file and line
};

class CLogger {
 public:
  // Copies the configuration; the number of files is brought into
  // [2, kLogMaxFileNumberLimit].
  CLogger(const CLogConfig& config, std::string strModule);
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // The entry gate: level, then throttle. True means the caller goes on to
  // WriteEntry with the same entry; false means nothing is to be written.
  bool BeginEntry(int nLevel, int nLine, const char* szFile, CLogEntry& entry) {
    if (nLevel > m_nMaxLogLevel) return false;
    return PassThrottle(nLevel, nLine, szFile, entry);
  }
  // Formats the body, then under the log lock picks the file, opens it and
  // writes the lost-lines notice, header, body and newline with one write.
  // False when the entry was lost (and counted).
  bool WriteEntry(const CLogEntry& entry, const char* szFormat, ...)
      __attribute__((format(QV_PRINTF_FORMAT, 3, 4)));

  // One entry at level 2, 4 or 5 without source position.
  bool LogError(const char* szFormat, ...) __attribute__((format(QV_PRINTF_FORMAT, 2, 3)));
  bool LogInfo(const char* szFormat, ...) __attribute__((format(QV_PRINTF_FORMAT, 2, 3)));
  bool LogDebug(const char* szFormat, ...) __attribute__((format(QV_PRINTF_FORMAT, 2, 3)));

  const std::string& GetModuleName() const { return m_strModule; }
  // The folder in use: the configured one, or the default folder once the
  // configured one was found missing.
  std::string GetFolder() const;
  int32_t GetMaxFileSize() const { return m_nMaxFileSize; }
  int32_t GetMaxFileNumber() const { return m_nMaxFileNumber; }
  int32_t GetMaxLogLevel() const { return m_nMaxLogLevel; }
  bool IsLogFileInfo() const { return m_bIsLogFileInfo; }
  // The lost-line counter this logger counts in.
  int32_t GetMissingLines() const { return MissingLines().load(std::memory_order_relaxed); }

 private:
  bool PassThrottle(int nLevel, int nLine, const char* szFile, CLogEntry& entry);
  bool LogAt(int nLevel, const char* szFormat, va_list args) __attribute__((format(QV_PRINTF_FORMAT, 3, 0)));
  bool WriteEntryV(const CLogEntry& entry, const char* szFormat, va_list args)
      __attribute__((format(QV_PRINTF_FORMAT, 3, 0)));
  void AppendHeader(std::string& record, const CLogEntry& entry, const std::string& strTime) const;
  bool WriteRecord(std::string& record, const std::string& strTime);
  bool LoseEntry();

  // The steps under the log lock.
  bool ResolveFolder(std::string& strFolder);
  std::string GetFileName(const std::string& strFolder) const;
  void RotateFiles(const std::string& strPrefix) const;

  bool HasOwnFiles() const { return m_bPerModule && !m_strModule.empty(); }
  size_t NoticeRoom() const;
  std::atomic<int32_t>& MissingLines() { return HasOwnFiles() ? m_nMissingLines : g_nLogMissingLines; }
  const std::atomic<int32_t>& MissingLines() const {
    return HasOwnFiles() ? m_nMissingLines : g_nLogMissingLines;
  }

  const std::string m_strFolder;
  const std::string m_strDefaultFolder;
  const std::string m_strBaseName;
  const std::string m_strModule;
  const int32_t m_nMaxFileSize;
  const int32_t m_nMaxFileNumber;
  const int32_t m_nMaxLogLevel;
  const bool m_bPerModule;
  const bool m_bIsLogFileInfo;
  std::atomic<bool> m_bFolderMissing{false};  // the default folder is used for good
  std::atomic<int32_t> m_nMissingLines{0};
};

class CLogManager {
 public:
  // The manager, made on first use (the library's attach does that, through
  // LoadLogConfigFromRegistry).
  static CLogManager* GetInstance();
  // Deletes the manager and its loggers. Logging does nothing afterwards
  // until an attach makes a manager again; no other thread may be inside a
  // log call meanwhile.
  static void DestroyInstance();
  // The logger of the empty module name of the live manager, or null before
  // attach and after detach (logging then does nothing). Never makes one.
  static CLogger* ActiveLogger() { return s_pActiveLogger.load(std::memory_order_acquire); }

  // Changes the manager only; loggers made already keep their copies.
  void Init(const char* szFolder, const char* szBaseName, int32_t nMaxFileSize,
            int32_t nMaxFileNumber, int32_t nMaxLogLevel, bool bPerModule, bool bIsLogFileInfo);
  // Where loggers made from now on write once their folder is missing.
  void SetDefaultFolder(const char* szFolder);
  CLogger* GetLogger(const char* szModule);
  // The first logger of that module name (exact compare), or a new one made
  // with the manager's current configuration.
  CLogger* FindOrCreateLogger(const std::string& strModule);

  // The fork handlers of the manager's locks (plat::EForkOrder::kLogManager).
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

 private:
  CLogManager() = default;

  std::mutex m_lock;  // configuration and logger list
  CLogConfig m_config;
  std::vector<std::unique_ptr<CLogger>> m_loggers;

  static inline constinit std::atomic<CLogManager*> s_pInstance{nullptr};
  static inline constinit std::atomic<CLogger*> s_pActiveLogger{nullptr};
};

// Registers DestroyLogManager to run at exit (once; a static initialiser
// calls it). DestroyLogManager destroys the manager if it still exists.
bool InitLogManagerCleanup();
void DestroyLogManager();

// The level's name in a header: "CRI", "ERR", "WRN", "INF", "DBG"; "ERR" for
// any other value.
const char* GetLogLevelName(int nLevel);
// The local time through strftime into 20 characters; empty when it does not fit.
std::string FormatLocalTime(const char* szFormat) __attribute__((format(strftime, 1, 0)));
// Log text is UTF-8 throughout, so both directions are the identity; a null
// text gives an empty one.
std::string AnsiToWide(const char* szText);
std::string WideToAnsi(const char* szText);

// The default log folder: for kLogFolderOfUser (and any unknown mode)
// QVK5730Log in the user's log base (plat::GetUserLogBase: on Linux
// $XDG_STATE_HOME, else <home>/.cache with the home from the password
// database; on Windows the temporary folder, for a low-integrity process
// its Low folder); for kLogFolderOfModule the folder of the module that
// contains hModule (of the executable when null), except in a low-integrity
// process. Empty when the user has no such base.
std::string GetDefaultLogFolder(int nMode, const void* hModule);
// Reads LogFolder (ignored in a low-integrity process), MaxFileNumber, MaxFileSize, MaxLogLevel and IsLogFileInfo
// from the settings (defaults 10485760 bytes, 2 files, level 2, no file
// info), creates the folder (0700), configures the manager and makes the
// library's logger. A LogFolder that cannot be made (its parent is missing)
// gives way to the default folder of nMode, which is then made; files never
// go into the caller's working folder. True when the logger is ready.
bool LoadLogConfigFromRegistry(int nMode, const void* hModule, const char* szBaseName);
// One INF entry naming the process, the build and the OS.
void LogStartupBanner();

#define QVLOG_AT(level, ...)                                                   \
  do {                                                                         \
    CLogger* qvLogger_ = CLogManager::ActiveLogger();                          \
    CLogEntry qvLogEntry_;                                                     \
    if (qvLogger_ != nullptr && qvLogger_->BeginEntry((level), __LINE__, __FILE__, qvLogEntry_)) \
      qvLogger_->WriteEntry(qvLogEntry_, __VA_ARGS__);                         \
  } while (0)

#define QVLOG_CRI(...) QVLOG_AT(1, __VA_ARGS__)
#define QVLOG_ERR(...) QVLOG_AT(2, __VA_ARGS__)
#define QVLOG_WRN(...) QVLOG_AT(3, __VA_ARGS__)
#define QVLOG_INF(...) QVLOG_AT(4, __VA_ARGS__)
#define QVLOG_DBG(...) QVLOG_AT(5, __VA_ARGS__)
