#pragma once
// The common library's attach and detach: the process-wide objects of the
// token core, made in a fixed order when the library is loaded and taken
// down in the reverse order when it is unloaded.
//
// The library's own attach calls QVSafeCommonLibInit(module,
// QV_DLL_PROCESS_ATTACH) once its log is set up, then initialises the token
// manager; its detach calls QVSafeCommonLibInit(module, QV_DLL_PROCESS_DETACH)
// after its own objects have stopped, and that finalises the manager. Attach
// and detach may follow each other more than once in a process.
//
// Attach: the device and cache-factory locks, the slot-information memory,
// the object-change memory, the module handle, the shared login state.
// Detach: the token manager's Finalize, the core's device monitor, both
// memories, the device, token session-key and format caches, the file-in-app
// memories, the shared login state, the PIN cache. The SKF objects' session-key cache is theirs to
// release. The two locks are never destroyed: exit-time destructors and late
// callers may still take them.

#include <atomic>
#include <cstdint>

class IInProcessSharedPreference;

inline constexpr uint32_t QV_DLL_PROCESS_DETACH = 0;
inline constexpr uint32_t QV_DLL_PROCESS_ATTACH = 1;

// Both answer 1: a step that fails is logged and leaves its feature
// unavailable. Any other reason does nothing.
int QVSafeCommonLibInit(const void* hModule, uint32_t dwReason, void* pReserved);
// The halves, in the order the attach runs them (the detach runs them the
// other way round).
int CommonLibProcessAttach(uint32_t dwReason);
int CommonLibProcessAttach2(const void* hModule, uint32_t dwReason, void* pReserved);
// At detach: releases the file-in-app memories and the shared login state.
int CommonLibProcessDetachHelper(uint32_t dwReason);

// The module the library was loaded as (kept after detach).
extern std::atomic<const void*> g_hModule;
// The process's shared login state, handed out by CTokenMgr::GetIPSP.
extern std::atomic<IInProcessSharedPreference*> g_pIInProcessSharedPreference;
