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
};

// The load's application, which the first worker creates, with its PINs and
// tries, and the token's device-authentication key (the virtual token's).
inline constexpr const char* kLoadAppName = "LOADAPP";
inline constexpr const char* kLoadAdminPin = "12345678";
inline constexpr const char* kLoadUserPin = "87654321";
inline constexpr ULONG kLoadPinTries = 15;
inline constexpr BYTE kLoadDevAuthKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                             '1', '2', '3', '4', '5', '6', '7', '8'};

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
  };
  return calls;
}

// Connects the worker to the token of that short name and opens the load's
// application, which the first worker creates.
inline ULONG BeginLoadWorker(SLoadWorker& w, const std::string& name) {
  w.name = name;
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
