/*
 * skf_dll_binding.c - the pointers skf_dll_calls.h declares, filled from the
 * loaded DLL. Built with skf.h and without windows.h: the resolver comes
 * from the caller, which has the module handle.
 */
#include <stdio.h>

#include "skf.h"
#include "skf_dll_binding.h"

#define QV_SKF_EXPORT(name) __typeof__(&name) g_pfn##name;
#include "skf_dll_names.h"
#undef QV_SKF_EXPORT

int SkfDllBind(PFN_SkfDllResolve pfnResolve, void* pModule, int* pnResolved) {
  int nMissing = 0;
#define QV_SKF_EXPORT(name)                                      \
  g_pfn##name = (__typeof__(&name))pfnResolve(pModule, #name);   \
  if (g_pfn##name == NULL) {                                     \
    printf("GetProcAddress %s failed\n", #name);                 \
    ++nMissing;                                                  \
  } else {                                                       \
    ++*pnResolved;                                               \
  }
#include "skf_dll_names.h"
#undef QV_SKF_EXPORT
  return nMissing;
}
