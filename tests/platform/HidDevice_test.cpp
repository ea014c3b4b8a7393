// The hidraw port: report-descriptor parsing, interface-path names, errno
// mapping, discovery over a sysfs tree, and opened devices of the virtual
// token served through the kernel (ioctl, flock, unplug).

#include "platform/HidDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/posix/HidErrors.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::SHidValueCaps;

// Report Size 8, then per report: Report ID, Usage, Report Count, Feature
// (Data, Var, Abs), as the token announces its reports.
Bytes TokenDescriptor(const std::vector<SHidValueCaps>& reports) {
  Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
  for (const SHidValueCaps& r : reports) {
    d.insert(d.end(), {0x85, r.byReportId, 0x09, r.byReportId});
    // Counts up to 255 take a one-byte item and larger ones a two-byte item, low byte first: 64 is
    // written as 0x95 0x40, 2039 (0x07F7) as 0x96 0xF7 0x07. A count above 65535 would not fit
    // either form.
    if (r.ulReportCount <= 0xFF) {
      d.insert(d.end(), {0x95, static_cast<uint8_t>(r.ulReportCount)});
    } else {
      d.insert(d.end(), {0x96, static_cast<uint8_t>(r.ulReportCount), static_cast<uint8_t>(r.ulReportCount >> 8)});
    }
    d.insert(d.end(), {0xB1, 0x02});
  }
  d.push_back(0xC0);
  return d;
}

// Id and byte count of each report, the id byte not counted. The server fixture's discovery test
// compares what the virtual token announces with this same list, so the list and the token must
// change together. The buffers in Transmit follow from it as well: 64 + 1 bytes for report 1 and
// 2039 + 1 for report 4.
const std::vector<SHidValueCaps> kTokenReports = {{1, 64}, {2, 256}, {3, 1024}, {4, 2039}};

TEST(HidDescriptor, FeatureValueCapsInDescriptorOrder) {
  struct Case {
    const char* what;
    Bytes descriptor;
    std::vector<SHidValueCaps> expected;
  };
  // In the pop case, id 1 and count 32 are pushed, then id 2 and count 64 yield {2, 64}; after the
  // pop the next Feature item yields {1, 32} with no new id or count given. In the four-byte case,
  // 00 01 00 00 reads low byte first as 256, and the long item 0xFE states two data bytes, so AA
  // and BB must be stepped over before the Feature item is found.
  const Case cases[] = {
      {"the token's four reports", TokenDescriptor(kTokenReports), kTokenReports},
      {"listed order kept", TokenDescriptor({{3, 1024}, {1, 64}, {2, 256}}), {{3, 1024}, {1, 64}, {2, 256}}},
      {"no report id", {0x75, 0x08, 0x95, 0x40, 0xB1, 0x02}, {{0, 64}}},
      {"input, output, array and 1-bit features are no values",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x91, 0x02, 0xB1, 0x00, 0x75, 0x01, 0xB1, 0x02},
       {}},
      {"pop restores id, size and count",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x20, 0xA4, 0x85, 0x02, 0x95, 0x40, 0xB1, 0x02, 0xB4, 0xB1, 0x02},
       {{2, 64}, {1, 32}}},
      {"four-byte count, local items and a long item skipped",
       {0x75, 0x08, 0x85, 0x05, 0x97, 0x00, 0x01, 0x00, 0x00, 0x09, 0x01, 0xFE, 0x02, 0x10, 0xAA, 0xBB,
        0xB2, 0x02, 0x00},
       {{5, 256}}},
      {"empty descriptor", {}, {}},
  };
  for (const Case& c : cases) {
    // The list starts with an entry that belongs to no case, so a parser that appended, or left
    // the list alone when it found nothing, would fail. Finding no values is still a success.
    std::vector<SHidValueCaps> caps = {{9, 9}};
    EXPECT_TRUE(plat::ParseHidFeatureValueCaps(c.descriptor, caps)) << c.what;
    EXPECT_EQ(caps, c.expected) << c.what;
  }
}

TEST(HidDescriptor, MalformedDescriptorsAreRefused) {
  // Seventeen pushes without a pop must be refused, so the depth of saved states has to stay
  // bounded below that, however long the descriptor is.
  Bytes deepPush;
  for (int i = 0; i < 17; ++i) deepPush.push_back(0xA4);
  // The cut-short items state more data than follows: 0x96 needs two bytes and gets one, the long
  // item states five and gets one. The last id is 0x0100, that is 256, which a one-byte report id
  // cannot hold; cutting it down would turn it into id 0.
  const std::pair<const char*, Bytes> cases[] = {
      {"item cut short", {0x75, 0x08, 0x96, 0x00}},
      {"long item cut short", {0xFE, 0x05, 0x10, 0x00}},
      {"pop without push", {0xB4}},
      {"push too deep", deepPush},
      {"report id above 255", {0x86, 0x00, 0x01}},
  };
  for (const auto& [what, descriptor] : cases) {
    std::vector<SHidValueCaps> caps;
    EXPECT_FALSE(plat::ParseHidFeatureValueCaps(descriptor, caps)) << what;
  }
}

TEST(HidInterfacePath, OnlyTheCanonicalFormParses) {
  plat::SHidInterfacePath parts;
  ASSERT_TRUE(plat::ParseHidInterfacePath(R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", parts));
  EXPECT_EQ(parts.wVendorId, 0x5E3A);
  EXPECT_EQ(parts.wProductId, 0x1011);
  EXPECT_EQ(parts.ulNode, 3u);
  // Ids are padded to four lower-case hex digits, while the node number is plain decimal: 0x00AB
  // becomes 00ab and node 12 becomes hidraw12.
  EXPECT_EQ(plat::MakeHidInterfacePath({0x00AB, 0x0001, 12}), R"(\\?\hid#vid_00ab&pid_0001#hidraw12)");
  EXPECT_TRUE(plat::ParseHidInterfacePath(R"(\\?\hid#vid_0000&pid_ffff#hidraw0)", parts));

  // Letter case, digit count, leading zeros and trailing text all count, which leaves a node with
  // given ids a single spelling. The ten-digit node 1234567890 would still fit 32 bits, so its
  // refusal is not a matter of overflow.
  for (const char* bad : {
           "/dev/hidraw3",
           "hidraw3",
           "",
           R"(\\?\HID#VID_5E3A&PID_1011#HIDRAW3)",  // the upper-cased display form
           R"(\\?\hid#vid_5E3A&pid_1011#hidraw3)",
           R"(\\?\hid#vid_5e3a&pid_1011#hidraw03)",
           R"(\\?\hid#vid_5e3a&pid_1011#hidraw)",
           R"(\\?\hid#vid_5e3a&pid_1011#hidraw3/../../etc/passwd)",
           R"(\\?\hid#vid_5e3a&pid_1011#hidraw-1)",
           R"(\\?\hid#vid_5e3a&pid_1011#hidraw1234567890)",
           R"(\\?\hid#vid_5e3&pid_1011#hidraw3)",
           R"(\\?\hid#vid_5e3a&pid_1011&mi_00#hidraw3)",
           R"(\\?\hid#vid_5e3a&pid_1011#hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030})",
       }) {
    EXPECT_FALSE(plat::ParseHidInterfacePath(bad, parts)) << bad;
  }
}

TEST(HidErrors, ErrnoReadsAsTheWindowsError) {
  // Four errno values fold into "not connected", so a caller has one code to test for a device
  // that went away. EBADF reads as a general failure, so the invalid-handle answer of a closed
  // device does not come from this mapping.
  const std::pair<int, uint32_t> cases[] = {
      {ETIMEDOUT, plat::kErrorSemTimeout},
      {ENODEV, plat::kErrorDeviceNotConnected},
      {ESHUTDOWN, plat::kErrorDeviceNotConnected},
      {ENXIO, plat::kErrorDeviceNotConnected},
      {ENOTCONN, plat::kErrorDeviceNotConnected},
      {ENOENT, plat::kErrorFileNotFound},
      {EACCES, plat::kErrorAccessDenied},
      {EPIPE, plat::kErrorGenFailure},
      {EIO, plat::kErrorGenFailure},
      {EPROTO, plat::kErrorGenFailure},
      {EBADF, plat::kErrorGenFailure},
  };
  for (const auto& [err, expected] : cases) EXPECT_EQ(plat::HidErrorFromErrno(err), expected) << err;
}

// A sysfs tree of plain files and links laid out as the kernel's.
class FakeSysfs {
 public:
  FakeSysfs() : m_settings({{plat::kHidSysfsRootSetting, m_dir.Path() + "/sys/"}}) {
    std::filesystem::create_directories(m_dir.Path() + "/sys/class/hidraw");
  }
  // The node's real folder is devices/<node>/hidraw/<node>. Its "device" link climbs two levels to
  // devices/<node>, where uevent lies, and the entry under class/hidraw is itself a link to the
  // real folder. Thus class/hidraw/hidraw2/device/uevent ends at devices/hidraw2/uevent. Both
  // links are relative, so the tree works under whatever temporary folder it is built in.
  void Add(const std::string& node, const std::string& uevent) {
    const std::string deviceDir = m_dir.Path() + "/sys/devices/" + node;
    std::filesystem::create_directories(deviceDir + "/hidraw/" + node);
    std::ofstream(deviceDir + "/uevent") << uevent;
    std::filesystem::create_directory_symlink("../..", deviceDir + "/hidraw/" + node + "/device");
    std::filesystem::create_directory_symlink("../../devices/" + node + "/hidraw/" + node,
                                              m_dir.Path() + "/sys/class/hidraw/" + node);
  }
  void RemoveClass() { std::filesystem::remove_all(m_dir.Path() + "/sys/class"); }

 private:
  // Must stay declared before m_settings, whose initializer already uses this folder's path.
  qvtest::TempDir m_dir;
  qvtest::TempSettings m_settings;
};

TEST(HidDiscovery, NamesEveryHidrawNodeWithItsIdsInNodeOrder) {
  // Nodes are added out of order, and 10 must come after 2, which a sort by text would get wrong.
  // Entries with missing, malformed or too wide ids are left out without failing the whole
  // listing. Cutting 00015E3A to 16 bits would give 5E3A and so pass for the token. The last entry
  // shows that short lower-case ids, a different first field and a missing final newline are
  // accepted.
  FakeSysfs sys;
  sys.Add("hidraw10", "DRIVER=hid-generic\nHID_ID=0003:00005E3A:00001011\nHID_NAME=x\n");
  sys.Add("hidraw2", "HID_ID=0003:0000046D:0000C52B\n");
  sys.Add("hidraw0", "HID_NAME=no ids\n");
  sys.Add("hidraw3", "HID_ID=0003:00015E3A:00001011\n");  // vendor id wider than USB's
  sys.Add("hidraw4", "HID_ID=0003:5E3A\n");
  sys.Add("hidraw5", "HID_ID=0003:0000ZZZZ:00001011\n");
  sys.Add("hidraw07", "HID_ID=0003:00005E3A:00001011\n");  // not a kernel node name
  sys.Add("mouse0", "HID_ID=0003:00005E3A:00001011\n");
  sys.Add("hidraw1", "HID_ID=0005:5e3a:1011");
  std::vector<std::string> paths = {"stale"};
  ASSERT_EQ(plat::EnumHidDeviceInterfaces(paths), plat::kErrorSuccess);
  EXPECT_EQ(paths, (std::vector<std::string>{R"(\\?\hid#vid_5e3a&pid_1011#hidraw1)",
                                             R"(\\?\hid#vid_046d&pid_c52b#hidraw2)",
                                             R"(\\?\hid#vid_5e3a&pid_1011#hidraw10)"}));

  // A system without the hidraw class simply has no devices: the call succeeds, and it must clear
  // the three paths left from the listing above.
  sys.RemoveClass();
  EXPECT_EQ(plat::EnumHidDeviceInterfaces(paths), plat::kErrorSuccess);
  EXPECT_TRUE(paths.empty());
}

TEST(HidDiscovery, RootsComeFromTheSettings) {
  {
    // The defaults are checked in a block of their own, so these empty settings are gone before
    // the next ones are set up.
    qvtest::TempSettings settings;
    EXPECT_EQ(plat::GetHidSysfsRoot(), "/sys");
    EXPECT_EQ(plat::GetHidDeviceRoot(), "/dev");
  }
  // Trailing slashes are dropped, even two of them, so that a path can be joined on with a single
  // slash.
  qvtest::TempSettings settings({{plat::kHidSysfsRootSetting, "/tmp/vt/sys//"},
                                 {plat::kHidDeviceRootSetting, "/tmp/vt/dev"}});
  EXPECT_EQ(plat::GetHidSysfsRoot(), "/tmp/vt/sys");
  EXPECT_EQ(plat::GetHidDeviceRoot(), "/tmp/vt/dev");
}

// One command the way the token's frame protocol carries it, straight over
// the port: 'C' frame in report 1, polls of report 4 until 'R'.
Bytes Transmit(plat::IHidDevice& dev, const Bytes& apdu) {
  // Byte 0 is the report id, followed by the 64 bytes of report 1. The command starts at byte 4
  // and its length is a single byte, so apdu may hold at most 61 bytes.
  Bytes report(65, 0);
  report[0] = 1;
  report[1] = 'C';
  report[3] = static_cast<uint8_t>(apdu.size());
  std::copy(apdu.begin(), apdu.end(), report.begin() + 4);
  EXPECT_EQ(dev.SetFeature(report), plat::kErrorSuccess);
  // With a pause of 1 ms after each poll, the reply has at least two seconds to arrive before the
  // test gives up.
  for (int i = 0; i < 2000; ++i) {
    Bytes poll(2040, 0);
    poll[0] = 4;
    uint32_t ulRead = 0;
    EXPECT_EQ(dev.GetFeature(poll, &ulRead), plat::kErrorSuccess);
    EXPECT_EQ(ulRead, poll.size());
    if (poll[1] == 'R') {
      // The reply length is stored high byte first: 0x01 0x02 means 258 bytes, starting at byte 4.
      const size_t n = size_t{poll[2]} << 8 | poll[3];
      return Bytes(poll.begin() + 4, poll.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no reply";
  return {};
}

// Starts a server with one token, which the tests address as node 0, and points both root settings
// at the server's folders. The port then finds and opens the virtual device through its usual
// path.
class HidDeviceOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_VTOKEN_SERVER();
    ASSERT_TRUE(m_server.Start(1)) << m_server.Error();
    m_settings.Set({{plat::kHidSysfsRootSetting, m_server.SysDir()},
                    {plat::kHidDeviceRootSetting, m_server.DevDir()}});
  }

  std::string PathOf(int n, uint16_t vid = 0x5E3A, uint16_t pid = 0x1011) {
    return plat::MakeHidInterfacePath({vid, pid, static_cast<uint32_t>(n)});
  }

  qvtest::VTokenServer m_server;
  qvtest::TempSettings m_settings;
};

TEST_F(HidDeviceOnServer, DiscoversOpensAndExchangesThroughTheNode) {
  const int other = m_server.PlugWithIds(0x1234, 0xABCD);
  ASSERT_GE(other, 0);
  std::vector<std::string> paths;
  ASSERT_EQ(plat::EnumHidDeviceInterfaces(paths), plat::kErrorSuccess);
  EXPECT_EQ(paths, (std::vector<std::string>{PathOf(0), PathOf(other, 0x1234, 0xABCD)}));

  auto dev = plat::CreateHidDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_FALSE(dev->IsOpen());
  EXPECT_FALSE(dev->IsPresent());
  ASSERT_EQ(dev->Open(paths[0].c_str()), plat::kErrorSuccess);
  EXPECT_TRUE(dev->IsOpen());
  EXPECT_TRUE(dev->IsPresent());

  std::vector<SHidValueCaps> caps;
  ASSERT_EQ(dev->GetFeatureValueCaps(caps), plat::kErrorSuccess);
  EXPECT_EQ(caps, kTokenReports);

  // The reply ends in the status word 90 00, which means success for smart card commands. At least
  // two bytes of data must come before it.
  const Bytes version = Transmit(*dev, {0x80, 0x32, 0x00, 0x04, 0x00});
  ASSERT_GE(version.size(), 4u);
  EXPECT_EQ(version[version.size() - 2], 0x90);
  EXPECT_EQ(version.back(), 0x00);

  dev->Close();
  EXPECT_FALSE(dev->IsOpen());
  Bytes report(65, 0);
  // Starts at 7 so that the check for 0 below shows GetFeature resetting the count even when it
  // fails.
  uint32_t ulRead = 7;
  EXPECT_EQ(dev->SetFeature(report), plat::kErrorInvalidHandle);
  EXPECT_EQ(dev->GetFeature(report, &ulRead), plat::kErrorInvalidHandle);
  EXPECT_EQ(ulRead, 0u);
  EXPECT_EQ(dev->GetFeatureValueCaps(caps), plat::kErrorInvalidHandle);
  EXPECT_EQ(dev->TryLock(), plat::kErrorInvalidHandle);
}

TEST_F(HidDeviceOnServer, OpensOnlyNamesOfTheFormWhoseNodeStillHasTheirIds) {
  auto dev = plat::CreateHidDevice();
  // The third path names a node that exists but carries a different product id. Node numbers can
  // be given out again after an unplug, so Open has to compare the ids and not trust the number.
  for (const std::string& bad : {m_server.NodePath(0), std::string("hidraw0"),
                                 PathOf(0, 0x5E3A, 0x1012),  // ids of another device
                                 PathOf(5)}) {                // no such node
    EXPECT_EQ(dev->Open(bad.c_str()), plat::kErrorFileNotFound) << bad;
    EXPECT_FALSE(dev->IsOpen());
  }
  EXPECT_EQ(dev->Open(nullptr), plat::kErrorFileNotFound);
}

TEST_F(HidDeviceOnServer, ExchangeLockIsExclusiveBetweenOpeners) {
  auto a = plat::CreateHidDevice();
  auto b = plat::CreateHidDevice();
  ASSERT_EQ(a->Open(PathOf(0).c_str()), plat::kErrorSuccess);
  ASSERT_EQ(b->Open(PathOf(0).c_str()), plat::kErrorSuccess);
  // Both devices live in one process and still exclude each other, because a flock lock belongs to
  // the open file and not to the process.
  ASSERT_EQ(a->TryLock(), plat::kErrorSuccess);
  EXPECT_EQ(b->TryLock(), plat::kErrorLockViolation);
  a->Unlock();
  EXPECT_EQ(b->TryLock(), plat::kErrorSuccess);
  EXPECT_EQ(a->TryLock(), plat::kErrorLockViolation);
  b->Close();  // closing drops the lock
  EXPECT_EQ(a->TryLock(), plat::kErrorSuccess);
  a->Unlock();
}

TEST_F(HidDeviceOnServer, UnpluggedDeviceAnswersNotConnected) {
  auto dev = plat::CreateHidDevice();
  ASSERT_EQ(dev->Open(PathOf(0).c_str()), plat::kErrorSuccess);
  ASSERT_TRUE(m_server.Unplug(0));
  Bytes report(65, 0);
  report[0] = 1;
  uint32_t ulRead = 0;
  EXPECT_EQ(dev->SetFeature(report), plat::kErrorDeviceNotConnected);
  EXPECT_EQ(dev->GetFeature(report, &ulRead), plat::kErrorDeviceNotConnected);
  std::vector<SHidValueCaps> caps;
  EXPECT_EQ(dev->GetFeatureValueCaps(caps), plat::kErrorDeviceNotConnected);
  EXPECT_TRUE(dev->IsOpen());  // still ours to close
  EXPECT_FALSE(dev->IsPresent());

  // Once the node is gone, a fresh Open answers "file not found", while the device opened earlier
  // answers "not connected".
  auto again = plat::CreateHidDevice();
  EXPECT_EQ(again->Open(PathOf(0).c_str()), plat::kErrorFileNotFound);
}

}  // namespace
