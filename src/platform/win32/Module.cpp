/*
 * Loads a DLL from a given file, looks up functions in it and frees it, handing the module around
 * as an opaque pointer that is null on failure.
 */
#include "platform/Module.h"

#include <windows.h>

#include "platform/win32/WinText.h"

namespace plat {

// Accepts "C:\x", "C:/x" and "\\server"; refuses "C:x" and "\x", which still depend on the current
// directory or drive.
bool IsAbsolutePath(const std::string& path) {
  const bool bDrive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                      path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool bShare = path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
  return bDrive || bShare;
}

// The path should be absolute, as LOAD_WITH_ALTERED_SEARCH_PATH requires; IsAbsolutePath can tell
// beforehand.
void* LoadModuleFile(const std::string& path, std::string* pstrReason) {
  const std::wstring wide = win32::ToWide(path);
  const DWORD dwAttributes = GetFileAttributesW(wide.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (pstrReason != nullptr) *pstrReason = "not a regular file";
    return nullptr;
  }
  // The module's own folder, never the caller's search path, serves the
  // modules it needs in turn.
  HMODULE hModule = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (hModule == nullptr && pstrReason != nullptr) {
    *pstrReason = "LoadLibraryEx failed with error " + std::to_string(GetLastError());
  }
  return hModule;
}

void* GetModuleFunction(void* hModule, const char* szName) {
  if (hModule == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(hModule), szName));
}

void FreeModuleFile(void* hModule) {
  // Windows counts loads of a module, so each successful load needs one call here.
  if (hModule != nullptr) FreeLibrary(static_cast<HMODULE>(hModule));
}

}  // namespace plat
