/*
 * Ends the process in one of the ways a generic SKF client does while the
 * library is loaded and a token connected: nothing of the library's detach
 * may run on what is already gone. Built twice: linked against the library
 * (QV_EXIT_CHECK_LINKED) and loading it with dlopen.
 *
 *   exit_check return          main returns (linked)
 *   exit_check thread          another thread calls exit while the main
 *                              thread waits for a device event (linked)
 *   exit_check LIBRARY         dlopen, then exit without dlclose
 *
 * It lists the tokens, connects the first and sends one command, and
 * disconnects nothing. The exit code is 0 when all that worked; a sanitizer
 * report at exit makes it fail.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "skf.h"

typedef ULONG (*PFN_ENUM)(BOOL, LPSTR, ULONG*);
typedef ULONG (*PFN_CONNECT)(LPSTR, DEVHANDLE*);
typedef ULONG (*PFN_TRANSMIT)(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*);

static PFN_ENUM g_pfnEnum;
static PFN_CONNECT g_pfnConnect;
static PFN_TRANSMIT g_pfnTransmit;

static int UseToken(void) {
  char szList[256];
  ULONG ulSize = sizeof(szList);
  DEVHANDLE hDev = NULL;
  BYTE abChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE abReply[16];
  ULONG ulLen = sizeof(abReply);
  if (g_pfnEnum(TRUE, szList, &ulSize) != SAR_OK || szList[0] == '\0') {
    fprintf(stderr, "exit_check: no token listed\n");
    return 1;
  }
  if (g_pfnConnect(szList, &hDev) != SAR_OK) {
    fprintf(stderr, "exit_check: SKF_ConnectDev failed\n");
    return 1;
  }
  if (g_pfnTransmit(hDev, abChallenge, sizeof(abChallenge), abReply, &ulLen) != SAR_OK) {
    fprintf(stderr, "exit_check: SKF_Transmit failed\n");
    return 1;
  }
  return 0;
}

#ifdef QV_EXIT_CHECK_LINKED
static void* ExitFromThread(void* pArg) {
  (void)pArg;
  usleep(100000); /* lets the main thread reach its wait */
  exit(0);
  return NULL;
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: exit_check return|thread|LIBRARY\n");
    return 2;
  }
#ifdef QV_EXIT_CHECK_LINKED
  g_pfnEnum = SKF_EnumDev;
  g_pfnConnect = SKF_ConnectDev;
  g_pfnTransmit = SKF_Transmit;
  if (UseToken() != 0) return 1;
  if (strcmp(argv[1], "thread") == 0) {
    pthread_t thread;
    char szName[64];
    ULONG ulLen = sizeof(szName);
    ULONG ulEvent = 0;
    if (pthread_create(&thread, NULL, ExitFromThread, NULL) != 0) return 1;
    SKF_WaitForDevEvent(szName, &ulLen, &ulEvent);
    for (;;) pause(); /* the exit ends the process */
  }
  return 0;
#else
  {
    void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
      fprintf(stderr, "dlopen: %s\n", dlerror());
      return 1;
    }
    *(void**)&g_pfnEnum = dlsym(h, "SKF_EnumDev");
    *(void**)&g_pfnConnect = dlsym(h, "SKF_ConnectDev");
    *(void**)&g_pfnTransmit = dlsym(h, "SKF_Transmit");
    if (g_pfnEnum == NULL || g_pfnConnect == NULL || g_pfnTransmit == NULL) return 1;
    if (UseToken() != 0) return 1;
    exit(0); /* no dlclose */
  }
#endif
}
