/*
 * Loads the shared library as a generic SKF client does: every export built
 * so far resolves, the service functions do not, and loading and unloading
 * twice leaves the process's threads, file descriptors, named objects and
 * mappings as they were. Under the address sanitizer, what an unload leaves
 * on the heap is reported as a leak at exit.
 *
 *   dlopen_check LIBRARY
 */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/ProcessUsage.h"

static const char* const kExports[] = {
    "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev", "SKF_ConnectDev",
    "SKF_DisConnectDev",   "SKF_GetDevState",           "SKF_Transmit", "SKF_GetDevInfo",
    "SKF_LockDev",         "SKF_UnlockDev",             "SKF_SetLabel",
    "SKF_ChangeDevAuthKey", "SKF_DevAuth",              "SKF_ChangePIN", "SKF_GetPINInfo",
    "SKF_VerifyPIN",       "SKF_UnblockPIN",            "SKF_ClearSecureState",
    "SKF_CreateApplication", "SKF_EnumApplication",     "SKF_DeleteApplication",
    "SKF_OpenApplication", "SKF_CloseApplication",
    "SKF_GenExtRSAKey",    "SKF_RSAVerify",             "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation", "SKF_GenRSAKeyPair",       "SKF_ImportRSAKeyPair",
    "SKF_RSASignData",     "SKF_RSAExportSessionKey",   "SKF_ExportPublicKey",
    "SKF_ImportSessionKey", "SKFI_Func",         "SKFEX_RSADecrypt", "SKF_RSADecrypt",
    "SKFX_PriKeyDecrypt",
};
static const char* const kHidden[] = {"SKFI_FormatKey", "SKFI_CardReset", "LibraryAttach",
                                      "ConvertResultToSAR"};

static int CompareUsage(const char* szWhat, int nBefore, int nAfter) {
  if (nBefore == nAfter) return 0;
  fprintf(stderr, "%s: %d before, %d after\n", szWhat, nBefore, nAfter);
  return 1;
}

static int LoadOnce(const char* szLibrary) {
  size_t i;
  int nFailed = 0;
  void* h = dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  for (i = 0; i < sizeof(kExports) / sizeof(kExports[0]); ++i) {
    if (dlsym(h, kExports[i]) == NULL) {
      fprintf(stderr, "missing export %s\n", kExports[i]);
      ++nFailed;
    }
  }
  for (i = 0; i < sizeof(kHidden) / sizeof(kHidden[0]); ++i) {
    if (dlsym(h, kHidden[i]) != NULL) {
      fprintf(stderr, "%s must not be exported\n", kHidden[i]);
      ++nFailed;
    }
  }
  if (dlclose(h) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    ++nFailed;
  }
  return nFailed;
}

/* The library never removes named objects; the test removes those of its
   own name prefix. */
static void RemoveOwnObjects(void) {
  const char* szPrefix = QvNamePrefix();
  DIR* d;
  struct dirent* e;
  char szPath[512];
  if (szPrefix == NULL || szPrefix[0] == '\0' || (d = opendir("/dev/shm")) == NULL) return;
  while ((e = readdir(d)) != NULL) {
    if (strncmp(e->d_name, szPrefix, strlen(szPrefix)) != 0) continue;
    snprintf(szPath, sizeof(szPath), "/dev/shm/%s", e->d_name);
    unlink(szPath);
  }
  closedir(d);
}

int main(int argc, char** argv) {
  int nFailed;
  QvProcessUsage before, after;
  char szLibrary[4096];
  if (argc != 2) {
    fprintf(stderr, "usage: dlopen_check LIBRARY\n");
    return 2;
  }
  if (realpath(argv[1], szLibrary) == NULL) {
    fprintf(stderr, "no library at %s\n", argv[1]);
    return 2;
  }
  nFailed = LoadOnce(szLibrary);
  before = QvGetProcessUsage(szLibrary);
  nFailed += LoadOnce(szLibrary);
  nFailed += LoadOnce(szLibrary);
  after = QvGetProcessUsage(szLibrary);
  nFailed += CompareUsage("file descriptors", before.nFds, after.nFds);
  nFailed += CompareUsage("threads", before.nThreads, after.nThreads);
  nFailed += CompareUsage("named objects", before.nObjects, after.nObjects);
  nFailed += CompareUsage("mappings of named objects after unload", 0, after.nObjectMappings);
  nFailed += CompareUsage("mappings of the library after unload", 0, after.nLibraryMappings);
  {
    /* The library really left the process. */
    void* h = dlopen(szLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (h != NULL) {
      fprintf(stderr, "the library is still loaded after dlclose\n");
      dlclose(h);
      ++nFailed;
    }
  }
  RemoveOwnObjects();
  if (nFailed == 0) printf("dlopen_check: ok\n");
  return nFailed == 0 ? 0 : 1;
}
