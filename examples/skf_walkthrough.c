/*
 * skf_walkthrough: the first steps of an SKF application, against whatever
 * tokens the library finds (virtual ones through their HID face, or real
 * ones).
 *
 *   skf_walkthrough [--plug "COMMAND"] [--wait SECONDS]
 *
 * It lists the tokens, connects the first one by its short name, prints its
 * device information, sets the label and reads it back, sends one raw
 * command (GET CHALLENGE), waits for a device event while COMMAND runs (it
 * plugs a second token; without it, plug one by hand), and disconnects.
 * Exit code 0 when every step succeeded, 1 otherwise.
 *
 * Only the public header and the shared library are used.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "skf.h"

static int Fail(const char* szStep, ULONG ulResult) {
  fprintf(stderr, "walkthrough: %s failed: 0x%08X\n", szStep, (unsigned)ulResult);
  return 1;
}

/* A text field of DEVINFO: not terminated when it fills its field. */
static void PrintField(const char* szName, const CHAR* pField, size_t n) {
  printf("  %-18s %.*s\n", szName, (int)strnlen(pField, n), pField);
}

static void PrintDevInfo(const DEVINFO* p) {
  printf("Device information:\n");
  printf("  %-18s %u.%u\n", "Version", p->Version.major, p->Version.minor);
  PrintField("Manufacturer", p->Manufacturer, sizeof(p->Manufacturer));
  PrintField("Issuer", p->Issuer, sizeof(p->Issuer));
  PrintField("Label", p->Label, sizeof(p->Label));
  PrintField("Serial number", p->SerialNumber, sizeof(p->SerialNumber));
  printf("  %-18s %u.%u\n", "Hardware version", p->HWVersion.major, p->HWVersion.minor);
  printf("  %-18s %u.%u\n", "Firmware version", p->FirmwareVersion.major, p->FirmwareVersion.minor);
  printf("  %-18s 0x%08X\n", "Symmetric algs", (unsigned)p->AlgSymCap);
  printf("  %-18s 0x%08X\n", "Asymmetric algs", (unsigned)p->AlgAsymCap);
  printf("  %-18s 0x%08X\n", "Hash algs", (unsigned)p->AlgHashCap);
  printf("  %-18s 0x%08X\n", "Device auth alg", (unsigned)p->DevAuthAlgId);
  printf("  %-18s %u bytes\n", "Total space", (unsigned)p->TotalSpace);
  printf("  %-18s %u bytes\n", "Free space", (unsigned)p->FreeSpace);
  printf("  %-18s %u bytes\n", "Max ECC buffer", (unsigned)p->MaxECCBufferSize);
  printf("  %-18s %u bytes\n", "Max buffer", (unsigned)p->MaxBufferSize);
}

struct SWait {
  char szName[260];
  ULONG ulNameLen;
  ULONG ulEvent;
  ULONG ulResult;
  atomic_int bDone;
};

static void* WaitThread(void* pArg) {
  struct SWait* p = (struct SWait*)pArg;
  p->ulNameLen = sizeof(p->szName);
  p->ulResult = SKF_WaitForDevEvent(p->szName, &p->ulNameLen, &p->ulEvent);
  atomic_store(&p->bDone, 1);
  return NULL;
}

/* Waits for one device event, running szPlug meanwhile; cancels the wait
   after nSeconds. */
static int WaitForEvent(const char* szPlug, int nSeconds) {
  struct SWait wait;
  pthread_t thread;
  memset(&wait, 0, sizeof(wait));
  wait.ulResult = SAR_FAIL;
  atomic_init(&wait.bDone, 0);
  if (pthread_create(&thread, NULL, WaitThread, &wait) != 0) return Fail("starting the wait thread", SAR_FAIL);
  if (szPlug != NULL) {
    printf("Plugging a second token: %s\n", szPlug);
    if (system(szPlug) != 0) fprintf(stderr, "walkthrough: the plug command failed\n");
  } else {
    printf("Plug a token in (or pull one out) within %d s...\n", nSeconds);
  }
  fflush(stdout);
  {
    time_t tEnd = time(NULL) + nSeconds;
    while (time(NULL) < tEnd && !atomic_load(&wait.bDone)) usleep(100 * 1000);
  }
  if (!atomic_load(&wait.bDone)) {
    fprintf(stderr, "walkthrough: no device event within %d s; cancelling the wait\n", nSeconds);
    SKF_CancelWaitForDevEvent();
  }
  pthread_join(thread, NULL);
  if (wait.ulResult != SAR_OK) return Fail("SKF_WaitForDevEvent", wait.ulResult);
  printf("Device event: %s %s\n", wait.ulEvent == 1 ? "inserted" : "removed", wait.szName);
  return 0;
}

int main(int argc, char** argv) {
  const char* szPlug = NULL;
  int nWait = 20;
  char* pList;
  ULONG ulSize = 0, ulResult;
  DEVHANDLE hDev = NULL;
  DEVINFO info;
  int i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--plug") == 0 && i + 1 < argc) {
      szPlug = argv[++i];
    } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
      nWait = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--plug COMMAND] [--wait SECONDS]\n", argv[0]);
      return 1;
    }
  }

  /* 1. The tokens: the size first, then the list of names. */
  ulResult = SKF_EnumDev(TRUE, NULL, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumDev (size)", ulResult);
  pList = (char*)calloc(1, ulSize);
  if (pList == NULL) return Fail("allocating the device list", SAR_MEMORYERR);
  ulResult = SKF_EnumDev(TRUE, pList, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumDev", ulResult);
  if (pList[0] == '\0') {
    fprintf(stderr, "walkthrough: no token found. Is a token plugged in, and do the settings\n"
                    "HidSysfsRoot and HidDeviceRoot point at it?\n");
    return 1;
  }
  printf("Tokens:\n");
  {
    const char* p;
    for (p = pList; *p != '\0'; p += strlen(p) + 1) printf("  %s\n", p);
  }

  /* 2. Connect the first one by its short name. */
  ulResult = SKF_ConnectDev(pList, &hDev);
  if (ulResult != SAR_OK) return Fail("SKF_ConnectDev", ulResult);
  printf("Connected to %s\n", pList);

  /* 3. Its device information. */
  ulResult = SKF_GetDevInfo(hDev, &info);
  if (ulResult != SAR_OK) return Fail("SKF_GetDevInfo", ulResult);
  PrintDevInfo(&info);

  /* 4. A new label, read back. */
  ulResult = SKF_SetLabel(hDev, "Walkthrough");
  if (ulResult != SAR_OK) return Fail("SKF_SetLabel", ulResult);
  ulResult = SKF_GetDevInfo(hDev, &info);
  if (ulResult != SAR_OK) return Fail("SKF_GetDevInfo", ulResult);
  printf("Label now: %.*s\n", (int)strnlen(info.Label, sizeof(info.Label)), info.Label);

  /* 5. One raw command: GET CHALLENGE of 8 bytes. */
  {
    BYTE abCommand[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE abReply[64];
    ULONG ulReplyLen = sizeof(abReply), k;
    ulResult = SKF_Transmit(hDev, abCommand, sizeof(abCommand), abReply, &ulReplyLen);
    if (ulResult != SAR_OK) return Fail("SKF_Transmit", ulResult);
    printf("GET CHALLENGE answered:");
    for (k = 0; k < ulReplyLen; ++k) printf(" %02X", abReply[k]);
    printf("\n");
    if (ulReplyLen < 2 || abReply[ulReplyLen - 2] != 0x90 || abReply[ulReplyLen - 1] != 0x00)
      return Fail("GET CHALLENGE (status word)", SAR_FAIL);
  }

  /* 6. A device event. */
  if (WaitForEvent(szPlug, nWait) != 0) return 1;

  /* 7. Done. */
  ulResult = SKF_DisConnectDev(hDev);
  if (ulResult != SAR_OK) return Fail("SKF_DisConnectDev", ulResult);
  printf("Disconnected. Walkthrough complete.\n");
  free(pList);
  return 0;
}
