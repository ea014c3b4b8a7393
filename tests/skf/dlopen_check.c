/*
 * Loads the shared library as a generic SKF client does: every export of the
 * names file (one a line) resolves, the service functions do not, and
 * loading and unloading
 * twice leaves the process's threads, file descriptors, named objects and
 * mappings as they were. Under the address sanitizer, what an unload leaves
 * on the heap is reported as a leak at exit.
 *
 *   dlopen_check LIBRARY NAMES
 */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/ProcessUsage.h"

/* The exports, read from the names file. */
enum { kMaxExports = 128, kMaxName = 64 };
static char g_aszExports[kMaxExports][kMaxName];
static size_t g_nExports;

static int ReadNames(const char* szFile) {
  char szLine[kMaxName + 2];
  FILE* f = fopen(szFile, "r");
  if (f == NULL) {
    fprintf(stderr, "no names file at %s\n", szFile);
    return 1;
  }
  while (fgets(szLine, sizeof(szLine), f) != NULL) {
    const size_t n = strcspn(szLine, "\r\n");
    if (n == 0) continue;
    if (n >= kMaxName || g_nExports == kMaxExports) {
      fprintf(stderr, "%s: a name too long or too many names\n", szFile);
      fclose(f);
      return 1;
    }
    memcpy(g_aszExports[g_nExports], szLine, n);
    g_aszExports[g_nExports++][n] = '\0';
  }
  fclose(f);
  return g_nExports == 0;
}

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
  for (i = 0; i < g_nExports; ++i) {
    if (dlsym(h, g_aszExports[i]) == NULL) {
      fprintf(stderr, "missing export %s\n", g_aszExports[i]);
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
  if (argc != 3) {
    fprintf(stderr, "usage: dlopen_check LIBRARY NAMES\n");
    return 2;
  }
  if (ReadNames(argv[2]) != 0) return 2;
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
