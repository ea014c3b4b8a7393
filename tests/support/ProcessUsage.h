/*
 * What this process holds that a loaded library can leave behind: file
 * descriptors, threads, named objects of the run's name prefix (the
 * environment variable QVK5730_NAME_PREFIX), their mappings, and mappings of
 * one library file. Plain C, so that the C client programs of the tests and
 * the C++ tests count alike.
 */
#ifndef QV_TESTS_SUPPORT_PROCESS_USAGE_H
#define QV_TESTS_SUPPORT_PROCESS_USAGE_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct QvProcessUsage {
  int nFds, nThreads, nObjects, nObjectMappings, nLibraryMappings;
} QvProcessUsage;

static inline const char* QvNamePrefix(void) {
  const char* szPrefix = getenv("QVK5730_NAME_PREFIX");
  return szPrefix != NULL ? szPrefix : "";
}

/* Entries of a folder whose names start with szPrefix; -1 when it cannot be read. */
static inline int QvCountEntries(const char* szDir, const char* szPrefix) {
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
static inline int QvCountMappings(const char* szPart) {
  char szLine[4096];
  int n = 0;
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return -1;
  while (fgets(szLine, sizeof(szLine), f) != NULL) n += strstr(szLine, szPart) != NULL;
  fclose(f);
  return n;
}

/* szLibrary: the library file's real path, as the mappings name it. */
static inline QvProcessUsage QvGetProcessUsage(const char* szLibrary) {
  QvProcessUsage u;
  char szObjects[512];
  snprintf(szObjects, sizeof(szObjects), "/dev/shm/%s", QvNamePrefix());
  u.nFds = QvCountEntries("/proc/self/fd", "");
  u.nThreads = QvCountEntries("/proc/self/task", "");
  u.nObjects = QvCountEntries("/dev/shm", QvNamePrefix());
  u.nObjectMappings = QvCountMappings(szObjects);
  u.nLibraryMappings = QvCountMappings(szLibrary);
  return u;
}

#endif
