/*
 * Checks the mutex, event and file mapping calls of the runtime by their return values and the
 * last error they leave. Objects are opened a second time by name, waited on from other threads
 * and, for an abandoned mutex, held by a child process that is killed. The last error is read
 * directly after the call it belongs to, before another call can replace it. Names for shared
 * objects come from the fixture, with one suffix for mutexes and another for mappings.
 */
#include "runtime/KernelObjects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/NamedObject.h"
#include "platform/SharedMemory.h"
#include "support/Child.h"
#include "support/NamedObjectTest.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

class KernelObjectsTest : public qvtest::NamedObjectTest {
 protected:
  qvtest::TempDir m_dir;
};

// Passes the size as the low half with a high half of 0, so only sizes that fit 32 bits can be
// asked for. It calls nothing afterwards, so the caller can still read the last error of the
// create.
QVHANDLE CreateMapping(const std::string& name, uint32_t size) {
  return QVCreateFileMapping(QV_INVALID_HANDLE_VALUE, nullptr, QV_PAGE_READWRITE | QV_SEC_COMMIT, 0, size,
                             name.c_str());
}

TEST_F(KernelObjectsTest, SecondCreateOfAMutexIsTheSameMutex) {
  std::string name = Name("-m");
  QVHANDLE a = QVCreateMutexAdv(nullptr, 0, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_SUCCESS);
  // The prefixed name must lead to the same mutex. Finding an existing one still counts as
  // success: a new handle comes back, and only the last error tells the two cases apart.
  QVHANDLE b = QVCreateMutexAdv(nullptr, 0, ("Global\\" + name).c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);

  ASSERT_EQ(QVWaitForSingleObject(a, QV_INFINITE), QV_WAIT_OBJECT_0);
  ASSERT_EQ(QVWaitForSingleObject(b, 0), QV_WAIT_OBJECT_0);  // nested through the other handle
  // Ownership belongs to the thread, not to the handle. A wait on this thread would simply nest,
  // so only another thread can see the mutex as taken.
  std::thread([&] {
    EXPECT_EQ(QVWaitForSingleObject(b, 200), QV_WAIT_TIMEOUT);
    EXPECT_EQ(QVReleaseMutex(a), 0);
    EXPECT_EQ(QVGetLastError(), QV_ERROR_NOT_OWNER);
  }).join();
  // Two waits succeeded above, so two releases are needed, through either handle. The third fails
  // because the count is already back at zero.
  EXPECT_NE(QVReleaseMutex(b), 0);
  EXPECT_NE(QVReleaseMutex(a), 0);
  EXPECT_EQ(QVReleaseMutex(a), 0);
  std::thread([&] {
    EXPECT_EQ(QVWaitForSingleObject(b, 0), QV_WAIT_OBJECT_0);
    // The thread must release before it ends, or the mutex would be left abandoned.
    EXPECT_NE(QVReleaseMutex(b), 0);
  }).join();
  EXPECT_NE(QVCloseHandle(a), 0);
  EXPECT_NE(QVCloseHandle(b), 0);
}

TEST_F(KernelObjectsTest, InitialOwnerHoldsANewMutex) {
  std::string name = Name("-m");
  QVHANDLE h = QVCreateMutexAdv(nullptr, 1, name.c_str());
  ASSERT_NE(h, nullptr);
  std::thread([&] { EXPECT_EQ(QVWaitForSingleObject(h, 0), QV_WAIT_TIMEOUT); }).join();
  EXPECT_NE(QVReleaseMutex(h), 0);
  QVCloseHandle(h);
}

// args: mutex name, marker file. Holds the mutex until killed.
QV_TEST_CHILD(QVMutexHoldForever) {
  QVHANDLE h = QVCreateMutexAdv(nullptr, 0, args[0].c_str());
  // The exit codes tell a failed create (2) from a failed wait (3).
  if (h == nullptr) return 2;
  if (QVWaitForSingleObject(h, QV_INFINITE) != QV_WAIT_OBJECT_0) return 3;
  // The marker appears only after the wait succeeded, so a parent that sees the file knows the
  // mutex is held.
  qvtest::TouchFile(args[1]);
  qvtest::WaitToBeKilled();
}

TEST_F(KernelObjectsTest, MutexOfAKilledProcessComesBackAbandoned) {
  std::string name = Name("-m");
  std::string marker = m_dir.Path() + "/held";
  QVHANDLE h = QVCreateMutexAdv(nullptr, 0, name.c_str());
  ASSERT_NE(h, nullptr);
  pid_t pid = qvtest::SpawnChild("QVMutexHoldForever", {name, marker});
  ASSERT_TRUE(qvtest::WaitForFile(marker));
  // This timeout proves that the child owns the mutex before it is killed. Without it, the wait
  // below could not show a change of owner.
  EXPECT_EQ(QVWaitForSingleObject(h, 0), QV_WAIT_TIMEOUT);
  EXPECT_TRUE(qvtest::KillChild(pid));
  // An abandoned mutex still passes to the waiter, which is why the release that follows must
  // succeed.
  EXPECT_EQ(QVWaitForSingleObject(h, 10000), QV_WAIT_ABANDONED);
  EXPECT_NE(QVReleaseMutex(h), 0);
  QVCloseHandle(h);
}

TEST_F(KernelObjectsTest, BadHandlesFailWithoutHarm) {
  QVHANDLE event = QVCreateEvent(nullptr, 1, 0);
  ASSERT_NE(event, nullptr);
  // A value that was once a real handle. The test creates no other handle before the loop is done,
  // so it cannot itself bring the value back into use.
  QVHANDLE closed = QVCreateEvent(nullptr, 1, 0);
  ASSERT_NE(QVCloseHandle(closed), 0);
  QVHANDLE madeUp = reinterpret_cast<QVHANDLE>(uintptr_t{0x1234567});
  for (QVHANDLE h : {static_cast<QVHANDLE>(nullptr), QV_INVALID_HANDLE_VALUE, closed, madeUp}) {
    EXPECT_EQ(QVWaitForSingleObject(h, 0), QV_WAIT_FAILED);
    EXPECT_EQ(QVGetLastError(), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(QVCloseHandle(h), 0);
    EXPECT_EQ(QVReleaseMutex(h), 0);
    EXPECT_EQ(QVSetEvent(h), 0);
    EXPECT_EQ(QVMapViewOfFile(h, QV_FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
  }
  // A handle of the wrong kind.
  EXPECT_EQ(QVReleaseMutex(event), 0);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_INVALID_HANDLE);
  EXPECT_EQ(QVMapViewOfFile(event, QV_FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
  // The address of a local variable is valid memory but not the start of a view, so the call has
  // to refuse it.
  EXPECT_EQ(QVUnmapViewOfFile(&event), 0);
  EXPECT_EQ(QVCreateMutexAdv(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(QVCreateMutexAdv(nullptr, 0, ""), nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_INVALID_NAME);
  QVCloseHandle(event);
}

TEST_F(KernelObjectsTest, EventsManualAndAutoReset) {
  // The second argument selects manual reset and the third the initial state: this event starts
  // clear, the next one starts set.
  QVHANDLE manual = QVCreateEvent(nullptr, 1, 0);
  QVHANDLE autoReset = QVCreateEvent(nullptr, 0, 1);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(autoReset, nullptr);
  EXPECT_EQ(QVWaitForSingleObject(manual, 0), QV_WAIT_TIMEOUT);
  EXPECT_NE(QVSetEvent(manual), 0);
  EXPECT_EQ(QVWaitForSingleObject(manual, 0), QV_WAIT_OBJECT_0);
  // A wait does not clear a manual event. If the wait before had used up the signal, this one
  // would hang.
  EXPECT_EQ(QVWaitForSingleObject(manual, QV_INFINITE), QV_WAIT_OBJECT_0);

  EXPECT_EQ(QVWaitForSingleObject(autoReset, 0), QV_WAIT_OBJECT_0);
  EXPECT_EQ(QVWaitForSingleObject(autoReset, 0), QV_WAIT_TIMEOUT);
  auto waiter = std::async(std::launch::async, [&] { return QVWaitForSingleObject(autoReset, 10000); });
  // The pause lets the waiter block first in the usual case. If it is late, the result is the
  // same, because the event stays set until one wait takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(QVSetEvent(autoReset), 0);
  EXPECT_EQ(waiter.get(), QV_WAIT_OBJECT_0);
  EXPECT_EQ(QVWaitForSingleObject(autoReset, 0), QV_WAIT_TIMEOUT);
  QVCloseHandle(manual);
  QVCloseHandle(autoReset);
}

TEST_F(KernelObjectsTest, MappingLivesWhileAHandleOrViewHoldsIt) {
  std::string name = Name("-s");
  EXPECT_EQ(QVOpenFileMapping(QV_FILE_MAP_ALL_ACCESS, 0, name.c_str()), nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_FILE_NOT_FOUND);

  QVHANDLE created = CreateMapping(name, 352);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_SUCCESS);
  // A size of 0 maps everything from the offset to the end.
  auto* view = static_cast<uint8_t*>(QVMapViewOfFile(created, QV_FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0);
  EXPECT_EQ(view[351], 0);
  view[0] = 0x42;

  // Opened by name, a mapping has the size the system keeps (on Windows its
  // whole pages).
  const uint64_t qwKept = plat::SharedMemoryExtent(352);
  QVHANDLE opened = QVOpenFileMapping(QV_FILE_MAP_READ | QV_FILE_MAP_WRITE, 0, name.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(QVGetFileMappingSize(opened), qwKept);
  auto* second = static_cast<uint8_t*>(QVMapViewOfFile(opened, QV_FILE_MAP_READ, 0, 0, 352));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second[0], 0x42);
  EXPECT_EQ(QVMapViewOfFile(opened, QV_FILE_MAP_READ, 0, 0, qwKept + 1), nullptr);
  // With 352 bytes kept as they are or as one page of 4096, an offset of 4096 leaves nothing to
  // map.
  EXPECT_EQ(QVMapViewOfFile(opened, QV_FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_INVALID_PARAMETER);

  QVHANDLE again = CreateMapping(name, 352);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_ALREADY_EXISTS);
  // A create for an existing name succeeds up to the kept size; one byte more is refused rather
  // than growing the mapping.
  EXPECT_EQ(CreateMapping(name, static_cast<uint32_t>(qwKept) + 1), nullptr);
  EXPECT_EQ(QVGetLastError(), QV_ERROR_BAD_LENGTH);

  // Handles closed, the views still hold the memory.
  EXPECT_NE(QVCloseHandle(created), 0);
  EXPECT_NE(QVCloseHandle(opened), 0);
  EXPECT_NE(QVCloseHandle(again), 0);
  view[1] = 0x43;
  // The name must still resolve through the views alone. The probe is closed at once so that it
  // does not become a holder itself.
  QVHANDLE probe = QVOpenFileMapping(QV_FILE_MAP_ALL_ACCESS, 0, name.c_str());
  ASSERT_NE(probe, nullptr);
  QVCloseHandle(probe);
  EXPECT_NE(QVUnmapViewOfFile(view), 0);
  EXPECT_NE(QVUnmapViewOfFile(second), 0);
  EXPECT_EQ(QVUnmapViewOfFile(second), 0);

  // Nothing holds it now: gone, and made anew zeroed.
  EXPECT_EQ(QVOpenFileMapping(QV_FILE_MAP_ALL_ACCESS, 0, name.c_str()), nullptr);
  QVHANDLE fresh = CreateMapping(name, 352);
  ASSERT_NE(fresh, nullptr);
  auto* zero = static_cast<uint8_t*>(QVMapViewOfFile(fresh, QV_FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(zero, nullptr);
  // These two bytes held 0x42 and 0x43 before, so zeros prove new memory and not the old mapping
  // found again.
  EXPECT_EQ(zero[0], 0);
  EXPECT_EQ(zero[1], 0);
  QVUnmapViewOfFile(zero);
  QVCloseHandle(fresh);
}

TEST_F(KernelObjectsTest, MappingArgumentsOutsideWhatIsSupportedAreRefused) {
  std::string name = Name("-s");
  QVHANDLE event = QVCreateEvent(nullptr, 0, 0);
  // Each row has one bad argument and good values for the rest, so the expected error can come
  // only from that argument.
  struct Case {
    QVHANDLE hFile;
    uint32_t flProtect;
    uint32_t dwHigh, dwLow;
    const char* szName;
    uint32_t dwError;
  } cases[] = {
      {event, QV_PAGE_READWRITE, 0, 64, name.c_str(), QV_ERROR_INVALID_HANDLE},  // a file: not supported
      {QV_INVALID_HANDLE_VALUE, 0x02 /* read-only */, 0, 64, name.c_str(), QV_ERROR_INVALID_PARAMETER},
      {QV_INVALID_HANDLE_VALUE, QV_PAGE_READWRITE, 0, 0, name.c_str(), QV_ERROR_INVALID_PARAMETER},
      {QV_INVALID_HANDLE_VALUE, QV_PAGE_READWRITE, 0, 64, nullptr, QV_ERROR_INVALID_NAME},
      {QV_INVALID_HANDLE_VALUE, QV_PAGE_READWRITE, 0, 64, "", QV_ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QVCreateFileMapping(c.hFile, nullptr, c.flProtect, c.dwHigh, c.dwLow, c.szName), nullptr);
    EXPECT_EQ(QVGetLastError(), c.dwError);
  }
  QVCloseHandle(event);
}

// Linux has no integrity levels; the Windows ones have tests of their own
// (platform/win32).
#if !defined(_WIN32)
TEST(ProcessFacts, NoIntegrityLevelsHere) {
  EXPECT_EQ(IsVistaOrLater(), 1);
  EXPECT_EQ(IsLowIntegrityProcess(), 0);
  EXPECT_EQ(GetFileIntegrityLevel("/dev/hidraw0"), 0u);
  // The setter reports success although the level read above is 0, so a caller here does not see a
  // failure.
  EXPECT_EQ(SetFileLowIntegrity("/dev/hidraw0"), 1);
}
#endif

}  // namespace
