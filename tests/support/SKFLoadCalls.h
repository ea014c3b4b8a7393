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
};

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

}  // namespace load_detail

// The calls of the load, in the order a worker makes them.
inline const std::vector<SLoadCall>& LoadCalls() {
  static const std::vector<SLoadCall> calls = {
      {"SKF_Transmit", false, &load_detail::Transmit},
      {"SKF_GetDevInfo", false, &load_detail::GetDevInfo},
      {"SKF_EnumDev", true, &load_detail::EnumDev},
      {"SKF_ConnectDev+SKF_DisConnectDev", false, &load_detail::ConnectAndDisconnect},
      {"SKF_GetDevState", false, &load_detail::GetDevState},
  };
  return calls;
}

// Connects the worker to the token of that short name.
inline ULONG BeginLoadWorker(SLoadWorker& w, const std::string& name) {
  w.name = name;
  return SKF_ConnectDev(w.name.data(), &w.hDev);
}

inline ULONG EndLoadWorker(SLoadWorker& w) {
  const ULONG ulResult = w.hDev != nullptr ? SKF_DisConnectDev(w.hDev) : SAR_OK;
  w.hDev = nullptr;
  return ulResult;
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
