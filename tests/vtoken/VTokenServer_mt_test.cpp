// vtoken-server as a process sees it: the hidraw node served over FUSE with
// plain open/ioctl/flock calls, the fake sysfs entries, plugging and
// unplugging as inotify reports them, several processes at once, and the
// control channel.

#include "support/VTokenServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Child.h"
#include "vtoken/core/CardImage.h"
#include "vtoken/hid/HidReports.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// content check in the caller.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// When bOk is false and error is 0, no ioctl failed: either the deadline passed without a reply or
// the reply carried an impossible length.
struct SExchange {
  bool bOk = false;  // a reply came
  Bytes data;        // response data
  uint16_t wSW = 0;
  int notReadyPolls = 0;
  int error = 0;  // errno of a failed ioctl
};

// One APDU the way the host sends it: in the first feature report the frame
// fits, then polls of the largest report until the token answers 'R'.
SExchange Exchange(int fd, const Bytes& apdu) {
  SExchange x;
  const std::vector<vtoken::SHidReport> reports = vtoken::DefaultHidReports();
  for (const vtoken::SHidReport& r : reports) {
    // The frame puts 'C' and two length bytes before the command, so the 7 bytes of SELECT_MF need
    // a report of at least 10. The report's id is not part of wSize.
    if (r.wSize < apdu.size() + 3) continue;
    // One byte more than the report, for the id in front; the zeros pad the part the command does
    // not fill.
    Bytes report(size_t{r.wSize} + 1, 0);
    report[0] = r.byId;
    report[1] = 'C';
    report[2] = static_cast<uint8_t>(apdu.size() >> 8);
    report[3] = static_cast<uint8_t>(apdu.size());
    std::copy(apdu.begin(), apdu.end(), report.begin() + 4);
    // A feature ioctl returns the number of bytes transferred, so anything but the full report
    // counts as a failure.
    if (ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) !=
        static_cast<int>(report.size())) {
      x.error = errno;
      return x;
    }
    break;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    // Report 4 is 2039 bytes plus its id. After 'R' and the two length bytes, 2036 remain for data
    // and status.
    Bytes poll(2040, 0);
    poll[0] = 4;
    const int n = ioctl(fd, HIDIOCGFEATURE(poll.size()), poll.data());
    if (n < 0) {
      x.error = errno;
      return x;
    }
    if (n == 2040 && poll[1] == 'R') {
      const size_t len = (size_t{poll[2]} << 8) | poll[3];
      // The length covers the data and the two status bytes, so less than 2 cannot be a reply, and
      // more than 2036 would run past the report.
      if (len < 2 || len + 3 > 2039) return x;
      // For an 8-byte challenge the length is 10: the data is in poll[4] to poll[11] and the
      // status in poll[12] and poll[13].
      x.data.assign(poll.begin() + 4, poll.begin() + 4 + static_cast<std::ptrdiff_t>(len) - 2);
      x.wSW = static_cast<uint16_t>((poll[2 + len] << 8) | poll[3 + len]);
      x.bOk = true;
      return x;
    }
    // Counts every complete poll that did not bring an 'R' frame; the busy switch test relies on
    // this number.
    ++x.notReadyPolls;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return x;
}

const Bytes SELECT_MF = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
// The last byte is the expected length, so a good answer carries 8 bytes of data.
const Bytes GET_CHALLENGE = {0x00, 0x84, 0x00, 0x00, 0x08};
const Bytes GET_SERIAL = {0x80, 0x32, 0x00, 0x00, 0x00};

// Reads inotify events on the folder until one for `name` with `mask` comes.
bool WaitEvent(int inotifyFd, const std::string& name, uint32_t mask) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Events are read in place through a cast pointer, so the buffer needs the alignment of the
  // event structure.
  alignas(inotify_event) char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{inotifyFd, POLLIN, 0};
    // The short wait returns to the loop condition regularly, so the deadline holds even when no
    // event comes.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(inotifyFd, buf, sizeof(buf));
    // One read may bring several events. A match returns at once and gives up those behind it, so
    // callers wait for each event before they cause the next.
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      // An event about the folder itself has no name and a length of 0, so e->name must not be
      // looked at then.
      if ((e->mask & mask) != 0 && e->len > 0 && name == e->name) return true;
      // The length includes the padding after the name, which makes this step land on the next
      // event's header.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

struct ServerTest : ::testing::Test {
  void SetUp() override {
    QV_REQUIRE_VTOKEN_SERVER();
    // Starts with a single token, which gets number 0; a test that needs more plugs them itself.
    ASSERT_TRUE(server.Start(1)) << server.Error();
  }
  qvtest::VTokenServer server;
};

TEST_F(ServerTest, LaysOutNodeSysfsAndControlAndRemovesThemOnQuit) {
  const std::string root = server.Root();
  struct stat st {};
  ASSERT_EQ(stat(server.NodePath(0).c_str(), &st), 0);
  // The node is a regular file of the FUSE mount and not a character device, although it answers
  // hidraw ioctls.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(lstat((root + "/control").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The class entry is a link, as on a real system, and leads to the HID
  // device's uevent.
  const std::string cls = server.SysDir() + "/class/hidraw/hidraw0";
  // Uses lstat, because stat would follow the link and describe its target.
  ASSERT_EQ(lstat(cls.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string uevent = ReadText(cls + "/device/uevent");
  // Bus 0003 is USB; vendor and product are written as eight hex digits. The same ids have to come
  // back through HIDIOCGRAWINFO.
  EXPECT_NE(uevent.find("HID_ID=0003:00005E3A:00001011\n"), std::string::npos) << uevent;
  EXPECT_NE(uevent.find("HID_NAME=Quorvant Virtual Token\n"), std::string::npos) << uevent;
  EXPECT_NE(ReadText(cls + "/uevent").find("DEVNAME=hidraw0\n"), std::string::npos);
  const std::string desc = ReadText(cls + "/device/report_descriptor");
  const Bytes expected = vtoken::MakeHidReportDescriptor(vtoken::DefaultHidReports());
  EXPECT_EQ(Bytes(desc.begin(), desc.end()), expected);

  ASSERT_TRUE(server.Stop()) << server.Error();
  EXPECT_NE(access(root.c_str(), F_OK), 0) << "the root folder stays behind";
}

TEST_F(ServerTest, ServesDescriptorAndIdsThroughIoctl) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  int size = 0;
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0) << std::strerror(errno);
  hidraw_report_descriptor desc{};
  // HIDIOCGRDESC reads this field to learn how many bytes to hand out, so the size has to be asked
  // for first.
  desc.size = static_cast<uint32_t>(size);
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, &desc), 0) << std::strerror(errno);
  EXPECT_EQ(Bytes(desc.value, desc.value + size),
            vtoken::MakeHidReportDescriptor(vtoken::DefaultHidReports()));
  hidraw_devinfo info{};
  ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
  // The ids are signed 16-bit fields in the kernel's structure; the cast keeps an id above 7FFF
  // from comparing as a negative number.
  EXPECT_EQ(uint16_t(info.vendor), 0x5E3A);
  EXPECT_EQ(uint16_t(info.product), 0x1011);
  // A hidraw request the node does not serve must fail as an unknown ioctl and not look like a
  // lost device.
  EXPECT_EQ(ioctl(fd, HIDIOCGRAWPHYS(64), desc.value), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

TEST_F(ServerTest, SelectAndGetChallengeGoThroughTheFrames) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const SExchange select = Exchange(fd, SELECT_MF);
  ASSERT_TRUE(select.bOk) << std::strerror(select.error);
  EXPECT_EQ(select.wSW, 0x9000);
  const SExchange c1 = Exchange(fd, GET_CHALLENGE);
  const SExchange c2 = Exchange(fd, GET_CHALLENGE);
  ASSERT_TRUE(c1.bOk && c2.bOk);
  EXPECT_EQ(c1.wSW, 0x9000);
  EXPECT_EQ(c1.data.size(), 8u);
  // Two challenges in a row must differ, so a constant or repeated answer is caught.
  EXPECT_NE(c1.data, c2.data);
  // The raw request: the ATR followed by 90 00.
  const SExchange atr = Exchange(fd, {0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(atr.bOk);
  EXPECT_EQ(atr.wSW, 0x9000);
  ASSERT_FALSE(atr.data.empty());
  // 3B opens an ATR in the direct convention.
  EXPECT_EQ(atr.data[0], 0x3B);
  close(fd);
}

TEST_F(ServerTest, PlugAndUnplugGoThroughTheMount) {
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  // The watch has to stand before the first plug, or the creation could happen unseen and the wait
  // would run to its deadline.
  ASSERT_GE(inotify_add_watch(in, server.DevDir().c_str(), IN_CREATE | IN_DELETE), 0);

  const int n = server.Plug();
  ASSERT_EQ(n, 1);
  EXPECT_TRUE(WaitEvent(in, "hidraw1", IN_CREATE));
  // The sysfs entry is complete before the node shows.
  EXPECT_NE(ReadText(server.SysDir() + "/class/hidraw/hidraw1/device/uevent").find("HID_ID="),
            std::string::npos);
  EXPECT_EQ(server.List(), (std::vector<int>{0, 1}));

  // The lowest free number is taken again after an unplug, as the kernel does.
  ASSERT_TRUE(server.Unplug(0));
  EXPECT_TRUE(WaitEvent(in, "hidraw0", IN_DELETE));
  EXPECT_NE(access((server.SysDir() + "/class/hidraw/hidraw0").c_str(), F_OK), 0);
  EXPECT_NE(access(server.NodePath(0).c_str(), F_OK), 0);
  // Number 1 is still in use and 0 was just freed, so the new token becomes hidraw0 with ids of
  // its own.
  const int other = server.PlugWithIds(0x1234, 0xABCD);
  ASSERT_EQ(other, 0);
  EXPECT_TRUE(WaitEvent(in, "hidraw0", IN_CREATE));
  EXPECT_NE(ReadText(server.SysDir() + "/class/hidraw/hidraw0/device/uevent")
                .find("HID_ID=0003:00001234:0000ABCD\n"),
            std::string::npos);

  std::set<std::string> names;
  if (DIR* d = opendir(server.DevDir().c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  // The folder shows the two nodes and nothing else, so the control socket and sysfs files do not
  // leak into it.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "hidraw0", "hidraw1"}));
  close(in);
}

TEST_F(ServerTest, NodeRemovedWhileOpenAnswersNoDevice) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Exchange(fd, SELECT_MF).bOk);
  ASSERT_TRUE(server.Unplug(0));
  // The open handle outlives the node, and its ioctls report ENODEV. Opening the path again below
  // fails with ENOENT instead, as the name is gone.
  EXPECT_EQ(Exchange(fd, GET_CHALLENGE).error, ENODEV);
  int size = 0;
  EXPECT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);

  // A new token under the same name is not reached through the old handle.
  ASSERT_EQ(server.Plug(), 0);
  // A handle stays bound to the token it was opened on. Token 0 exists again, but only a new open
  // reaches it.
  EXPECT_EQ(Exchange(fd, GET_CHALLENGE).error, ENODEV);
  const int fresh = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(Exchange(fresh, GET_CHALLENGE).bOk);
  close(fresh);
  close(fd);

  // Nobody else can add or remove nodes.
  EXPECT_NE(mknod((server.DevDir() + "/hidraw5").c_str(), S_IFREG | 0600, 0), 0);
  // The node survives this attempt, as the listing below shows; only the control channel unplugs a
  // token.
  EXPECT_NE(unlink(server.NodePath(0).c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(server.List(), (std::vector<int>{0}));
}

// Exit codes: 0 when the lock was free, 1 when somebody else holds it, 2 when the node cannot be
// opened, 3 for another flock error. Closing the handle gives the lock back.
QV_TEST_CHILD(TryLockNode) {
  const int fd = open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  const int rc = flock(fd, LOCK_EX | LOCK_NB);
  close(fd);
  return rc == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 3);
}

TEST_F(ServerTest, FlockOnTheNodeExcludesOtherProcesses) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  // The child opens the node itself, so its lock competes with the parent's and is not the same
  // one inherited.
  EXPECT_EQ(qvtest::RunChild("TryLockNode", {server.NodePath(0)}), 1);
  ASSERT_EQ(flock(fd, LOCK_UN), 0);
  EXPECT_EQ(qvtest::RunChild("TryLockNode", {server.NodePath(0)}), 0);
  close(fd);
}

// Runs exchanges on a node, each under an exclusive flock as the host port
// does, and checks every answer: the SELECT's status and the challenge's
// length.
QV_TEST_CHILD(ExchangeUnderLock) {
  // Exit codes tell the steps apart: 2 open, 3 lock, 4 SELECT, 5 challenge; 0 means every round
  // was right.
  const int fd = open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  const int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i) {
    // Waits for the lock without a limit. An exchange is a send followed by polls, so both have to
    // happen under one lock or another process could send its own command in between.
    if (flock(fd, LOCK_EX) != 0) return 3;
    const SExchange select = Exchange(fd, SELECT_MF);
    const SExchange challenge = Exchange(fd, GET_CHALLENGE);
    flock(fd, LOCK_UN);
    if (!select.bOk || select.wSW != 0x9000) return 4;
    if (!challenge.bOk || challenge.wSW != 0x9000 || challenge.data.size() != 8) return 5;
  }
  close(fd);
  return 0;
}

TEST_F(ServerTest, SeveralProcessesExchangeAtOnce) {
  ASSERT_EQ(server.Plug(), 1);
  // Two processes share token 0 and take turns through flock; a third works
  // on token 1 at the same time.
  std::vector<pid_t> children = {
      qvtest::SpawnChild("ExchangeUnderLock", {server.NodePath(0), "40"}),
      qvtest::SpawnChild("ExchangeUnderLock", {server.NodePath(0), "40"}),
      qvtest::SpawnChild("ExchangeUnderLock", {server.NodePath(1), "40"}),
  };
  // EXPECT and not ASSERT, so the remaining children are still waited for when one of them fails.
  for (pid_t pid : children) EXPECT_EQ(qvtest::WaitChild(pid), 0);
}

TEST_F(ServerTest, DefaultTokensHaveTheirOwnSerialNumbers) {
  ASSERT_EQ(server.Plug(), 1);
  const int fd0 = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  const int fd1 = open(server.NodePath(1).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(fd0 >= 0 && fd1 >= 0);
  const SExchange sn0 = Exchange(fd0, GET_SERIAL);
  const SExchange sn1 = Exchange(fd1, GET_SERIAL);
  ASSERT_TRUE(sn0.bOk && sn1.bOk);
  EXPECT_EQ(sn0.wSW, 0x9000);
  // Both tokens were made without an image, so equal answers would mean that the default serial is
  // shared.
  EXPECT_NE(sn0.data, sn1.data);
  close(fd0);
  close(fd1);
}

TEST_F(ServerTest, ServesATokenFromAnImageFile) {
  vtoken::SImageOptions options;
  options.serial = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  const std::string image = server.Root() + "/token.img";
  ASSERT_EQ(vtoken::CCardImage::MakeDefault(options).Save(image), 0u);
  const int n = server.Plug(image);
  ASSERT_EQ(n, 1);
  const int fd = open(server.NodePath(n).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const SExchange sn = Exchange(fd, GET_SERIAL);
  ASSERT_TRUE(sn.bOk);
  // The serial number forms the last 8 bytes of the response; what stands before it is not
  // compared.
  const Bytes tail(sn.data.end() - 8, sn.data.end());
  EXPECT_EQ(tail, options.serial);
  close(fd);

  // A plug that fails must not use up a number or leave a node behind, which the listing confirms.
  EXPECT_EQ(server.Plug(server.Root() + "/missing.img"), -1);
  EXPECT_EQ(server.List(), (std::vector<int>{0, 1}));
}

TEST_F(ServerTest, BusyAndLatencySwitchesReachTheToken) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server.SetBusyPolls(0, 6));
  SExchange x = Exchange(fd, GET_CHALLENGE);
  ASSERT_TRUE(x.bOk);
  // At least 6, since the token may need further polls for the command itself.
  EXPECT_GE(x.notReadyPolls, 6);
  // Busy polls are switched off again so that the time measured below comes from the latency
  // alone.
  ASSERT_TRUE(server.SetBusyPolls(0, 0));
  ASSERT_TRUE(server.SetLatency(0, 40));
  const auto start = Clock::now();
  x = Exchange(fd, GET_CHALLENGE);
  ASSERT_TRUE(x.bOk);
  // Only a lower bound is checked; an upper one would depend on the load of the machine.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  close(fd);
}

TEST_F(ServerTest, CountsTheCommandsHandedToTheCardByClassAndInstruction) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const long before = server.CommandCount(0, 0x00, 0x84);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(Exchange(fd, GET_CHALLENGE).bOk);
  ASSERT_TRUE(Exchange(fd, GET_CHALLENGE).bOk);
  ASSERT_TRUE(Exchange(fd, SELECT_MF).bOk);
  // Three commands were sent, but the SELECT has another instruction, so the count rises by 2.
  EXPECT_EQ(server.CommandCount(0, 0x00, 0x84), before + 2);
  EXPECT_EQ(server.Command("count 0 00 84"), "ok " + std::to_string(before + 2));
  EXPECT_EQ(server.Command("count 0 80 30"), "ok 0");
  // Further header bytes narrow the count down.
  EXPECT_EQ(server.CommandCount(0, {0x00, 0x84, 0x00, 0x00, GET_CHALLENGE.back()}), before + 2);
  EXPECT_EQ(server.CommandCount(0, {0x00, 0x84, 0x00, 0x00, 0x10}), 0);
  EXPECT_EQ(server.CommandCount(0, {0x00, 0xA4, 0x00}), 1);
  // So do the first two data bytes, the file a select names.
  EXPECT_EQ(server.CommandCount(0, SELECT_MF), 1);
  EXPECT_EQ(server.CommandCount(0, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}), 0);
  EXPECT_EQ(server.Command("count 0 00 A4 00 00 02 3F 00"), "ok 1");
  close(fd);
}

TEST_F(ServerTest, KeyIdCryptSwitchReachesTheCard) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Without a running context the key-id form answers 6985; switched off, 6A86.
  const Bytes withKeyId = {0x80, 0xA2, 0x81, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  SExchange x = Exchange(fd, withKeyId);
  ASSERT_TRUE(x.bOk);
  EXPECT_EQ(x.wSW, 0x6985);
  // The same bytes are sent before and after the switch, so the changed status can only come from
  // it. Switching back on must bring the first status back.
  ASSERT_TRUE(server.SetCryptDataWithKeyId(0, false));
  x = Exchange(fd, withKeyId);
  ASSERT_TRUE(x.bOk);
  EXPECT_EQ(x.wSW, 0x6A86);
  ASSERT_TRUE(server.SetCryptDataWithKeyId(0, true));
  EXPECT_EQ(Exchange(fd, withKeyId).wSW, 0x6985);
  close(fd);
}

TEST_F(ServerTest, FailsTheNthCommandWithTheStatusAskedForWithoutTheCard) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(server.PendingFailure(0), 0);
  const long before = server.CommandCount(0, 0x00, 0x84);
  // Counts commands of any kind: the challenge is 1, the SELECT is 2, and the second challenge is
  // the third command and gets 6A84. The fourth passes again, as a failure fires only once.
  ASSERT_TRUE(server.FailCommand(0, 3, 0x6A84));
  EXPECT_EQ(server.PendingFailure(0), 3);
  const Bytes* commands[] = {&GET_CHALLENGE, &SELECT_MF, &GET_CHALLENGE, &GET_CHALLENGE};
  const uint16_t expected[] = {0x9000, 0x9000, 0x6A84, 0x9000};
  for (size_t i = 0; i < 4; ++i) {
    const SExchange x = Exchange(fd, *commands[i]);
    ASSERT_TRUE(x.bOk) << i;
    EXPECT_EQ(x.wSW, expected[i]) << i;
    if (x.wSW != 0x9000) {
      EXPECT_TRUE(x.data.empty());
    }
  }
  EXPECT_EQ(server.PendingFailure(0), 0);
  EXPECT_EQ(server.CommandCount(0, 0x00, 0x84), before + 2);  // the failed one never reached the card
  ASSERT_TRUE(server.FailCommand(0, 1, 0x6F00));
  // A position of 0 takes back the failure armed just before.
  ASSERT_TRUE(server.FailCommand(0, 0, 0x6F00));  // disarmed
  EXPECT_EQ(Exchange(fd, GET_CHALLENGE).wSW, 0x9000);
  close(fd);
}

TEST_F(ServerTest, SavesTheImageOfAToken) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Exchange(fd, SELECT_MF).wSW, 0x9000);
  close(fd);
  const std::string image = server.Root() + "/saved.img";
  ASSERT_TRUE(server.SaveImage(0, image));
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // The saved image is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  vtoken::CCardImage loaded;
  EXPECT_EQ(loaded.Load(image), 0u);
  ASSERT_NE(loaded.MF(), nullptr);
  // The saved image serves a token of its own, the same card again.
  const int n = server.Plug(image);
  ASSERT_EQ(n, 1);
  // Neither a folder that does not exist nor a token that is not plugged may be reported as saved.
  EXPECT_FALSE(server.SaveImage(0, server.Root() + "/no/such/folder/x.img"));
  EXPECT_FALSE(server.SaveImage(7, image));
}

TEST_F(ServerTest, ControlRefusesWhatItDoesNotKnow) {
  // Numbers are read strictly: a header byte has exactly two hex digits, so 8, 180 and +8 are
  // refused, and a status has four. A count takes from two to seven bytes; one of the lines here
  // gives eight.
  for (const char* line : {"", "hello", "unplug", "unplug 7", "unplug x", "list 1", "set 0 speed 1",
                           "set 9 busy 1", "set 0 busy -1", "plug id=12:34", "quit now",
                           "count 0 80", "count 9 80 30", "count 0 80 30 00 00 00 00 00 00", "set 0 keyidcrypt 2", "count 0 8 30", "count 0 80 3G", "count 0 180 30", "count 0 +8 30",
                           "fail", "fail 9", "fail 0 1", "fail 0 x 6F00", "fail 0 1 6F", "fail 0 1 6FZZ",
                           "fail 0 1 16F00", "save", "save 0", "save 9 /tmp/x.img"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(server.Command(line).rfind("err ", 0), 0u);
  }
  // None of the refused lines may have plugged or unplugged anything on the way.
  EXPECT_EQ(server.List(), (std::vector<int>{0}));
}

TEST_F(ServerTest, StopsCleanlyOnSigtermWithANodeOpen) {
  const int fd = open(server.NodePath(0).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string root = server.Root();
  // The signal bypasses the control channel; Stop then has to find a server that ended in good
  // order.
  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  EXPECT_TRUE(server.Stop()) << server.Error();
  // The node is gone with its server; the open handle no longer reaches it.
  int size = 0;
  EXPECT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), -1);
  // ENOTCONN is what FUSE answers once the serving process is gone, unlike the ENODEV of a single
  // unplugged node.
  EXPECT_EQ(errno, ENOTCONN);
  close(fd);
  EXPECT_NE(access(root.c_str(), F_OK), 0);
}

}  // namespace
