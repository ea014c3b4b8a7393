/* The public header in a plain C11 translation unit: it must compile without
 * a warning, and its layout checks hold in C as well as in C++. */
#include "skf.h"

#include <string.h>

/* The maker functions whose argument order is easiest to get wrong, pinned
 * by type. _Generic does not evaluate its operand, so nothing here needs the
 * library at link time. */
#define HAS_TYPE(fn, type) _Generic(&(fn), type: 1, default: 0)
_Static_assert(HAS_TYPE(SKFEX_RSADecrypt, ULONG(*)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*, ULONG)),
               "SKFEX_RSADecrypt takes its usage selector last");
_Static_assert(HAS_TYPE(SKFEX_ECCDecrypt, ULONG(*)(HCONTAINER, ULONG, PECCCIPHERBLOB, BYTE*, ULONG*)),
               "SKFEX_ECCDecrypt takes its usage selector second");
_Static_assert(HAS_TYPE(SKF_RSADecrypt, ULONG(*)(HCONTAINER, BYTE, BYTE*, ULONG, BYTE*, ULONG*)),
               "SKF_RSADecrypt takes a one-byte flag");
_Static_assert(HAS_TYPE(SKF_ECCDecrypt, ULONG(*)(HCONTAINER, BYTE, PECCCIPHERBLOB, BYTE*, ULONG*)),
               "SKF_ECCDecrypt takes a one-byte flag");
_Static_assert(HAS_TYPE(SKF_EncryptInit, ULONG(*)(HANDLE, BLOCKCIPHERPARAM)),
               "SKF_EncryptInit takes its parameters by value");
_Static_assert(HAS_TYPE(SKF_DecryptInit, ULONG(*)(HANDLE, BLOCKCIPHERPARAM)),
               "SKF_DecryptInit takes its parameters by value");
_Static_assert(HAS_TYPE(*((SKFI_FUNCLIST*)0)->SKFI_FormatKey, ULONG(*)(DEVHANDLE, FormatInfo*)),
               "the table's first entry formats a token");
_Static_assert(HAS_TYPE(*((SKFI_FUNCLIST*)0)->SKFI_CardReset, ULONG(*)(DEVHANDLE)),
               "the table's second entry resets the card");

int main(void) {
  FormatInfo info;
  DEVINFO devInfo;
  memset(&info, 0, sizeof info);
  memset(&devInfo, 0, sizeof devInfo);
  /* 32-bit fields are little-endian, also at unaligned offsets. */
  info.AppDFSize = 0x01020304;
  devInfo.AlgSymCap = 0x0A0B0C0D;
  if (((const BYTE*)&info)[148] != 0x04 || ((const BYTE*)&info)[151] != 0x01) return 1;
  if (((const BYTE*)&devInfo)[198] != 0x0D || ((const BYTE*)&devInfo)[201] != 0x0A) return 2;
  return 0;
}
