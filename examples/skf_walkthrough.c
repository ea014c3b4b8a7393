/*
 * skf_walkthrough: the first steps of an SKF application, against whatever
 * tokens the library finds (virtual ones through their HID face, or real
 * ones).
 *
 *   skf_walkthrough [--format] [--access-code HEX] [--plug "COMMAND"]
 *                   [--wait SECONDS] [--two-tokens] [--auth-key HEX]
 *                   [--cert FILE] [--pem FILE]
 *
 * With --format it first formats the first token it finds, blank or not
 * (this erases everything on it): the maker's service table from SKFI_Func
 * against the access code (HEX, 32 hex digits; the built-in code by
 * default), then SKFI_FormatKey with the device-authentication key as the
 * token's key. Then it lists the tokens, connects the first one by its short
 * name, prints its
 * device information, sets the label and reads it back, sends one raw
 * command (GET CHALLENGE), authenticates to the device with the
 * device-authentication key (HEX, 32 hex digits; the virtual token's key by
 * default) and sets that same key again, creates the application
 * "WALKTHROUGH", verifies and changes its PINs, lists and opens it; in it
 * creates a file, writes it and reads it back and lists the files, creates
 * a container, imports the certificate FILE (DER; none without --cert) into
 * it and exports it again, lists the containers and deletes container and
 * file; makes an RSA-2048 key pair in another container, exports its public
 * key and prints it in PEM (and writes it to the --pem FILE), signs a
 * SHA-256 digest and verifies the signature; makes an SM2 signature pair in
 * a third container, hashes a message with SM3 and the signer's identity,
 * signs and verifies it, and enciphers and deciphers a text with SM2 under
 * a test key pair of its own; then closes and deletes the application,
 * asks the token for random bytes, enciphers and deciphers a text with an
 * SM4-CBC session key, hashes a message with SM3 and a signer's identity,
 * computes an SM4 MAC, and waits for a device event while COMMAND runs (it
 * plugs a second token; without it, plug one by hand). When the event is a
 * new token (formatted first with --format), it gives each token an
 * application and a container with an SM2 signature pair, imports a test
 * exchange pair into each (SKF_ImportECCKeyPair), and agrees a key between
 * the two; both session keys must encipher a block alike. With
 * --two-tokens it waits for no device event: the second token of the list
 * (which must have one) takes the place of a new one. Then it disconnects.
 * Exit code 0 when every step succeeded, 1 otherwise.
 *
 * Only the public header and the shared library are used. The Windows
 * client (skf_windows_client.c) builds this file too, its calls going to
 * the DLL through GetProcAddress.
 */
#include <ctype.h>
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

/* The application the walkthrough makes, and its PINs. */
#define APP_NAME "WALKTHROUGH"
#define ADMIN_PIN "AdminPin1"
#define USER_PIN "UserPin1"
#define NEW_USER_PIN "UserPin2"

/* The virtual token's device-authentication key ("1234567812345678"). */
static const char* const kDefaultAuthKey = "31323334353637383132333435363738";
/* The library's built-in access code of SKFI_Func (setting ServiceAccessCode). */
static const char* const kDefaultAccessCode = "21338eb5431f3d316cce4aae7112139c";
/* bPresent of SKF_EnumDev that lists tokens whatever their format record. */
#define LIST_EVERY_TOKEN 0x6B4E2D58
/* What the format writes: the token's label, and the number of applications
   the free space is shared among. */
#define FORMAT_LABEL "QVK5730 Walkthrough"
#define FORMAT_APPLICATIONS 4

/* SM4 (GB/T 32907) encryption of one block, for the device-authentication
   cryptogram; the token checks the result. */
static const BYTE kSm4Sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

static UINT32 Rotl(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

static UINT32 Tau(UINT32 x) {
  return ((UINT32)kSm4Sbox[x >> 24] << 24) | ((UINT32)kSm4Sbox[(x >> 16) & 0xff] << 16) |
         ((UINT32)kSm4Sbox[(x >> 8) & 0xff] << 8) | kSm4Sbox[x & 0xff];
}

static UINT32 LoadBE(const BYTE* p) {
  return ((UINT32)p[0] << 24) | ((UINT32)p[1] << 16) | ((UINT32)p[2] << 8) | p[3];
}

static void Sm4EncryptBlock(const BYTE abKey[16], const BYTE abIn[16], BYTE abOut[16]) {
  static const UINT32 kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
  UINT32 k[36], x[36];
  int i;
  for (i = 0; i < 4; ++i) {
    k[i] = LoadBE(abKey + 4 * i) ^ kFK[i];
    x[i] = LoadBE(abIn + 4 * i);
  }
  for (i = 0; i < 32; ++i) {
    /* CK[i] byte j is (4i + j) * 7 mod 256. */
    const UINT32 ck = ((UINT32)((28 * i) & 0xff) << 24) | ((UINT32)((28 * i + 7) & 0xff) << 16) |
                      ((UINT32)((28 * i + 14) & 0xff) << 8) | (UINT32)((28 * i + 21) & 0xff);
    const UINT32 t = Tau(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ ck);
    const UINT32 rk = k[i] ^ t ^ Rotl(t, 13) ^ Rotl(t, 23);
    const UINT32 u = Tau(x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ rk);
    k[i + 4] = rk;
    x[i + 4] = x[i] ^ u ^ Rotl(u, 2) ^ Rotl(u, 10) ^ Rotl(u, 18) ^ Rotl(u, 24);
  }
  for (i = 0; i < 4; ++i) {
    const UINT32 v = x[35 - i];
    abOut[4 * i] = (BYTE)(v >> 24);
    abOut[4 * i + 1] = (BYTE)(v >> 16);
    abOut[4 * i + 2] = (BYTE)(v >> 8);
    abOut[4 * i + 3] = (BYTE)v;
  }
}

/* 32 hex digits into 16 bytes; 0 when the text is not that. */
static int ParseKey(const char* szHex, BYTE abKey[16]) {
  int i;
  if (strlen(szHex) != 32) return 0;
  for (i = 0; i < 32; ++i) {
    if (!isxdigit((unsigned char)szHex[i])) return 0;
  }
  for (i = 0; i < 16; ++i) {
    const char sz[3] = {szHex[2 * i], szHex[2 * i + 1], '\0'};
    abKey[i] = (BYTE)strtoul(sz, NULL, 16);
  }
  return 1;
}

/* Formats the token of that name, or the first token of the list: the
   service table against the access code, then the format with the
   device-authentication key. */
static int FormatToken(const char* szName, const BYTE abAccessCode[16], const BYTE abAuthKey[16]) {
  char szList[1024];
  ULONG ulSize = sizeof(szList), ulResult;
  DEVHANDLE hDev = NULL;
  SKFI_FUNCLIST* pFuncs = NULL;
  FormatInfo tmpl;
  /* A token without a file system is listed only with the service value. */
  ulResult = SKF_EnumDev(LIST_EVERY_TOKEN, szList, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumDev (every token)", ulResult);
  if (szList[0] == '\0') {
    fprintf(stderr, "walkthrough: no token to format found\n");
    return 1;
  }
  if (szName != NULL) snprintf(szList, sizeof(szList), "%s", szName);
  ulResult = SKF_ConnectDev(szList, &hDev);
  if (ulResult != SAR_OK) return Fail("SKF_ConnectDev (to format)", ulResult);
  ulResult = SKFI_Func(&pFuncs, (BYTE*)abAccessCode, 16);
  if (ulResult != SAR_OK) {
    SKF_DisConnectDev(hDev);
    return Fail("SKFI_Func (is --access-code the library's code?)", ulResult);
  }
  memset(&tmpl, 0, sizeof(tmpl));
  tmpl.FormatMarker = 1;
  tmpl.ApiFlags = API_TYPE_GM;
  tmpl.CommonAppModel = COMMON_MODEL_FIRSTAPP;
  tmpl.MFKeyRetryCount = 15;
  tmpl.MFKeyLen = 16;
  memcpy(tmpl.MFKey, abAuthKey, 16);
  strcpy(tmpl.Label, FORMAT_LABEL);
  tmpl.AppDFSize = FORMAT_APPLICATIONS;
  printf("Formatting %s (SKFI_FormatKey from the SKFI_Func table)...\n", szList);
  fflush(stdout);
  ulResult = pFuncs->SKFI_FormatKey(hDev, &tmpl);
  SKF_DisConnectDev(hDev);
  if (ulResult != SAR_OK) return Fail("SKFI_FormatKey", ulResult);
  printf("Formatted: label \"%s\", %d applications of %u bytes each at most.\n", FORMAT_LABEL,
         FORMAT_APPLICATIONS, (unsigned)tmpl.AppDFSize);
  return 0;
}

/* Device authentication: the token's challenge, enciphered with the key,
   goes back to it. The token answers only the last challenge it gave, so
   the device stays locked from the challenge to the answer. Then the same
   key is set again, which needs the authentication. */
static int AuthenticateDevice(DEVHANDLE hDev, const DEVINFO* pInfo, const BYTE abKey[16]) {
  BYTE abCommand[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE abReply[16];
  BYTE abBlock[16];
  BYTE abCryptogram[16];
  ULONG ulReplyLen = sizeof(abReply), ulResult;
  if (pInfo->DevAuthAlgId != SGD_SM4_ECB) {
    printf("Device authentication skipped: the token uses algorithm 0x%08X, not SM4.\n",
           (unsigned)pInfo->DevAuthAlgId);
    return 0;
  }
  ulResult = SKF_LockDev(hDev, 10000);
  if (ulResult != SAR_OK) return Fail("SKF_LockDev", ulResult);
  ulResult = SKF_Transmit(hDev, abCommand, sizeof(abCommand), abReply, &ulReplyLen);
  if (ulResult == SAR_OK && (ulReplyLen != 10 || abReply[8] != 0x90 || abReply[9] != 0x00)) ulResult = SAR_FAIL;
  if (ulResult != SAR_OK) {
    SKF_UnlockDev(hDev);
    return Fail("GET CHALLENGE for the device authentication", ulResult);
  }
  memset(abBlock, 0, sizeof(abBlock));
  memcpy(abBlock, abReply, 8);
  Sm4EncryptBlock(abKey, abBlock, abCryptogram);
  ulResult = SKF_DevAuth(hDev, abCryptogram, sizeof(abCryptogram));
  if (ulResult != SAR_OK) {
    SKF_UnlockDev(hDev);
    return Fail("SKF_DevAuth (is --auth-key the token's key?)", ulResult);
  }
  printf("Device authenticated (SM4 of the challenge, under SKF_LockDev).\n");
  ulResult = SKF_ChangeDevAuthKey(hDev, (BYTE*)abKey, 16);
  SKF_UnlockDev(hDev);
  if (ulResult != SAR_OK) return Fail("SKF_ChangeDevAuthKey", ulResult);
  printf("Device-authentication key set (to the key it had).\n");
  return 0;
}

static int PrintApplications(DEVHANDLE hDev) {
  char szList[512];
  ULONG ulSize = sizeof(szList);
  const char* p;
  ULONG ulResult = SKF_EnumApplication(hDev, szList, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumApplication", ulResult);
  printf("Applications:");
  if (szList[0] == '\0') printf(" (none)");
  for (p = szList; *p != '\0'; p += strlen(p) + 1) printf(" %s", p);
  printf("\n");
  return 0;
}

static int PrintUserPinInfo(HAPPLICATION hApp) {
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  ULONG ulResult = SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault);
  if (ulResult != SAR_OK) return Fail("SKF_GetPINInfo", ulResult);
  printf("  user PIN: %u of %u tries left, %s\n", (unsigned)ulLeft, (unsigned)ulMax,
         bDefault ? "the PIN it was created with" : "changed since");
  return 0;
}

static int VerifyPin(HAPPLICATION hApp, ULONG ulType, const char* szPin) {
  ULONG ulRetry = 0;
  ULONG ulResult = SKF_VerifyPIN(hApp, ulType, (LPSTR)szPin, &ulRetry);
  if (ulResult != SAR_OK) return Fail(ulType == ADMIN_TYPE ? "SKF_VerifyPIN (admin)" : "SKF_VerifyPIN (user)", ulResult);
  printf("  %s PIN verified (%u tries)\n", ulType == ADMIN_TYPE ? "admin" : "user", (unsigned)ulRetry);
  return 0;
}

static int PrintNameList(const char* szWhat, const char* szList) {
  const char* p;
  printf("  %s:", szWhat);
  if (szList[0] == '\0') printf(" (none)");
  for (p = szList; *p != '\0'; p += strlen(p) + 1) printf(" %s", p);
  printf("\n");
  return 0;
}

static int PrintFiles(HAPPLICATION hApp) {
  char szList[1024];
  ULONG ulSize = sizeof(szList);
  ULONG ulResult = SKF_EnumFiles(hApp, szList, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumFiles", ulResult);
  return PrintNameList("files", szList);
}

static int PrintContainers(HAPPLICATION hApp) {
  char szList[1024];
  ULONG ulSize = 0;
  /* The size first, as a caller that does not know it asks. */
  ULONG ulResult = SKF_EnumContainer(hApp, NULL, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumContainer (size)", ulResult);
  if (ulSize > sizeof(szList)) return Fail("SKF_EnumContainer (list too long)", SAR_FAIL);
  ulResult = SKF_EnumContainer(hApp, szList, &ulSize);
  if (ulResult != SAR_OK) return Fail("SKF_EnumContainer", ulResult);
  return PrintNameList("containers", szList);
}

/* The certificate file, at most the 65517 bytes a token's certificate
   file holds; NULL (and a message) when it cannot be read. */
static BYTE* ReadCertificate(const char* szPath, ULONG* pulLen) {
  enum { kMaxCert = 65517 };
  FILE* f = fopen(szPath, "rb");
  BYTE* pb = (BYTE*)malloc(kMaxCert + 1);
  size_t n = 0;
  if (f != NULL && pb != NULL) n = fread(pb, 1, kMaxCert + 1, f);
  if (f != NULL) fclose(f);
  if (pb == NULL || n == 0 || n > kMaxCert) {
    fprintf(stderr, "walkthrough: %s is no certificate file of 1 to %d bytes\n", szPath, kMaxCert);
    free(pb);
    return NULL;
  }
  *pulLen = (ULONG)n;
  return pb;
}

/* A file written and read back, and a container with a certificate, in the
   open application; both deleted again. */
static int WalkFilesAndContainers(HAPPLICATION hApp, const char* szCertPath) {
  static const char kText[] = "Written by the walkthrough.";
  char szFile[] = "walkthrough.txt";
  char szContainer[] = "Walkthrough container";
  BYTE abBack[64];
  ULONG ulLen = sizeof(abBack), ulResult, ulType = 0;
  FILEATTRIBUTE attr;
  HCONTAINER hCon = NULL;

  ulResult = SKF_CreateFile(hApp, szFile, 64, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
  if (ulResult != SAR_OK) return Fail("SKF_CreateFile", ulResult);
  ulResult = SKF_WriteFile(hApp, szFile, 0, (BYTE*)kText, sizeof(kText));
  if (ulResult != SAR_OK) return Fail("SKF_WriteFile", ulResult);
  ulResult = SKF_ReadFile(hApp, szFile, 0, sizeof(kText), abBack, &ulLen);
  if (ulResult != SAR_OK) return Fail("SKF_ReadFile", ulResult);
  if (ulLen != sizeof(kText) || memcmp(abBack, kText, sizeof(kText)) != 0)
    return Fail("SKF_ReadFile (other bytes than written)", SAR_FAIL);
  ulResult = SKF_GetFileInfo(hApp, szFile, &attr);
  if (ulResult != SAR_OK) return Fail("SKF_GetFileInfo", ulResult);
  printf("  file %.*s: %u bytes, read right 0x%02X, write right 0x%02X; read back: %s\n",
         (int)strnlen(attr.FileName, sizeof(attr.FileName)), attr.FileName, (unsigned)attr.FileSize,
         (unsigned)attr.ReadRights, (unsigned)attr.WriteRights, (const char*)abBack);
  if (PrintFiles(hApp) != 0) return 1;

  ulResult = SKF_CreateContainer(hApp, szContainer, &hCon);
  if (ulResult != SAR_OK) return Fail("SKF_CreateContainer", ulResult);
  ulResult = SKF_GetContainerType(hCon, &ulType);
  if (ulResult != SAR_OK) return Fail("SKF_GetContainerType", ulResult);
  printf("  container \"%s\" created (type %u: no key pair yet)\n", szContainer, (unsigned)ulType);
  if (szCertPath != NULL) {
    ULONG ulCertLen = 0, ulOutLen = 0;
    BYTE* pbCert = ReadCertificate(szCertPath, &ulCertLen);
    BYTE* pbOut;
    if (pbCert == NULL) return 1;
    ulResult = SKF_ImportCertificate(hCon, TRUE, pbCert, ulCertLen);
    if (ulResult != SAR_OK) return Fail("SKF_ImportCertificate", ulResult);
    ulResult = SKF_ExportCertificate(hCon, TRUE, NULL, &ulOutLen);
    if (ulResult != SAR_OK) return Fail("SKF_ExportCertificate (size)", ulResult);
    pbOut = (BYTE*)malloc(ulOutLen);
    if (pbOut == NULL) return Fail("allocating the certificate", SAR_MEMORYERR);
    ulResult = SKF_ExportCertificate(hCon, TRUE, pbOut, &ulOutLen);
    if (ulResult != SAR_OK) return Fail("SKF_ExportCertificate", ulResult);
    if (ulOutLen != ulCertLen || memcmp(pbOut, pbCert, ulCertLen) != 0)
      return Fail("SKF_ExportCertificate (another certificate)", SAR_FAIL);
    printf("  signature certificate of %u bytes imported and exported again\n", (unsigned)ulCertLen);
    free(pbOut);
    free(pbCert);
  } else {
    printf("  (no --cert FILE given: no certificate imported)\n");
  }
  ulResult = SKF_CloseContainer(hCon);
  if (ulResult != SAR_OK) return Fail("SKF_CloseContainer", ulResult);
  if (PrintContainers(hApp) != 0) return 1;

  ulResult = SKF_DeleteContainer(hApp, szContainer);
  if (ulResult != SAR_OK) return Fail("SKF_DeleteContainer", ulResult);
  ulResult = SKF_DeleteFile(hApp, szFile);
  if (ulResult != SAR_OK) return Fail("SKF_DeleteFile", ulResult);
  printf("  container and file deleted\n");
  if (PrintContainers(hApp) != 0 || PrintFiles(hApp) != 0) return 1;
  return 0;
}

static int WalkRsaKeys(DEVHANDLE hDev, HAPPLICATION hApp, const char* szPemFile);
static int WalkSm2Keys(DEVHANDLE hDev, HAPPLICATION hApp);

/* An application from its creation to its deletion. */
static int WalkApplication(DEVHANDLE hDev, const char* szCertPath, const char* szPemFile) {
  HAPPLICATION hApp = NULL;
  ULONG ulResult, ulRetry = 0;
  ulResult = SKF_CreateApplication(hDev, APP_NAME, ADMIN_PIN, 6, USER_PIN, 6, SECURE_USER_ACCOUNT, &hApp);
  if (ulResult == SAR_APPLICATION_EXISTS) {
    /* Left by an earlier run that did not finish. */
    printf("Deleting the application %s an earlier run left.\n", APP_NAME);
    ulResult = SKF_DeleteApplication(hDev, APP_NAME);
    if (ulResult != SAR_OK) return Fail("SKF_DeleteApplication", ulResult);
    ulResult = SKF_CreateApplication(hDev, APP_NAME, ADMIN_PIN, 6, USER_PIN, 6, SECURE_USER_ACCOUNT, &hApp);
  }
  if (ulResult != SAR_OK) return Fail("SKF_CreateApplication", ulResult);
  printf("Application %s created:\n", APP_NAME);
  if (VerifyPin(hApp, ADMIN_TYPE, ADMIN_PIN) != 0 || VerifyPin(hApp, USER_TYPE, USER_PIN) != 0) return 1;
  if (PrintUserPinInfo(hApp) != 0) return 1;
  ulResult = SKF_ChangePIN(hApp, USER_TYPE, USER_PIN, NEW_USER_PIN, &ulRetry);
  if (ulResult != SAR_OK) return Fail("SKF_ChangePIN", ulResult);
  printf("  user PIN changed\n");
  if (PrintUserPinInfo(hApp) != 0) return 1;
  ulResult = SKF_ClearSecureState(hApp);
  if (ulResult != SAR_OK) return Fail("SKF_ClearSecureState", ulResult);
  ulResult = SKF_CloseApplication(hApp);
  if (ulResult != SAR_OK) return Fail("SKF_CloseApplication", ulResult);
  printf("  logged out and closed\n");

  if (PrintApplications(hDev) != 0) return 1;
  ulResult = SKF_OpenApplication(hDev, APP_NAME, &hApp);
  if (ulResult != SAR_OK) return Fail("SKF_OpenApplication", ulResult);
  printf("Application %s opened:\n", APP_NAME);
  if (VerifyPin(hApp, USER_TYPE, NEW_USER_PIN) != 0) return 1;
  if (WalkFilesAndContainers(hApp, szCertPath) != 0) return 1;
  if (WalkRsaKeys(hDev, hApp, szPemFile) != 0) return 1;
  if (WalkSm2Keys(hDev, hApp) != 0) return 1;
  ulResult = SKF_CloseApplication(hApp);
  if (ulResult != SAR_OK) return Fail("SKF_CloseApplication", ulResult);
  ulResult = SKF_DeleteApplication(hDev, APP_NAME);
  if (ulResult != SAR_OK) return Fail("SKF_DeleteApplication", ulResult);
  printf("Application %s closed and deleted.\n", APP_NAME);
  return PrintApplications(hDev);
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

static void PrintHex(const char* szWhat, const BYTE* p, ULONG n) {
  ULONG k;
  printf("%s", szWhat);
  for (k = 0; k < n; ++k) printf("%s%02X", k % 32 == 0 && k != 0 ? "\n    " : " ", p[k]);
  printf("\n");
}

/* The container the walkthrough makes its RSA key pair in. */
#define CONTAINER_NAME "WALKTHROUGH-RSA"

/* DER: a tag, a length in the short or the two-octet form, the contents. */
static size_t DerHeader(BYTE* p, BYTE bTag, size_t n) {
  p[0] = bTag;
  if (n < 0x80) {
    p[1] = (BYTE)n;
    return 2;
  }
  if (n < 0x100) {
    p[1] = 0x81;
    p[2] = (BYTE)n;
    return 3;
  }
  p[1] = 0x82;
  p[2] = (BYTE)(n >> 8);
  p[3] = (BYTE)n;
  return 4;
}

static size_t DerHeaderLen(size_t n) { return n < 0x80 ? 2 : n < 0x100 ? 3 : 4; }

/* An INTEGER of a big-endian magnitude: leading zeros dropped, one put back
   in front of a set top bit. */
static size_t DerInteger(BYTE* p, const BYTE* pbValue, size_t n) {
  size_t k, at;
  while (n > 1 && pbValue[0] == 0) {
    ++pbValue;
    --n;
  }
  k = n + (pbValue[0] & 0x80 ? 1 : 0);
  at = DerHeader(p, 0x02, k);
  if (k > n) p[at++] = 0x00;
  memcpy(p + at, pbValue, n);
  return at + n;
}

/* The public key as a SubjectPublicKeyInfo in PEM, the form OpenSSL reads
   ("openssl pkey -pubin"). */
static int PrintPublicKeyPem(const RSAPUBLICKEYBLOB* pBlob, FILE* out) {
  static const BYTE kAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                    0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  BYTE abKey[600], abInfo[700];
  size_t nKey = 0, nInts, nInfo, nBits, i;
  const size_t k = pBlob->BitLen / 8;
  BYTE abInts[600];
  if (k == 0 || k > sizeof(pBlob->Modulus)) return 1;
  nInts = DerInteger(abInts, pBlob->Modulus + sizeof(pBlob->Modulus) - k, k);
  nInts += DerInteger(abInts + nInts, pBlob->PublicExponent, sizeof(pBlob->PublicExponent));
  nKey = DerHeader(abKey, 0x30, nInts);
  memcpy(abKey + nKey, abInts, nInts);
  nKey += nInts;
  nBits = 1 + nKey;
  nInfo = sizeof(kAlgorithm) + DerHeaderLen(nBits) + nBits;
  i = DerHeader(abInfo, 0x30, nInfo);
  memcpy(abInfo + i, kAlgorithm, sizeof(kAlgorithm));
  i += sizeof(kAlgorithm);
  i += DerHeader(abInfo + i, 0x03, nBits);
  abInfo[i++] = 0x00;
  memcpy(abInfo + i, abKey, nKey);
  nInfo = i + nKey;

  fprintf(out, "-----BEGIN PUBLIC KEY-----\n");
  for (i = 0; i < nInfo; i += 3) {
    const unsigned v = (unsigned)abInfo[i] << 16 | (i + 1 < nInfo ? (unsigned)abInfo[i + 1] << 8 : 0) |
                       (i + 2 < nInfo ? abInfo[i + 2] : 0);
    fputc(kBase64[v >> 18], out);
    fputc(kBase64[(v >> 12) & 63], out);
    fputc(i + 1 < nInfo ? kBase64[(v >> 6) & 63] : '=', out);
    fputc(i + 2 < nInfo ? kBase64[v & 63] : '=', out);
    if ((i / 3 + 1) % 16 == 0 || i + 3 >= nInfo) fputc('\n', out);
  }
  fprintf(out, "-----END PUBLIC KEY-----\n");
  return 0;
}

/* The DigestInfo of a SHA-256 digest, what a PKCS#1 v1.5 signature signs:
   the token pads the data it is given and adds nothing of its own. */
static const BYTE kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

/* An RSA-2048 signature pair made in a container of the open application,
   its public key exported, a SHA-256 digest signed with it and verified. */
static int WalkRsaKeys(DEVHANDLE hDev, HAPPLICATION hApp, const char* szPemFile) {
  static const char kMessage[] = "The walkthrough signs this message.";
  HCONTAINER hContainer = NULL;
  RSAPUBLICKEYBLOB blob, exported;
  HANDLE hHash = NULL;
  BYTE abSigned[sizeof(kSha256DigestInfo) + 32];
  BYTE abSignature[256];
  ULONG ulResult, ulType = 0, ulLen, ulSignLen = sizeof(abSignature);
  ulResult = SKF_CreateContainer(hApp, CONTAINER_NAME, &hContainer);
  if (ulResult != SAR_OK) return Fail("SKF_CreateContainer", ulResult);
  printf("  container \"%s\" created\n", CONTAINER_NAME);
  printf("  generating an RSA-2048 key pair on the token...\n");
  ulResult = SKF_GenRSAKeyPair(hContainer, 2048, &blob);
  if (ulResult != SAR_OK) return Fail("SKF_GenRSAKeyPair", ulResult);
  ulResult = SKF_GetContainerType(hContainer, &ulType);
  if (ulResult != SAR_OK) return Fail("SKF_GetContainerType", ulResult);
  printf("  container type %u (1: RSA)\n", (unsigned)ulType);

  ulResult = SKF_ExportPublicKey(hContainer, TRUE, NULL, &ulLen);
  if (ulResult != SAR_OK) return Fail("SKF_ExportPublicKey (size)", ulResult);
  ulLen = sizeof(exported);
  ulResult = SKF_ExportPublicKey(hContainer, TRUE, (BYTE*)&exported, &ulLen);
  if (ulResult != SAR_OK) return Fail("SKF_ExportPublicKey", ulResult);
  if (memcmp(&exported, &blob, sizeof(blob)) != 0) return Fail("the exported public key", SAR_FAIL);
  printf("  signature public key (%u bytes of blob, %u bits):\n", (unsigned)ulLen, (unsigned)exported.BitLen);
  if (PrintPublicKeyPem(&exported, stdout) != 0) return Fail("the PEM form", SAR_FAIL);
  if (szPemFile != NULL) {
    FILE* f = fopen(szPemFile, "w");
    if (f == NULL || PrintPublicKeyPem(&exported, f) != 0 || fclose(f) != 0)
      return Fail("writing the public key file", SAR_FAIL);
  }

  ulResult = SKF_DigestInit(hDev, SGD_SHA256, NULL, NULL, 0, &hHash);
  if (ulResult != SAR_OK) return Fail("SKF_DigestInit (SHA-256)", ulResult);
  memcpy(abSigned, kSha256DigestInfo, sizeof(kSha256DigestInfo));
  ulLen = 32;
  ulResult = SKF_Digest(hHash, (BYTE*)kMessage, sizeof(kMessage) - 1, abSigned + sizeof(kSha256DigestInfo), &ulLen);
  SKF_CloseHandle(hHash);
  if (ulResult != SAR_OK) return Fail("SKF_Digest (SHA-256)", ulResult);
  ulResult = SKF_RSASignData(hContainer, abSigned, sizeof(abSigned), abSignature, &ulSignLen);
  if (ulResult != SAR_OK) return Fail("SKF_RSASignData", ulResult);
  printf("  signed the SHA-256 DigestInfo of \"%s\":\n", kMessage);
  PrintHex("  signature", abSignature, ulSignLen);
  ulResult = SKF_RSAVerify(hDev, &exported, abSigned, sizeof(abSigned), abSignature, ulSignLen);
  if (ulResult != SAR_OK) return Fail("SKF_RSAVerify", ulResult);
  printf("  signature verified\n");
  abSigned[sizeof(abSigned) - 1] ^= 1;
  ulResult = SKF_RSAVerify(hDev, &exported, abSigned, sizeof(abSigned), abSignature, ulSignLen);
  if (ulResult != SAR_INDATAERR) return Fail("SKF_RSAVerify of another digest", ulResult);
  printf("  another digest does not verify (0x%08X)\n", (unsigned)ulResult);
  ulResult = SKF_CloseContainer(hContainer);
  if (ulResult != SAR_OK) return Fail("SKF_CloseContainer", ulResult);
  return 0;
}

/* The SM2 container the walkthrough makes its key pairs in, and the
   application of the key agreement. */
#define SM2_CONTAINER_NAME "WALKTHROUGH-SM2"
#define AGREEMENT_APP_NAME "AGREEMENT"

/* Two SM2 key pairs of the walkthrough's own (test keys, secret to no one):
   the caller's key pair of the external operations and the first token's
   exchange pair, and the second token's exchange pair. */
static const BYTE kTestKeys[2][96] = {
    {0x27, 0x28, 0x8E, 0x66, 0x8A, 0x97, 0xF1, 0xDC, 0xD5, 0x7B, 0x7F, 0xCB, 0x1F, 0x80, 0x1E, 0x3B,
     0x12, 0x58, 0x96, 0x2D, 0xA2, 0xD4, 0xBD, 0x2B, 0x50, 0x58, 0xEE, 0xF9, 0x76, 0x6C, 0x42, 0x01,
     0x54, 0x12, 0xE2, 0x2E, 0x2B, 0x28, 0x5D, 0x6E, 0xF7, 0x0B, 0x38, 0x50, 0x13, 0xB2, 0xEA, 0x72,
     0x89, 0x60, 0x7F, 0x2D, 0xDE, 0x80, 0x10, 0x5F, 0x1F, 0xF4, 0x53, 0x99, 0x9F, 0xBC, 0x5C, 0xE0,
     0x0F, 0xBE, 0x78, 0xC3, 0xAE, 0xDB, 0x85, 0x42, 0x63, 0x09, 0x14, 0xE4, 0xC6, 0x62, 0x48, 0x3D,
     0x31, 0x91, 0x43, 0x2E, 0x4D, 0x42, 0x0A, 0x94, 0x14, 0x96, 0x36, 0xC2, 0x8D, 0xEC, 0x44, 0xE8},
    {0x1E, 0xE9, 0xCC, 0x95, 0x92, 0x64, 0x8E, 0x08, 0xAF, 0x80, 0xD2, 0x1F, 0xED, 0x0B, 0x43, 0xF8,
     0x49, 0x2A, 0xEC, 0xCC, 0xED, 0x84, 0x86, 0x33, 0xC5, 0xCA, 0xD3, 0x92, 0xF4, 0x41, 0x87, 0xC0,
     0x83, 0xFC, 0x26, 0x88, 0xDE, 0x79, 0xA5, 0x67, 0xE7, 0x1A, 0x91, 0xB2, 0x09, 0x3B, 0x40, 0x89,
     0x04, 0x05, 0x22, 0x69, 0xB8, 0x3C, 0xA3, 0xBB, 0xFA, 0x41, 0xF7, 0x27, 0x35, 0xBB, 0x58, 0xCB,
     0x3E, 0x1D, 0xFD, 0xDA, 0xD4, 0xD3, 0xF4, 0xEC, 0xBC, 0x9A, 0x71, 0xC1, 0x1F, 0x9F, 0x83, 0x9D,
     0x16, 0xFE, 0xE4, 0xEB, 0x47, 0x60, 0x94, 0xE6, 0x38, 0x26, 0x67, 0x35, 0xEA, 0x6D, 0x35, 0xB4}};

/* A test key pair's blobs: d, then X and Y, in the last 32 bytes of their
   fields. */
static void TestKeyBlobs(int nKey, ECCPUBLICKEYBLOB* pPub, ECCPRIVATEKEYBLOB* pPri) {
  memset(pPub, 0, sizeof(*pPub));
  pPub->BitLen = 256;
  memcpy(pPub->XCoordinate + 32, kTestKeys[nKey] + 32, 32);
  memcpy(pPub->YCoordinate + 32, kTestKeys[nKey] + 64, 32);
  if (pPri != NULL) {
    memset(pPri, 0, sizeof(*pPri));
    pPri->BitLen = 256;
    memcpy(pPri->PrivateKey + 32, kTestKeys[nKey], 32);
  }
}

/* SM3 of a message with the signer's key and the default ID, the digest an
   SM2 signature is made over. */
static int Sm3ForSigner(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pKey, const char* szMessage, BYTE abDigest[32]) {
  unsigned char szID[] = "1234567812345678";
  ULONG ulLen = 32, ulResult;
  HANDLE hHash = NULL;
  ulResult = SKF_DigestInit(hDev, SGD_SM3, pKey, szID, 16, &hHash);
  if (ulResult != SAR_OK) return Fail("SKF_DigestInit (signer)", ulResult);
  ulResult = SKF_Digest(hHash, (BYTE*)szMessage, (ULONG)strlen(szMessage), abDigest, &ulLen);
  SKF_CloseHandle(hHash);
  if (ulResult != SAR_OK) return Fail("SKF_Digest (signer)", ulResult);
  return 0;
}

/* An SM2 signature pair made on the token, a signature with it, its
   verification; then SM2 encryption and decryption with the test key pair. */
static int WalkSm2Keys(DEVHANDLE hDev, HAPPLICATION hApp) {
  const char szMessage[] = "Walkthrough: signed with SM2";
  const char szText[] = "Walkthrough: SM2 with the caller's keys";
  HCONTAINER hCon = NULL;
  ECCPUBLICKEYBLOB pub, testPub;
  ECCPRIVATEKEYBLOB testPri;
  ECCSIGNATUREBLOB sig;
  BYTE abDigest[32];
  BYTE abBlob[164 + sizeof(szText)];
  ECCCIPHERBLOB* pCipher = (ECCCIPHERBLOB*)abBlob;
  BYTE abBack[sizeof(szText)];
  ULONG ulBack = sizeof(abBack), ulResult;
  ulResult = SKF_CreateContainer(hApp, SM2_CONTAINER_NAME, &hCon);
  if (ulResult != SAR_OK) return Fail("SKF_CreateContainer (SM2)", ulResult);
  ulResult = SKF_GenECCKeyPair(hCon, SGD_SM2_1, &pub);
  if (ulResult != SAR_OK) return Fail("SKF_GenECCKeyPair", ulResult);
  printf("Container %s: SM2 signature pair made on the token.\n", SM2_CONTAINER_NAME);
  PrintHex("  public key X:", pub.XCoordinate + 32, 32);
  PrintHex("  public key Y:", pub.YCoordinate + 32, 32);
  if (Sm3ForSigner(hDev, &pub, szMessage, abDigest) != 0) return 1;
  ulResult = SKF_ECCSignData(hCon, abDigest, 32, &sig);
  if (ulResult != SAR_OK) return Fail("SKF_ECCSignData", ulResult);
  printf("  \"%s\" signed:\n", szMessage);
  PrintHex("    r:", sig.r + 32, 32);
  PrintHex("    s:", sig.s + 32, 32);
  ulResult = SKF_ECCVerify(hDev, &pub, abDigest, 32, &sig);
  if (ulResult != SAR_OK) return Fail("SKF_ECCVerify", ulResult);
  printf("  the signature verifies (SKF_ECCVerify).\n");
  ulResult = SKF_CloseContainer(hCon);
  if (ulResult != SAR_OK) return Fail("SKF_CloseContainer (SM2)", ulResult);

  TestKeyBlobs(0, &testPub, &testPri);
  ulResult = SKF_ExtECCEncrypt(hDev, &testPub, (BYTE*)szText, (ULONG)strlen(szText), pCipher);
  if (ulResult != SAR_OK) return Fail("SKF_ExtECCEncrypt", ulResult);
  printf("SM2 cipher text of \"%s\" under the test key (%u cipher bytes):\n", szText, (unsigned)pCipher->CipherLen);
  PrintHex("   ", abBlob + 164, pCipher->CipherLen);
  ulResult = SKF_ExtECCDecrypt(hDev, &testPri, pCipher, abBack, &ulBack);
  if (ulResult != SAR_OK) return Fail("SKF_ExtECCDecrypt", ulResult);
  if (ulBack != strlen(szText) || memcmp(abBack, szText, ulBack) != 0) return Fail("the SM2 decryption", SAR_FAIL);
  printf("SM2-deciphered with the test key: \"%.*s\"\n", (int)ulBack, (const char*)abBack);
  return 0;
}

/* A token's part of the agreement: an application with the user logged in,
   a container with an SM2 signature pair, and test key pair nKey imported
   as its exchange pair in an envelope: the private key enciphered in
   SM4-ECB under a session key of random bytes, and that key enciphered
   under the signature public key. */
struct SAgreementSide {
  DEVHANDLE hDev;
  HAPPLICATION hApp;
  HCONTAINER hCon;
};

static int PrepareAgreementSide(DEVHANDLE hDev, int nKey, struct SAgreementSide* pSide) {
  BYTE abEnvelope[sizeof(ENVELOPEDKEYBLOB) + 32];
  ENVELOPEDKEYBLOB* pEnv = (ENVELOPEDKEYBLOB*)abEnvelope;
  ECCPUBLICKEYBLOB signPub;
  ECCPRIVATEKEYBLOB pri;
  BYTE abKey[16];
  BLOCKCIPHERPARAM param;
  HANDLE hKey = NULL;
  ULONG ulRetry = 0, ulLen = 32, ulResult;
  memset(pSide, 0, sizeof(*pSide));
  pSide->hDev = hDev;
  ulResult = SKF_CreateApplication(hDev, AGREEMENT_APP_NAME, ADMIN_PIN, 6, USER_PIN, 6, SECURE_USER_ACCOUNT,
                                   &pSide->hApp);
  if (ulResult == SAR_APPLICATION_EXISTS) {
    ulResult = SKF_DeleteApplication(hDev, AGREEMENT_APP_NAME);
    if (ulResult == SAR_OK)
      ulResult = SKF_CreateApplication(hDev, AGREEMENT_APP_NAME, ADMIN_PIN, 6, USER_PIN, 6, SECURE_USER_ACCOUNT,
                                       &pSide->hApp);
  }
  if (ulResult != SAR_OK) return Fail("SKF_CreateApplication (agreement)", ulResult);
  ulResult = SKF_VerifyPIN(pSide->hApp, USER_TYPE, USER_PIN, &ulRetry);
  if (ulResult == SAR_OK) ulResult = SKF_CreateContainer(pSide->hApp, SM2_CONTAINER_NAME, &pSide->hCon);
  if (ulResult == SAR_OK) ulResult = SKF_GenECCKeyPair(pSide->hCon, SGD_SM2_1, &signPub);
  if (ulResult != SAR_OK) return Fail("the agreement's container", ulResult);

  memset(abEnvelope, 0, sizeof(abEnvelope));
  TestKeyBlobs(nKey, &pEnv->PubKey, &pri);
  pEnv->Version = 1;
  pEnv->ulSymmAlgID = SGD_SM4_ECB;
  pEnv->ulBits = 256;
  ulResult = SKF_GenRandom(hDev, abKey, sizeof(abKey));
  if (ulResult == SAR_OK) ulResult = SKF_ExtECCEncrypt(hDev, &signPub, abKey, sizeof(abKey), &pEnv->ECCCipherBlob);
  if (ulResult == SAR_OK) ulResult = SKF_SetSymmKey(hDev, abKey, SGD_SM4_ECB, &hKey);
  memset(abKey, 0, sizeof(abKey));
  memset(&param, 0, sizeof(param));
  if (ulResult == SAR_OK) ulResult = SKF_EncryptInit(hKey, param);
  if (ulResult == SAR_OK) ulResult = SKF_Encrypt(hKey, pri.PrivateKey + 32, 32, pEnv->cbEncryptedPriKey + 32, &ulLen);
  if (hKey != NULL) SKF_CloseHandle(hKey);
  memset(&pri, 0, sizeof(pri));
  if (ulResult != SAR_OK) return Fail("making the envelope", ulResult);
  ulResult = SKF_ImportECCKeyPair(pSide->hCon, pEnv);
  if (ulResult != SAR_OK) return Fail("SKF_ImportECCKeyPair", ulResult);
  printf("  exchange pair %d imported into %s on the token.\n", nKey + 1, SM2_CONTAINER_NAME);
  return 0;
}

static void EndAgreementSide(struct SAgreementSide* pSide) {
  if (pSide->hCon != NULL) SKF_CloseContainer(pSide->hCon);
  if (pSide->hApp != NULL) SKF_CloseApplication(pSide->hApp);
  if (pSide->hDev != NULL) SKF_DeleteApplication(pSide->hDev, AGREEMENT_APP_NAME);
}

/* A block enciphered in SM4-ECB with a session-key handle. */
static ULONG EncipherBlock(HANDLE hKey, const BYTE abIn[16], BYTE abOut[16]) {
  BLOCKCIPHERPARAM param;
  ULONG ulLen = 16, ulResult;
  memset(&param, 0, sizeof(param));
  ulResult = SKF_EncryptInit(hKey, param);
  if (ulResult == SAR_OK) ulResult = SKF_Encrypt(hKey, (BYTE*)abIn, 16, abOut, &ulLen);
  return ulResult;
}

/* SM2 key agreement between the two tokens: the first initiates, the second
   responds in one step, the first derives. Both session keys encipher a
   block alike; no key bytes leave the tokens. */
static int AgreeBetweenTokens(DEVHANDLE hDevA, DEVHANDLE hDevB) {
  BYTE abIdA[] = "Alice", abIdB[] = "Bob";
  const BYTE abBlock[16] = "Walkthrough SM2";
  BYTE abCipherA[16], abCipherB[16];
  struct SAgreementSide a, b;
  ECCPUBLICKEYBLOB pubA, pubB, tempA, tempB;
  HANDLE hAgreement = NULL, hKeyA = NULL, hKeyB = NULL;
  ULONG ulResult;
  int nResult = 1;
  printf("SM2 key agreement between the two tokens:\n");
  if (PrepareAgreementSide(hDevA, 0, &a) != 0 || PrepareAgreementSide(hDevB, 1, &b) != 0) goto end;
  TestKeyBlobs(0, &pubA, NULL);
  TestKeyBlobs(1, &pubB, NULL);
  ulResult = SKF_GenerateAgreementDataWithECC(a.hCon, SGD_SM4_ECB, &tempA, abIdA, 5, &hAgreement);
  if (ulResult != SAR_OK) {
    Fail("SKF_GenerateAgreementDataWithECC", ulResult);
    goto end;
  }
  ulResult = SKF_GenerateAgreementDataAndKeyWithECC(b.hCon, SGD_SM4_ECB, &pubA, &tempA, &tempB, abIdB, 3, abIdA, 5,
                                                    &hKeyB);
  if (ulResult != SAR_OK) {
    Fail("SKF_GenerateAgreementDataAndKeyWithECC", ulResult);
    goto end;
  }
  ulResult = SKF_GenerateKeyWithECC(hAgreement, &pubB, &tempB, abIdB, 3, &hKeyA);
  if (ulResult != SAR_OK) {
    Fail("SKF_GenerateKeyWithECC", ulResult);
    goto end;
  }
  if ((ulResult = EncipherBlock(hKeyA, abBlock, abCipherA)) != SAR_OK ||
      (ulResult = EncipherBlock(hKeyB, abBlock, abCipherB)) != SAR_OK) {
    Fail("SKF_Encrypt (agreed key)", ulResult);
    goto end;
  }
  PrintHex("  the first token's key enciphers the block to: ", abCipherA, 16);
  PrintHex("  the second token's key enciphers the block to:", abCipherB, 16);
  if (memcmp(abCipherA, abCipherB, 16) != 0) {
    Fail("the agreement (the keys differ)", SAR_FAIL);
    goto end;
  }
  printf("  both tokens hold the same session key.\n");
  nResult = 0;
end:
  if (hKeyA != NULL) SKF_CloseHandle(hKeyA);
  if (hKeyB != NULL) SKF_CloseHandle(hKeyB);
  if (hAgreement != NULL) SKF_CloseHandle(hAgreement);
  EndAgreementSide(&a);
  EndAgreementSide(&b);
  return nResult;
}

/* Random bytes of the token. */
static int Random(DEVHANDLE hDev) {
  BYTE abRandom[16];
  ULONG ulResult = SKF_GenRandom(hDev, abRandom, sizeof(abRandom));
  if (ulResult != SAR_OK) return Fail("SKF_GenRandom", ulResult);
  PrintHex("Random bytes:", abRandom, sizeof(abRandom));
  return 0;
}

/* A text enciphered and deciphered in SM4-CBC under a session key of the
   caller's, padded to whole blocks (PKCS#5). */
static int CipherText(DEVHANDLE hDev) {
  BYTE abKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  const char szText[] = "Walkthrough: SM4 in CBC mode";
  BYTE abCipher[64], abBack[64];
  ULONG ulCipher = sizeof(abCipher), ulBack = sizeof(abBack), ulResult;
  BLOCKCIPHERPARAM param;
  HANDLE hKey = NULL;
  ulResult = SKF_SetSymmKey(hDev, abKey, SGD_SM4_CBC, &hKey);
  if (ulResult != SAR_OK) return Fail("SKF_SetSymmKey", ulResult);
  memset(&param, 0, sizeof(param));
  memset(param.IV, 0x5A, 16);
  param.IVLen = 16;
  param.PaddingType = PKCS5_PADDING;
  ulResult = SKF_EncryptInit(hKey, param);
  if (ulResult != SAR_OK) return Fail("SKF_EncryptInit", ulResult);
  ulResult = SKF_Encrypt(hKey, (BYTE*)szText, (ULONG)strlen(szText), abCipher, &ulCipher);
  if (ulResult != SAR_OK) return Fail("SKF_Encrypt", ulResult);
  printf("SM4-CBC of \"%s\" (%u bytes):\n", szText, (unsigned)ulCipher);
  PrintHex("   ", abCipher, ulCipher);
  ulResult = SKF_DecryptInit(hKey, param);
  if (ulResult != SAR_OK) return Fail("SKF_DecryptInit", ulResult);
  ulResult = SKF_Decrypt(hKey, abCipher, ulCipher, abBack, &ulBack);
  if (ulResult != SAR_OK) return Fail("SKF_Decrypt", ulResult);
  if (ulBack != strlen(szText) || memcmp(abBack, szText, ulBack) != 0) return Fail("the decryption", SAR_FAIL);
  printf("Deciphered: \"%.*s\"\n", (int)ulBack, (const char*)abBack);
  ulResult = SKF_CloseHandle(hKey);
  if (ulResult != SAR_OK) return Fail("SKF_CloseHandle (key)", ulResult);
  return 0;
}

/* SM3 of a message with a signer's identity: the digest an SM2 signature of
   that signer is made over. The key is a fixed example key (256 bits, each
   coordinate in the last 32 bytes of its field). */
static int DigestWithID(DEVHANDLE hDev) {
  static const BYTE kX[32] = {0x09, 0xF9, 0xDF, 0x31, 0x1E, 0x54, 0x21, 0xA1, 0x50, 0xDD, 0x7D,
                              0x16, 0x1E, 0x4B, 0xC5, 0xC6, 0x72, 0x17, 0x9F, 0xAD, 0x18, 0x33,
                              0xFC, 0x07, 0x6B, 0xB0, 0x8F, 0xF3, 0x56, 0xF3, 0x50, 0x20};
  static const BYTE kY[32] = {0xCC, 0xEA, 0x49, 0x0C, 0xE2, 0x67, 0x75, 0xA5, 0x2D, 0xC6, 0xEA,
                              0x71, 0x8C, 0xC1, 0xAA, 0x60, 0x0A, 0xED, 0x05, 0xFB, 0xF3, 0x5E,
                              0x08, 0x4A, 0x66, 0x32, 0xF6, 0x07, 0x2D, 0xA9, 0xAD, 0x13};
  ECCPUBLICKEYBLOB key;
  unsigned char szID[] = "1234567812345678";
  char szMessage[] = "message digest";
  BYTE abDigest[32];
  ULONG ulLen = sizeof(abDigest), ulResult;
  HANDLE hHash = NULL;
  memset(&key, 0, sizeof(key));
  key.BitLen = 256;
  memcpy(key.XCoordinate + 32, kX, 32);
  memcpy(key.YCoordinate + 32, kY, 32);
  ulResult = SKF_DigestInit(hDev, SGD_SM3, &key, szID, 16, &hHash);
  if (ulResult != SAR_OK) return Fail("SKF_DigestInit", ulResult);
  ulResult = SKF_Digest(hHash, (BYTE*)szMessage, (ULONG)strlen(szMessage), abDigest, &ulLen);
  if (ulResult != SAR_OK) return Fail("SKF_Digest", ulResult);
  printf("SM3 of \"%s\" for the signer \"%s\":\n", szMessage, (const char*)szID);
  PrintHex("   ", abDigest, ulLen);
  ulResult = SKF_CloseHandle(hHash);
  if (ulResult != SAR_OK) return Fail("SKF_CloseHandle (hash)", ulResult);
  return 0;
}

/* An SM4 MAC (the last block of the CBC encryption, zero IV) of 32 bytes. */
static int Mac(DEVHANDLE hDev) {
  BYTE abKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  BYTE abData[32], abMac[16];
  ULONG ulLen = sizeof(abMac), ulResult, k;
  BLOCKCIPHERPARAM param;
  HANDLE hKey = NULL, hMac = NULL;
  for (k = 0; k < sizeof(abData); ++k) abData[k] = (BYTE)k;
  ulResult = SKF_SetSymmKey(hDev, abKey, SGD_SM4_MAC, &hKey);
  if (ulResult != SAR_OK) return Fail("SKF_SetSymmKey (MAC key)", ulResult);
  memset(&param, 0, sizeof(param));
  ulResult = SKF_MacInit(hKey, &param, &hMac);
  if (ulResult != SAR_OK) return Fail("SKF_MacInit", ulResult);
  ulResult = SKF_Mac(hMac, abData, sizeof(abData), abMac, &ulLen);
  if (ulResult != SAR_OK) return Fail("SKF_Mac", ulResult);
  PrintHex("SM4 MAC of the bytes 00 to 1F:", abMac, ulLen);
  ulResult = SKF_CloseHandle(hMac);
  if (ulResult == SAR_OK) ulResult = SKF_CloseHandle(hKey);
  if (ulResult != SAR_OK) return Fail("SKF_CloseHandle (MAC)", ulResult);
  return 0;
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
static int WaitForEvent(const char* szPlug, int nSeconds, char* szInserted, size_t ulInsertedSize) {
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
  if (wait.ulEvent == 1) snprintf(szInserted, ulInsertedSize, "%.*s", (int)sizeof(wait.szName), wait.szName);
  return 0;
}

int main(int argc, char** argv) {
  const char* szPlug = NULL;
  const char* szCert = NULL;
  const char* szPemFile = NULL;
  const char* szAuthKey = kDefaultAuthKey;
  const char* szAccessCode = kDefaultAccessCode;
  int bFormat = 0, bTwoTokens = 0;
  BYTE abAuthKey[16], abAccessCode[16];
  int nWait = 20;
  char* pList;
  ULONG ulSize = 0, ulResult;
  DEVHANDLE hDev = NULL;
  DEVINFO info;
  char szInserted[260] = "";
  int i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--plug") == 0 && i + 1 < argc) {
      szPlug = argv[++i];
    } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
      nWait = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--auth-key") == 0 && i + 1 < argc) {
      szAuthKey = argv[++i];
    } else if (strcmp(argv[i], "--access-code") == 0 && i + 1 < argc) {
      szAccessCode = argv[++i];
    } else if (strcmp(argv[i], "--format") == 0) {
      bFormat = 1;
    } else if (strcmp(argv[i], "--two-tokens") == 0) {
      bTwoTokens = 1;
    } else if (strcmp(argv[i], "--cert") == 0 && i + 1 < argc) {
      szCert = argv[++i];
    } else if (strcmp(argv[i], "--pem") == 0 && i + 1 < argc) {
      szPemFile = argv[++i];
    } else {
      fprintf(stderr,
              "usage: %s [--format] [--access-code HEX] [--plug COMMAND] [--wait SECONDS] [--two-tokens]"
              " [--auth-key HEX] [--cert FILE] [--pem FILE]\n",
              argv[0]);
      return 1;
    }
  }
  if (!ParseKey(szAuthKey, abAuthKey)) {
    fprintf(stderr, "walkthrough: --auth-key takes 32 hex digits\n");
    return 1;
  }
  if (!ParseKey(szAccessCode, abAccessCode)) {
    fprintf(stderr, "walkthrough: --access-code takes 32 hex digits\n");
    return 1;
  }
  {
    /* The example of the SM4 standard, so that a wrong cipher never costs
       the token an authentication try. */
    static const BYTE kPlain[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    static const BYTE kCipher[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                     0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
    BYTE abOut[16];
    Sm4EncryptBlock(kPlain, kPlain, abOut);
    if (memcmp(abOut, kCipher, 16) != 0) return Fail("the SM4 self-test", SAR_FAIL);
  }

  /* 0. With --format: a file system for the first token. */
  if (bFormat && FormatToken(NULL, abAccessCode, abAuthKey) != 0) return 1;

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
  if (bTwoTokens) {
    const char* pSecond = pList + strlen(pList) + 1;
    if (*pSecond == '\0') {
      fprintf(stderr, "walkthrough: --two-tokens needs a second token in the list\n");
      return 1;
    }
    snprintf(szInserted, sizeof(szInserted), "%s", pSecond);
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

  /* 6. Device authentication, under the device lock. */
  if (AuthenticateDevice(hDev, &info, abAuthKey) != 0) return 1;

  /* 7. An application, its PINs, a file and a container in it, and its end. */
  if (WalkApplication(hDev, szCert, szPemFile) != 0) return 1;

  /* 8. Random bytes, a session key, a digest and a MAC. */
  if (Random(hDev) != 0 || CipherText(hDev) != 0 || DigestWithID(hDev) != 0 || Mac(hDev) != 0) return 1;

  /* 9. A device event (with --two-tokens the second token listed stands for
     a new one). */
  if (!bTwoTokens && WaitForEvent(szPlug, nWait, szInserted, sizeof(szInserted)) != 0) return 1;

  /* 10. With a second token: an SM2 key agreement between the two (with
     --format it is formatted first, as the first one was). */
  if (szInserted[0] != '\0') {
    DEVHANDLE hSecond = NULL;
    if (bFormat && FormatToken(szInserted, abAccessCode, abAuthKey) != 0) return 1;
    ulResult = SKF_ConnectDev(szInserted, &hSecond);
    if (ulResult != SAR_OK) return Fail("SKF_ConnectDev (second token)", ulResult);
    printf("Connected to %s\n", szInserted);
    if (AgreeBetweenTokens(hDev, hSecond) != 0) return 1;
    ulResult = SKF_DisConnectDev(hSecond);
    if (ulResult != SAR_OK) return Fail("SKF_DisConnectDev (second token)", ulResult);
  }

  /* 11. Done. */
  ulResult = SKF_DisConnectDev(hDev);
  if (ulResult != SAR_OK) return Fail("SKF_DisConnectDev", ulResult);
  printf("Disconnected. Walkthrough complete.\n");
  free(pList);
  return 0;
}
