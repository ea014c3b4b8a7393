/*
 * Runs the library's process attach and detach through QVSafeCommonLibInit and checks what they
 * leave behind. Attach publishes the shared memories in process globals and detach clears them
 * again. The tests confirm this from outside the library by reading /proc for threads, mappings
 * and open files. A child process attaches on its own to show what crosses process borders. The
 * globals outlive a single test, so a test that attaches must also detach before it ends.
 */
#include "core/CommonLib.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/SlotInfoShareMemory.h"
#include "core/TokenMgr.h"
#include "device/FileInAppShareMemory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/NamedObject.h"
#include "platform/SharedMemory.h"
#include "support/Child.h"
#include "support/Rendezvous.h"

namespace {

const int kModule = 0;  // its address stands for the module handle

// The names come from local instances and not from the published globals, so the list is also
// available before an attach and after a detach, when the globals are null.
std::vector<std::string> ObjectNames() {
  CSlotInfoShareMemory slots;
  CPKCSObjectChangeEventShareMemory changes;
  return {slots.GetName(), slots.GetMutexName(), changes.GetName(), changes.GetMutexName(),
          kTokenMgrApiMutexName};
}

// The kernel keeps one directory per thread under /proc/self/task; the "." and ".." entries are
// skipped. If the directory cannot be opened the count is 0.
size_t CountThreads() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// What of the object refers to it in this process: its mappings and its
// open file descriptors.
bool IsMapped(const std::string& name) {
  // On Linux a POSIX shared memory object shows up as a file under /dev/shm, so its path appears
  // in the maps line of each mapping.
  const std::string path = "/dev/shm/" + plat::NamedObjectName(name);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // A substring search, because the address range and permissions come before the path. An
    // object that is unlinked but still mapped also matches, as the kernel only appends a mark
    // after the path.
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

bool HasOpenFile(const std::string& name) {
  const std::string path = "/dev/shm/" + plat::NamedObjectName(name);
  bool bFound = false;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      char target[512];
      // readlink writes no terminator, so the string below is built from the returned length. For
      // "." and ".." it fails with -1, and the n > 0 test drops them before the cast to size_t.
      ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).find(path) != std::string::npos) bFound = true;
    }
    closedir(dir);
  }
  return bFound;
}

// The caches the detach releases, made as their first users make them.
struct SCacheUse {
  // The address of the global, not its value, so each load sees what the cache pointer is at that
  // moment.
  std::atomic<ICache*>* pGlobal;
  const char* szName;
  uint32_t dwType;
};
const SCacheUse kDetachCaches[] = {
    {&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV},
    {&g_pPinCache, kCachePinShareMemoryName, QV_CACHE_TYPE_PIN},
    {&g_pTokenSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY},
    {&g_pFormatInfoCache, kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO},
};

// The file-in-app memories and their mutexes, made on first use.
const char* const kFileInAppNames[] = {kFileInAppShareMemoryName, kFileInAppShareMemoryMutexName,
                                       kLargeFileInAppShareMemoryName, kLargeFileInAppShareMemoryMutexName};

class CommonLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All names are registered before the test body runs, so an ASSERT that leaves a test early
    // does not keep any of them off the list.
    for (const std::string& name : ObjectNames()) m_cleanup.AddName(name);
    for (const SCacheUse& cache : kDetachCaches) m_cleanup.AddName(cache.szName);
    m_cleanup.AddName(kCacheMutexName);
    for (const char* name : kFileInAppNames) m_cleanup.AddName(name);
  }
  qvtest::ObjectCleanup m_cleanup;
};

TEST_F(CommonLibTest, AttachThenDetachLeavesNoThreadMappingOrObjectBehind) {
  // Taken before the first attach. The count must be the same after attach with Initialize(0) and
  // again after detach, so neither state may hold an extra thread.
  const size_t nThreads = CountThreads();
  CTokenMgr* pMgr = CTokenMgr::GetInstance();
  // The second round shows that an attach works again after a detach. The first round detaches
  // with the cache globals still null, the second with all of them filled, so detach meets both
  // cases.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(QVSafeCommonLibInit(&kModule, QV_DLL_PROCESS_ATTACH, nullptr), 1);
    CSlotInfoShareMemory* pSlots = g_pSlotInfoShareMemory.load();
    CPKCSObjectChangeEventShareMemory* pChanges = g_pObjectChangeEventShareMemory.load();
    ASSERT_NE(pSlots, nullptr);
    ASSERT_NE(pChanges, nullptr);
    EXPECT_TRUE(pSlots->IsOpen());
    EXPECT_TRUE(pChanges->IsOpen());
    // The accessors must hand out the objects that the attach published, not make others.
    EXPECT_EQ(CSlotInfoShareMemory::GetInstance(), pSlots);
    EXPECT_EQ(GetPKCSObjectChangeEventShareMemory(), pChanges);
    EXPECT_EQ(g_hModule.load(), &kModule);
    // No sibling module is configured: the library's own login table.
    EXPECT_NE(dynamic_cast<CInProcessSharedPreference*>(pMgr->GetIPSP()), nullptr);

    // What the library's attach does next, and each export then.
    ASSERT_EQ(pMgr->Initialize(0), QVR_OK);
    EXPECT_EQ(pMgr->Lock(60000), QVR_OK);
    EXPECT_EQ(pMgr->Unlock(), QVR_OK);
    // Without this check the EXPECT_FALSE after the detach would also pass for a name that had not
    // been mapped at all.
    for (const std::string& name : ObjectNames()) EXPECT_TRUE(IsMapped(name)) << name;
    // The second time round the caches are used too.
    if (round == 2) {
      for (const SCacheUse& cache : kDetachCaches) {
        ASSERT_EQ(GetICache(cache.pGlobal, cache.szName, cache.dwType), QVR_OK) << cache.szName;
        EXPECT_TRUE(IsMapped(cache.szName)) << cache.szName;
      }
      ASSERT_NE(GetFileInAppShareMemory(), nullptr);
      ASSERT_NE(GetLargeFileInAppShareMemory(), nullptr);
      for (const char* name : kFileInAppNames) EXPECT_TRUE(IsMapped(name)) << name;
    }
    EXPECT_EQ(CountThreads(), nThreads);

    ASSERT_EQ(QVSafeCommonLibInit(&kModule, QV_DLL_PROCESS_DETACH, nullptr), 1);
    // The manager object itself survives the detach and can still be called; it only reports that
    // it is no longer initialized.
    EXPECT_EQ(pMgr->IsInitialized(), 0u);
    EXPECT_EQ(pMgr->Lock(0), QVR_INVALID_HANDLE);
    EXPECT_EQ(pMgr->Finalize(), QVR_TOKENMGR_NOT_INITIALIZED);  // the detach's was the last
    EXPECT_EQ(g_pSlotInfoShareMemory.load(), nullptr);
    EXPECT_EQ(g_pObjectChangeEventShareMemory.load(), nullptr);
    for (const std::string& name : ObjectNames()) {
      EXPECT_FALSE(IsMapped(name)) << name;
      EXPECT_FALSE(HasOpenFile(name)) << name;
    }
    for (const SCacheUse& cache : kDetachCaches) {
      EXPECT_EQ(cache.pGlobal->load(), nullptr) << cache.szName;
      EXPECT_FALSE(IsMapped(cache.szName)) << cache.szName;
      EXPECT_FALSE(HasOpenFile(cache.szName)) << cache.szName;
    }
    EXPECT_FALSE(IsMapped(kCacheMutexName));
    for (const char* name : kFileInAppNames) EXPECT_FALSE(IsMapped(name)) << name;
    EXPECT_EQ(pMgr->GetIPSP(), nullptr);
    EXPECT_EQ(CountThreads(), nThreads);
    // The module handle is the one global here that keeps its value across the detach.
    EXPECT_EQ(g_hModule.load(), &kModule);
  }
  // Nobody holds the memories any more.
  plat::CSharedMemory probe;
  // Unmapping in this process is not enough: the names themselves must be gone from the system.
  // The temporaries only supply the names.
  EXPECT_EQ(probe.Open(CSlotInfoShareMemory().GetName(), 0, false), plat::ObjResult::kNotFound);
  EXPECT_EQ(probe.Open(CPKCSObjectChangeEventShareMemory().GetName(), 0, false), plat::ObjResult::kNotFound);
}

// args: "seen" to expect what the test left, "fresh" to expect nothing.
QV_TEST_CHILD(CommonLibOtherProcess) {
  QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr);
  uint32_t id = 0, dwTime = 0;
  // The single device listed by the parent is expected under slot id 1.
  bool bSlot = CSlotInfoShareMemory::GetInstance()->FindByDevName("/dev/hidraw7", &id) == 1 && id == 1;
  bool bTime = GetPKCSObjectChangeEventShareMemory()->GetChangeTime("SN7", &dwTime) == 1 && dwTime == 70;
  // Both answers are gathered before the detach below, since the accessors' objects go away with
  // it.
  bool bFresh = CSlotInfoShareMemory::GetInstance()->IsInitialized() == 0 &&
                GetPKCSObjectChangeEventShareMemory()->Exists("SN7") == 0;
  QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr);
  // Exit code 0 means the expectation held. An argument other than "seen" is treated as "fresh".
  return (args[0] == "seen" ? bSlot && bTime : bFresh) ? 0 : 1;
}

// The parent stays attached while the first child runs, which keeps the memories alive for it.
// Once the parent has detached nobody holds them, so the second child must find new, empty ones.
TEST_F(CommonLibTest, ASecondProcessSeesWhatTheFirstFoundNew) {
  ASSERT_EQ(QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr), 1);
  CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
  // Holds only if no earlier run left the memory behind; a leftover would already be initialized.
  EXPECT_EQ(pSlots->IsInitialized(), 0u);
  ASSERT_EQ(pSlots->InitSlotInfos({"/dev/hidraw7"}), 1u);
  CTokenMgr::GetInstance()->SetObjectChangeTime("SN7", 70);

  EXPECT_EQ(qvtest::RunChild("CommonLibOtherProcess", {"seen"}), 0);
  ASSERT_EQ(QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(qvtest::RunChild("CommonLibOtherProcess", {"fresh"}), 0);
}

// Calls that have nothing to do still answer 1, so the result alone does not tell whether an
// attach took place. The null globals and missing mappings show that it did not.
TEST_F(CommonLibTest, DetachWithoutAttachAndOtherReasonsDoNothing) {
  EXPECT_EQ(QVSafeCommonLibInit(nullptr, 2, nullptr), 1);
  EXPECT_EQ(CommonLibProcessAttach(3), 1);
  EXPECT_EQ(CommonLibProcessAttach2(nullptr, 3, nullptr), 1);
  EXPECT_EQ(CommonLibProcessDetachHelper(1), 1);
  EXPECT_EQ(g_pSlotInfoShareMemory.load(), nullptr);
  EXPECT_EQ(g_pObjectChangeEventShareMemory.load(), nullptr);
  EXPECT_EQ(QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(CTokenMgr::GetInstance()->IsInitialized(), 0u);
  for (const std::string& name : ObjectNames()) EXPECT_FALSE(IsMapped(name)) << name;
}

}  // namespace
