// The library's load and unload run the SKF layer's attach and detach. Only
// the SKF exports leave it (exports.map; on Windows the module-definition
// file made from it).

#include "skf/runtime/LibraryRuntime.h"

#if defined(_WIN32)

#include <windows.h>

// The attach starts the monitor thread and never waits for it: the thread
// runs once the loader lock is free. The detach stops the thread without
// waiting for its end, which needs that lock (platform/DeviceWatch.h).
extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID) {
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(hModule);
      LibraryAttach();
      break;
    case DLL_PROCESS_DETACH:
      LibraryDetach();
      break;
    default:
      break;
  }
  return TRUE;
}

#else

__attribute__((constructor)) static void QvLibraryLoad() { LibraryAttach(); }
__attribute__((destructor)) static void QvLibraryUnload() { LibraryDetach(); }

#endif
