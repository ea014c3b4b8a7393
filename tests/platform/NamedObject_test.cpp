// Names and access of named objects: escaping, prefix, mode, per-user
// redirection of squatted names, and other users kept out.

#include "platform/NamedObject.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "support/Child.h"
#include "support/NamedObjectTest.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

using plat::CNamedMutex;
using plat::CSharedMemory;
using plat::ObjResult;

// Used both as user and as group number for "somebody else".
constexpr uid_t kNobody = 65534;

// On Linux, shared memory objects appear as files in this folder, so the tests can inspect or
// plant them with ordinary file calls.
std::string PathOf(const std::string& objectName) { return "/dev/shm/" + objectName; }

// Sets the name prefix for a block, restoring the test process's one after.
class ScopedPrefix {
 public:
  explicit ScopedPrefix(const char* prefix) : m_old(qvtest::NamePrefix()) {
    // Null removes the variable, so that the setting gets its turn; an empty string keeps it set,
    // with an empty value.
    if (prefix != nullptr) {
      setenv(plat::kNamePrefixEnv, prefix, 1);
    } else {
      unsetenv(plat::kNamePrefixEnv);
    }
  }
  ~ScopedPrefix() { setenv(plat::kNamePrefixEnv, m_old.c_str(), 1); }

 private:
  std::string m_old;
};

TEST(NamedObjectName, EscapesWithoutLosingOrMergingNames) {
  ScopedPrefix prefix("");
  // The percent sign is escaped too, which keeps names apart: "a/b" becomes "a%2Fb", while a name
  // already spelled "a%2Fb" becomes "a%252Fb". A dot is escaped at the start only, so ".." turns
  // into "%2E." and cannot mean the parent folder. One "Global\" is taken off the front; a second
  // one belongs to the name.
  struct Case {
    const char* name;
    const char* objectName;
  } cases[] = {
      {"QVNT09F13C65-327E-LogMutex", "QVNT09F13C65-327E-LogMutex"},
      {"Global\\QV_RW_QVNT09F13C65-ABBA39888D02", "QV_RW_QVNT09F13C65-ABBA39888D02"},
      {"/dev/hidraw0", "%2Fdev%2Fhidraw0"},
      {"a\\b", "a%5Cb"},
      {"a%2Fb", "a%252Fb"},
      {".hidden", "%2Ehidden"},
      {"..", "%2E."},
      {"x.y", "x.y"},
      {"Global\\Global\\x", "Global%5Cx"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::NamedObjectName(c.name), c.objectName) << c.name;
  // The length is given because a plain literal would end at the zero byte.
  EXPECT_EQ(plat::NamedObjectName(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(plat::NamedObjectName(""), "");
  EXPECT_EQ(plat::NamedObjectName("Global\\"), "");
}

TEST(NamedObjectName, PrefixFromEnvironmentElseSetting) {
  // The slash shows that the prefix is escaped along with the name. In the second block the
  // environment wins although the setting is still there.
  qvtest::TempSettings settings({{std::string(plat::kNamePrefixSetting), "cfg/"}});
  {
    ScopedPrefix prefix(nullptr);
    EXPECT_EQ(plat::NamedObjectName("Global\\m"), "cfg%2Fm");
  }
  {
    ScopedPrefix prefix("env-");
    EXPECT_EQ(plat::NamedObjectName("Global\\m"), "env-m");
  }
}

class NamedObjectAccess : public qvtest::NamedObjectTest {
 protected:
  static bool IsRoot() { return geteuid() == 0; }
};

TEST_F(NamedObjectAccess, NewObjectsAreForTheOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so the modes seen below are those the code asked for.
  // The results are kept and checked after the umask is restored, because a failing ASSERT would
  // leave the test with the umask still open.
  mode_t old = umask(0);
  CNamedMutex mutex;
  CSharedMemory memory;
  ObjResult rm = mutex.Open(Name("-m"));
  ObjResult rs = memory.Open(Name("-s"), 64, true);
  umask(old);
  ASSERT_EQ(rm, ObjResult::kOk);
  ASSERT_EQ(rs, ObjResult::kOk);
  for (const std::string& objectName : {mutex.ObjectName(), memory.ObjectName()}) {
    struct stat st {};
    ASSERT_EQ(stat(PathOf(objectName).c_str(), &st), 0) << objectName;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << objectName;
    EXPECT_EQ(st.st_uid, geteuid());
  }
  EXPECT_FALSE(mutex.Redirected());
  EXPECT_FALSE(memory.Redirected());
}

TEST_F(NamedObjectAccess, GroupSettingSharesWithThatGroup) {
  gid_t gid = getegid();
  // The group is given by number here; the next test gives it by name.
  qvtest::TempSettings settings({{std::string(plat::kObjectGroupSetting), std::to_string(gid)}});
  CNamedMutex mutex;
  CSharedMemory memory;
  ASSERT_EQ(mutex.Open(Name("-m")), ObjResult::kOk);
  ASSERT_EQ(memory.Open(Name("-s"), 64, true), ObjResult::kOk);
  for (const std::string& objectName : {mutex.ObjectName(), memory.ObjectName()}) {
    struct stat st {};
    ASSERT_EQ(stat(PathOf(objectName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gid);
  }
}

TEST_F(NamedObjectAccess, GroupMemberMayUseAnObjectOfAnotherOwner) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make an object of another owner";
  struct group* nogroup = getgrgid(kNobody);
  if (nogroup == nullptr) GTEST_SKIP() << "no group 65534";
  qvtest::TempSettings settings({{std::string(plat::kObjectGroupSetting), nogroup->gr_name}});
  std::string name = Name("-s");
  std::string path = PathOf(plat::NamedObjectName(name));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The object now belongs to a different user, but its group is the configured one and others
  // have no access. That is enough for it to be used under its plain name. It is still empty, and
  // Open with the create flag has to cope with that.
  ASSERT_EQ(fchown(fd, kNobody, kNobody), 0);
  ASSERT_EQ(fchmod(fd, 0660), 0);
  close(fd);
  CSharedMemory memory;
  ASSERT_EQ(memory.Open(name, 64, true), ObjResult::kOk);
  EXPECT_FALSE(memory.Redirected());
}

// How a squatter prepares the name before we open it.
struct Squat {
  const char* what;
  bool bNeedsRoot;
  std::function<void(const std::string& path)> make;
};

void MakeFile(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(fchown(fd, uid, gid), 0);
  // Set explicitly because the umask may take bits away from the mode passed to open(). The size
  // of 4096 set above serves later as a mark that the file was left alone.
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

// Each entry departs from a private file of our own in one respect: owner, a permission bit for
// others, a group that is not configured, or the kind of object. The first needs root because
// giving a file away does.
const Squat kSquats[] = {
    {"another owner", true, [](const std::string& p) { MakeFile(p, 0600, kNobody, kNobody); }},
    {"writable by others", false, [](const std::string& p) { MakeFile(p, 0602, geteuid(), getegid()); }},
    {"readable by others", false, [](const std::string& p) { MakeFile(p, 0604, geteuid(), getegid()); }},
    {"open to a group not configured", false, [](const std::string& p) { MakeFile(p, 0660, geteuid(), getegid()); }},
    {"a symbolic link", false, [](const std::string& p) { ASSERT_EQ(symlink("/tmp/elsewhere", p.c_str()), 0); }},
    {"a folder", false, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
};

void RemovePath(const std::string& path) {
  // unlink() fails on a folder, which then goes to rmdir().
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

TEST_F(NamedObjectAccess, SquattedNameIsNotUsedButThePerUserName) {
  for (const Squat& squat : kSquats) {
    SCOPED_TRACE(squat.what);
    if (squat.bNeedsRoot && !IsRoot()) continue;
    std::string name = Name("-x");
    std::string objectName = plat::NamedObjectName(name);
    // The fallback name adds the effective user id, such as "-u1000" for user 1000.
    std::string perUser = objectName + "-u" + std::to_string(geteuid());
    squat.make(PathOf(objectName));

    {
      CNamedMutex mutex;
      ASSERT_EQ(mutex.Open(name), ObjResult::kOk);
      EXPECT_TRUE(mutex.Redirected());
      EXPECT_EQ(mutex.ObjectName(), perUser);
      EXPECT_EQ(mutex.Wait(0), plat::kWaitObject0);
      EXPECT_TRUE(mutex.Release());
    }
    // The mutex and the memory share one fallback name here. Without this removal the memory below
    // would find the mutex's object in its place.
    plat::RemoveNamedObject(perUser);
    {
      CSharedMemory memory;
      ASSERT_EQ(memory.Open(name, 64, true), ObjResult::kOk);
      EXPECT_TRUE(memory.Redirected());
      EXPECT_EQ(memory.ObjectName(), perUser);
    }
    plat::RemoveNamedObject(perUser);

    // The squatter's object is untouched.
    struct stat st {};
    // Uses lstat() so that a symbolic link is looked at itself and not followed to its target.
    EXPECT_EQ(lstat(PathOf(objectName).c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 4096);
    }
    RemovePath(PathOf(objectName));
  }
}

TEST_F(NamedObjectAccess, BothNamesSquattedFailsTheOpen) {
  std::string name = Name("-x");
  std::string objectName = plat::NamedObjectName(name);
  MakeFile(PathOf(objectName), 0666, geteuid(), getegid());
  // The fallback name has to pass the same checks as the plain one. With both taken there is no
  // third choice, and the open fails.
  MakeFile(PathOf(objectName + "-u" + std::to_string(geteuid())), 0666, geteuid(), getegid());
  CNamedMutex mutex;
  EXPECT_EQ(mutex.Open(name), ObjResult::kAccessDenied);
  CSharedMemory memory;
  EXPECT_EQ(memory.Open(name, 64, true), ObjResult::kAccessDenied);
  EXPECT_FALSE(mutex.IsOpen());
  EXPECT_FALSE(memory.IsOpen());
}

TEST_F(NamedObjectAccess, FileThatIsNoMutexIsRefused) {
  // Zeros are refused at each size, from an empty file to a full page. Even the empty file counts
  // as an existing object of the wrong kind and is not quietly set up as a new mutex.
  for (off_t size : {off_t{0}, off_t{10}, off_t{48}, off_t{4096}}) {
    SCOPED_TRACE(size);
    std::string name = Name("-m");
    std::string path = PathOf(plat::NamedObjectName(name));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // zeros: no mutex in it
    close(fd);
    CNamedMutex mutex;
    EXPECT_EQ(mutex.Open(name), ObjResult::kWrongSize);
    unlink(path.c_str());
  }
}

// args: mutex object name, memory object name, mutex name, memory name.
// Runs as another user and must not get at the objects.
QV_TEST_CHILD(OtherUserKeptOut) {
  // The group has to change first, since the process may no longer change it once it has given up
  // root.
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
  for (const std::string& objectName : {args[0], args[1]}) {
    for (int flags : {O_RDWR, O_RDONLY}) {
      int fd = open(PathOf(objectName).c_str(), flags);
      if (fd >= 0 || errno != EACCES) return 3;
    }
  }
  // Through the platform the names lead to objects of this user's own.
  CSharedMemory memory;
  // Opens without creating, so "not found" shows that the parent's memory is not reachable and
  // that this user has no object of that name either.
  if (memory.Open(args[3], 0, false) != ObjResult::kNotFound) return 4;
  CNamedMutex mutex;
  if (mutex.Open(args[2]) != ObjResult::kOk) return 5;
  int rc = 0;
  if (!mutex.Redirected() || mutex.ObjectName() == args[0]) rc = 6;
  if (mutex.Wait(0) != plat::kWaitObject0) rc = 7;  // not the parent's: that one is held
  mutex.Release();
  // The child created this object under its own user's name, so it also removes it.
  plat::RemoveNamedObject(mutex.ObjectName());
  return rc;
}

TEST_F(NamedObjectAccess, OtherUserCannotOpenTheObjects) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run a child as another user";
  std::string mutexName = Name("-m");
  std::string memoryName = Name("-s");
  CNamedMutex mutex;
  CSharedMemory memory;
  ASSERT_EQ(mutex.Open(mutexName), ObjResult::kOk);
  ASSERT_EQ(memory.Open(memoryName, 64, true), ObjResult::kOk);
  // Held during the child's run, so a wait that succeeds there at once must be on a different
  // mutex.
  ASSERT_EQ(mutex.Wait(0), plat::kWaitObject0);
  EXPECT_EQ(qvtest::RunChild("OtherUserKeptOut", {mutex.ObjectName(), memory.ObjectName(), mutexName, memoryName}),
            0);
  EXPECT_TRUE(mutex.Release());
}

}  // namespace
