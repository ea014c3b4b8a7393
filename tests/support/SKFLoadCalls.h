#pragma once
// The mixed load of the SKF exports: a table of export calls that workers
// (threads of several processes, children made by fork) run against one
// token, each worker with connections of its own. The load tests, the fork
// test and the mixed-load benchmark run this one table.
//
// Each group of exports adds its calls to LoadCalls() and, where its calls
// need objects of their own (an application, a container), opens them in
// BeginLoadWorker and closes them in EndLoadWorker. Every call must answer
// SAR_OK however many others run at the same time; a call that answers
// SAR_OK with a wrong result answers kLoadWrongAnswer instead.
//
// Header-only and free of the test framework, so that benchmarks use it too.

#include <openssl/evp.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skf.h"

namespace qvtest {

// A call answered SAR_OK with a result it must not give.
inline constexpr ULONG kLoadWrongAnswer = 0xFFFFFFFE;

// What one worker works with.
struct SLoadWorker {
  std::string name;           // the token's short name, as SKF_EnumDev lists it
  DEVHANDLE hDev = nullptr;   // the worker's own connection
  HAPPLICATION hApp = nullptr;  // the load's application, opened for the worker
  std::string tag;              // names the worker's own files and containers, unique on the machine
};

// The load's application, which the first worker creates, with its PINs and
// tries, and the token's device-authentication key (the virtual token's).
inline constexpr const char* kLoadAppName = "LOADAPP";
inline constexpr const char* kLoadAdminPin = "12345678";
inline constexpr const char* kLoadUserPin = "87654321";
inline constexpr ULONG kLoadPinTries = 15;
inline constexpr BYTE kLoadDevAuthKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                             '1', '2', '3', '4', '5', '6', '7', '8'};
// The built-in access code of SKFI_Func (the setting ServiceAccessCode unset).
inline constexpr BYTE kServiceAccessCode[16] = {0x21, 0x33, 0x8e, 0xb5, 0x43, 0x1f, 0x3d, 0x31,
                                                0x6c, 0xce, 0x4a, 0xae, 0x71, 0x12, 0x13, 0x9c};

struct SLoadCall {
  const char* szName;
  bool bListsTokens;  // left out of the load without enumeration
  ULONG (*pfnRun)(SLoadWorker& worker);
};

namespace load_detail {

inline ULONG Transmit(SLoadWorker& w) {
  BYTE abChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE abReply[16];
  ULONG ulLen = sizeof(abReply);
  const ULONG ulResult = SKF_Transmit(w.hDev, abChallenge, sizeof(abChallenge), abReply, &ulLen);
  if (ulResult != SAR_OK) return ulResult;
  return ulLen == 10 && abReply[8] == 0x90 && abReply[9] == 0x00 ? SAR_OK : kLoadWrongAnswer;
}

inline ULONG GetDevInfo(SLoadWorker& w) {
  DEVINFO info;
  return SKF_GetDevInfo(w.hDev, &info);
}

inline ULONG EnumDev(SLoadWorker& w) {
  char szList[512];
  ULONG ulSize = sizeof(szList);
  const ULONG ulResult = SKF_EnumDev(TRUE, szList, &ulSize);
  if (ulResult != SAR_OK) return ulResult;
  for (const char* p = szList; *p != '\0'; p += strlen(p) + 1) {
    if (w.name == p) return SAR_OK;
  }
  return kLoadWrongAnswer;
}

inline ULONG ConnectAndDisconnect(SLoadWorker& w) {
  DEVHANDLE h = nullptr;
  const ULONG ulResult = SKF_ConnectDev(w.name.data(), &h);
  if (ulResult != SAR_OK) return ulResult;
  return SKF_DisConnectDev(h);
}

inline ULONG GetDevState(SLoadWorker& w) {
  ULONG ulState = 0;
  const ULONG ulResult = SKF_GetDevState(w.name.data(), &ulState);
  if (ulResult != SAR_OK) return ulResult;
  return ulState == DEV_PRESENT_STATE ? SAR_OK : kLoadWrongAnswer;
}

inline ULONG EnumApplication(SLoadWorker& w) {
  char szList[512];
  ULONG ulSize = sizeof(szList);
  const ULONG ulResult = SKF_EnumApplication(w.hDev, szList, &ulSize);
  if (ulResult != SAR_OK) return ulResult;
  for (const char* p = szList; *p != '\0'; p += strlen(p) + 1) {
    if (strcmp(p, kLoadAppName) == 0) return SAR_OK;
  }
  return kLoadWrongAnswer;
}

inline ULONG OpenAndCloseApplication(SLoadWorker& w) {
  HAPPLICATION hApp = nullptr;
  const ULONG ulResult = SKF_OpenApplication(w.hDev, const_cast<char*>(kLoadAppName), &hApp);
  if (ulResult != SAR_OK) return ulResult;
  return SKF_CloseApplication(hApp);
}

// No call of the load ever gives a wrong PIN, so every count stays full.
inline ULONG GetPINInfo(SLoadWorker& w) {
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  const ULONG ulResult = SKF_GetPINInfo(w.hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault);
  if (ulResult != SAR_OK) return ulResult;
  return ulMax == kLoadPinTries && ulLeft == kLoadPinTries ? SAR_OK : kLoadWrongAnswer;
}

inline ULONG VerifyPIN(SLoadWorker& w) {
  ULONG ulRetry = 0;
  const ULONG ulResult = SKF_VerifyPIN(w.hApp, USER_TYPE, const_cast<char*>(kLoadUserPin), &ulRetry);
  if (ulResult != SAR_OK) return ulResult;
  return ulRetry == kLoadPinTries ? SAR_OK : kLoadWrongAnswer;
}

inline ULONG UnblockPIN(SLoadWorker& w) {
  ULONG ulRetry = 0;
  const ULONG ulResult = SKF_UnblockPIN(w.hApp, const_cast<char*>(kLoadAdminPin), const_cast<char*>(kLoadUserPin),
                                        &ulRetry);
  if (ulResult != SAR_OK) return ulResult;
  return ulRetry == kLoadPinTries ? SAR_OK : kLoadWrongAnswer;
}

inline ULONG ClearSecureState(SLoadWorker& w) { return SKF_ClearSecureState(w.hApp); }

// Device authentication as a caller does it: the token locked from the
// challenge to the cryptogram, so no other challenge comes in between.
inline ULONG DevAuth(SLoadWorker& w) {
  ULONG ulResult = SKF_LockDev(w.hDev, 60000);
  if (ulResult != SAR_OK) return ulResult;
  BYTE abChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE abReply[16] = {};
  ULONG ulLen = sizeof(abReply);
  ulResult = SKF_Transmit(w.hDev, abChallenge, sizeof(abChallenge), abReply, &ulLen);
  if (ulResult == SAR_OK && (ulLen != 10 || abReply[8] != 0x90)) ulResult = kLoadWrongAnswer;
  BYTE abBlock[16] = {};
  BYTE abCryptogram[32] = {};
  int nOut = 0;
  memcpy(abBlock, abReply, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool bCiphered = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, kLoadDevAuthKey, nullptr) == 1 &&
                         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                         EVP_EncryptUpdate(ctx, abCryptogram, &nOut, abBlock, sizeof(abBlock)) == 1 && nOut == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (ulResult == SAR_OK) ulResult = bCiphered ? SKF_DevAuth(w.hDev, abCryptogram, 16) : kLoadWrongAnswer;
  const ULONG ulUnlock = SKF_UnlockDev(w.hDev);
  return ulResult != SAR_OK ? ulResult : ulUnlock;
}

inline ULONG GenRandom(SLoadWorker& w) {
  BYTE abRandom[300] = {};
  const ULONG ulResult = SKF_GenRandom(w.hDev, abRandom, sizeof(abRandom));
  if (ulResult != SAR_OK) return ulResult;
  for (const BYTE b : abRandom) {
    if (b != 0) return SAR_OK;
  }
  return kLoadWrongAnswer;
}

// A software SM4 key: the one-call encryption equals the one of updates, and
// the decryption gives the data back.
inline ULONG SessionKeyRoundTrip(SLoadWorker& w) {
  BYTE abKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BYTE abData[40];
  for (size_t i = 0; i < sizeof(abData); ++i) abData[i] = static_cast<BYTE>(i * 7);
  HANDLE hKey = nullptr;
  ULONG ulResult = SKF_SetSymmKey(w.hDev, abKey, SGD_SM4_CBC, &hKey);
  if (ulResult != SAR_OK) return ulResult;
  BLOCKCIPHERPARAM param = {};
  param.IVLen = 16;
  param.PaddingType = PKCS5_PADDING;
  BYTE abWhole[48], abParts[48], abBack[48];
  ULONG ulWhole = sizeof(abWhole), ulFirst = sizeof(abParts), ulLast = 0, ulBack = sizeof(abBack);
  if ((ulResult = SKF_EncryptInit(hKey, param)) == SAR_OK &&
      (ulResult = SKF_Encrypt(hKey, abData, sizeof(abData), abWhole, &ulWhole)) == SAR_OK &&
      (ulResult = SKF_EncryptInit(hKey, param)) == SAR_OK &&
      (ulResult = SKF_EncryptUpdate(hKey, abData, 21, abParts, &ulFirst)) == SAR_OK) {
    ULONG ulRest = sizeof(abParts) - ulFirst;
    ulResult = SKF_EncryptUpdate(hKey, abData + 21, sizeof(abData) - 21, abParts + ulFirst, &ulRest);
    ulLast = sizeof(abParts) - ulFirst - ulRest;
    if (ulResult == SAR_OK) ulResult = SKF_EncryptFinal(hKey, abParts + ulFirst + ulRest, &ulLast);
    ulFirst += ulRest + ulLast;
  }
  if (ulResult == SAR_OK && (ulResult = SKF_DecryptInit(hKey, param)) == SAR_OK)
    ulResult = SKF_Decrypt(hKey, abWhole, ulWhole, abBack, &ulBack);
  const ULONG ulClose = SKF_CloseHandle(hKey);
  if (ulResult != SAR_OK) return ulResult;
  if (ulClose != SAR_OK) return ulClose;
  const bool bRight = ulWhole == 48 && ulFirst == 48 && memcmp(abWhole, abParts, 48) == 0 &&
                      ulBack == sizeof(abData) && memcmp(abBack, abData, sizeof(abData)) == 0;
  return bRight ? SAR_OK : kLoadWrongAnswer;
}

inline ULONG DigestSM3(SLoadWorker& w) {
  static const BYTE kExpected[32] = {0x66, 0xC7, 0xF0, 0xF4, 0x62, 0xEE, 0xED, 0xD9, 0xD1, 0xF2, 0xD4,
                                     0x6B, 0xDC, 0x10, 0xE4, 0xE2, 0x41, 0x67, 0xC4, 0x87, 0x5C, 0xF2,
                                     0xF7, 0xA2, 0x29, 0x7D, 0xA0, 0x2B, 0x8F, 0x4B, 0xA8, 0xE0};
  HANDLE hHash = nullptr;
  ULONG ulResult = SKF_DigestInit(w.hDev, SGD_SM3, nullptr, nullptr, 0, &hHash);
  if (ulResult != SAR_OK) return ulResult;
  BYTE abData[3] = {'a', 'b', 'c'};
  BYTE abDigest[32];
  ULONG ulLen = sizeof(abDigest);
  ulResult = SKF_Digest(hHash, abData, sizeof(abData), abDigest, &ulLen);
  const ULONG ulClose = SKF_CloseHandle(hHash);
  if (ulResult != SAR_OK) return ulResult;
  if (ulClose != SAR_OK) return ulClose;
  return ulLen == 32 && memcmp(abDigest, kExpected, 32) == 0 ? SAR_OK : kLoadWrongAnswer;
}

// An SM4 MAC equals the last block of the key's CBC encryption.
inline ULONG Mac(SLoadWorker& w) {
  BYTE abKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  BYTE abData[32];
  for (size_t i = 0; i < sizeof(abData); ++i) abData[i] = static_cast<BYTE>(i * 5 + 1);
  HANDLE hKey = nullptr;
  ULONG ulResult = SKF_SetSymmKey(w.hDev, abKey, SGD_SM4_MAC, &hKey);
  if (ulResult != SAR_OK) return ulResult;
  BLOCKCIPHERPARAM param = {};
  HANDLE hMac = nullptr;
  BYTE abMac[16], abCipher[32];
  ULONG ulMac = sizeof(abMac), ulCipher = sizeof(abCipher);
  if ((ulResult = SKF_MacInit(hKey, &param, &hMac)) == SAR_OK) {
    ulResult = SKF_Mac(hMac, abData, sizeof(abData), abMac, &ulMac);
    const ULONG ulClose = SKF_CloseHandle(hMac);
    if (ulResult == SAR_OK) ulResult = ulClose;
  }
  if (ulResult == SAR_OK && (ulResult = SKF_EncryptInit(hKey, param)) == SAR_OK)
    ulResult = SKF_Encrypt(hKey, abData, sizeof(abData), abCipher, &ulCipher);
  const ULONG ulClose = SKF_CloseHandle(hKey);
  if (ulResult != SAR_OK) return ulResult;
  if (ulClose != SAR_OK) return ulClose;
  return ulMac == 16 && memcmp(abMac, abCipher + 16, 16) == 0 ? SAR_OK : kLoadWrongAnswer;
}

// A fixed RSA-1024 key of the tests (generating one on the card takes the
// token for seconds): n, e, d, p, q, dP, dQ, qInv in hex.
inline const char* const kLoadRsaKey[8] = {
    "A2A49ACAB24D19CC4269189A32B1F7568248E2DCBA766997ADDC043AF9B49FE1D0132E0534A587C9BDB2CE538E2E495A"
    "57E4EF5365947C654A7920F500FF930E9111AAF5674A98F024BDB6CFADC9C94AC1314846A7CAED046D8FAA70B6636700"
    "DDA99BA2538852FFE1B27D67BB2CD3D4741F3914992D8C261C4B1B7434BA98B9",
    "010001",
    "3F8D220EE1ECCE8FC9C35721A97D70B014E875FCD9BF3B3351740F131C4F3FC9F48C0A076EB2DF842CE3994B7CDB093E"
    "8BE9A0BA6D8EBFACB494F013CBF81175983280788401DD8309AE6DAF7A65BD7E0BA677EB4FCD0E070C683D34A2FAB7E2"
    "1196C24B1AEFC12FF5775225354EBEBF1CAD43A0372CD806EFE173130EB7E001",
    "CD0C86268B50B9804F52A61CA3C8AE477C4EF3C7C674491225F8E6F9A6A7F6B1CE461FED7E18361B683AFDCF59552974"
    "EE0C82CFB4E45914E045ECAF99EBA081",
    "CB0E92FBC2AE1F0C45D9327841B1D9F48AD12E02859A7B1E3DD6CEB15C83BF5B339BE822446A274AC6A65E1ED35E101F"
    "6DF4F5508A43730270A3D2D4E6D5DC39",
    "24F4F0E8D98B3F23E5281C506524B264A7FF02E92AD7A2A3E6BC29C52D4870AA33676831C1DC534435510C95E69FF6CC"
    "E06AD8D8DEDD9940ADFB6C6169F89201",
    "51222FA49CB30A00D35FE784996B40D52F2A49A2045427617BFFFA726FAECCA4DA482F4691E38073A6500F476DD925C4"
    "0921596BA6F3305F0736CE24F75EF831",
    "3F1BC3F85E9F981BF93768E4FCCDB6E795925D0D4FEB7D15F8274469AC05BFFB93BFB0768E87D81EA48C4A95FACEDAAF"
    "36A939A3E01A0FB8BFD9FC5DE264306A",
};

// Hex into the last bytes of a field, zeros in front.
inline void PutHexRight(BYTE* pbField, size_t ulFieldLen, const char* szHex) {
  const size_t n = strlen(szHex) / 2;
  memset(pbField, 0, ulFieldLen);
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    sscanf(szHex + 2 * i, "%2x", &v);
    pbField[ulFieldLen - n + i] = static_cast<BYTE>(v);
  }
}

// The fixed key's blobs.
inline RSAPRIVATEKEYBLOB LoadRsaPrivateBlob() {
  RSAPRIVATEKEYBLOB priv;
  memset(&priv, 0, sizeof(priv));
  priv.AlgID = SGD_RSA;
  priv.BitLen = 1024;
  PutHexRight(priv.Modulus, sizeof(priv.Modulus), kLoadRsaKey[0]);
  PutHexRight(priv.PublicExponent, sizeof(priv.PublicExponent), kLoadRsaKey[1]);
  PutHexRight(priv.PrivateExponent, sizeof(priv.PrivateExponent), kLoadRsaKey[2]);
  PutHexRight(priv.Prime1, sizeof(priv.Prime1), kLoadRsaKey[3]);
  PutHexRight(priv.Prime2, sizeof(priv.Prime2), kLoadRsaKey[4]);
  PutHexRight(priv.Prime1Exponent, sizeof(priv.Prime1Exponent), kLoadRsaKey[5]);
  PutHexRight(priv.Prime2Exponent, sizeof(priv.Prime2Exponent), kLoadRsaKey[6]);
  PutHexRight(priv.Coefficient, sizeof(priv.Coefficient), kLoadRsaKey[7]);
  return priv;
}
inline RSAPUBLICKEYBLOB PublicHalf(const RSAPRIVATEKEYBLOB& priv) {
  RSAPUBLICKEYBLOB pub;
  memset(&pub, 0, sizeof(pub));
  pub.AlgID = priv.AlgID;
  pub.BitLen = priv.BitLen;
  memcpy(pub.Modulus, priv.Modulus, sizeof(pub.Modulus));
  memcpy(pub.PublicExponent, priv.PublicExponent, sizeof(pub.PublicExponent));
  return pub;
}

// A 128-byte PKCS#1 v1.5 block of the type with a fixed filler (for a type-2
// block, a non-zero one) around the data.
inline void Pkcs1Block(BYTE (&abBlock)[128], BYTE bType, BYTE bFiller, const BYTE* pbData, size_t n) {
  memset(abBlock, bFiller, sizeof(abBlock));
  abBlock[0] = 0x00;
  abBlock[1] = bType;
  abBlock[sizeof(abBlock) - n - 1] = 0x00;
  memcpy(abBlock + sizeof(abBlock) - n, pbData, n);
}

// A PKCS#1 type-1 block signed with the key's private half through the
// card verifies with its public half, whose raw operation gives the block
// back.
inline ULONG ExternalRsa(SLoadWorker& w) {
  RSAPRIVATEKEYBLOB priv = LoadRsaPrivateBlob();
  RSAPUBLICKEYBLOB pub = PublicHalf(priv);
  BYTE abData[20];
  for (size_t i = 0; i < sizeof(abData); ++i) abData[i] = static_cast<BYTE>(0xA0 + i);
  BYTE abBlock[128];
  Pkcs1Block(abBlock, 1, 0xFF, abData, sizeof(abData));
  BYTE abSignature[128], abBack[128];
  ULONG ulSignLen = sizeof(abSignature), ulBackLen = sizeof(abBack);
  ULONG ulResult = SAR_OK;
  if ((ulResult = SKF_ExtRSAPriKeyOperation(w.hDev, &priv, abBlock, 128, abSignature, &ulSignLen)) != SAR_OK ||
      (ulResult = SKF_RSAVerify(w.hDev, &pub, abData, sizeof(abData), abSignature, ulSignLen)) != SAR_OK ||
      (ulResult = SKF_ExtRSAPubKeyOperation(w.hDev, &pub, abSignature, 128, abBack, &ulBackLen)) != SAR_OK) {
    return ulResult;
  }
  return ulBackLen == 128 && memcmp(abBack, abBlock, 128) == 0 ? SAR_OK : kLoadWrongAnswer;
}

// A key pair the token generates for the caller: a 1024-bit modulus with
// its top bit set, and a private half that signs what the public half
// opens again.
inline ULONG GenExtRsaKey(SLoadWorker& w) {
  RSAPRIVATEKEYBLOB priv{};
  ULONG ulResult = SKF_GenExtRSAKey(w.hDev, 1024, &priv);
  if (ulResult != SAR_OK) return ulResult;
  const size_t ulOffset = sizeof(priv.Modulus) - 128;
  if (priv.BitLen != 1024 || (priv.Modulus[ulOffset] & 0x80) == 0) return kLoadWrongAnswer;
  RSAPUBLICKEYBLOB pub = PublicHalf(priv);
  BYTE abBlock[128];
  const BYTE abData[4] = {1, 2, 3, 4};
  Pkcs1Block(abBlock, 1, 0xFF, abData, sizeof(abData));
  BYTE abSignature[128], abBack[128];
  ULONG ulSignLen = sizeof(abSignature), ulBackLen = sizeof(abBack);
  if ((ulResult = SKF_ExtRSAPriKeyOperation(w.hDev, &priv, abBlock, 128, abSignature, &ulSignLen)) != SAR_OK ||
      (ulResult = SKF_ExtRSAPubKeyOperation(w.hDev, &pub, abSignature, 128, abBack, &ulBackLen)) != SAR_OK) {
    return ulResult;
  }
  return ulBackLen == 128 && memcmp(abBack, abBlock, 128) == 0 ? SAR_OK : kLoadWrongAnswer;
}

// The service table against the access code, and a reset of the card: every
// other worker's next application export selects its DF again.
inline ULONG CardReset(SLoadWorker& w) {
  SKFI_FUNCLIST* pList = nullptr;
  const ULONG ulResult = SKFI_Func(&pList, const_cast<BYTE*>(kServiceAccessCode), sizeof(kServiceAccessCode));
  if (ulResult != SAR_OK) return ulResult;
  return pList != nullptr && pList->SKFI_CardReset != nullptr ? pList->SKFI_CardReset(w.hDev) : kLoadWrongAnswer;
}

// Whether a GM/T 0016 name list holds the name.
inline bool ListHas(const char* szList, const std::string& name) {
  for (const char* p = szList; *p != '\0'; p += strlen(p) + 1) {
    if (name == p) return true;
  }
  return false;
}

// A file of the worker's own: made, written, read back, described, listed
// and deleted. Anyone may make files in the load's application.
inline ULONG FileRoundTrip(SLoadWorker& w) {
  std::string name = w.tag;
  name += 'F';
  char* szName = name.data();
  BYTE abData[48];
  for (size_t i = 0; i < sizeof(abData); ++i) abData[i] = static_cast<BYTE>(i + name.size());
  ULONG ulResult = SKF_CreateFile(w.hApp, szName, sizeof(abData), SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
  if (ulResult != SAR_OK) return ulResult;
  bool bRight = true;
  BYTE abBack[sizeof(abData)] = {};
  ULONG ulLen = sizeof(abBack);
  FILEATTRIBUTE attr = {};
  char szList[1024];
  ULONG ulSize = sizeof(szList);
  if ((ulResult = SKF_WriteFile(w.hApp, szName, 0, abData, sizeof(abData))) == SAR_OK &&
      (ulResult = SKF_ReadFile(w.hApp, szName, 0, sizeof(abBack), abBack, &ulLen)) == SAR_OK &&
      (ulResult = SKF_GetFileInfo(w.hApp, szName, &attr)) == SAR_OK &&
      (ulResult = SKF_EnumFiles(w.hApp, szList, &ulSize)) == SAR_OK) {
    bRight = ulLen == sizeof(abData) && memcmp(abBack, abData, sizeof(abData)) == 0 &&
             attr.FileSize == sizeof(abData) && ListHas(szList, name);
  }
  const ULONG ulDelete = SKF_DeleteFile(w.hApp, szName);
  if (ulResult != SAR_OK) return ulResult;
  if (ulDelete != SAR_OK) return ulDelete;
  return bRight ? SAR_OK : kLoadWrongAnswer;
}

// A container of the worker's own: made, a certificate imported and
// exported, listed, opened once more with its type, and deleted. The token is
// held from the login to the deletion, as a caller does: another worker's
// SKF_ClearSecureState would otherwise end the login in between.
inline ULONG ContainerRoundTrip(SLoadWorker& w) {
  std::string name = w.tag;
  name += 'C';
  char* szName = name.data();
  ULONG ulResult = SKF_LockDev(w.hDev, 60000);
  if (ulResult != SAR_OK) return ulResult;
  ULONG ulRetry = 0;
  HCONTAINER hCon = nullptr;
  HCONTAINER hAgain = nullptr;
  BYTE abCert[120];
  for (size_t i = 0; i < sizeof(abCert); ++i) abCert[i] = static_cast<BYTE>(0x30 + i);
  BYTE abBack[sizeof(abCert)] = {};
  ULONG ulLen = sizeof(abBack);
  ULONG ulType = 0xFF;
  char szList[1024];
  ULONG ulSize = sizeof(szList);
  bool bRight = true;
  if ((ulResult = SKF_VerifyPIN(w.hApp, USER_TYPE, const_cast<char*>(kLoadUserPin), &ulRetry)) == SAR_OK &&
      (ulResult = SKF_CreateContainer(w.hApp, szName, &hCon)) == SAR_OK) {
    if ((ulResult = SKF_ImportCertificate(hCon, TRUE, abCert, sizeof(abCert))) == SAR_OK &&
        (ulResult = SKF_ExportCertificate(hCon, TRUE, abBack, &ulLen)) == SAR_OK &&
        (ulResult = SKF_EnumContainer(w.hApp, szList, &ulSize)) == SAR_OK &&
        (ulResult = SKF_OpenContainer(w.hApp, szName, &hAgain)) == SAR_OK) {
      ulResult = SKF_GetContainerType(hAgain, &ulType);
      const ULONG ulClose = SKF_CloseContainer(hAgain);
      if (ulResult == SAR_OK) ulResult = ulClose;
      bRight = ulLen == sizeof(abCert) && memcmp(abBack, abCert, sizeof(abCert)) == 0 && ListHas(szList, name) &&
               ulType == CONTAINER_TYPE_NONE;
    }
    const ULONG ulClose = SKF_CloseContainer(hCon);
    const ULONG ulDelete = SKF_DeleteContainer(w.hApp, szName);
    if (ulResult == SAR_OK) ulResult = ulClose != SAR_OK ? ulClose : ulDelete;
  }
  const ULONG ulUnlock = SKF_UnlockDev(w.hDev);
  if (ulResult != SAR_OK) return ulResult;
  if (ulUnlock != SAR_OK) return ulUnlock;
  return bRight ? SAR_OK : kLoadWrongAnswer;
}

// The load's RSA container, which the first worker makes: an RSA-1024
// signature pair made on the card and the fixed key imported as its
// exchange pair.
inline constexpr const char* kLoadRsaContainer = "LOADRSA";

// The fixed key's RSAPrivateKey in DER.
inline std::vector<BYTE> LoadRsaKeyDer() {
  std::vector<BYTE> body = {0x02, 0x01, 0x00};
  for (const char* szHex : kLoadRsaKey) {
    // A zero in front of a set top bit.
    BYTE abValue[MAX_RSA_MODULUS_LEN + 1];
    const size_t n = strlen(szHex) / 2 + 1;
    PutHexRight(abValue, n, szHex);
    const size_t first = (abValue[1] & 0x80) != 0 ? 0 : 1;
    body.push_back(0x02);
    if (n - first >= 0x80) body.push_back(0x81);
    body.push_back(static_cast<BYTE>(n - first));
    body.insert(body.end(), abValue + first, abValue + n);
  }
  std::vector<BYTE> der(4 + body.size());
  der[0] = 0x30;
  der[1] = 0x82;
  der[2] = static_cast<BYTE>(body.size() >> 8);
  der[3] = static_cast<BYTE>(body.size());
  memcpy(der.data() + 4, body.data(), body.size());
  return der;
}

// Imports the fixed key under a session key wrapped for the signature pair.
inline ULONG ImportLoadRsaKey(SLoadWorker& w, HCONTAINER hCon) {
  RSAPUBLICKEYBLOB signPub;
  ULONG ulLen = sizeof(signPub);
  ULONG ulResult = SKF_ExportPublicKey(hCon, TRUE, reinterpret_cast<BYTE*>(&signPub), &ulLen);
  if (ulResult != SAR_OK) return ulResult;
  const BYTE abSessionKey[16] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15};
  BYTE abBlock[128];
  Pkcs1Block(abBlock, 2, 0x5A, abSessionKey, sizeof(abSessionKey));
  BYTE abWrapped[128];
  ulLen = sizeof(abWrapped);
  if ((ulResult = SKF_ExtRSAPubKeyOperation(w.hDev, &signPub, abBlock, 128, abWrapped, &ulLen)) != SAR_OK)
    return ulResult;
  const std::vector<BYTE> der = LoadRsaKeyDer();
  std::vector<BYTE> enciphered(der.size() + 16);
  int nOut = 0, nLast = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool bCiphered = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, abSessionKey, nullptr) == 1 &&
                         EVP_EncryptUpdate(ctx, enciphered.data(), &nOut, der.data(), static_cast<int>(der.size())) == 1 &&
                         EVP_EncryptFinal_ex(ctx, enciphered.data() + nOut, &nLast) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!bCiphered) return kLoadWrongAnswer;
  return SKF_ImportRSAKeyPair(hCon, SGD_SM4_ECB, abWrapped, ulLen, enciphered.data(),
                              static_cast<ULONG>(nOut + nLast));
}

// The token held from the login on, as a caller does (another worker's
// SKF_ClearSecureState would end the login in between), and the load's
// container of that name opened, made with make(hCon) by the first worker,
// for body(hCon, bRight), which clears bRight for a wrong answer.
template <class Make, class Body>
ULONG OnLoadContainer(SLoadWorker& w, const char* szName, Make&& make, Body&& body) {
  ULONG ulResult = SKF_LockDev(w.hDev, 60000);
  if (ulResult != SAR_OK) return ulResult;
  bool bRight = true;
  ULONG ulRetry = 0;
  HCONTAINER hCon = nullptr;
  if ((ulResult = SKF_VerifyPIN(w.hApp, USER_TYPE, const_cast<char*>(kLoadUserPin), &ulRetry)) == SAR_OK) {
    ulResult = SKF_OpenContainer(w.hApp, const_cast<char*>(szName), &hCon);
    if (ulResult != SAR_OK && (ulResult = SKF_CreateContainer(w.hApp, const_cast<char*>(szName), &hCon)) == SAR_OK)
      ulResult = make(hCon);
    if (hCon != nullptr) {
      if (ulResult == SAR_OK) ulResult = body(hCon, bRight);
      const ULONG ulClose = SKF_CloseContainer(hCon);
      if (ulResult == SAR_OK) ulResult = ulClose;
    }
  }
  const ULONG ulUnlock = SKF_UnlockDev(w.hDev);
  if (ulResult != SAR_OK) return ulResult;
  if (ulUnlock != SAR_OK) return ulUnlock;
  return bRight ? SAR_OK : kLoadWrongAnswer;
}

// The pairs of the load's RSA container: a signature pair made on the card
// and the fixed exchange pair imported.
inline ULONG MakeLoadRsaPairs(SLoadWorker& w, HCONTAINER h) {
  RSAPUBLICKEYBLOB blob;
  const ULONG ul = SKF_GenRSAKeyPair(h, 1024, &blob);
  return ul == SAR_OK ? ImportLoadRsaKey(w, h) : ul;
}

// The load's RSA container: a signature the token verifies with the
// exported signature key, the exchange key exported as it was imported, and
// a session key wrapped for it that its private half unwraps to the same
// key. The token is held from the login on, as a caller does: another
// worker's SKF_ClearSecureState would end the login in between.
inline ULONG ContainerRsa(SLoadWorker& w) {
  return OnLoadContainer(
      w, kLoadRsaContainer, [&](HCONTAINER h) { return MakeLoadRsaPairs(w, h); },
      [&](HCONTAINER hCon, bool& bRight) -> ULONG {
        ULONG ulResult = SAR_OK;
        RSAPUBLICKEYBLOB signPub, exchPub;
        ULONG ulSignLen = sizeof(signPub), ulExchLen = sizeof(exchPub);
        BYTE abData[35];
        for (size_t i = 0; i < sizeof(abData); ++i) abData[i] = static_cast<BYTE>(i * 3 + 1);
        BYTE abSignature[128];
        ULONG ulLen = sizeof(abSignature);
        if ((ulResult = SKF_ExportPublicKey(hCon, TRUE, reinterpret_cast<BYTE*>(&signPub), &ulSignLen)) == SAR_OK &&
            (ulResult = SKF_ExportPublicKey(hCon, FALSE, reinterpret_cast<BYTE*>(&exchPub), &ulExchLen)) == SAR_OK &&
            (ulResult = SKF_RSASignData(hCon, abData, sizeof(abData), abSignature, &ulLen)) == SAR_OK &&
            (ulResult = SKF_RSAVerify(w.hDev, &signPub, abData, sizeof(abData), abSignature, ulLen)) == SAR_OK) {
          const RSAPUBLICKEYBLOB expected = PublicHalf(LoadRsaPrivateBlob());
          bRight = memcmp(&exchPub, &expected, sizeof(expected)) == 0;
          BYTE abWrapped[128];
          ULONG ulWrapped = sizeof(abWrapped);
          HANDLE hExported = nullptr, hImported = nullptr;
          BYTE abBlock[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
          BYTE abOne[16], abTwo[16];
          ULONG ulOne = sizeof(abOne), ulTwo = sizeof(abTwo);
          BLOCKCIPHERPARAM param = {};
          if ((ulResult = SKF_RSAExportSessionKey(hCon, SGD_SM4_ECB, &exchPub, abWrapped, &ulWrapped, &hExported)) ==
              SAR_OK) {
            if ((ulResult = SKF_ImportSessionKey(hCon, SGD_SM4_ECB, abWrapped, ulWrapped, &hImported)) == SAR_OK) {
              if ((ulResult = SKF_EncryptInit(hExported, param)) == SAR_OK &&
                  (ulResult = SKF_Encrypt(hExported, abBlock, 16, abOne, &ulOne)) == SAR_OK &&
                  (ulResult = SKF_EncryptInit(hImported, param)) == SAR_OK &&
                  (ulResult = SKF_Encrypt(hImported, abBlock, 16, abTwo, &ulTwo)) == SAR_OK) {
                bRight = bRight && ulOne == 16 && ulTwo == 16 && memcmp(abOne, abTwo, 16) == 0;
              }
              const ULONG ulClose = SKF_CloseHandle(hImported);
              if (ulResult == SAR_OK) ulResult = ulClose;
            }
            const ULONG ulClose = SKF_CloseHandle(hExported);
            if (ulResult == SAR_OK) ulResult = ulClose;
          }
        }
        return ulResult;
      });
}

// Each of the three decrypt exports of a pair, decrypt(nExport, pbOut,
// pulOutLen), deciphers to the text; a wrong text clears bRight.
template <class F>
ULONG DecryptThroughEach(const BYTE* pbText, ULONG ulTextLen, bool& bRight, F&& decrypt) {
  for (int nExport = 0; nExport < 3; ++nExport) {
    BYTE abOut[256] = {};
    ULONG ulOutLen = sizeof(abOut);
    const ULONG ulResult = decrypt(nExport, abOut, &ulOutLen);
    if (ulResult != SAR_OK) return ulResult;
    bRight = bRight && ulOutLen == ulTextLen && memcmp(abOut, pbText, ulTextLen) == 0;
  }
  return SAR_OK;
}

// The load's RSA container deciphers, through each decrypt export, a block
// enciphered for each of its pairs with the pair's exported public key.
inline ULONG ContainerRsaDecrypt(SLoadWorker& w) {
  return OnLoadContainer(
      w, kLoadRsaContainer, [&](HCONTAINER h) { return MakeLoadRsaPairs(w, h); },
      [&](HCONTAINER hCon, bool& bRight) -> ULONG {
        for (BYTE bSign = 0; bSign <= 1; ++bSign) {
          RSAPUBLICKEYBLOB pub;
          ULONG ulPubLen = sizeof(pub);
          BYTE abMessage[24];
          for (size_t i = 0; i < sizeof(abMessage); ++i) abMessage[i] = static_cast<BYTE>(0x40 + 3 * i + bSign);
          BYTE abBlock[128], abCipher[128];
          Pkcs1Block(abBlock, 2, 0x6B, abMessage, sizeof(abMessage));
          ULONG ulCipherLen = sizeof(abCipher);
          ULONG ulResult = SAR_OK;
          if ((ulResult = SKF_ExportPublicKey(hCon, bSign, reinterpret_cast<BYTE*>(&pub), &ulPubLen)) != SAR_OK ||
              (ulResult = SKF_ExtRSAPubKeyOperation(w.hDev, &pub, abBlock, 128, abCipher, &ulCipherLen)) != SAR_OK) {
            return ulResult;
          }
          ulResult = DecryptThroughEach(abMessage, sizeof(abMessage), bRight, [&](int nExport, BYTE* pbOut,
                                                                          ULONG* pulLen) {
            if (nExport == 0) return SKFEX_RSADecrypt(hCon, abCipher, ulCipherLen, pbOut, pulLen, bSign ? 2 : 1);
            if (nExport == 1) return SKF_RSADecrypt(hCon, bSign, abCipher, ulCipherLen, pbOut, pulLen);
            return SKFX_PriKeyDecrypt(hCon, bSign, abCipher, ulCipherLen, pbOut, pulLen);
          });
          if (ulResult != SAR_OK) return ulResult;
        }
        return SAR_OK;
      });
}

// A fixed SM2 key pair of the load's own.
inline constexpr BYTE kLoadSm2D[32] = {
    0x27, 0x28, 0x8E, 0x66, 0x8A, 0x97, 0xF1, 0xDC, 0xD5, 0x7B, 0x7F,
    0xCB, 0x1F, 0x80, 0x1E, 0x3B, 0x12, 0x58, 0x96, 0x2D, 0xA2, 0xD4,
    0xBD, 0x2B, 0x50, 0x58, 0xEE, 0xF9, 0x76, 0x6C, 0x42, 0x01};
inline constexpr BYTE kLoadSm2XY[64] = {
    0x54, 0x12, 0xE2, 0x2E, 0x2B, 0x28, 0x5D, 0x6E, 0xF7, 0x0B, 0x38,
    0x50, 0x13, 0xB2, 0xEA, 0x72, 0x89, 0x60, 0x7F, 0x2D, 0xDE, 0x80,
    0x10, 0x5F, 0x1F, 0xF4, 0x53, 0x99, 0x9F, 0xBC, 0x5C, 0xE0, 0x0F,
    0xBE, 0x78, 0xC3, 0xAE, 0xDB, 0x85, 0x42, 0x63, 0x09, 0x14, 0xE4,
    0xC6, 0x62, 0x48, 0x3D, 0x31, 0x91, 0x43, 0x2E, 0x4D, 0x42, 0x0A,
    0x94, 0x14, 0x96, 0x36, 0xC2, 0x8D, 0xEC, 0x44, 0xE8};

inline void LoadSm2Blobs(ECCPUBLICKEYBLOB* pPub, ECCPRIVATEKEYBLOB* pPri) {
  memset(pPub, 0, sizeof(*pPub));
  memset(pPri, 0, sizeof(*pPri));
  pPub->BitLen = pPri->BitLen = 256;
  memcpy(pPub->XCoordinate + 32, kLoadSm2XY, 32);
  memcpy(pPub->YCoordinate + 32, kLoadSm2XY + 32, 32);
  memcpy(pPri->PrivateKey + 32, kLoadSm2D, 32);
}

// SM2 with the caller's keys: a signature the token made verifies, and a
// cipher text it made deciphers to the plaintext.
inline ULONG Sm2External(SLoadWorker& w) {
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  LoadSm2Blobs(&pub, &pri);
  BYTE abDigest[32];
  for (size_t i = 0; i < sizeof(abDigest); ++i) abDigest[i] = static_cast<BYTE>(i * 11 + 3);
  ECCSIGNATUREBLOB sig;
  ULONG ulResult = SKF_ExtECCSign(w.hDev, &pri, abDigest, sizeof(abDigest), &sig);
  if (ulResult == SAR_OK) ulResult = SKF_ECCVerify(w.hDev, &pub, abDigest, sizeof(abDigest), &sig);
  if (ulResult == SAR_OK) ulResult = SKF_ExtECCVerify(w.hDev, &pub, abDigest, sizeof(abDigest), &sig);
  if (ulResult != SAR_OK) return ulResult;
  BYTE abBlob[164 + sizeof(abDigest)];
  ECCCIPHERBLOB* pCipher = reinterpret_cast<ECCCIPHERBLOB*>(abBlob);
  if ((ulResult = SKF_ExtECCEncrypt(w.hDev, &pub, abDigest, sizeof(abDigest), pCipher)) != SAR_OK) return ulResult;
  BYTE abPlain[sizeof(abDigest)] = {};
  ULONG ulLen = sizeof(abPlain);
  if ((ulResult = SKF_ExtECCDecrypt(w.hDev, &pri, pCipher, abPlain, &ulLen)) != SAR_OK) return ulResult;
  return ulLen == sizeof(abDigest) && memcmp(abPlain, abDigest, ulLen) == 0 ? SAR_OK : kLoadWrongAnswer;
}

// The load's SM2 container, which the first worker makes: a signature pair
// made on the card and the fixed pair imported as its exchange pair, in an
// envelope made with the exports (a random session key enciphered under the
// signature key, the private key in SM4-ECB under it).
inline constexpr const char* kLoadSm2Container = "LOADSM2";

inline ULONG ImportLoadSm2Key(SLoadWorker& w, HCONTAINER hCon, ECCPUBLICKEYBLOB* pSignPub) {
  BYTE abEnvelope[sizeof(ENVELOPEDKEYBLOB) + 16] = {};
  ENVELOPEDKEYBLOB* pEnv = reinterpret_cast<ENVELOPEDKEYBLOB*>(abEnvelope);
  ECCPRIVATEKEYBLOB pri;
  LoadSm2Blobs(&pEnv->PubKey, &pri);
  pEnv->Version = 1;
  pEnv->ulSymmAlgID = SGD_SM4_ECB;
  pEnv->ulBits = 256;
  BYTE abKey[16];
  HANDLE hKey = nullptr;
  ULONG ulLen = 32;
  BLOCKCIPHERPARAM param = {};
  ULONG ulResult = SKF_GenRandom(w.hDev, abKey, sizeof(abKey));
  if (ulResult == SAR_OK) ulResult = SKF_ExtECCEncrypt(w.hDev, pSignPub, abKey, 16, &pEnv->ECCCipherBlob);
  if (ulResult == SAR_OK) ulResult = SKF_SetSymmKey(w.hDev, abKey, SGD_SM4_ECB, &hKey);
  if (ulResult == SAR_OK && (ulResult = SKF_EncryptInit(hKey, param)) == SAR_OK)
    ulResult = SKF_Encrypt(hKey, pri.PrivateKey + 32, 32, pEnv->cbEncryptedPriKey + 32, &ulLen);
  if (hKey != nullptr) SKF_CloseHandle(hKey);
  if (ulResult != SAR_OK) return ulResult;
  return SKF_ImportECCKeyPair(hCon, pEnv);
}

// The pairs of the load's SM2 container.
inline ULONG MakeLoadSm2Pairs(SLoadWorker& w, HCONTAINER h) {
  ECCPUBLICKEYBLOB signPub;
  const ULONG ul = SKF_GenECCKeyPair(h, SGD_SM2_1, &signPub);
  return ul == SAR_OK ? ImportLoadSm2Key(w, h, &signPub) : ul;
}

// The load's SM2 container: a signature the token verifies with the
// exported signature key, the exchange key exported as it was imported, a
// session key enciphered for the fixed key that the caller's private key
// opens, and the responder's agreement with the fixed key played by the
// card itself. The token is held from the login on.
inline ULONG ContainerSm2(SLoadWorker& w) {
  return OnLoadContainer(
      w, kLoadSm2Container, [&](HCONTAINER h) { return MakeLoadSm2Pairs(w, h); },
      [&](HCONTAINER hCon, bool& bRight) -> ULONG {
        ULONG ulResult = SAR_OK;
        ECCPUBLICKEYBLOB signPub, exchPub, fixedPub;
        ECCPRIVATEKEYBLOB fixedPri;
        LoadSm2Blobs(&fixedPub, &fixedPri);
        ULONG ulSignLen = sizeof(signPub), ulExchLen = sizeof(exchPub);
        BYTE abDigest[32];
        for (size_t i = 0; i < sizeof(abDigest); ++i) abDigest[i] = static_cast<BYTE>(i * 5 + 2);
        ECCSIGNATUREBLOB sig;
        if ((ulResult = SKF_ExportPublicKey(hCon, TRUE, reinterpret_cast<BYTE*>(&signPub), &ulSignLen)) == SAR_OK &&
            (ulResult = SKF_ExportPublicKey(hCon, FALSE, reinterpret_cast<BYTE*>(&exchPub), &ulExchLen)) == SAR_OK &&
            (ulResult = SKF_ECCSignData(hCon, abDigest, 32, &sig)) == SAR_OK &&
            (ulResult = SKF_ECCVerify(w.hDev, &signPub, abDigest, 32, &sig)) == SAR_OK) {
          bRight = memcmp(&exchPub, &fixedPub, sizeof(fixedPub)) == 0;
          BYTE abBlob[164 + 16];
          ECCCIPHERBLOB* pCipher = reinterpret_cast<ECCCIPHERBLOB*>(abBlob);
          HANDLE hExported = nullptr;
          if ((ulResult = SKF_ECCExportSessionKey(hCon, SGD_SM4_ECB, &fixedPub, pCipher, &hExported)) == SAR_OK) {
            BYTE abKey[16], abBlock[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}, abOne[16], abTwo[16];
            ULONG ulKey = sizeof(abKey), ulOne = 16, ulTwo = 16;
            HANDLE hPlain = nullptr;
            BLOCKCIPHERPARAM param = {};
            if ((ulResult = SKF_ExtECCDecrypt(w.hDev, &fixedPri, pCipher, abKey, &ulKey)) == SAR_OK &&
                (ulResult = SKF_SetSymmKey(w.hDev, abKey, SGD_SM4_ECB, &hPlain)) == SAR_OK) {
              if ((ulResult = SKF_EncryptInit(hExported, param)) == SAR_OK &&
                  (ulResult = SKF_Encrypt(hExported, abBlock, 16, abOne, &ulOne)) == SAR_OK &&
                  (ulResult = SKF_EncryptInit(hPlain, param)) == SAR_OK &&
                  (ulResult = SKF_Encrypt(hPlain, abBlock, 16, abTwo, &ulTwo)) == SAR_OK) {
                bRight = bRight && ulKey == 16 && memcmp(abOne, abTwo, 16) == 0;
              }
              SKF_CloseHandle(hPlain);
            }
            const ULONG ulClose = SKF_CloseHandle(hExported);
            if (ulResult == SAR_OK) ulResult = ulClose;
          }
          // The initiator's two steps against the container's own responder
          // step: both session keys encipher alike.
          HANDLE hAgreement = nullptr, hKeyA = nullptr, hKeyB = nullptr;
          ECCPUBLICKEYBLOB tempA, tempB;
          BYTE abIdA[] = {'L', 'O', 'A', 'D', 'A'}, abIdB[] = {'L', 'O', 'A', 'D', 'B'};
          if (ulResult == SAR_OK)
            ulResult = SKF_GenerateAgreementDataWithECC(hCon, SGD_SM4_ECB, &tempA, abIdA, 5, &hAgreement);
          if (ulResult == SAR_OK) {
            if ((ulResult = SKF_GenerateAgreementDataAndKeyWithECC(hCon, SGD_SM4_ECB, &exchPub, &tempA, &tempB, abIdB,
                                                                   5, abIdA, 5, &hKeyB)) == SAR_OK &&
                (ulResult = SKF_GenerateKeyWithECC(hAgreement, &exchPub, &tempB, abIdB, 5, &hKeyA)) == SAR_OK) {
              BYTE abBlock[16] = {}, abOne[16], abTwo[16];
              ULONG ulOne = 16, ulTwo = 16;
              BLOCKCIPHERPARAM param = {};
              if ((ulResult = SKF_EncryptInit(hKeyA, param)) == SAR_OK &&
                  (ulResult = SKF_Encrypt(hKeyA, abBlock, 16, abOne, &ulOne)) == SAR_OK &&
                  (ulResult = SKF_EncryptInit(hKeyB, param)) == SAR_OK &&
                  (ulResult = SKF_Encrypt(hKeyB, abBlock, 16, abTwo, &ulTwo)) == SAR_OK) {
                bRight = bRight && memcmp(abOne, abTwo, 16) == 0;
              }
            }
            for (HANDLE h : {hKeyA, hKeyB, hAgreement}) {
              if (h == nullptr) continue;
              const ULONG ulClose = SKF_CloseHandle(h);
              if (ulResult == SAR_OK) ulResult = ulClose;
            }
          }
        }
        return ulResult;
      });

}

// The load's SM2 container deciphers, through each decrypt export, a text
// the token enciphered for each of its pairs with the pair's exported
// public key.
inline ULONG ContainerSm2Decrypt(SLoadWorker& w) {
  return OnLoadContainer(
      w, kLoadSm2Container, [&](HCONTAINER h) { return MakeLoadSm2Pairs(w, h); },
      [&](HCONTAINER hCon, bool& bRight) -> ULONG {
        for (BYTE bSign = 0; bSign <= 1; ++bSign) {
          ECCPUBLICKEYBLOB pub;
          ULONG ulPubLen = sizeof(pub);
          BYTE abText[40];
          for (size_t i = 0; i < sizeof(abText); ++i) abText[i] = static_cast<BYTE>(0x21 + 7 * i + bSign);
          BYTE abBlob[164 + sizeof(abText)];
          ECCCIPHERBLOB* pCipher = reinterpret_cast<ECCCIPHERBLOB*>(abBlob);
          ULONG ulResult = SAR_OK;
          if ((ulResult = SKF_ExportPublicKey(hCon, bSign, reinterpret_cast<BYTE*>(&pub), &ulPubLen)) != SAR_OK ||
              (ulResult = SKF_ExtECCEncrypt(w.hDev, &pub, abText, sizeof(abText), pCipher)) != SAR_OK) {
            return ulResult;
          }
          ulResult = DecryptThroughEach(abText, sizeof(abText), bRight, [&](int nExport, BYTE* pbOut,
                                                                          ULONG* pulLen) {
            if (nExport == 0) return SKFEX_ECCDecrypt(hCon, bSign ? 2 : 1, pCipher, pbOut, pulLen);
            if (nExport == 1) return SKF_ECCDecrypt(hCon, bSign, pCipher, pbOut, pulLen);
            return SKFX_PriKeyDecrypt(hCon, bSign, abBlob, sizeof(abBlob), pbOut, pulLen);
          });
          if (ulResult != SAR_OK) return ulResult;
        }
        return SAR_OK;
      });
}

}  // namespace load_detail

// The calls of the load, in the order a worker makes them.
inline const std::vector<SLoadCall>& LoadCalls() {
  static const std::vector<SLoadCall> calls = {
      {"SKF_Transmit", false, &load_detail::Transmit},
      {"SKF_GetDevInfo", false, &load_detail::GetDevInfo},
      {"SKF_EnumDev", true, &load_detail::EnumDev},
      {"SKF_ConnectDev+SKF_DisConnectDev", false, &load_detail::ConnectAndDisconnect},
      {"SKF_GetDevState", false, &load_detail::GetDevState},
      {"SKF_EnumApplication", false, &load_detail::EnumApplication},
      {"SKF_OpenApplication+SKF_CloseApplication", false, &load_detail::OpenAndCloseApplication},
      {"SKF_GetPINInfo", false, &load_detail::GetPINInfo},
      {"SKF_VerifyPIN", false, &load_detail::VerifyPIN},
      {"SKF_UnblockPIN", false, &load_detail::UnblockPIN},
      {"SKF_ClearSecureState", false, &load_detail::ClearSecureState},
      {"SKF_LockDev+SKF_Transmit+SKF_DevAuth+SKF_UnlockDev", false, &load_detail::DevAuth},
      {"SKF_GenRandom", false, &load_detail::GenRandom},
      {"SKF_SetSymmKey+SKF_Encrypt*+SKF_Decrypt", false, &load_detail::SessionKeyRoundTrip},
      {"SKF_DigestInit+SKF_Digest", false, &load_detail::DigestSM3},
      {"SKF_MacInit+SKF_Mac", false, &load_detail::Mac},
      {"SKF_ExtRSA*KeyOperation+SKF_RSAVerify", false, &load_detail::ExternalRsa},
      {"SKF_GenExtRSAKey+SKF_ExtRSA*KeyOperation", false, &load_detail::GenExtRsaKey},
      {"SKFI_Func+SKFI_CardReset", false, &load_detail::CardReset},
      {"SKF_CreateFile+SKF_WriteFile+SKF_ReadFile+SKF_GetFileInfo+SKF_EnumFiles+SKF_DeleteFile", false,
       &load_detail::FileRoundTrip},
      {"SKF_LockDev+SKF_CreateContainer+SKF_*Certificate+SKF_EnumContainer+SKF_OpenContainer+"
       "SKF_GetContainerType+SKF_DeleteContainer+SKF_UnlockDev",
       false, &load_detail::ContainerRoundTrip},
      {"SKF_LockDev+SKF_*Container+SKF_GenRSAKeyPair+SKF_ImportRSAKeyPair+SKF_ExportPublicKey+SKF_RSASignData+"
       "SKF_RSAVerify+SKF_RSAExportSessionKey+SKF_ImportSessionKey+SKF_UnlockDev",
       false, &load_detail::ContainerRsa},
      {"SKF_ExtECCSign+SKF_*ECCVerify+SKF_ExtECCEncrypt+SKF_ExtECCDecrypt", false, &load_detail::Sm2External},
      {"SKF_LockDev+SKF_*Container+SKF_GenECCKeyPair+SKF_ImportECCKeyPair+SKF_ExportPublicKey+SKF_ECCSignData+"
       "SKF_ECCExportSessionKey+SKF_GenerateAgreementData*WithECC+SKF_GenerateKeyWithECC+SKF_UnlockDev",
       false, &load_detail::ContainerSm2},
      {"SKF_LockDev+SKF_OpenContainer+SKF_ExportPublicKey+SKF_ExtRSAPubKeyOperation+SKFEX_RSADecrypt+"
       "SKF_RSADecrypt+SKFX_PriKeyDecrypt+SKF_UnlockDev",
       false, &load_detail::ContainerRsaDecrypt},
      {"SKF_LockDev+SKF_OpenContainer+SKF_ExportPublicKey+SKF_ExtECCEncrypt+SKFEX_ECCDecrypt+SKF_ECCDecrypt+"
       "SKFX_PriKeyDecrypt+SKF_UnlockDev",
       false, &load_detail::ContainerSm2Decrypt},
  };
  return calls;
}

// Connects the worker to the token of that short name and opens the load's
// application, which the first worker creates.
inline ULONG BeginLoadWorker(SLoadWorker& w, const std::string& name) {
  static std::atomic<unsigned> s_nWorkers{0};
  w.name = name;
  w.tag = std::to_string(getpid());
  w.tag += '-';
  w.tag += std::to_string(s_nWorkers++);
  ULONG ulResult = SKF_ConnectDev(w.name.data(), &w.hDev);
  if (ulResult != SAR_OK) return ulResult;
  ulResult = SKF_CreateApplication(w.hDev, const_cast<char*>(kLoadAppName), const_cast<char*>(kLoadAdminPin),
                                   kLoadPinTries, const_cast<char*>(kLoadUserPin), kLoadPinTries,
                                   SECURE_ANYONE_ACCOUNT, &w.hApp);
  if (ulResult == SAR_APPLICATION_EXISTS)
    ulResult = SKF_OpenApplication(w.hDev, const_cast<char*>(kLoadAppName), &w.hApp);
  return ulResult;
}

inline ULONG EndLoadWorker(SLoadWorker& w) {
  const ULONG ulClose = w.hApp != nullptr ? SKF_CloseApplication(w.hApp) : SAR_OK;
  const ULONG ulResult = w.hDev != nullptr ? SKF_DisConnectDev(w.hDev) : SAR_OK;
  w.hApp = nullptr;
  w.hDev = nullptr;
  return ulClose != SAR_OK ? ulClose : ulResult;
}

// One pass over the table; the first call that does not answer SAR_OK stops
// it, and *ppFailed names it.
inline ULONG RunLoadRound(SLoadWorker& w, bool bWithEnumeration, const SLoadCall** ppFailed = nullptr,
                          unsigned* pnCalls = nullptr) {
  for (const SLoadCall& call : LoadCalls()) {
    if (call.bListsTokens && !bWithEnumeration) continue;
    const ULONG ulResult = call.pfnRun(w);
    if (pnCalls != nullptr) ++*pnCalls;
    if (ulResult != SAR_OK) {
      if (ppFailed != nullptr) *ppFailed = &call;
      return ulResult;
    }
  }
  return SAR_OK;
}

}  // namespace qvtest
