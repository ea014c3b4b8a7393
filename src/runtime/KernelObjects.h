#pragma once
// Kernel objects with the calls and results of the Windows API they stand in
// for: named mutexes, named file mappings (shared memory), unnamed events.
//
// A QVHANDLE is a key into a process-wide handle table, never a pointer to
// the object: a closed or made-up handle is refused (QV_ERROR_INVALID_HANDLE)
// rather than followed. Null is the failed result. A wrapper that fails
// leaves its reason for QVGetLastError (Windows error numbers).
//
// The objects are the platform layer's (platform/NamedMutex.h,
// platform/SharedMemory.h): names are used as they stand apart from a
// dropped "Global\"; each object is open to its owner only (or an admin group)
// and a name taken by another user moves to a per-user name, logged WRN.

#include <cstddef>
#include <cstdint>

struct QVObject;
using QVHANDLE = QVObject*;
// Security attributes are accepted for the callers' sake and not used: the
// objects get the platform's access rules.
struct QV_SECURITY_ATTRIBUTES;

inline QVHANDLE const QV_INVALID_HANDLE_VALUE = reinterpret_cast<QVHANDLE>(~uintptr_t{0});

inline constexpr uint32_t QV_INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t QV_WAIT_OBJECT_0 = 0x00000000;
inline constexpr uint32_t QV_WAIT_ABANDONED = 0x00000080;
inline constexpr uint32_t QV_WAIT_TIMEOUT = 0x00000102;
inline constexpr uint32_t QV_WAIT_FAILED = 0xFFFFFFFF;

inline constexpr uint32_t QV_FILE_MAP_WRITE = 0x0002;
inline constexpr uint32_t QV_FILE_MAP_READ = 0x0004;
inline constexpr uint32_t QV_FILE_MAP_ALL_ACCESS = 0x000F001F;
inline constexpr uint32_t QV_PAGE_READWRITE = 0x04;
inline constexpr uint32_t QV_SEC_COMMIT = 0x08000000;

inline constexpr uint32_t QV_ERROR_SUCCESS = 0;
inline constexpr uint32_t QV_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t QV_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t QV_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t QV_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t QV_ERROR_BAD_LENGTH = 24;
inline constexpr uint32_t QV_ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t QV_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t QV_ERROR_INVALID_NAME = 123;
inline constexpr uint32_t QV_ERROR_MORE_DATA = 234;
inline constexpr uint32_t QV_ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t QV_ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t QV_ERROR_NOT_OWNER = 288;

// The reason of this thread's last failed wrapper call; after a successful
// create, QV_ERROR_ALREADY_EXISTS when the object existed, else 0.
uint32_t QVGetLastError();

// Opens or creates the named mutex. With bInitialOwner the calling thread owns
// a mutex this call created. Null on failure.
QVHANDLE QVCreateMutexAdv(const QV_SECURITY_ATTRIBUTES* pSecurity, int bInitialOwner, const char* szName);
// Nonzero when the calling thread owned the mutex and released one level.
int QVReleaseMutex(QVHANDLE hMutex);

// Opens or creates named shared memory. hFile must be QV_INVALID_HANDLE_VALUE
// (or null): only memory backed by the system, never a file. flProtect is
// QV_PAGE_READWRITE, optionally with QV_SEC_COMMIT. A memory nobody holds is
// made zeroed with the given size; one that exists with another size is
// refused (QV_ERROR_BAD_LENGTH).
QVHANDLE QVCreateFileMapping(QVHANDLE hFile, const QV_SECURITY_ATTRIBUTES* pSecurity, uint32_t flProtect,
                             uint32_t dwMaximumSizeHigh, uint32_t dwMaximumSizeLow, const char* szName);
// Opens named shared memory that some process holds; null
// (QV_ERROR_FILE_NOT_FOUND) when nobody does.
QVHANDLE QVOpenFileMapping(uint32_t dwDesiredAccess, int bInheritHandle, const char* szName);
// Size in bytes of the memory behind a mapping handle, 0 for a bad handle.
// Callers that open an existing memory check it against the size they expect.
uint64_t QVGetFileMappingSize(QVHANDLE hMapping);
// A view of the whole memory (nNumberOfBytesToMap 0) or of its first bytes.
// The offset must be 0; a view past the end is refused. The view stays valid
// after the mapping handle is closed, until QVUnmapViewOfFile.
void* QVMapViewOfFile(QVHANDLE hMapping, uint32_t dwDesiredAccess, uint32_t dwFileOffsetHigh,
                      uint32_t dwFileOffsetLow, size_t nNumberOfBytesToMap);
int QVUnmapViewOfFile(const void* pView);

// An unnamed event; waits on it return QV_WAIT_OBJECT_0 or QV_WAIT_TIMEOUT.
QVHANDLE QVCreateEvent(const QV_SECURITY_ATTRIBUTES* pSecurity, int bManualReset, int bInitialState);
int QVSetEvent(QVHANDLE hEvent);

// A mutex: QV_WAIT_OBJECT_0 or QV_WAIT_ABANDONED (owned either way),
// QV_WAIT_TIMEOUT. An event: QV_WAIT_OBJECT_0 or QV_WAIT_TIMEOUT. Anything
// else, or a bad handle: QV_WAIT_FAILED.
uint32_t QVWaitForSingleObject(QVHANDLE hHandle, uint32_t dwMilliseconds);
int QVCloseHandle(QVHANDLE hObject);

// Process facts the callers ask about, from the platform: on Linux there is
// no integrity level (the process is never low-integrity and file labels
// are neither read nor set); on Windows they are the mandatory labels.
int IsVistaOrLater();
int IsLowIntegrityProcess();
uint32_t GetFileIntegrityLevel(const char* szPath);
int SetFileLowIntegrity(const char* szPath);
