/*
 * The sequence a generic SKF client runs to sign, through dlopen as such a
 * client loads the library: list the tokens, connect the first, open the
 * application, verify the user PIN, list the containers and open the first,
 * ask its type, export its signature public key, sign (the size first),
 * verify the signature, and close everything again.
 *
 *   client_check LIBRARY APPLICATION USER_PIN HEX_DATA
 *
 * On success it prints "modulus HEX", "exponent HEX" and "signature HEX"
 * lines for the caller to check, and exits with 0; the first failure
 * prints the function and its result and exits with 1.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skf.h"

/* Declares a local function pointer p##name of type name##_t, so a name needs its typedef below
   before it can be resolved. It reads a variable h from the scope it is used in, and it expands to
   a declaration, so it belongs inside a block. */
#define RESOLVE(name) name##_t p##name = (name##_t)Resolve(h, #name)

typedef ULONG (*SKF_EnumDev_t)(BOOL, LPSTR, ULONG*);
typedef ULONG (*SKF_ConnectDev_t)(LPSTR, DEVHANDLE*);
typedef ULONG (*SKF_DisConnectDev_t)(DEVHANDLE);
typedef ULONG (*SKF_OpenApplication_t)(DEVHANDLE, LPSTR, HAPPLICATION*);
typedef ULONG (*SKF_CloseApplication_t)(HAPPLICATION);
typedef ULONG (*SKF_VerifyPIN_t)(HAPPLICATION, ULONG, LPSTR, ULONG*);
typedef ULONG (*SKF_EnumContainer_t)(HAPPLICATION, LPSTR, ULONG*);
typedef ULONG (*SKF_OpenContainer_t)(HAPPLICATION, LPSTR, HCONTAINER*);
typedef ULONG (*SKF_CloseContainer_t)(HCONTAINER);
typedef ULONG (*SKF_GetContainerType_t)(HCONTAINER, ULONG*);
typedef ULONG (*SKF_ExportPublicKey_t)(HCONTAINER, BOOL, BYTE*, ULONG*);
typedef ULONG (*SKF_RSASignData_t)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG (*SKF_RSAVerify_t)(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG);

/* Names that dlsym did not find. Counting them instead of stopping at the first lets one run
   report the whole list of missing exports. */
static int g_nMissing = 0;

/* Hands back NULL for a missing name; main looks at g_nMissing before it calls through any of the
   pointers. */
static void* Resolve(void* h, const char* szName) {
  void* p = dlsym(h, szName);
  if (p == NULL) {
    fprintf(stderr, "client_check: %s is not exported\n", szName);
    ++g_nMissing;
  }
  return p;
}

/* Always returns 1, so main can end with "return Fail(...)". It writes to stderr, which leaves
   stdout to the result lines. */
static int Fail(const char* szStep, ULONG ulResult) {
  fprintf(stderr, "client_check: %s failed: 0x%08X\n", szStep, (unsigned)ulResult);
  return 1;
}

static void PrintHex(const char* szWhat, const BYTE* p, size_t n) {
  size_t i;
  printf("%s ", szWhat);
  for (i = 0; i < n; ++i) printf("%02X", p[i]);
  printf("\n");
}

/* Turns "0A1B" into the two bytes 0A 1B. An odd number of digits or more bytes than cap is refused
   before anything is written, and *pn is set only on success. An empty string is accepted as zero
   bytes. */
static int ParseHex(const char* sz, BYTE* p, size_t cap, size_t* pn) {
  size_t n = strlen(sz) / 2, i;
  if (strlen(sz) % 2 != 0 || n > cap) return 0;
  for (i = 0; i < n; ++i) {
    unsigned v;
    if (sscanf(sz + 2 * i, "%2x", &v) != 1) return 0;
    p[i] = (BYTE)v;
  }
  *pn = n;
  return 1;
}

int main(int argc, char** argv) {
  void* h;
  char szDevs[1024], szContainers[1024];
  ULONG ulSize = sizeof(szDevs), ulResult, ulRetry = 0, ulType = 0, ulLen = 0, ulSignLen = 0;
  DEVHANDLE hDev = NULL;
  HAPPLICATION hApp = NULL;
  HCONTAINER hContainer = NULL;
  RSAPUBLICKEYBLOB blob;
  BYTE abData[256], abSignature[256];
  size_t nData = 0;
  /* The argc test comes first, so argv[4] is read only when it exists. abData limits the data to
     256 bytes, which is 512 hex digits. */
  if (argc != 5 || !ParseHex(argv[4], abData, sizeof(abData), &nData)) {
    fprintf(stderr, "usage: %s LIBRARY APPLICATION USER_PIN HEX_DATA\n", argv[0]);
    return 1;
  }
  /* RTLD_NOW makes an unresolved symbol of the library fail here and not in the middle of the
     sequence. RTLD_LOCAL keeps its symbols out of the global scope, so they are reached through
     dlsym. */
  h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    fprintf(stderr, "client_check: dlopen: %s\n", dlerror());
    return 1;
  }
  {
    RESOLVE(SKF_EnumDev);
    RESOLVE(SKF_ConnectDev);
    RESOLVE(SKF_DisConnectDev);
    RESOLVE(SKF_OpenApplication);
    RESOLVE(SKF_CloseApplication);
    RESOLVE(SKF_VerifyPIN);
    RESOLVE(SKF_EnumContainer);
    RESOLVE(SKF_OpenContainer);
    RESOLVE(SKF_CloseContainer);
    RESOLVE(SKF_GetContainerType);
    RESOLVE(SKF_ExportPublicKey);
    RESOLVE(SKF_RSASignData);
    RESOLVE(SKF_RSAVerify);
    /* Has to stand before the first call: a missing function is a NULL pointer here. */
    if (g_nMissing != 0) return 1;

    if ((ulResult = pSKF_EnumDev(TRUE, szDevs, &ulSize)) != SAR_OK) return Fail("SKF_EnumDev", ulResult);
    /* The result is a list of zero-terminated names, so an empty first string means an empty list,
       and szDevs passed as a plain string below is the first name. */
    if (szDevs[0] == '\0') return Fail("SKF_EnumDev (no token)", SAR_FAIL);
    if ((ulResult = pSKF_ConnectDev(szDevs, &hDev)) != SAR_OK) return Fail("SKF_ConnectDev", ulResult);
    if ((ulResult = pSKF_OpenApplication(hDev, argv[2], &hApp)) != SAR_OK)
      return Fail("SKF_OpenApplication", ulResult);
    if ((ulResult = pSKF_VerifyPIN(hApp, USER_TYPE, argv[3], &ulRetry)) != SAR_OK)
      return Fail("SKF_VerifyPIN", ulResult);
    /* ulSize is both capacity and result. The device listing has overwritten it, so it is set
       again for the second buffer. */
    ulSize = sizeof(szContainers);
    if ((ulResult = pSKF_EnumContainer(hApp, szContainers, &ulSize)) != SAR_OK)
      return Fail("SKF_EnumContainer", ulResult);
    if (szContainers[0] == '\0') return Fail("SKF_EnumContainer (no container)", SAR_FAIL);
    if ((ulResult = pSKF_OpenContainer(hApp, szContainers, &hContainer)) != SAR_OK)
      return Fail("SKF_OpenContainer", ulResult);
    if ((ulResult = pSKF_GetContainerType(hContainer, &ulType)) != SAR_OK)
      return Fail("SKF_GetContainerType", ulResult);
    if (ulType != CONTAINER_TYPE_RSA) return Fail("SKF_GetContainerType (not RSA)", SAR_FAIL);
    if ((ulResult = pSKF_ExportPublicKey(hContainer, TRUE, NULL, &ulLen)) != SAR_OK)
      return Fail("SKF_ExportPublicKey (size)", ulResult);
    /* The announced size must be exactly that of the blob, because the next call writes that much
       into it. */
    if (ulLen != sizeof(blob)) return Fail("SKF_ExportPublicKey (size)", SAR_FAIL);
    if ((ulResult = pSKF_ExportPublicKey(hContainer, TRUE, (BYTE*)&blob, &ulLen)) != SAR_OK)
      return Fail("SKF_ExportPublicKey", ulResult);
    if ((ulResult = pSKF_RSASignData(hContainer, abData, (ULONG)nData, NULL, &ulSignLen)) != SAR_OK)
      return Fail("SKF_RSASignData (size)", ulResult);
    /* An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes just fill abSignature, 1024
       bits give 128. Checked before the call that writes the signature. */
    if (ulSignLen != blob.BitLen / 8 || ulSignLen > sizeof(abSignature))
      return Fail("SKF_RSASignData (size)", SAR_FAIL);
    if ((ulResult = pSKF_RSASignData(hContainer, abData, (ULONG)nData, abSignature, &ulSignLen)) != SAR_OK)
      return Fail("SKF_RSASignData", ulResult);
    if ((ulResult = pSKF_RSAVerify(hDev, &blob, abData, (ULONG)nData, abSignature, ulSignLen)) != SAR_OK)
      return Fail("SKF_RSAVerify", ulResult);
    /* Closed in the reverse order of opening: container, application, device, and then the library
       itself. */
    if ((ulResult = pSKF_CloseContainer(hContainer)) != SAR_OK) return Fail("SKF_CloseContainer", ulResult);
    if ((ulResult = pSKF_CloseApplication(hApp)) != SAR_OK) return Fail("SKF_CloseApplication", ulResult);
    if ((ulResult = pSKF_DisConnectDev(hDev)) != SAR_OK) return Fail("SKF_DisConnectDev", ulResult);
  }
  if (dlclose(h) != 0) {
    fprintf(stderr, "client_check: dlclose: %s\n", dlerror());
    return 1;
  }
  /* Printed last, from local buffers that outlive the library, so a failed run leaves no result
     lines. The modulus stands at the end of its field; the pointer skips the unused front, 128
     bytes for a 1024-bit key in a 256-byte field. */
  PrintHex("modulus", blob.Modulus + sizeof(blob.Modulus) - blob.BitLen / 8, blob.BitLen / 8);
  PrintHex("exponent", blob.PublicExponent, sizeof(blob.PublicExponent));
  PrintHex("signature", abSignature, ulSignLen);
  return 0;
}
