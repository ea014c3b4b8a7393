#pragma once
// Logging: one process-wide log manager, one logger, and the QVLOG_* macros.
//
// Every writer uses the macros. The level gate runs first and costs a load and
// a compare; the body is formatted only for entries that are written, and
// nothing is evaluated under the log's lock.

#include <cstdint>

// State of one entry between the gate and the write; lives on the caller's
// stack, never in the shared logger.
struct CLogEntry {
  int nLevel = 0;
  int nLine = 0;
  const char* szFile = "";
};

class CLogger {
 public:
  // The entry gate: level and throttle. True means the caller goes on to
  // WriteEntry with the same entry.
  bool BeginEntry(int nLevel, int nLine, const char* szFile, CLogEntry& entry);
  // Formats the body, then under the log lock picks the file and writes the
  // lost-lines notice, header, body and newline with one write.
  bool WriteEntry(const CLogEntry& entry, const char* szFormat, ...)
      __attribute__((format(printf, 3, 4)));
};

class CLogManager {
 public:
  // The logger of the live manager, or null before attach and after detach
  // (logging then does nothing).
  static CLogger* ActiveLogger();
};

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
