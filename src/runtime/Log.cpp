#include "runtime/Log.h"

// Placeholder until the log manager is built: no manager, so nothing is written.
CLogger* CLogManager::ActiveLogger() { return nullptr; }

bool CLogger::BeginEntry(int, int, const char*, CLogEntry&) { return false; }

bool CLogger::WriteEntry(const CLogEntry&, const char*, ...) { return false; }
