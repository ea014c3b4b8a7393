// The USB mass-storage transport over a fake SCSI port that frames replies
// as the token does (the kernel here has no SCSI): the two vendor commands,
// replies and raw requests, sense and status paths, and the length bounds.
// The real SG_IO port is reached for discovery and opening over a sysfs
// tree and device folder of the test's own.

#include "device/transport/DevUdk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "TransportExchange.h"
#include "platform/Drive.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "vtoken/core/Card.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using qvtest::HexBytes;
namespace fs = std::filesystem;

// One pass-through as the fake saw it.
struct SSeen {
  Bytes cdb;
  plat::EScsiDirection direction;
  // Length named in the request: for a write the bytes sent, for a read the room offered for the
  // reply.
  uint32_t ulDataLen;
  uint32_t ulTimeoutMs;
  Bytes data;  // what went out
};

// What a phase comes back with.
struct SOutcome {
  // An errno for the call itself. When it is not zero, PassThrough returns it at once and leaves
  // the request's status fields untouched.
  int rc = 0;
  uint8_t byStatus = 0;
  uint16_t wHost = 0;
  uint16_t wDriver = 0;
  // A length alone: PassThrough reports it without writing sense bytes.
  uint8_t bySense = 0;
};

// A token behind the SCSI commands: the write phase hands the APDU to the
// card, the read phase answers marker, L, data and SW. Outcomes and a reply
// frame of its own can be scripted.
struct FakeDrive {
  vtoken::CCard card;
  // Looked up on every GetScsiType call, so a test can change the type of a device that is already
  // open.
  uint32_t dwScsiType = plat::kScsiTypeDisk;
  int rcOpen = 0;
  std::deque<SOutcome> outcomes;  // per phase, then all good
  Bytes replyFrame;               // answered as is (after the marker) when not empty
  bool bOpen = false;
  std::vector<SSeen> seen;
  // The framed reply of the last write that reached the card. A read copies from it without
  // clearing it.
  Bytes pending;
};

// Refers to a FakeDrive it does not own. The device owns the port, so the drive has to outlive the
// device; in return a test can script the drive and look at what was sent while the device is in
// use.
class FakeScsiPort final : public plat::IScsiPort {
 public:
  explicit FakeScsiPort(FakeDrive& drive) : d(drive) {}
  int Open(const char*) override {
    if (d.rcOpen != 0) return d.rcOpen;
    d.bOpen = true;
    return 0;
  }
  void Close() override { d.bOpen = false; }
  bool IsOpen() const override { return d.bOpen; }
  uint32_t GetScsiType() const override { return d.dwScsiType; }
  // Plays one phase: records the request, takes the next scripted outcome, then either fails or
  // moves data. Recording comes first so that failed phases count in seen as well.
  int PassThrough(plat::SScsiRequest& r) override {
    SSeen s{Bytes(r.pbCdb, r.pbCdb + r.byCdbLen), r.direction, r.ulDataLen, r.ulTimeoutMs, {}};
    // Only a write has content at this point; for a read the buffer is still to be filled, so data
    // stays empty.
    if (r.direction == plat::EScsiDirection::ToDevice) s.data.assign(r.pbData, r.pbData + r.ulDataLen);
    d.seen.push_back(s);
    SOutcome o;
    // One outcome is used up per phase, not per exchange: a good one followed by ENODEV lets the
    // write through and fails the read. An empty queue means success.
    if (!d.outcomes.empty()) {
      o = d.outcomes.front();
      d.outcomes.pop_front();
    }
    if (o.rc != 0) return o.rc;
    r.byStatus = o.byStatus;
    r.wHostStatus = o.wHost;
    r.wDriverStatus = o.wDriver;
    r.bySenseLen = o.bySense;
    // Sense or a bad status ends the phase before the card sees the command. A host or driver
    // error alone does not: the command still runs, and the transport must notice the error from
    // the fields it gets back.
    if (o.bySense != 0 || o.byStatus != 0) return 0;
    if (r.direction == plat::EScsiDirection::ToDevice) {
      // The length is big-endian in bytes 1 and 2, behind the marker. For 43 00 05 it is 5, and
      // the APDU starts at byte 3.
      const size_t n = size_t{r.pbData[1]} << 8 | r.pbData[2];
      Bytes reply;
      d.card.Transmit(vtoken::ByteView(r.pbData + 3, n), reply);
      // The length counts data and status word together, so a bare 90 00 is framed as 00 00 02 90
      // 00.
      d.pending = {0x00, static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
      d.pending.insert(d.pending.end(), reply.begin(), reply.end());
    } else {
      const Bytes& frame = d.replyFrame.empty() ? d.pending : d.replyFrame;
      // A frame shorter than the request leaves the rest of the caller's buffer as it was; a
      // longer one is cut to the room offered.
      std::copy_n(frame.begin(), std::min<size_t>(frame.size(), r.ulDataLen), r.pbData);
    }
    return 0;
  }

 private:
  FakeDrive& d;
};

// Lets unique_ptr give the device up through Release() instead of deleting it.
struct ReleaseDevice {
  void operator()(CDevUdk* p) const { p->Release(); }
};
using DevUdkPtr = std::unique_ptr<CDevUdk, ReleaseDevice>;

// Holds the drive as a member, so it is still there when a device local to the test body is
// released.
class DevUdkTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
  DevUdkPtr Opened() {
    DevUdkPtr dev(CDevUdk::Create(std::make_unique<FakeScsiPort>(m_drive)));
    EXPECT_EQ(dev->Open("fake"), QVR_OK);
    return dev;
  }
  QVRESULT Exchange(CDevUdk& dev, const Bytes& apdu, Bytes& data, uint32_t ulCapacity = 512) {
    return devtest::TransportExchange(dev, apdu, data, ulCapacity);
  }

  FakeDrive m_drive;
};

const Bytes kGetVersion = {0x80, 0x32, 0x00, 0x04, 0x00};

// Pins the bytes of both phases. The command blocks differ in their second byte, 3A to write and
// 08 to read, and both phases carry the same timeout.
TEST_F(DevUdkTest, EachExchangeIsAWriteAndARead) {
  DevUdkPtr dev = Opened();
  Bytes data;
  ASSERT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  ASSERT_EQ(m_drive.seen.size(), 2u);
  const SSeen& write = m_drive.seen[0];
  EXPECT_EQ(write.cdb, HexBytes("FA 3A 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(write.direction, plat::EScsiDirection::ToDevice);
  // Three bytes of frame header and the five of the command.
  EXPECT_EQ(write.ulDataLen, 8u);
  EXPECT_EQ(write.ulTimeoutMs, 300000u);
  EXPECT_EQ(write.data, HexBytes("43 00 05 80 32 00 04 00"));
  const SSeen& read = m_drive.seen[1];
  EXPECT_EQ(read.cdb, HexBytes("FA 08 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(read.direction, plat::EScsiDirection::FromDevice);
  // The read asks for a full 512-byte frame, however short the reply will be.
  EXPECT_EQ(read.ulDataLen, 512u);
  EXPECT_EQ(read.ulTimeoutMs, 300000u);
  Bytes expected;
  // The card is asked again directly for the expected bytes, which works because this query gives
  // the same answer twice. The transport drops the status word from the data, hence the two bytes
  // taken off.
  m_drive.card.Transmit(vtoken::ByteView(kGetVersion), expected);
  EXPECT_EQ(data, Bytes(expected.begin(), expected.end() - 2));
}

// Frames start with the two length bytes. An ordinary command needs at least a status word, which
// becomes the result and is cut from the data; the all-zero raw request gets its L bytes whole,
// status word included, and may get none.
TEST_F(DevUdkTest, RepliesRawRequestsAndTheirBounds) {
  struct Case {
    const char* what;
    Bytes apdu;
    Bytes frame;  // after the marker
    uint32_t ulCapacity;
    QVRESULT rv;
    Bytes data;
  };
  const Bytes raw = {0, 0, 0, 0, 0};
  // Marker, two length bytes and 509 more make exactly 512. One more, L = 01 FE or 510, would end
  // at 513 and is refused.
  Bytes longest(2 + 509, 0x5A);  // L = 509: to the frame's last byte
  longest[0] = 0x01;
  longest[1] = 0xFD;
  longest[2 + 507] = 0x90;
  longest[2 + 508] = 0x00;
  const Case cases[] = {
      {"other SW", kGetVersion, HexBytes("00 02 6A 82"), 512, 0xC0006A82, {}},
      {"data with another SW is copied", kGetVersion, HexBytes("00 03 01 62 83"), 512, 0xC0006283, {0x01}},
      {"raw request keeps all L bytes", raw, HexBytes("00 04 3B 02 90 00"), 512, QVR_OK, HexBytes("3B 02 90 00")},
      {"raw request of nothing", raw, HexBytes("00 00"), 512, QVR_OK, {}},
      {"the longest reply", kGetVersion, longest, 512, QVR_OK, Bytes(507, 0x5A)},
      {"L past the frame", kGetVersion, HexBytes("01 FE 90 00"), 512, QVR_DATA_ERROR, {}},
      {"L far past it", raw, HexBytes("FF FF 90 00"), 512, QVR_DATA_ERROR, {}},
      {"no status word", kGetVersion, HexBytes("00 01 90"), 512, QVR_DATA_ERROR, {}},
      {"nothing at all", kGetVersion, HexBytes("00 00"), 512, QVR_DATA_ERROR, {}},
      {"no room", kGetVersion, HexBytes("00 04 01 02 90 00"), 1, QVR_BUFFER_TOO_SMALL, {}},
      {"raw: the status word takes room too", raw, HexBytes("00 04 01 02 90 00"), 3, QVR_BUFFER_TOO_SMALL, {}},
  };
  DevUdkPtr dev = Opened();
  for (const Case& c : cases) {
    // The fake's own frames begin with 00 and these with 7E; both are accepted, so the marker's
    // value does not decide anything.
    m_drive.replyFrame = {0x7E};
    m_drive.replyFrame.insert(m_drive.replyFrame.end(), c.frame.begin(), c.frame.end());
    Bytes data;
    EXPECT_EQ(Exchange(*dev, c.apdu, data, c.ulCapacity), c.rv) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
}

// Outcomes are listed as rc, status, host, driver, sense length. A phase count of 1 shows that no
// read follows a failed write.
TEST_F(DevUdkTest, SenseStatusAndCallFailuresByPhase) {
  qvtest::LogCapture log;
  struct Case {
    const char* what;
    std::deque<SOutcome> outcomes;
    QVRESULT rv;
    size_t nPhases;
  };
  const Case cases[] = {
      {"write call fails", {{EIO}}, QVR_DEVICE_ERROR, 1},
      {"write with sense", {{0, 0x02, 0, 0, 18}}, QVR_SCSI_WRITE_ERROR, 1},
      {"write CHECK CONDITION without sense", {{0, 0x02, 0, 0, 0}}, QVR_SCSI_WRITE_ERROR, 1},
      {"write adapter error", {{0, 0, 0x07, 0, 0}}, QVR_SCSI_WRITE_ERROR, 1},
      {"write driver error", {{0, 0, 0, 0x08, 0}}, QVR_SCSI_WRITE_ERROR, 1},
      {"read call fails", {{}, {ENODEV}}, QVR_DEVICE_ERROR, 2},
      {"read with sense", {{}, {0, 0x02, 0, 0, 18}}, QVR_SCSI_READ_ERROR, 2},
      {"read busy status", {{}, {0, 0x08, 0, 0, 0}}, QVR_SCSI_READ_ERROR, 2},
      {"read adapter error", {{}, {0, 0, 0x03, 0, 0}}, QVR_SCSI_READ_ERROR, 2},
      {"no right to vendor commands", {{EPERM}}, QVR_DEVICE_ERROR, 1},
  };
  DevUdkPtr dev = Opened();
  for (const Case& c : cases) {
    // The drive keeps its records across cases, so they are dropped before each one to make the
    // phase count that case's own.
    m_drive.seen.clear();
    m_drive.outcomes = c.outcomes;
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data), c.rv) << c.what;
    EXPECT_EQ(m_drive.seen.size(), c.nPhases) << c.what;
  }
  // The hint belongs to the EPERM case; the capture spans the whole table, so it can be looked for
  // after the loop.
  EXPECT_TRUE(log.Contains("only with CAP_SYS_RAWIO")) << log.Text();
  // The device stays open.
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
}

// Accepted lengths run from 5 to 509 bytes: with the three header bytes, 510 would need 513 in a
// 512-byte frame.
TEST_F(DevUdkTest, CommandLengthsAreCheckedBeforeAnyIo) {
  DevUdkPtr dev = Opened();
  Bytes data;
  for (size_t n : {0u, 4u, 510u, 600u}) {
    EXPECT_EQ(Exchange(*dev, Bytes(n, 0x80), data), QVR_INVALID_PARAM) << n;
  }
  uint32_t ulLen = 16;
  EXPECT_EQ(dev->__SendAPDU(kGetVersion.data(), 5, nullptr, &ulLen, 1), QVR_INVALID_PARAM);
  EXPECT_EQ(dev->__SendAPDU(kGetVersion.data(), 5, data.data(), nullptr, 1), QVR_INVALID_PARAM);
  // The checks above count only if nothing got as far as the port.
  EXPECT_TRUE(m_drive.seen.empty());
  // 509 bytes fill the frame.
  Bytes longest(509, 0);
  longest[0] = 0x80;
  longest[1] = 0x32;
  longest[3] = 0x04;
  Exchange(*dev, longest, data);  // whatever the card makes of it
  // Two phases are expected whatever status the card gives, since a refusal by the card is still a
  // complete exchange.
  ASSERT_EQ(m_drive.seen.size(), 2u);
  EXPECT_EQ(m_drive.seen[0].ulDataLen, 512u);
  EXPECT_EQ(Bytes(m_drive.seen[0].data.begin() + 3, m_drive.seen[0].data.end()), longest);
  dev->Close();
  m_drive.seen.clear();
  // A closed device refuses the command as a bad parameter, again without a phase on the port.
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_INVALID_PARAM);
  EXPECT_TRUE(m_drive.seen.empty());
}

TEST_F(DevUdkTest, TypeIsTheOpenedDevicesNeverTheNames) {
  qvtest::LogCapture log;
  DevUdkPtr dev(CDevUdk::Create(std::make_unique<FakeScsiPort>(m_drive)));
  uint32_t dwType = 77;
  // Before opening, the call succeeds and overwrites the 77 with 0.
  EXPECT_EQ(dev->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, 0u);
  m_drive.dwScsiType = plat::kScsiTypeCdrom;
  // The name says disk while the port says CD-ROM, so the result shows which of the two is
  // believed.
  ASSERT_EQ(dev->Open(R"(\\?\usbstor#disk&ven_x&prod_quorvant_key#sg1)"), QVR_OK);
  EXPECT_EQ(dev->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, QV_DEV_TYPE_UDK_CDROM);
  // Changed without reopening: the type is taken from the port at the time of the call.
  m_drive.dwScsiType = plat::kScsiTypeDisk;
  EXPECT_EQ(dev->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, QV_DEV_TYPE_UDK_DISK);
  dev->Close();
  // EACCES is 13 on Linux, the 0x0000000d looked for in the log line.
  m_drive.rcOpen = EACCES;
  EXPECT_EQ(dev->Open("\\\\?\\usbstor#cdrom&ven_x&prod_y#sg2"), QVR_DEVICE_ERROR);
  EXPECT_TRUE(log.Contains("CreateFile \\\\?\\usbstor#cdrom&ven_x&prod_y#sg2 failed, LastError:0x0000000d"))
      << log.Text();
}

// The real port over a sysfs tree and a device folder of the test's own.
class DevUdkOnSysfs : public ::testing::Test {
 protected:
  // The settings must point at the temporary tree before any enumeration, or the machine's own
  // devices would be listed.
  void SetUp() override {
    m_log = std::make_unique<qvtest::LogCapture>(qvtest::LogCapture::Values{
        {plat::kBlockSysfsRootSetting, m_root.Path() + "/sys"},
        {plat::kScsiDeviceRootSetting, m_root.Path() + "/dev"}});
    fs::create_directories(m_root.Path() + "/sys/class/scsi_generic");
    fs::create_directories(m_root.Path() + "/dev");
  }
  // Runs while the tree and the settings capture still exist, as members are destroyed only after
  // TearDown.
  void TearDown() override {
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);
  }
  // Writes the type, vendor and model files for sgN. With bNode false the device is known to sysfs
  // but has nothing to open in the device folder.
  void AddNode(unsigned int n, const std::string& type, const std::string& vendor, const std::string& model,
               bool bNode = true) {
    const std::string dir = m_root.Path() + "/sys/class/scsi_generic/sg" + std::to_string(n) + "/device";
    fs::create_directories(dir);
    std::ofstream(dir + "/type") << type << "\n";
    std::ofstream(dir + "/vendor") << vendor << "\n";
    std::ofstream(dir + "/model") << model << "\n";
    if (bNode) std::ofstream(m_root.Path() + "/dev/sg" + std::to_string(n)) << "";
  }
  Names List(uint32_t dwMask) {
    std::vector<char> list(5 * QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE);
    uint32_t ulCount = 0;
    EXPECT_EQ(IDevice::EnumDevice(dwMask, list.data(), &ulCount), QVR_OK);
    Names names;
    // Names lie at a fixed stride of QV_DEV_NAME_SIZE, each ending at its own NUL.
    for (uint32_t i = 0; i < ulCount; ++i) names.emplace_back(&list[i * QV_DEV_NAME_SIZE]);
    return names;
  }

  // Declared first so that it is destroyed last, after the capture whose settings hold paths into
  // it.
  qvtest::TempDir m_root;
  std::unique_ptr<qvtest::LogCapture> m_log;
  qvtest::ObjectCleanup m_cleanup;
};

TEST_F(DevUdkOnSysfs, DisksAndCdromsAreNamedFromSysfsAndMatchedByModel) {
  AddNode(10, "0", "Quorvant", "Quorvant Key    ");
  AddNode(2, "5", "QV      ", "QVK640 Key");
  AddNode(3, "0", "Generic", "USB Key");
  AddNode(4, "0", "Other", "Flash Disk");     // no match
  AddNode(5, "1", "Quorvant", "Quorvant Key");  // a tape, not taken
  AddNode(6, "5", "Quorvant", "USB Key");     // USB_KEY is a disk's entry only
  // Padding at the end of vendor and model is trimmed and inner spaces become underscores, so
  // "Quorvant Key    " gives Quorvant_Key.
  const std::string key10 = R"(\\?\usbstor#disk&ven_Quorvant&prod_Quorvant_Key#sg10)";
  const std::string cd2 = R"(\\?\usbstor#cdrom&ven_QV&prod_QVK640_Key#sg2)";
  const std::string key3 = R"(\\?\usbstor#disk&ven_Generic&prod_USB_Key#sg3)";
  // Disks come before CD-ROMs, and within a kind the order is by number: sg3 precedes sg10
  // although sg10 was added first, and sg2 comes last.
  EXPECT_EQ(List(QV_DEV_TYPE_UDK_DISK | QV_DEV_TYPE_UDK_CDROM), (Names{key3, key10, cd2}));
  EXPECT_EQ(LookupDevNameType(cd2.c_str()), QV_DEV_TYPE_UDK_CDROM);
  EXPECT_EQ(List(QV_DEV_TYPE_UDK_CDROM), Names{cd2});
  char names[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
  uint32_t ulCount = 0;
  EXPECT_EQ(EnumUdkDevices(names, &ulCount, QV_DEV_TYPE_HID, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(EnumUdkDevices(nullptr, &ulCount, QV_DEV_TYPE_UDK_DISK, 0), QVR_INVALID_PARAM);
  // Nine more make eleven matching disks with sg3 and sg10. The count stops at QV_MAX_DEV_SUM, the
  // size of the array, and the call still succeeds.
  for (unsigned int n = 20; n < 29; ++n) AddNode(n, "0", "Quorvant", "Quorvant Key");
  ASSERT_EQ(EnumUdkDevices(names, &ulCount, QV_DEV_TYPE_UDK_DISK, 0), QVR_OK);
  EXPECT_EQ(ulCount, QV_MAX_DEV_SUM);
}

TEST_F(DevUdkOnSysfs, OpeningGoesToTheNodeOnlyWhileSysfsStillNamesIt) {
  AddNode(1, "0", "Quorvant", "Quorvant Key");
  AddNode(7, "5", "Quorvant", "Quorvant Key", false);
  const std::string key = R"(\\?\usbstor#disk&ven_Quorvant&prod_Quorvant_Key#sg1)";
  // Every part of the name has to agree with sysfs, even the spelling of the number: sg01 is not
  // sg1. A plain device path is no name either.
  const std::pair<std::string, unsigned int> refused[] = {
      {R"(\\?\usbstor#disk&ven_Quorvant&prod_Quorvant_Key#sg2)", ENOENT},  // no such node in sysfs
      {R"(\\?\usbstor#cdrom&ven_Quorvant&prod_Quorvant_Key#sg1)", ENOENT},  // sg1 is a disk
      {R"(\\?\usbstor#disk&ven_Other&prod_Quorvant_Key#sg1)", ENOENT},
      {R"(\\?\usbstor#disk&ven_Quorvant&prod_Quorvant_Key#sg01)", ENOENT},
      {"/dev/sg1", ENOENT},
      {R"(\\?\usbstor#cdrom&ven_Quorvant&prod_Quorvant_Key#sg7)", ENOENT},  // in sysfs, no node
  };
  for (const auto& [name, rc] : refused) {
    DevUdkPtr dev(CDevUdk::Create());
    EXPECT_EQ(dev->Open(name.c_str()), QVR_DEVICE_ERROR) << name;
    char szCode[16];
    snprintf(szCode, sizeof szCode, "0x%08x", rc);
    EXPECT_TRUE(m_log->Contains("CreateFile " + name + " failed, LastError:" + szCode)) << m_log->Text();
  }
  // The node here is a plain file: it opens, and SG_IO fails on it.
  DevUdkPtr dev(CDevUdk::Create());
  ASSERT_EQ(dev->Open(key.c_str()), QVR_OK);
  uint32_t dwType = 0;
  // The type is known from sysfs although no command can succeed on this node.
  EXPECT_EQ(dev->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, QV_DEV_TYPE_UDK_DISK);
  uint8_t reply[64];
  uint32_t ulLen = sizeof reply;
  EXPECT_EQ(dev->__SendAPDU(kGetVersion.data(), 5, reply, &ulLen, 1), QVR_DEVICE_ERROR);

  // Through the factory: listed, then refused by the open sequence.
  ASSERT_EQ(List(QV_DEV_TYPE_UDK_DISK), Names{key});
  m_cleanup.AddName(devtest::MutexName(key));
  IDevice* p = nullptr;
  EXPECT_EQ(IDevice::CreateIDevice(key.c_str(), 0, 0, &p), QVR_DEVICE_ERROR);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(m_log->Contains("Init " + key + " failed. rv = 0xe2000100")) << m_log->Text();
}

}  // namespace
