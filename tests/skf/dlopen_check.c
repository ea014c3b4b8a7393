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

static const char* const kExports[] = {
    "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_EnumDev", "SKF_ConnectDev",
    "SKF_DisConnectDev",   "SKF_GetDevState",           "SKF_Transmit", "SKF_GetDevInfo",
    "SKF_LockDev",         "SKF_UnlockDev",             "SKF_SetLabel",
};
static const char* const kHidden[] = {"SKFI_FormatKey", "SKFI_CardReset", "LibraryAttach",
                                      "ConvertResultToSAR"};

/* Entries of a folder whose names start with szPrefix. */
static int CountEntries(const char* szDir, const char* szPrefix) {
  int n = 0;
  DIR* d = opendir(szDir);
  struct dirent* e;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) {
    n += e->d_name[0] != '.' && strncmp(e->d_name, szPrefix, strlen(szPrefix)) == 0;
  }
  closedir(d);
  return n;
}

/* Mappings of this process whose line in /proc/self/maps contains szPart. */
static int CountMappings(const char* szPart) {
  char szLine[4096];
  int n = 0;
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return -1;
  while (fgets(szLine, sizeof(szLine), f) != NULL) n += strstr(szLine, szPart) != NULL;
  fclose(f);
  return n;
}

struct SUsage {
  int nFds, nThreads, nObjects, nObjectMappings, nLibraryMappings;
};

static const char* NamePrefix(void) {
  const char* szPrefix = getenv("QVK5730_NAME_PREFIX");
  return szPrefix != NULL ? szPrefix : "";
}

static struct SUsage Usage(const char* szLibrary) {
  struct SUsage u;
  char szObjects[512];
  snprintf(szObjects, sizeof(szObjects), "/dev/shm/%s", NamePrefix());
  u.nFds = CountEntries("/proc/self/fd", "");
  u.nThreads = CountEntries("/proc/self/task", "");
  u.nObjects = CountEntries("/dev/shm", NamePrefix());
  u.nObjectMappings = CountMappings(szObjects);
  u.nLibraryMappings = CountMappings(szLibrary);
  return u;
}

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
  const char* szPrefix = NamePrefix();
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
  struct SUsage before, after;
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
  before = Usage(szLibrary);
  nFailed += LoadOnce(szLibrary);
  nFailed += LoadOnce(szLibrary);
  after = Usage(szLibrary);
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
