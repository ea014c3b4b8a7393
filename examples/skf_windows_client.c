/*
 * skf_windows_client.c - a Windows caller of qvk5730_gm.dll, as an
 * application loads it: LoadLibrary, GetProcAddress, FreeLibrary.
 *
 *   skf_windows_client.exe DLL NAMES.def
 *
 * Resolves every name the module-definition file lists, checks that the
 * service functions SKFI_FormatKey and SKFI_CardReset are not exported,
 * lists the tokens (SKF_EnumDev) and unloads the library, whose detach
 * stops its monitor thread under the loader lock without waiting for the
 * thread's end. Exits with 0 when all of it holds.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* skf.h's base types are its own (ULONG is uint32_t) and meet windows.h's
   differently declared ones, so this caller names the one call it makes
   in windows.h's terms: the same 32-bit types. */
#define SAR_OK 0x00000000
typedef uint32_t (*PFN_EnumDev)(int32_t bPresent, char* szNameList, uint32_t* pulSize);

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DLL NAMES.def\n", argv[0]);
    return 2;
  }
  HMODULE hLib = LoadLibraryA(argv[1]);
  if (hLib == NULL) {
    printf("LoadLibrary %s failed: %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  FILE* def = fopen(argv[2], "r");
  if (def == NULL) {
    printf("cannot read %s\n", argv[2]);
    return 1;
  }
  char line[256];
  int nResolved = 0, nMissing = 0;
  while (fgets(line, sizeof line, def) != NULL) {
    char name[200];
    if (line[0] != ' ' || sscanf(line, " %199s", name) != 1) continue;
    if (GetProcAddress(hLib, name) == NULL) {
      printf("GetProcAddress %s failed\n", name);
      ++nMissing;
    } else {
      ++nResolved;
    }
  }
  fclose(def);
  printf("resolved %d names\n", nResolved);
  if (GetProcAddress(hLib, "SKFI_FormatKey") != NULL || GetProcAddress(hLib, "SKFI_CardReset") != NULL) {
    printf("a service function is exported\n");
    return 1;
  }

  PFN_EnumDev pfnEnumDev = (PFN_EnumDev)(void*)GetProcAddress(hLib, "SKF_EnumDev");
  uint32_t ulSize = 0;
  uint32_t rv = pfnEnumDev != NULL ? pfnEnumDev(TRUE, NULL, &ulSize) : 1;
  printf("SKF_EnumDev: 0x%08lx, %lu bytes\n", (unsigned long)rv, (unsigned long)ulSize);
  if (rv != SAR_OK) return 1;

  ULONGLONG start = GetTickCount64();
  if (!FreeLibrary(hLib)) return 1;
  ULONGLONG took = GetTickCount64() - start;
  printf("FreeLibrary took %llu ms\n", (unsigned long long)took);
  return nMissing == 0 && nResolved > 0 && took < 2000 ? 0 : 1;
}
