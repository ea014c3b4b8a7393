/*
 * Loads shared libraries through the dl functions: a handle from LoadModuleFile serves
 * GetModuleFunction until FreeModuleFile, and both accept the null of a failed load.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace plat {

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

void* LoadModuleFile(const std::string& path, std::string* pstrReason) {
  // dlopen would also take a path that names no file, so check it is one.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (pstrReason != nullptr) *pstrReason = "not a regular file";
    return nullptr;
  }
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a later
  // call.
  void* hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (hModule == nullptr && pstrReason != nullptr) {
    const char* szReason = dlerror();
    *pstrReason = szReason != nullptr ? szReason : "";
  }
  return hModule;
}

void* GetModuleFunction(void* hModule, const char* szName) {
  return hModule != nullptr ? dlsym(hModule, szName) : nullptr;
}

void FreeModuleFile(void* hModule) {
  if (hModule != nullptr) dlclose(hModule);
}

}  // namespace plat
