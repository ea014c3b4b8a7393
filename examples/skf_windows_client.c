/*
 * skf_windows_client.c - a Windows caller of qvk5730_gm.dll, as an
 * application loads it: LoadLibrary, GetProcAddress, FreeLibrary.
 *
 *   skf_windows_client.exe DLL [--walkthrough [OPTIONS...]]
 *
 * Resolves every function skf.h declares, checks that the service functions
 * SKFI_FormatKey and SKFI_CardReset are not exported, and then lists the
 * tokens (SKF_EnumDev) or, with --walkthrough, runs skf_walkthrough.c with
 * the OPTIONS that follow (see there), its calls going through the
 * resolved names. Last it unloads the library, whose detach stops its
 * monitor thread under the loader lock without waiting for the thread's
 * end. Exits with 0 when all of it holds.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "skf_dll_binding.h"

/* skf.h's base types are its own (ULONG is uint32_t) and meet windows.h's
   differently declared ones, so this file names the one call it makes
   itself in windows.h's terms: the same 32-bit types. The walkthrough is
   built with skf.h (skf_dll_calls.h). */
#define SAR_OK 0x00000000
typedef uint32_t (*PFN_EnumDev)(int32_t bPresent, char* szNameList, uint32_t* pulSize);

static SkfDllProc Resolve(void* pModule, const char* szName) {
  return (SkfDllProc)(void*)GetProcAddress((HMODULE)pModule, szName);
}

/* The token list, as a caller that only asks how long it is. */
static int ListTokens(HMODULE hLib) {
  PFN_EnumDev pfnEnumDev = (PFN_EnumDev)(void*)GetProcAddress(hLib, "SKF_EnumDev");
  uint32_t ulSize = 0;
  uint32_t rv = pfnEnumDev != NULL ? pfnEnumDev(TRUE, NULL, &ulSize) : 1;
  printf("SKF_EnumDev: 0x%08lx, %lu bytes\n", (unsigned long)rv, (unsigned long)ulSize);
  return rv == SAR_OK ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || (argc > 2 && strcmp(argv[2], "--walkthrough") != 0)) {
    fprintf(stderr, "usage: %s DLL [--walkthrough [OPTIONS...]]\n", argv[0]);
    return 2;
  }
  HMODULE hLib = LoadLibraryA(argv[1]);
  if (hLib == NULL) {
    printf("LoadLibrary %s failed: %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  int nResolved = 0;
  const int nMissing = SkfDllBind(Resolve, hLib, &nResolved);
  printf("resolved %d names\n", nResolved);
  if (nMissing != 0 || nResolved == 0) return 1;
  if (GetProcAddress(hLib, "SKFI_FormatKey") != NULL || GetProcAddress(hLib, "SKFI_CardReset") != NULL) {
    printf("a service function is exported\n");
    return 1;
  }

  int rc;
  if (argc > 2) {
    /* The walkthrough sees its own name and the options after --walkthrough. */
    argv[2] = argv[0];
    rc = SkfWalkthroughMain(argc - 2, argv + 2);
    fflush(stdout);
  } else {
    rc = ListTokens(hLib);
  }
  if (rc != 0) return 1;

  ULONGLONG start = GetTickCount64();
  if (!FreeLibrary(hLib)) return 1;
  ULONGLONG took = GetTickCount64() - start;
  printf("FreeLibrary took %llu ms\n", (unsigned long long)took);
  return took < 2000 ? 0 : 1;
}
