/*
 * Loads the shared library as a generic SKF client does: every export built
 * so far resolves, the service functions do not, and loading and unloading
 * twice leaves the process's threads and file descriptors as they were.
 *
 *   dlopen_check LIBRARY
 */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* const kExports[] = {
    "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev", "SKF_ConnectDev",
    "SKF_DisConnectDev",   "SKF_GetDevState",           "SKF_Transmit", "SKF_GetDevInfo",
    "SKF_LockDev",         "SKF_UnlockDev",             "SKF_SetLabel",
};
static const char* const kHidden[] = {"SKFI_FormatKey", "SKFI_CardReset", "LibraryAttach",
                                      "ConvertResultToSAR"};

static int CountEntries(const char* szDir) {
  int n = 0;
  DIR* d = opendir(szDir);
  struct dirent* e;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) n += e->d_name[0] != '.';
  closedir(d);
  return n;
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
  const char* szPrefix = getenv("QVK5730_NAME_PREFIX");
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
  int nFds, nThreads, nFailed;
  if (argc != 2) {
    fprintf(stderr, "usage: dlopen_check LIBRARY\n");
    return 2;
  }
  nFailed = LoadOnce(argv[1]);
  nFds = CountEntries("/proc/self/fd");
  nThreads = CountEntries("/proc/self/task");
  nFailed += LoadOnce(argv[1]);
  nFailed += LoadOnce(argv[1]);
  if (CountEntries("/proc/self/fd") != nFds) {
    fprintf(stderr, "file descriptors: %d before, %d after\n", nFds, CountEntries("/proc/self/fd"));
    ++nFailed;
  }
  if (CountEntries("/proc/self/task") != nThreads) {
    fprintf(stderr, "threads: %d before, %d after\n", nThreads, CountEntries("/proc/self/task"));
    ++nFailed;
  }
  {
    /* The library really left the process. */
    void* h = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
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
