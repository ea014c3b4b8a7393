/*
 * Formats log entries as single text records and appends them to numbered files that are rotated
 * at a size limit. LoadLogConfigFromRegistry puts the settings into the one CLogManager, which
 * then makes the logger with the empty module name and publishes it as the active one.
 * PassThrottle fills an entry or turns it away; WriteEntryV formats it before any lock, and
 * WriteRecord picks the folder, takes the log lock, picks the file and writes. Entries that fail
 * are counted, and the next record to get through can report the count in front of itself.
 */
#include "runtime/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/Files.h"
#include "platform/Settings.h"
#include "platform/StaticMutex.h"
#include "platform/System.h"
#include "runtime/LogLock.h"

std::atomic<int32_t> g_nLogMissingLines{0};

namespace {

// Gives 19 characters for a four-digit year, just what the 20-byte buffer in FormatLocalTime can
// hold with the terminator. strftime returns 0 for a text that does not fit, and the result would
// be empty.
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr const char* kLogFolderName = "QVK5730Log";
// The lost-lines notice is known only under the lock; the record keeps this
// much room (plus the module name) in front of the header for it, so that the
// whole entry still goes out with one write.
constexpr size_t kNoticeRoomFixed = 192;

#if defined(__x86_64__)
constexpr const char* kBuildArch = "x64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "arm64";
#elif defined(__i386__)
constexpr const char* kBuildArch = "x86";
#else
constexpr const char* kBuildArch = "unknown";
#endif

// constinit makes the lock ready before any constructor runs, so static initialisers may already
// ask for the manager. Where both are held, it is taken before the manager's m_lock.
constinit plat::CStaticMutex g_instanceLock;  // making and deleting the manager

const bool g_bLogCleanupRegistered = InitLogManagerCleanup();
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlers(plat::EForkOrder::kLogManager, &CLogManager::ForkPrepare,
                                &CLogManager::ForkParent, &CLogManager::ForkChild),
     true);

// The text after the last '/' or '\\'.
const char* BaseNameOf(const char* szPath) {
  if (szPath == nullptr) return "";
  const char* base = szPath;
  for (const char* p = szPath; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void AppendV(std::string& out, const char* szFormat, va_list args)
    __attribute__((format(QV_PRINTF_FORMAT, 2, 0)));
// Formats straight into the spare capacity of out, or into at least 256 bytes. A longer text gets
// a second pass at its exact size: with room 256 and n 300, the string grows to used + 301 for the
// terminator and is cut back to used + 300. The second pass needs its own copy of args, since the
// first uses them up.
void AppendV(std::string& out, const char* szFormat, va_list args) {
  const size_t used = out.size();
  const size_t room = std::max<size_t>(out.capacity() - used, 256);
  va_list again;
  va_copy(again, args);
  out.resize(used + room);
  int n = std::vsnprintf(out.data() + used, room, szFormat, args);
  if (n >= 0 && static_cast<size_t>(n) >= room) {
    out.resize(used + static_cast<size_t>(n) + 1);
    n = std::vsnprintf(out.data() + used, static_cast<size_t>(n) + 1, szFormat, again);
  }
  va_end(again);
  out.resize(n >= 0 ? used + static_cast<size_t>(n) : used);
}

void Append(std::string& out, const char* szFormat, ...) __attribute__((format(QV_PRINTF_FORMAT, 2, 3)));
void Append(std::string& out, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  AppendV(out, szFormat, args);
  va_end(args);
}

std::string IndexedName(const std::string& strPrefix, int32_t n) {
  return strPrefix + std::to_string(n) + ".log";
}

// Gives an empty string when there is no separator or only a leading one, and callers take that as
// no folder.
std::string FolderOf(const std::string& strPath) {
  size_t slash = strPath.find_last_of(plat::kPathSeparators);
  return slash == std::string::npos ? std::string() : strPath.substr(0, slash);
}

// Makes the folder for the user alone, and its base folder first when that
// is missing ($XDG_STATE_HOME or ~/.cache, which a fresh account may lack).
void MakeFolderWithBase(const std::string& strFolder) {
  if (strFolder.empty() || plat::MakeOwnFolder(strFolder) != plat::EMakeFolder::kNoParent) return;
  const std::string base = FolderOf(strFolder);
  if (!base.empty() && plat::MakeOwnFolder(base) == plat::EMakeFolder::kMade) plat::MakeOwnFolder(strFolder);
}

int32_t ReadSettingInt32(const char* szName, int32_t nDefault) {
  // Settings hold 32-bit values as the registry did; 0xFFFFFFFF is -1.
  return static_cast<int32_t>(static_cast<uint32_t>(plat::GetSettingInt(szName, nDefault)));
}

}  // namespace

// ---------------------------------------------------------------------------
// CLogger

CLogger::CLogger(const CLogConfig& config, std::string strModule)
    : m_strFolder(config.strFolder),
      m_strDefaultFolder(config.strDefaultFolder),
      m_strBaseName(config.strBaseName),
      m_strModule(std::move(strModule)),
      m_nMaxFileSize(config.nMaxFileSize),
      m_nMaxFileNumber(std::clamp<int32_t>(config.nMaxFileNumber, 2, kLogMaxFileNumberLimit)),
      m_nMaxLogLevel(config.nMaxLogLevel),
      m_bPerModule(config.bPerModule),
      m_bIsLogFileInfo(config.bIsLogFileInfo) {}

std::string CLogger::GetFolder() const {
  return m_bFolderMissing.load(std::memory_order_relaxed) ? m_strDefaultFolder : m_strFolder;
}

// Decides by the count of missing lines before anything is formatted. Counts 0 to 5 try the file
// system each time, 6 to 99 are only counted, and 100 tries again; if that fails, LoseEntry makes
// it 101 and the next try comes at 200.
bool CLogger::PassThrottle(int nLevel, int nLine, const char* szFile, CLogEntry& entry) {
  // After more than five lost entries in a row only every hundredth entry
  // tries the file system again.
  std::atomic<int32_t>& missing = MissingLines();
  int32_t c = missing.load(std::memory_order_relaxed);
  if (c > 5 && c % 100 != 0) {
    missing.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  entry.nLevel = nLevel;
  entry.nLine = nLine;
  entry.szFile = BaseNameOf(szFile);
  return true;
}

bool CLogger::WriteEntry(const CLogEntry& entry, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  bool written = WriteEntryV(entry, szFormat, args);
  va_end(args);
  return written;
}

bool CLogger::LogAt(int nLevel, const char* szFormat, va_list args) {
  CLogEntry entry;
  if (!BeginEntry(nLevel, 0, "", entry)) return false;
  return WriteEntryV(entry, szFormat, args);
}

bool CLogger::LogError(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  bool written = LogAt(kLogError, szFormat, args);
  va_end(args);
  return written;
}

bool CLogger::LogInfo(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  bool written = LogAt(kLogInfo, szFormat, args);
  va_end(args);
  return written;
}

bool CLogger::LogDebug(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  bool written = LogAt(kLogDebug, szFormat, args);
  va_end(args);
  return written;
}

// WriteEntryV and WriteRecord must agree on this number, since it is the offset at which the
// header starts in the record. The notice may contain the module name, hence the added length.
size_t CLogger::NoticeRoom() const { return kNoticeRoomFixed + m_strModule.size(); }

bool CLogger::WriteEntryV(const CLogEntry& entry, const char* szFormat, va_list args) {
  // Everything that the caller's arguments could do happens here, before the
  // lock.
  const std::string strTime = FormatLocalTime(kTimeFormat);
  std::string record;
  record.reserve(NoticeRoom() + 256);
  record.assign(NoticeRoom(), ' ');
  AppendHeader(record, entry, strTime);
  AppendV(record, szFormat, args);
  record.push_back('\n');
  return WriteRecord(record, strTime);
}

void CLogger::AppendHeader(std::string& record, const CLogEntry& entry,
                           const std::string& strTime) const {
  const long pid = static_cast<long>(plat::GetCurrentProcessId());
  const long tid = static_cast<long>(plat::GetCurrentThreadId());
  const char* level = GetLogLevelName(entry.nLevel);
  const char* file = BaseNameOf(entry.szFile);
  const bool filePart = m_bIsLogFileInfo && entry.nLine >= 1 && file[0] != '\0';
  if (HasOwnFiles()) {
    if (filePart) {
      Append(record, "%s - %04ld|%04ld - %s -'%-14s'[%03d] - ", strTime.c_str(), pid, tid, level,
             file, entry.nLine);
    } else {
      Append(record, "%s - %04ld|%04ld - %s - ", strTime.c_str(), pid, tid, level);
    }
  } else if (filePart) {
    Append(record, "%s - %04ld|%04ld - %s - %s -'%-14s'[%03d] - ", strTime.c_str(), pid, tid,
           m_strModule.c_str(), level, file, entry.nLine);
  } else {
    Append(record, "%s - %04ld|%04ld - %s - %s - ", strTime.c_str(), pid, tid,
           m_strModule.c_str(), level);
  }
}

bool CLogger::LoseEntry() {
  MissingLines().fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The order matters: the lock guard needs the folder, and GetFileName may rename files, so it has
// to run with the lock held. A failure on the way counts the entry as missing.
bool CLogger::WriteRecord(std::string& record, const std::string& strTime) {
  std::string folder;
  if (!ResolveFolder(folder)) return LoseEntry();

  CLogLockGuard lock(g_hLogMutex, folder);
  if (!lock.Acquired()) return LoseEntry();
  plat::CAppendFile file;
  if (!file.Open(GetFileName(folder))) return LoseEntry();

  // Taking the count only now also reports entries that other threads lost
  // while this one waited.
  const int32_t missing = MissingLines().exchange(0, std::memory_order_relaxed);
  size_t start = NoticeRoom();
  if (missing > 0) {
    const long pid = static_cast<long>(plat::GetCurrentProcessId());
    // The notice is printed at the front of the reserved room and then moved up against the
    // header. With start 192 and n 100 it moves to bytes 92 to 191 and start becomes 92. Source
    // and target can overlap, as they do here, hence memmove.
    int n = HasOwnFiles()
                ? std::snprintf(record.data(), start,
                                "%s - %ld: ...ERROR: This file could not be opened. %ld logging "
                                "line(s) are missing...\n",
                                strTime.c_str(), pid, static_cast<long>(missing))
                : std::snprintf(record.data(), start,
                                "%s - %ld - %s: ...ERROR: This file could not be opened. %ld "
                                "logging line(s) are missing...\n",
                                strTime.c_str(), pid, m_strModule.c_str(),
                                static_cast<long>(missing));
    if (n > 0 && static_cast<size_t>(n) < start) {
      std::memmove(record.data() + start - static_cast<size_t>(n), record.data(),
                   static_cast<size_t>(n));
      start -= static_cast<size_t>(n);
    }
  }
  const bool written = file.WriteAll(record.data() + start, record.size() - start);
  file.Close();
  // The exchange above cleared the count, so the reported lines go back together with this entry:
  // 3 missing become 4. Adding, not storing, keeps what other threads lost in the meantime.
  if (!written) MissingLines().fetch_add(missing + 1, std::memory_order_relaxed);
  return written;
}

// Succeeds only for a folder that CheckOwnFolder reports as the user's own. A missing folder gets
// one switch to the default folder; with no default, or when the default is the one missing, the
// entry is lost.
bool CLogger::ResolveFolder(std::string& strFolder) {
  strFolder = GetFolder();
  plat::EFolderState state = plat::CheckOwnFolder(strFolder);
  if (state == plat::EFolderState::kMissing) {
    // A folder that is not there sends the files to the default folder for
    // the rest of the run, never into the folder the caller works in.
    if (m_bFolderMissing.load(std::memory_order_relaxed) || m_strDefaultFolder.empty() ||
        strFolder == m_strDefaultFolder) {
      return false;
    }
    m_bFolderMissing.store(true, std::memory_order_relaxed);
    strFolder = m_strDefaultFolder;
    MakeFolderWithBase(strFolder);
    state = plat::CheckOwnFolder(strFolder);
  }
  // Never write into a folder of another user.
  return state == plat::EFolderState::kOwn;
}

// With two files allowed, entries go to the file numbered 0 until it reaches the limit, then to 1.
// When both are full, 0 is deleted, 1 takes its name and a new 1 begins. A limit of 0 or below
// turns rotation off, and everything goes to 0.
std::string CLogger::GetFileName(const std::string& strFolder) const {
  std::string prefix = strFolder + "/" + m_strBaseName + "_";
  if (HasOwnFiles()) prefix += m_strModule + "_";
  if (m_nMaxFileSize <= 0) return IndexedName(prefix, 0);

  // Other processes rotate too, so the current file is looked up anew for
  // every entry.
  for (int32_t n = 0; n < m_nMaxFileNumber; ++n) {
    std::string name = IndexedName(prefix, n);
    int64_t llSize = 0;
    // A size that cannot be read counts as a free slot, which is how a file not made yet gets
    // picked. The test comes before the write, so a file can pass the limit by its last entry.
    if (!plat::GetFileSize(name, llSize) || llSize < m_nMaxFileSize) return name;
  }
  RotateFiles(prefix);
  return IndexedName(prefix, m_nMaxFileNumber - 1);
}

// Moves names down in rising order, each into the slot just freed: with three files, 0 is deleted,
// 1 becomes 0, 2 becomes 1, and the missing 3 ends the loop. In falling order, 2 would land on 1
// before that was moved.
void CLogger::RotateFiles(const std::string& strPrefix) const {
  plat::RemoveFile(IndexedName(strPrefix, 0));
  for (int32_t i = 0; i < m_nMaxFileNumber; ++i) {
    std::string next = IndexedName(strPrefix, i + 1);
    if (!plat::FileExists(next)) break;
    plat::RenameFile(next, IndexedName(strPrefix, i));
  }
}

// ---------------------------------------------------------------------------
// CLogManager

CLogManager* CLogManager::GetInstance() {
  // The acquire pairs with the release store below, so a thread that skips the lock still sees a
  // fully built manager. The second load, under the lock, keeps two threads from each making one.
  CLogManager* manager = s_pInstance.load(std::memory_order_acquire);
  if (manager != nullptr) return manager;
  std::lock_guard<plat::CStaticMutex> guard(g_instanceLock);
  manager = s_pInstance.load(std::memory_order_relaxed);
  if (manager == nullptr) {
    manager = new CLogManager;
    s_pInstance.store(manager, std::memory_order_release);
  }
  return manager;
}

// Clears the active logger before deleting, since it belongs to the manager, as do the pointers
// GetLogger handed out. A later GetInstance would make a new manager.
void CLogManager::DestroyInstance() {
  std::lock_guard<plat::CStaticMutex> guard(g_instanceLock);
  s_pActiveLogger.store(nullptr, std::memory_order_release);
  delete s_pInstance.exchange(nullptr, std::memory_order_acq_rel);
}

// Takes the instance lock first, which also keeps s_pInstance the same until ForkParent releases
// both in reverse.
void CLogManager::ForkPrepare() {
  g_instanceLock.lock();
  if (CLogManager* manager = s_pInstance.load(std::memory_order_acquire)) manager->m_lock.lock();
}

void CLogManager::ForkParent() {
  if (CLogManager* manager = s_pInstance.load(std::memory_order_acquire)) manager->m_lock.unlock();
  g_instanceLock.unlock();
}

void CLogManager::ForkChild() {
  if (CLogManager* manager = s_pInstance.load(std::memory_order_acquire)) plat::ReinitInChild(manager->m_lock);
  plat::ReinitInChild(g_instanceLock);
}

// Only stores the settings. A logger takes them over when it is made, so one that exists already
// is not changed.
void CLogManager::Init(const char* szFolder, const char* szBaseName, int32_t nMaxFileSize,
                       int32_t nMaxFileNumber, int32_t nMaxLogLevel, bool bPerModule,
                       bool bIsLogFileInfo) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_config.strFolder = AnsiToWide(szFolder);
  m_config.strBaseName = AnsiToWide(szBaseName);
  m_config.nMaxFileSize = nMaxFileSize;
  m_config.nMaxFileNumber = nMaxFileNumber;
  m_config.nMaxLogLevel = nMaxLogLevel;
  m_config.bPerModule = bPerModule;
  m_config.bIsLogFileInfo = bIsLogFileInfo;
}

void CLogManager::SetDefaultFolder(const char* szFolder) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_config.strDefaultFolder = AnsiToWide(szFolder);
}

CLogger* CLogManager::GetLogger(const char* szModule) {
  return FindOrCreateLogger(AnsiToWide(szModule));
}

// Search and insertion share one lock, so two threads asking for the same module get the same
// logger. The manager owns it, and the unique_ptr keeps its address fixed while m_loggers grows.
CLogger* CLogManager::FindOrCreateLogger(const std::string& strModule) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& logger : m_loggers) {
    if (logger->GetModuleName() == strModule) return logger.get();
  }
  m_loggers.push_back(std::make_unique<CLogger>(m_config, strModule));
  CLogger* logger = m_loggers.back().get();
  // The logger with the empty name becomes the active one, but only in the manager that
  // GetInstance published.
  if (strModule.empty() && s_pInstance.load(std::memory_order_acquire) == this) {
    s_pActiveLogger.store(logger, std::memory_order_release);
  }
  return logger;
}

bool InitLogManagerCleanup() {
  static const bool registered = std::atexit(&DestroyLogManager) == 0;
  return registered;
}

void DestroyLogManager() { CLogManager::DestroyInstance(); }

// ---------------------------------------------------------------------------
// Text helpers

const char* GetLogLevelName(int nLevel) {
  switch (nLevel) {
    case kLogCritical:
      return "CRI";
    case kLogWarning:
      return "WRN";
    case kLogInfo:
      return "INF";
    case kLogDebug:
      return "DBG";
    // Covers kLogError as well as any unknown level.
    default:
      return "ERR";
  }
}

std::string FormatLocalTime(const char* szFormat) {
  if (szFormat == nullptr) return {};
  time_t now = time(nullptr);
  struct tm local {};
  if (!plat::ToLocalTime(static_cast<int64_t>(now), local)) return {};
  char text[20];
  // Callers' formats are checked through the declaration's attribute.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = strftime(text, sizeof text, szFormat, &local);
#pragma GCC diagnostic pop
  return std::string(text, n);
}

// Copies the bytes unchanged; a null pointer becomes an empty string.
std::string AnsiToWide(const char* szText) { return szText != nullptr ? szText : ""; }

std::string WideToAnsi(const char* szText) { return szText != nullptr ? szText : ""; }

// ---------------------------------------------------------------------------
// Configuration and banner

std::string GetDefaultLogFolder(int nMode, const void* hModule) {
  // A low-integrity process, or a module whose folder cannot be told, falls through to the user's
  // log base. If that is empty too, ResolveFolder has nothing to fall back on.
  if (nMode == kLogFolderOfModule && !plat::IsLowIntegrityProcess()) {
    std::string folder = FolderOf(plat::GetModulePathOf(hModule));
    if (!folder.empty()) return folder;
  }
  std::string base = plat::GetUserLogBase();
  return base.empty() ? std::string() : base + "/" + kLogFolderName;
}

bool LoadLogConfigFromRegistry(int nMode, const void* hModule, const char* szBaseName) {
  const std::string defaultFolder = GetDefaultLogFolder(nMode, hModule);
  // A low-integrity process may write only into its own low folder.
  std::string folder = plat::IsLowIntegrityProcess() ? std::string() : plat::GetSettingString("LogFolder", "");
  // 0xA00000 is 10,485,760 bytes, or 10 MiB. A setting of 0xFFFFFFFF arrives as -1 and so turns
  // rotation off.
  const int32_t nMaxFileSize = ReadSettingInt32("MaxFileSize", 0xA00000);
  const int32_t nMaxFileNumber = ReadSettingInt32("MaxFileNumber", 2);
  const int32_t nMaxLogLevel = ReadSettingInt32("MaxLogLevel", 2);
  const bool bIsLogFileInfo = plat::GetSettingInt("IsLogFileInfo", 0) != 0;

  // One level of a configured folder is created, the default folder with its
  // base folder, also when a configured one cannot be made. The folder is
  // checked for its owner whenever an entry is written.
  if (folder.empty() || plat::MakeOwnFolder(folder) == plat::EMakeFolder::kNoParent) {
    if (folder.empty()) folder = defaultFolder;
    MakeFolderWithBase(defaultFolder);
  }

  CLogManager* manager = CLogManager::GetInstance();
  // Both parts of the settings have to be stored before GetLogger, which makes the logger from
  // them. Asking for the empty name also makes it the active logger.
  manager->Init(folder.c_str(), szBaseName, nMaxFileSize, nMaxFileNumber, nMaxLogLevel, false,
                bIsLogFileInfo);
  manager->SetDefaultFolder(defaultFolder.c_str());
  return manager->GetLogger("") != nullptr;
}

void LogStartupBanner() {
  CLogger* logger = CLogManager::ActiveLogger();
  // Without an active logger the banner is dropped and not counted as a missing line.
  if (logger == nullptr) return;
  const plat::OsVersion os = plat::GetOsVersion();
  const int major = static_cast<int>(os.dwMajor), minor = static_cast<int>(os.dwMinor),
            build = static_cast<int>(os.dwBuild);
  const std::string exe = plat::GetExecutableName();
  logger->LogInfo(
      "----- PID : %04d | ProcessName : %s [%s] | CompileTime : %s %s | OS:%d.%d Build:%d---------",
      static_cast<int>(plat::GetCurrentProcessId()), BaseNameOf(exe.c_str()), kBuildArch, __DATE__, __TIME__, major,
      minor, build);
}
