#pragma once
// Loading another module of the same maker into the process by its absolute
// path, never through a search path.

#include <cstdint>
#include <string>

namespace plat {

// Whether the path names its file from the root (a drive or share on
// Windows), so that no search path or working folder takes part.
bool IsAbsolutePath(const std::string& path);

// Loads the module file. Null when the path names no regular file or the
// module does not load; *pstrReason then says why, for the log.
void* LoadModuleFile(const std::string& path, std::string* pstrReason);
// The address of an exported function, null when it has none.
void* GetModuleFunction(void* hModule, const char* szName);
void FreeModuleFile(void* hModule);

}  // namespace plat
