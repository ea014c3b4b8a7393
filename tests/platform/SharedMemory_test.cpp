#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/Child.h"
#include "support/NamedObjectTest.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

using plat::CSharedMemory;
using plat::ObjResult;

constexpr size_t kSize = 352;

bool AllZero(const CSharedMemory& m) {
  const auto* p = static_cast<const uint8_t*>(m.Data());
  return std::all_of(p, p + m.Size(), [](uint8_t b) { return b == 0; });
}

class SharedMemoryTest : public qvtest::NamedObjectTest {
 protected:
  qvtest::TempDir m_dir;
};

// args: name, size, what to expect ("marker" or "zero"), what to write.
// Exit 0 when the memory matched, and the byte is then written.
QV_TEST_CHILD(MemoryCheck) {
  CSharedMemory m;
  if (m.Open(args[0], std::stoul(args[1]), true) != ObjResult::kOk) return 2;
  auto* p = static_cast<uint8_t*>(m.Data());
  if (args[2] == "zero") {
    if (!m.Created() || !AllZero(m)) return 3;
  } else {
    if (m.Created() || p[0] != std::stoi(args[2])) return 4;
  }
  p[1] = static_cast<uint8_t>(std::stoi(args[3]));
  return 0;
}

TEST_F(SharedMemoryTest, ZeroedForTheFirstHolderSharedWithTheNextZeroedAgainAfterAll) {
  std::string name = Name();
  {
    CSharedMemory m;
    ASSERT_EQ(m.Open(name, kSize, true), ObjResult::kOk);
    EXPECT_TRUE(m.Created());
    ASSERT_EQ(m.Size(), kSize);
    EXPECT_TRUE(AllZero(m));
    static_cast<uint8_t*>(m.Data())[0] = 0x5A;
    std::memset(static_cast<uint8_t*>(m.Data()) + 2, 0xEE, kSize - 2);

    // Another process sees the data and writes its answer.
    EXPECT_EQ(qvtest::RunChild("MemoryCheck", {name, std::to_string(kSize), "90", "7"}), 0);
    EXPECT_EQ(static_cast<uint8_t*>(m.Data())[1], 7);

    // So does a second open in this process.
    CSharedMemory second;
    ASSERT_EQ(second.Open(name, kSize, true), ObjResult::kOk);
    EXPECT_FALSE(second.Created());
    EXPECT_EQ(static_cast<uint8_t*>(second.Data())[1], 7);
  }
  // Every holder closed: the memory starts over, whatever was in it.
  EXPECT_EQ(qvtest::RunChild("MemoryCheck", {name, std::to_string(kSize), "zero", "1"}), 0);
  CSharedMemory m;
  ASSERT_EQ(m.Open(name, kSize, true), ObjResult::kOk);
  EXPECT_TRUE(m.Created());
  EXPECT_TRUE(AllZero(m));
}

// args: name, marker file. Holds the memory, writes to it, then waits to die.
QV_TEST_CHILD(MemoryHoldForever) {
  CSharedMemory m;
  if (m.Open(args[0], kSize, true) != ObjResult::kOk) return 2;
  static_cast<uint8_t*>(m.Data())[0] = 0x33;
  qvtest::TouchFile(args[1]);
  for (;;) pause();
}

TEST_F(SharedMemoryTest, HolderThatDiesEndsItsHold) {
  std::string name = Name();
  std::string marker = m_dir.Path() + "/held";
  pid_t pid = qvtest::SpawnChild("MemoryHoldForever", {name, marker});
  ASSERT_TRUE(qvtest::WaitForFile(marker));
  {
    CSharedMemory m;
    ASSERT_EQ(m.Open(name, 0, false), ObjResult::kOk);  // held: it exists
    EXPECT_EQ(m.Size(), kSize);
    EXPECT_EQ(static_cast<uint8_t*>(m.Data())[0], 0x33);
  }
  kill(pid, SIGKILL);
  EXPECT_EQ(qvtest::WaitChild(pid), 128 + SIGKILL);
  CSharedMemory m;
  EXPECT_EQ(m.Open(name, 0, false), ObjResult::kNotFound);  // nobody holds it
  ASSERT_EQ(m.Open(name, kSize, true), ObjResult::kOk);
  EXPECT_TRUE(m.Created());
  EXPECT_TRUE(AllZero(m));
}

TEST_F(SharedMemoryTest, ExistingMemoryOfAnotherSizeIsRefused) {
  std::string name = Name();
  CSharedMemory held;
  ASSERT_EQ(held.Open(name, 4096, true), ObjResult::kOk);
  for (size_t size : {size_t{100}, size_t{4095}, size_t{4097}, size_t{8192}}) {
    SCOPED_TRACE(size);
    CSharedMemory m;
    EXPECT_EQ(m.Open(name, size, true), ObjResult::kWrongSize);
    EXPECT_FALSE(m.IsOpen());
  }
  CSharedMemory any;
  ASSERT_EQ(any.Open(name, 0, false), ObjResult::kOk);
  EXPECT_EQ(any.Size(), 4096u);
}

TEST_F(SharedMemoryTest, LeftoverFileOfAnySizeIsMadeAnewWithoutSigbus) {
  std::string name = Name();
  // A file left behind, smaller than the memory: mapping it as it is would
  // fault on the first touch past its end.
  std::string path = "/dev/shm/" + plat::NamedObjectName(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 10), 0);
  ASSERT_EQ(write(fd, "stale", 5), 5);
  close(fd);

  CSharedMemory m;
  ASSERT_EQ(m.Open(name, 8192, true), ObjResult::kOk);
  EXPECT_TRUE(m.Created());
  EXPECT_TRUE(AllZero(m));  // reads every byte
  std::memset(m.Data(), 1, m.Size());
}

TEST_F(SharedMemoryTest, BadArgumentsAreRefused) {
  CSharedMemory m;
  EXPECT_EQ(m.Open(Name(), 0, true), ObjResult::kInvalidParam);
  EXPECT_EQ(m.Open("", kSize, true), ObjResult::kInvalidName);
  EXPECT_EQ(m.Open(std::string(300, 'n'), kSize, true), ObjResult::kInvalidName);
  EXPECT_FALSE(m.IsOpen());
  EXPECT_EQ(m.Data(), nullptr);
}

// ---- fork ----

// The descriptor of this process that has the file at path open, or -1.
int FindDescriptor(const std::string& path) {
  struct stat want {};
  if (stat(path.c_str(), &want) != 0) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return fd;
  }
  return -1;
}

TEST_F(SharedMemoryTest, ForkedChildHoldsInItsOwnRight) {
  std::string name = Name();
  auto m = std::make_unique<CSharedMemory>();
  ASSERT_EQ(m->Open(name, kSize, true), ObjResult::kOk);
  static_cast<uint8_t*>(m->Data())[0] = 90;
  std::string path = "/dev/shm/" + m->ObjectName();
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);

  pid_t pid = fork();
  if (pid == 0) {
    char c = 0;
    int rc = 0;
    if (static_cast<uint8_t*>(m->Data())[0] != 90) rc = 1;
    // Its own open file description, not the parent's. (kcmp may be
    // unavailable; then only the behaviour below is checked.)
    int fd = FindDescriptor(path);
    if (fd < 0) rc = 2;
    long same = syscall(SYS_kcmp, getppid(), getpid(), 0 /* KCMP_FILE */, fd, fd);
    if (same == 0) rc = 3;
    if (write(toParent[1], "h", 1) != 1) rc = 4;  // holding; the parent closes now
    if (read(toChild[0], &c, 1) != 1) rc = 5;
    if (static_cast<uint8_t*>(m->Data())[0] != 90) rc = 6;  // still alive: we hold it
    static_cast<uint8_t*>(m->Data())[1] = 8;
    m->Close();
    if (write(toParent[1], "c", 1) != 1) rc = 7;
    if (read(toChild[0], &c, 1) != 1) rc = 8;
    _exit(rc);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  m.reset();
  // The parent closed; the child's hold keeps the memory alive.
  EXPECT_EQ(qvtest::RunChild("MemoryCheck", {name, std::to_string(kSize), "90", "3"}), 0);
  ASSERT_EQ(write(toChild[1], "go", 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  // The child closed too (and lives on): the memory has ended.
  EXPECT_EQ(qvtest::RunChild("MemoryCheck", {name, std::to_string(kSize), "zero", "0"}), 0);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

}  // namespace
