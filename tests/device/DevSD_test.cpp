// The placeholder-file transport: the placeholder check and the drive
// listing on plain files named in a mount table and a sysfs tree of the
// test's own, and the exchanges through vtoken-server's drive face (a FUSE
// file whose replies are computed when the command is written), with the
// poll schedule on a virtual clock.

#include "device/transport/DevSD.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "FakeSleeper.h"
#include "TransportExchange.h"
#include "TokenScript.h"
#include "device/DeviceFactory.h"
#include "platform/Drive.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/VTokenServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using qvtest::HexBytes;
namespace fs = std::filesystem;

// The first sixteen bytes open the header block at offset 512 of a placeholder file, the second
// sixteen open each reply block built by Response. The checks compare every byte, so a single
// flipped bit has to be refused.
const Bytes kHeaderSignature = HexBytes("7C D7 EB 3E DA 06 76 81 FD E0 18 78 03 9C 03 17");
const Bytes kResponseSignature = HexBytes("E6 80 C9 FD 18 BB 16 2B C7 0D D8 D5 B0 28 55 52");
// Five bytes is the shortest command the device accepts; the length test further down sees four
// bytes refused. The server answers this one with four data bytes.
const Bytes kGetVersion = {0x80, 0x32, 0x00, 0x04, 0x00};

// A placeholder file: size bytes, the header at 512 with the command offset
// and the values A = 0x1122334455667788, B = 9.
Bytes Placeholder(uint32_t size, uint32_t offset) {
  // The writes below go up to index 540 without a bounds check, so size must be at least 541. The
  // zero fill also supplies every byte that is not set here.
  Bytes b(size, 0);
  std::copy(kHeaderSignature.begin(), kHeaderSignature.end(), b.begin() + 512);
  // The offset is stored low byte first: 4096 is 0x1000 and becomes 00 10 00 00.
  for (int i = 0; i < 4; ++i) b[528 + i] = static_cast<uint8_t>(offset >> (8 * i));
  const uint64_t a = 0x1122334455667788;
  for (int i = 0; i < 8; ++i) b[532 + i] = static_cast<uint8_t>(a >> (8 * i));
  // Just the low byte of B is set. Its other seven bytes stay zero from the fill, so the
  // little-endian 64-bit value reads as 9.
  b[540] = 9;
  return b;
}

// The stream is a temporary, closed and flushed at the end of the statement, so the file is
// complete on return. Opening it truncates, so writing the same path again replaces the old
// content whole.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

// A response block as the token writes it.
Bytes Response(const Bytes& data, uint16_t wSW, uint16_t wClaimedLen = 0xFFFF) {
  Bytes b = kResponseSignature;
  // Bytes 16 to 19 stay zero and 20 to 21 take the length, so the data starts at 22.
  b.resize(22, 0);
  // 0xFFFF is the marker for "use the real size", so it cannot itself be claimed as a false
  // length. The largest lie a test can tell is 0xFFFE.
  const uint16_t wLen = wClaimedLen != 0xFFFF ? wClaimedLen : static_cast<uint16_t>(data.size());
  b[20] = static_cast<uint8_t>(wLen >> 8);
  b[21] = static_cast<uint8_t>(wLen);
  b.insert(b.end(), data.begin(), data.end());
  // The status word follows the data, high byte first, and is not counted in the length. With 488
  // data bytes the block is 22 + 488 + 2 = 512 bytes.
  b.push_back(static_cast<uint8_t>(wSW >> 8));
  b.push_back(static_cast<uint8_t>(wSW));
  return b;
}

// Devices are given back through Release, not delete. One deleter serves both pointer types
// because a CDevSD pointer converts to IDevice.
struct ReleaseDevice {
  void operator()(IDevice* p) const {
    if (p != nullptr) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, ReleaseDevice>;
using DevSDPtr = std::unique_ptr<CDevSD, ReleaseDevice>;

// Drives of the test's own: folders under a temporary one, a mount table
// naming them, and a sysfs tree saying which block devices are removable.
class DevSDTest : public ::testing::Test {
 protected:
  // The mount table is written here even though it is empty, because a missing table makes the
  // listing fail instead of returning no drives.
  void SetUp() override {
    m_log = std::make_unique<qvtest::LogCapture>(Settings());
    fs::create_directories(m_root.Path() + "/sys/class/block");
    WriteMounts();
  }
  // This enumeration runs while the mount table, the sysfs tree and the log capture still exist,
  // since the members are destroyed after TearDown.
  void TearDown() override {
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);
  }
  qvtest::LogCapture::Values Settings() const {
    return {{plat::kDriveMountTableSetting, m_root.Path() + "/mounts"},
            {plat::kBlockSysfsRootSetting, m_root.Path() + "/sys"}};
  }

  // A block device NAME in sysfs; for a partition, under its disk's folder.
  void AddBlockDevice(const std::string& name, bool bRemovable, const std::string& disk = {}) {
    const std::string sys = m_root.Path() + "/sys";
    if (disk.empty()) {
      fs::create_directories(sys + "/block/" + name);
      std::ofstream(sys + "/block/" + name + "/removable") << (bRemovable ? "1\n" : "0\n");
      // The link target is relative to the folder holding the link: from sys/class/block, two
      // steps up is sys, so it resolves to sys/block/NAME. Creating a link that exists throws, so
      // each name can be added once per test.
      fs::create_directory_symlink("../../block/" + name, sys + "/class/block/" + name);
    } else {
      fs::create_directories(sys + "/block/" + disk + "/" + name);
      // The removable flag belongs to the disk, and the partition folder gets none. To classify
      // vtc1 the code under test has to go from the partition up to vtc.
      std::ofstream(sys + "/block/" + disk + "/removable") << (bRemovable ? "1\n" : "0\n");
      std::ofstream(sys + "/block/" + disk + "/" + name + "/partition") << "1\n";
      fs::create_directory_symlink("../../block/" + disk + "/" + name, sys + "/class/block/" + name);
    }
  }
  // A folder standing for a drive, with a placeholder file when given.
  std::string AddDrive(const std::string& name, const Bytes& placeholder = Placeholder(64 * 1024, 4096)) {
    const std::string dir = m_root.Path() + "/drives/" + name;
    fs::create_directories(dir);
    // Empty content means no file at all, not a file of zero length. A placeholder left by an
    // earlier call with the same name would stay.
    if (!placeholder.empty()) WriteBytes(dir + "/PlaceHolder.key", placeholder);
    return dir;
  }
  void Mount(const std::string& device, const std::string& dir) {
    // The vector keeps order and duplicates, which the listing test relies on for mount order and
    // for a device mounted twice.
    m_mounts.emplace_back(device, dir);
    WriteMounts();
  }
  void WriteMounts() {
    std::ofstream out(m_root.Path() + "/mounts");
    for (const auto& [device, dir] : m_mounts) {
      std::string escaped;
      // Fields of a mount table are split at spaces, so a space in the path is written as the
      // octal escape \040. Unescaped, the folder "with space" would be read as two fields. No
      // other character is escaped here.
      for (char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
      out << device << " " << escaped << " vfat rw,nosuid 0 0\n";
    }
  }

  // EnumSdDevices as a list of names, with room for it all.
  QVRESULT List(Names& names) {
    // Filling the buffer with 'z' means each zero byte found later was written by the call, so a
    // missing terminator cannot pass unnoticed.
    std::vector<char> list(8192, 'z');
    uint32_t ulLen = static_cast<uint32_t>(list.size());
    // A start value no test can reach shows that the count is really stored, even when it is 0.
    uint32_t ulCount = 0xDEAD;
    const QVRESULT rv = EnumSdDevices(list.data(), &ulLen, &ulCount, 0);
    names.clear();
    // The list is a run of zero-terminated names closed by an empty one: "a", 0, "b", 0, 0 gives
    // two names. The test of rv keeps the loop away from the 'z' filling after a failure.
    for (const char* p = list.data(); rv == QVR_OK && *p != '\0'; p += strlen(p) + 1) names.emplace_back(p);
    if (rv == QVR_OK) {
      EXPECT_EQ(ulCount, names.size());
    }
    return rv;
  }

  // Declared first, so it is built before the members that use its path and removed after them.
  qvtest::TempDir m_root;
  std::vector<std::pair<std::string, std::string>> m_mounts;
  std::unique_ptr<qvtest::LogCapture> m_log;
};

TEST_F(DevSDTest, PlaceholderCheckTakesAValidHeaderAndAnOffsetInsideTheFile) {
  struct Case {
    const char* what;
    Bytes file;
    QVRESULT rv;
  };
  Bytes badSignature = Placeholder(64 * 1024, 4096);
  // Turns 0x81 into 0x80, the byte to look for in the log dump checked below.
  badSignature[512 + 7] ^= 0x01;
  // An accepted offset is a multiple of 512, at least 1024, and leaves a whole block in the file:
  // 65024 passes for 65536 bytes, 65536 does not. 0xFFFFFE00 is a multiple of 512 too, and adding
  // 512 to it in 32 bits wraps to 0, so a careless end check would let it through. The 700-byte
  // file ends inside the header block, which counts as a failed read and not as a bad signature.
  const Case cases[] = {
      {"valid", Placeholder(64 * 1024, 4096), QVR_OK},
      {"the first offset past the header", Placeholder(64 * 1024, 1024), QVR_OK},
      {"the last block of the file", Placeholder(64 * 1024, 64 * 1024 - 512), QVR_OK},
      {"offset in the header", Placeholder(64 * 1024, 512), QVR_PLACEHOLDER_INVALID},
      {"offset 0", Placeholder(64 * 1024, 0), QVR_PLACEHOLDER_INVALID},
      {"offset not a whole block", Placeholder(64 * 1024, 4000), QVR_PLACEHOLDER_INVALID},
      {"offset at the end", Placeholder(64 * 1024, 64 * 1024), QVR_PLACEHOLDER_INVALID},
      {"offset far past the end", Placeholder(64 * 1024, 0xFFFFFE00), QVR_PLACEHOLDER_INVALID},
      {"signature one byte off", badSignature, QVR_PLACEHOLDER_INVALID},
      {"header cut short", Bytes(700, 0), QVR_RECV_TIMEOUT},
  };
  for (const Case& c : cases) {
    // Every case reuses the folder "check"; the placeholder is overwritten each time round.
    const std::string dir = AddDrive("check", c.file);
    uint32_t dwOffset = 0;
    uint64_t qwA = 0, qwB = 0;
    EXPECT_EQ(CheckPHFileAndLoadCommOffset(dir.c_str(), &dwOffset, &qwA, &qwB), c.rv) << c.what;
    if (c.rv == QVR_OK) {
      // The top byte is widened to uint32_t before the shift, since shifting an int by 24 could
      // run into its sign bit.
      EXPECT_EQ(dwOffset, c.file[528] | c.file[529] << 8 | c.file[530] << 16 | uint32_t{c.file[531]} << 24);
      EXPECT_EQ(qwA, 0x1122334455667788u);
      EXPECT_EQ(qwB, 9u);
    }
    // The three outputs are optional, and leaving them out must not change the verdict.
    EXPECT_EQ(CheckPHFileAndLoadCommOffset(dir.c_str(), nullptr, nullptr, nullptr), c.rv) << c.what;
  }
  EXPECT_TRUE(m_log->Contains("The PlaceHolderFile can not recognized!")) << m_log->Text();
  // The dump covers 32 bytes: 16 of signature with the changed 80, 4 of offset, 8 of A with the
  // low byte first, and the first 4 of B.
  EXPECT_TRUE(m_log->Contains("BuffInPlaceHolder-32:7C D7 EB 3E DA 06 76 80 FD E0 18 78 03 9C 03 17 00 10 00 00 "
                              "88 77 66 55 44 33 22 11 09 00 00 00 "))
      << m_log->Text();

  // Only a regular file of the drive itself, opened without a link.
  const std::string target = AddDrive("target");
  const std::string linked = AddDrive("linked", {});
  fs::create_symlink(target + "/PlaceHolder.key", linked + "/PlaceHolder.key");
  const std::string folder = AddDrive("folder", {});
  fs::create_directory(folder + "/PlaceHolder.key");
  const std::string fifo = AddDrive("fifo", {});
  // Opening a FIFO for reading normally blocks until a writer appears, so this case also shows
  // that the check does not hang on one.
  ASSERT_EQ(mkfifo((fifo + "/PlaceHolder.key").c_str(), 0600), 0);
  // A trailing slash is accepted. The last path is 260 characters long and must be refused for its
  // length, before any look at the file system could report a missing file.
  const std::pair<std::string, QVRESULT> drives[] = {
      {target, QVR_OK},
      {target + "/", QVR_OK},
      {linked, QVR_FILE_NOT_FOUND},
      {folder, QVR_FILE_NOT_FOUND},
      {fifo, QVR_FILE_NOT_FOUND},
      {AddDrive("empty", {}), QVR_FILE_NOT_FOUND},
      {"relative/drive", QVR_INVALID_PARAM},
      {"", QVR_INVALID_PARAM},
      {"/" + std::string(259, 'x'), QVR_INVALID_PARAM},
  };
  for (const auto& [drive, rv] : drives) {
    EXPECT_EQ(CheckPHFileAndLoadCommOffset(drive.c_str(), nullptr, nullptr, nullptr), rv) << drive;
  }
  EXPECT_EQ(CheckPHFileAndLoadCommOffset(nullptr, nullptr, nullptr, nullptr), QVR_INVALID_PARAM);
}

TEST_F(DevSDTest, ListsRemovableDrivesWithAValidPlaceholderInMountOrder) {
  Bytes badSignature = Placeholder(64 * 1024, 4096);
  badSignature[512] ^= 0xFF;
  AddBlockDevice("vta", true);
  AddBlockDevice("vtb", false);
  AddBlockDevice("vtc1", true, "vtc");
  AddBlockDevice("vtd1", false, "vtd");
  AddBlockDevice("vte", true);
  AddBlockDevice("vtf", true);
  const std::string a = AddDrive("a"), b = AddDrive("b"), c = AddDrive("c"), d = AddDrive("d");
  const std::string e = AddDrive("e", badSignature), f = AddDrive("f", {});
  const std::string spaced = AddDrive("with space");
  AddBlockDevice("vtg", true);
  Mount("/dev/vta", a);
  Mount("/dev/vtb", b);           // not removable
  Mount("/dev/vtc1", c);          // a partition of a removable disk
  Mount("/dev/vtd1", d);          // a partition of a fixed one
  Mount("tmpfs", AddDrive("t"));  // no block device
  Mount("/dev/vte", e);           // no valid placeholder
  Mount("/dev/vtf", f);           // no placeholder at all
  Mount("/dev/vtz", AddDrive("z"));  // nothing in sysfs
  Mount("/dev/vtg", spaced);
  Mount("/dev/vta", a);  // mounted twice: listed once
  Names names;
  ASSERT_EQ(List(names), QVR_OK);
  // The expected names are the real paths, so this also proves that the \040 escape was decoded.
  EXPECT_EQ(names, (Names{a, c, spaced}));

  // The factory lists the same, under type 16, and at most eight.
  char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
  uint32_t ulCount = 0;
  ASSERT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_SD, &list[0][0], &ulCount), QVR_OK);
  // Each row of the array decays to a C string, so the range constructor makes one name per row.
  EXPECT_EQ(Names(&list[0], &list[0] + ulCount), (Names{a, c, spaced}));
  EXPECT_EQ(LookupDevNameType(c.c_str()), QV_DEV_TYPE_SD);
  // Seven more drives on top of the three listed make ten. EnumSdDevices reports all of them,
  // while the factory stops at its table of eight and keeps the first ones in mount order.
  for (int i = 0; i < 7; ++i) {
    const std::string name = "vth" + std::to_string(i);
    AddBlockDevice(name, true);
    Mount("/dev/" + name, AddDrive(name));
  }
  ASSERT_EQ(List(names), QVR_OK);
  EXPECT_EQ(names.size(), 10u);
  ASSERT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_SD, &list[0][0], &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, QV_MAX_DEV_SUM);
  EXPECT_EQ(Names(&list[0], &list[0] + ulCount), Names(names.begin(), names.begin() + 8));
}

TEST_F(DevSDTest, ListLengthsAndArguments) {
  AddBlockDevice("vta", true);
  // The drive exists but is not mounted yet, so the first half of the test sees an empty list.
  const std::string a = AddDrive("a");
  char buf[512];
  uint32_t ulLen = 0, ulCount = 0;
  // No drive: two zero bytes, in room of exactly two.
  std::fill(std::begin(buf), std::end(buf), 'z');
  ulLen = 2;
  EXPECT_EQ(EnumSdDevices(buf, &ulLen, &ulCount, 0), QVR_OK);
  EXPECT_EQ(ulLen, 2u);
  EXPECT_EQ(ulCount, 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\0');
  EXPECT_EQ(buf[2], 'z');
  ulLen = 1;
  EXPECT_EQ(EnumSdDevices(buf, &ulLen, &ulCount, 0), QVR_BUFFER_TOO_SMALL);
  ulLen = 0;
  // A null buffer asks for the size alone, and then the count pointer may be null as well. With a
  // buffer the count is required, as the checks at the end show.
  EXPECT_EQ(EnumSdDevices(nullptr, &ulLen, nullptr, 0), QVR_OK);
  EXPECT_EQ(ulLen, 2u);

  Mount("/dev/vta", a);
  // The name, its terminator and the zero byte that closes the list.
  const uint32_t ulNeeded = static_cast<uint32_t>(a.size() + 2);
  ulLen = 0;
  EXPECT_EQ(EnumSdDevices(nullptr, &ulLen, &ulCount, 0), QVR_OK);
  EXPECT_EQ(ulLen, ulNeeded);
  EXPECT_EQ(ulCount, 1u);
  ulLen = ulNeeded - 1;
  EXPECT_EQ(EnumSdDevices(buf, &ulLen, &ulCount, 0), QVR_BUFFER_TOO_SMALL);
  ulLen = ulNeeded;
  EXPECT_EQ(EnumSdDevices(buf, &ulLen, &ulCount, 0), QVR_OK);
  // Building the string from pointer and length keeps the zero bytes, so both terminators are
  // compared along with the name.
  EXPECT_EQ(std::string(buf, ulLen), a + std::string(2, '\0'));

  EXPECT_EQ(EnumSdDevices(buf, nullptr, &ulCount, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(EnumSdDevices(buf, &ulLen, nullptr, 0), QVR_INVALID_PARAM);
  // Without a mount table the call must fail; returning an empty list would look the same as
  // having no drives.
  fs::remove(m_root.Path() + "/mounts");
  EXPECT_EQ(EnumSdDevices(buf, &ulLen, &ulCount, 0), QVR_DRIVE_LIST_FAILED);
}

// Before any listing in the process nothing opens or exchanges.
QV_TEST_CHILD(SdBeforeDiscovery) {
  // This body runs in a child process because the record of a listing is kept per process, and
  // other tests in the parent may already have made one. The return value tells which step failed.
  DevSDPtr dev(CDevSD::Create());
  if (dev->Open(args.at(0).c_str()) != QVR_SD_NOT_INITIALIZED) return 1;
  uint8_t reply[64];
  uint32_t ulLen = sizeof reply;
  // The missing listing is reported ahead of the missing channel: the same call on an unopened
  // device after a listing gives QVR_INVALID_HANDLE instead.
  if (dev->__SendAPDU(kGetVersion.data(), 5, reply, &ulLen, 1) != QVR_SD_NOT_INITIALIZED) return 2;
  return 0;
}

TEST_F(DevSDTest, NothingOpensBeforeTheFirstListing) {
  // The drive has a valid placeholder, so the refusal can't be put down to the file.
  EXPECT_EQ(qvtest::RunChild("SdBeforeDiscovery", {AddDrive("a")}), 0);
}

// The drive face of vtoken-server, named in the mount table as /dev/vtsd0.
class DevSDOnDrive : public DevSDTest {
 protected:
  // A fatal assertion returns from this helper alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void StartDrive() {
    ASSERT_TRUE(m_server.Start(0, {}, true)) << m_server.Error();
    AddBlockDevice("vtsd0", true);
    Mount("/dev/vtsd0", m_server.DriveDir());
    Names names;
    // The listing is more than a check: until one has been made in the process, Open answers
    // QVR_SD_NOT_INITIALIZED.
    ASSERT_EQ(List(names), QVR_OK);
    ASSERT_EQ(names, Names{m_server.DriveDir()});
  }
  // The device gets the fake sleeper, so its waits are recorded in waitsMs and take no real time.
  // A function that returns a value cannot use a fatal assertion, hence EXPECT; the test goes on
  // with the device even if opening failed.
  DevSDPtr Opened() {
    DevSDPtr dev(CDevSD::Create(&m_sleeper));
    EXPECT_EQ(dev->Open(m_server.DriveDir().c_str()), QVR_OK) << m_log->Text();
    return dev;
  }
  QVRESULT Exchange(CDevSD& dev, const Bytes& apdu, Bytes& data, uint32_t dwTimeMode = 1,
                    uint32_t ulCapacity = 512) {
    // The helper takes capacity before time mode, the reverse of this method's own order. Both are
    // uint32_t, so the compiler would not notice a swap.
    return devtest::TransportExchange(dev, apdu, data, ulCapacity, dwTimeMode);
  }

  qvtest::VTokenServer m_server;
  FakeSleeper m_sleeper;
  qvtest::ObjectCleanup m_cleanup;
};

TEST_F(DevSDOnDrive, FactoryListsAndOpensTheDriveAndRunsTheTokenScript) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  const std::string drive = m_server.DriveDir();
  // Smaller than 5 MiB: not a token's drive.
  for (const auto& [size, listed] : {std::pair<uint64_t, bool>{4 * 1024 * 1024, false}, {5 * 1024 * 1024, true}}) {
    // The sizes run from refused to accepted, which leaves the drive listed for the rest of the
    // test.
    ASSERT_TRUE(m_server.DriveSet("size", size));
    Names names;
    ASSERT_EQ(List(names), QVR_OK);
    EXPECT_EQ(names, listed ? Names{drive} : Names{}) << size;
  }
  char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
  uint32_t ulCount = 0;
  ASSERT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_SD, &list[0][0], &ulCount), QVR_OK);
  ASSERT_EQ(Names(&list[0], &list[0] + ulCount), Names{drive});
  // Registered ahead of CreateIDevice, so the name is on record even if a fatal assertion ends the
  // test early.
  m_cleanup.AddName(devtest::MutexName(drive));
  IDevice* p = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(drive.c_str(), 0, 0, &p), QVR_OK) << m_log->Text();
  DevicePtr dev(p);
  // No raw request here: the token answers the five zero bytes with its ATR.
  devtest::RunTokenScript(*dev, drive, QV_DEV_TYPE_SD);
  EXPECT_EQ(dev->Uninit(), QVR_OK);
}

TEST_F(DevSDOnDrive, BusyPollsFollowTheScheduleAndAReplyWithoutSignatureIsReloaded) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  DevSDPtr dev = Opened();
  Bytes data;
  // Busy three times: read on the fourth poll, after 0 + 0 + 0 + 100 ms.
  ASSERT_TRUE(m_server.DriveSet("busy", 3));
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  // The first three polls have a wait of zero and never reach the sleeper, so the list holds the
  // single wait before the fourth.
  EXPECT_EQ(m_sleeper.waitsMs, std::vector<uint32_t>{100});
  EXPECT_EQ(data.size(), 4u);
  ASSERT_TRUE(m_server.DriveSet("busy", 0));

  m_sleeper.waitsMs.clear();
  ASSERT_TRUE(m_server.DriveSet("unsigned", 1));
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  EXPECT_EQ(m_server.DriveReloads(), 1);
  // The reload is sent at once and its reply read without any scheduled wait.
  EXPECT_TRUE(m_sleeper.waitsMs.empty());
  EXPECT_TRUE(m_log->Contains("Call SendReloadResponseCmd")) << m_log->Text();
  const Bytes reload = m_server.DriveWritten();
  ASSERT_EQ(reload.size(), 512u);
  // A reload carries four zero bytes where an ordinary command block has 01 80 00 00, then the
  // byte E1 where the command would start.
  EXPECT_EQ(Bytes(reload.begin() + 16, reload.begin() + 21), HexBytes("00 00 00 00 E1"));
  EXPECT_TRUE(std::all_of(reload.begin() + 21, reload.end(), [](uint8_t b) { return b == 0; }));

  // Five unsigned replies outlast the reloads the device is willing to send, so the exchange ends
  // in a timeout and doesn't loop on.
  ASSERT_TRUE(m_server.DriveSet("unsigned", 5));
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_RECV_TIMEOUT);
  EXPECT_EQ(m_server.DriveReloads(), 4);
  EXPECT_TRUE(m_log->Contains("CDevSD::__SendAPDU#ReadFile failed! LastError : 0x00000000")) << m_log->Text();
}

TEST_F(DevSDOnDrive, TimeLimitIsTheSumOfScheduledWaits) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  DevSDPtr dev = Opened();
  // More busy replies than any of the limits leaves polls for, so every exchange below has to end
  // by its time limit.
  ASSERT_TRUE(m_server.DriveSet("busy", 1000000));
  struct Case {
    uint32_t dwTimeMode;
    uint32_t ulLimitMs;
  };
  // Mode 0x01000001 behaves as 1, so the high byte does not take part in the choice. The values 0
  // and 7 get the same limit as 2.
  const Case cases[] = {{1, 30000}, {0x01000001, 30000}, {2, 50000}, {3, 80000}, {0, 50000}, {7, 50000}};
  for (const Case& c : cases) {
    m_sleeper.waitsMs.clear();
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data, c.dwTimeMode), QVR_RECV_TIMEOUT) << c.dwTimeMode;
    // Polls 0 to 2 come at once, the others after their waits; the wait
    // that reaches the limit ends the exchange unslept.
    const uint64_t ulSlept = m_sleeper.TotalMs();
    EXPECT_LT(ulSlept, c.ulLimitMs) << c.dwTimeMode;
    // The waits in the schedule are at most 500 ms, so an exchange that stopped at the right poll
    // is less than one such step short of its limit.
    EXPECT_GE(ulSlept + 500, c.ulLimitMs) << c.dwTimeMode;
    if (c.ulLimitMs == 30000) {
      // The 64 waits are four of 100, two of 200 and 58 of 500 ms, 29800 in all. One more 500
      // would make 30300 and pass 30000, so it is not slept. The three immediate polls bring the
      // count to 67.
      EXPECT_EQ(3 + m_sleeper.waitsMs.size(), 67u);  // polls under class 1
      EXPECT_EQ(ulSlept, 29800u);
    }
    const std::vector<uint32_t> start = {100, 100, 100, 100, 200, 200, 500, 500};
    EXPECT_EQ(std::vector<uint32_t>(m_sleeper.waitsMs.begin(), m_sleeper.waitsMs.begin() + 8), start);
  }
}

TEST_F(DevSDOnDrive, CommandLengthsAndTheBlockWrittenAroundThem) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  DevSDPtr dev = Opened();
  Bytes data;
  // A long reply first: the format record read whole from the MF.
  const Bytes select = HexBytes("00 A4 00 00 02 3F 00");
  ASSERT_EQ(Exchange(*dev, select, data), QVR_OK);
  ASSERT_EQ(Exchange(*dev, HexBytes("00 A4 00 00 02 00 01"), data), QVR_OK);
  ASSERT_EQ(Exchange(*dev, HexBytes("00 B0 00 00 F0"), data), QVR_OK);
  EXPECT_EQ(data.size(), 0xF0u);
  // The next command's block holds it and zeros, nothing of that reply.
  ASSERT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  Bytes block = m_server.DriveWritten();
  ASSERT_EQ(block.size(), 512u);
  // Sixteen bytes of signature come first, then four control bytes, and the command itself starts
  // at offset 20.
  EXPECT_EQ(Bytes(block.begin() + 16, block.begin() + 25), HexBytes("01 80 00 00 80 32 00 04 00"));
  EXPECT_TRUE(std::all_of(block.begin() + 25, block.end(), [](uint8_t b) { return b == 0; }));

  // 492 is what a 512-byte block has left after those 20 bytes. The counting pattern differs from
  // the 0x80 filling used below, so a write by a refused command would show.
  const Bytes longest = devtest::Counting(492, 1);
  Exchange(*dev, longest, data);  // whatever the card makes of it
  block = m_server.DriveWritten();
  EXPECT_EQ(Bytes(block.begin() + 20, block.end()), longest);
  // One byte too long, one too short, and empty. All are refused before the drive is touched, so
  // the server still holds the block of the longest command.
  for (size_t n : {493u, 4u, 0u}) {
    EXPECT_EQ(Exchange(*dev, Bytes(n, 0x80), data), QVR_INVALID_PARAM) << n;
    EXPECT_EQ(m_server.DriveWritten(), block) << n;  // nothing written
  }
  uint32_t ulLen = 16;
  EXPECT_EQ(dev->__SendAPDU(kGetVersion.data(), 5, nullptr, &ulLen, 1), QVR_INVALID_PARAM);
}

TEST_F(DevSDOnDrive, ReplyLengthsAreBoundedAndReplyDataNeverLogged) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  DevSDPtr dev = Opened();
  const Bytes secret = HexBytes("DE AD BE EF");
  struct Case {
    const char* what;
    Bytes block;
    uint32_t ulCapacity;
    QVRESULT rv;
    Bytes data;
  };
  // A status other than 9000 comes back as 0xC0000000 with the status word in the low half, and
  // any data is still delivered. Capacity counts data without the status word, so 4 bytes fit in a
  // room of 4. A claim of 489 would need 22 + 489 + 2 = 513 bytes, one more than the block has.
  const Case cases[] = {
      {"data and 9000", Response(secret, 0x9000), 512, QVR_OK, secret},
      {"other SW", Response({}, 0x6A82), 512, 0xC0006A82, {}},
      {"data with another SW", Response(secret, 0x6283), 512, 0xC0006283, secret},
      {"exactly the room", Response(secret, 0x9000), 4, QVR_OK, secret},
      {"no room", Response(secret, 0x9000), 3, QVR_BUFFER_TOO_SMALL, {}},
      {"the longest a block holds", Response(Bytes(488, 0x5A), 0x9000), 512, QVR_OK, Bytes(488, 0x5A)},
      {"a length past the block", Response(secret, 0x9000, 489), 512, QVR_DATA_ERROR, {}},
      {"a length far past it", Response(secret, 0x9000, 0xFFFE), 512, QVR_DATA_ERROR, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_server.DriveForge(c.block));
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data, 1, c.ulCapacity), c.rv) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
  // The dump stops after 22 bytes, right before the data: signature, four zeros and the length 00
  // 04.
  EXPECT_TRUE(m_log->Contains("BuffTooSmall-32:E6 80 C9 FD 18 BB 16 2B C7 0D D8 D5 B0 28 55 52 00 00 00 00 00 04 "
                              "(reply length 4, room 3)"))
      << m_log->Text();
  // The log writes bytes as spaced hex, so the first two bytes of the secret would appear in this
  // form if any case had dumped its data.
  EXPECT_FALSE(m_log->Contains("DE AD")) << m_log->Text();
}

TEST_F(DevSDOnDrive, FileSystemWithoutUnbufferedIoIsUsedWithSyncedWrites) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  // Set before the device is opened, because the refusal is met and logged during Open.
  ASSERT_TRUE(m_server.DriveSet("nodirect", 1));  // as a file system that refuses O_DIRECT
  DevSDPtr dev = Opened();
  EXPECT_TRUE(m_log->Contains("refuses unbuffered I/O")) << m_log->Text();
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  // A poll answered from cached pages would go on seeing the busy block, so finishing after two
  // busy replies shows that each one is read anew.
  ASSERT_TRUE(m_server.DriveSet("busy", 2));
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);  // each poll reads the drive again
  EXPECT_EQ(data.size(), 4u);
}

TEST_F(DevSDOnDrive, ClosedDeviceNeverReachesAChannelOpenedLater) {
  QV_REQUIRE_VTOKEN_SERVER();
  ASSERT_NO_FATAL_FAILURE(StartDrive());
  DevSDPtr first = Opened();
  Bytes data;
  ASSERT_EQ(Exchange(*first, kGetVersion, data), QVR_OK);
  // The number is kept from before Close so that the registry can be asked about it afterwards.
  const uint64_t qwFirst = first->GetChannel();
  EXPECT_TRUE(CDevSD::IsChannelRegistered(qwFirst));
  EXPECT_EQ(first->Close(), QVR_OK);
  EXPECT_FALSE(CDevSD::IsChannelRegistered(qwFirst));
  EXPECT_EQ(Exchange(*first, kGetVersion, data), QVR_INVALID_HANDLE);
  // Closing twice is allowed and reports success.
  EXPECT_EQ(first->Close(), QVR_OK);

  // A second device on the same drive: the first one's release leaves it be.
  DevSDPtr second = Opened();
  // The second channel gets a number of its own, so the old number held by the first device cannot
  // lead to it.
  EXPECT_NE(second->GetChannel(), qwFirst);
  // Releasing the closed device while the second is open must not close or unregister the newer
  // channel, which the next exchange proves.
  first.reset();
  EXPECT_EQ(Exchange(*second, kGetVersion, data), QVR_OK);
  DevSDPtr never(CDevSD::Create(&m_sleeper));
  EXPECT_EQ(Exchange(*never, kGetVersion, data), QVR_INVALID_HANDLE);
  uint32_t dwType = 0;
  // The type is known without opening the device.
  EXPECT_EQ(never->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, QV_DEV_TYPE_SD);

  // Opening checks the drive name and the placeholder first.
  EXPECT_EQ(never->Open(""), QVR_INVALID_PARAM);
  EXPECT_EQ(never->Open(nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(never->Open(("/" + std::string(259, 'x')).c_str()), QVR_INVALID_PARAM);
  EXPECT_EQ(never->Open(AddDrive("none", {}).c_str()), QVR_FILE_NOT_FOUND);
  EXPECT_TRUE(m_log->Contains("CheckPHFileAndLoadCommOffset failed, resultInfo = 0xe2000201")) << m_log->Text();
}

}  // namespace
