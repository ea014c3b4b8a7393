// Device types, the match test, enumeration and the factory: first over fake
// discoveries and an in-process transport, then over virtual tokens found by
// the real sysfs walk and opened through their device nodes.

#include "device/DeviceFactory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "TokenScript.h"
#include "device/transport/DevCCID.h"
#include "device/transport/DevHID.h"
#include "device/transport/DevSD.h"
#include "device/transport/DevUdk.h"
#include "platform/HidDevice.h"
#include "runtime/ProcessLocks.h"
#include "support/LogCapture.h"
#include "support/Rendezvous.h"
#include "support/VTokenServer.h"

namespace {

using Names = std::vector<std::string>;

// Lets unique_ptr give a device back through Release, also when a failed ASSERT leaves the test
// early.
struct ReleaseDevice {
  void operator()(IDevice* p) const {
    if (p != nullptr) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, ReleaseDevice>;

// Types 1, 2, 4 and 8 each have their own list of substrings, compared without regard to case.
// Type 16 takes any path but null, and a value that is not exactly one known type matches nothing.
TEST(IsSupportedDevice, MatchListsBySubstringOfTheUpperCasedPath) {
  struct Case {
    const char* path;
    uint32_t dwType;
    bool bMatch;
  };
  const std::string longPrefix(300, 'x');
  // The 17 characters of the id start at 250 and would end at 267. A comparison over the first 259
  // sees just VID_5E3A& and finds no match.
  const std::string cutOff = std::string(250, 'x') + "VID_5E3A&PID_1011";  // the ids lie past 259
  const Case cases[] = {
      {R"(\\?\hid#vid_5e3a&pid_1011#7&2a3b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", 4, true},
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 4, true},
      {R"(\\?\hid#vid_5e3a&pid_1012#hidraw3)", 4, false},
      {R"(\\?\hid#vid_5e3b&pid_1011#hidraw3)", 4, false},
      {"HID#VID_5E3A&PID_1011", 4, true},
      {"vid_5e3a\\pid_1011", 4, false},  // '\' reads '#', not '&'
      {cutOff.c_str(), 4, false},
      {"Quorvant SmartCard Reader 01", 8, true},
      {"QUORVANT QVK640 SMARTCARD READER 0", 8, true},
      {"Other Reader", 8, false},
      {R"(\\?\usbstor#disk&ven_qv&prod_quorvant_key&rev_1.00#1)", 1, true},
      {R"(\\?\usbstor#disk&ven_qv&prod_usb_key&rev_1.00#1)", 1, true},
      {R"(\\?\usbstor#disk&ven_qv&prod_usb_key&rev_1.00#1)", 2, false},
      {R"(\\?\usbstor#cdrom&ven_qv&prod_qvk640_key&rev_1.00#1)", 2, true},
      {"anything", 16, true},
      {"", 16, true},
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 3, false},
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 0, false},
      {R"(\\?\hid#vid_5e3a&pid_1011#hidraw3)", 32, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSupportedDevice(c.path, c.dwType), c.bMatch) << c.path << " " << c.dwType;
  EXPECT_FALSE(IsSupportedDevice(nullptr, 4));
  // Type 16 accepts even an empty path, so this shows that null is refused ahead of the type.
  EXPECT_FALSE(IsSupportedDevice(nullptr, 16));
}

// Text after the last bar counts as an entry just when there is some: "a|" gives one entry and
// "a|b" two, while "||" gives two empty ones.
TEST(SplitString, EachBarEndsAnEntry) {
  const std::pair<const char*, Names> cases[] = {
      {"a||b", {"a", "", "b"}}, {"a|", {"a"}}, {"", {}}, {"|", {""}},
      {"a|b|", {"a", "b"}},     {"abc", {"abc"}}, {"||", {"", ""}},
  };
  for (const auto& [list, expected] : cases) {
    // The old entry must be gone afterwards, for an empty list and for a null one too.
    Names entries = {"stale"};
    SplitString(entries, list);
    EXPECT_EQ(entries, expected) << list;
  }
  Names entries = {"stale"};
  SplitString(entries, nullptr);
  EXPECT_TRUE(entries.empty());
}

// What the fake discoveries report, by type: the names, the count they claim
// and the result.
struct SFakeDiscovery {
  Names names;
  uint32_t ulClaimed = 0xFFFFFFFF;  // as many as names
  QVRESULT rv = QVR_OK;
  uint32_t ulCalls = 0;
};
// Shared by the fakes and the tests. Indexing creates a missing entry, so a type that a test does
// not set up reports no names and success.
std::map<uint32_t, SFakeDiscovery> g_discovery;

// One instance for each type: the discovery is a plain function pointer without a context
// argument, so the type has to be part of the function itself.
template <uint32_t kType>
QVRESULT FakeDiscover(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t) {
  SFakeDiscovery& d = g_discovery[kType];
  ++d.ulCalls;
  // Stops at the array's capacity, however many names a test supplies; the claimed count is set
  // separately and may be higher.
  for (size_t i = 0; i < d.names.size() && i < QV_MAX_DEV_SUM; ++i) {
    snprintf(pNames[i], QV_DEV_NAME_SIZE, "%s", d.names[i].c_str());
  }
  *pulCount = d.ulClaimed != 0xFFFFFFFF ? d.ulClaimed : static_cast<uint32_t>(d.names.size());
  return d.rv;
}

// An in-process token transport that records whether g_csDevice was free
// for other threads while it was opened.
class CDevProbe final : public vtoken::CDevVirtual {
 public:
  // Serves as a type's maker. It takes no arguments, so the results wanted for open and init come
  // from the static members, which must be set before the factory is called.
  static CDevice* Make() {
    auto* p = new CDevProbe();
    p->SetOpenResult(s_rvOpen);
    // Enough failing exchanges to outlast whatever initialising the device sends, while opening
    // itself still succeeds.
    if (s_rvInit != QVR_OK) p->FailExchanges(s_rvInit, 100);
    return p;
  }
  static CDevice* MakeNothing() { return nullptr; }

  // Counts constructions minus destructions, so a device that the factory forgets to destroy shows
  // up at the end of the test.
  static inline int s_nLive = 0;
  static inline int s_nOpens = 0;
  static inline int s_nOpensWithSectionHeld = 0;
  static inline QVRESULT s_rvOpen = QVR_OK;
  static inline QVRESULT s_rvInit = QVR_OK;
  // A waiter that could not get the section: joined once the open is over.
  static inline std::future<void> s_blocked;

 protected:
  CDevProbe() : CDevVirtual(Card(), 1) { ++s_nLive; }
  ~CDevProbe() override { --s_nLive; }

  // Tries to take g_csDevice from a second thread while the factory is opening the device. If that
  // takes longer than two seconds, the section is counted as held.
  QVRESULT Open(const char* szDevName) override {
    ++s_nOpens;
    // It has to be another thread, since a recursive lock would let the opening thread straight
    // in.
    auto waiter = std::async(std::launch::async, [] { CNSAutoLock lock(&GetCsDevice()); });
    if (waiter.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ++s_nOpensWithSectionHeld;
      // The future of std::async waits for its thread when destroyed. Left local, it would block
      // here on a thread that waits for the section the caller holds, a deadlock; moved out, it
      // can finish after the open.
      s_blocked = std::move(waiter);
    }
    return CDevVirtual::Open(szDevName);
  }

 private:
  static vtoken::CCard& Card() {
    // One card for all probes, created at first use and kept until the process ends, so it
    // outlives each device.
    static vtoken::CCard card;
    return card;
  }
};

// Every type's operations are fakes for the test and restored afterwards.
class DeviceFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the fakes go in, because TearDown puts back exactly these.
    for (uint32_t dwType : kTypes) m_saved[dwType] = GetDevTypeOps(dwType);
    SetDevTypeOps(QV_DEV_TYPE_UDK_DISK, {FakeDiscover<QV_DEV_TYPE_UDK_DISK>, CDevProbe::Make});
    SetDevTypeOps(QV_DEV_TYPE_UDK_CDROM, {FakeDiscover<QV_DEV_TYPE_UDK_CDROM>, CDevProbe::Make});
    SetDevTypeOps(QV_DEV_TYPE_HID, {FakeDiscover<QV_DEV_TYPE_HID>, CDevProbe::Make});
    SetDevTypeOps(QV_DEV_TYPE_CCID, {FakeDiscover<QV_DEV_TYPE_CCID>, CDevProbe::Make});
    SetDevTypeOps(QV_DEV_TYPE_SD, {FakeDiscover<QV_DEV_TYPE_SD>, CDevProbe::Make});
    g_discovery.clear();
    CDevProbe::s_nOpens = CDevProbe::s_nOpensWithSectionHeld = 0;
    CDevProbe::s_rvOpen = CDevProbe::s_rvInit = QVR_OK;
  }
  void TearDown() override {
    // The waiter must be finished before the next test, which resets the same static members.
    if (CDevProbe::s_blocked.valid()) CDevProbe::s_blocked.wait();
    for (const auto& [dwType, ops] : m_saved) SetDevTypeOps(dwType, ops);
    uint32_t ulCount = 0;
    // A mask without type bits walks nothing but still clears the map, so no names leak into the
    // next test. The count is passed because the call reports through it.
    IDevice::EnumDevice(0, nullptr, &ulCount);  // leaves the map empty
    EXPECT_EQ(CDevProbe::s_nLive, 0);
  }

  // EnumDevice into a list with room for every type.
  QVRESULT List(uint32_t dwMask, Names& names) {
    // Room for five types at their maximum, filled with 'z' so that a name written without its
    // terminator would not look right by chance.
    std::vector<char> list(5 * QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE, 'z');
    // An odd starting value: if the call left the count alone, the loop would not come out at the
    // expected names.
    uint32_t ulCount = 0xDEAD;
    const QVRESULT rv = IDevice::EnumDevice(dwMask, list.data(), &ulCount);
    names.clear();
    for (uint32_t i = 0; rv == QVR_OK && i < ulCount; ++i) names.emplace_back(&list[i * QV_DEV_NAME_SIZE]);
    return rv;
  }

  DevicePtr Create(const std::string& name, QVRESULT expected) {
    // Registered before the open, so the named mutex is cleaned up even if the creation fails.
    m_cleanup.AddName(devtest::MutexName(name));
    IDevice* p = nullptr;
    EXPECT_EQ(IDevice::CreateIDevice(name.c_str(), 0, 0, &p), expected) << name;
    // The pointer is set exactly when the call succeeds.
    EXPECT_EQ(p != nullptr, expected == QVR_OK);
    return DevicePtr(p);
  }

  static constexpr uint32_t kTypes[] = {1, 2, 4, 8, 16};
  std::map<uint32_t, SDevTypeOps> m_saved;
  qvtest::ObjectCleanup m_cleanup;
};

// The walk goes 1, 2, 8, 4, 16, so readers come before HID tokens although their type value is
// larger.
TEST_F(DeviceFactoryTest, TypesAreWalkedInFixedOrderWithIndicesAcrossTypes) {
  g_discovery[1].names = {"disk-a"};
  g_discovery[2].names = {"cd-a", "cd-b"};
  g_discovery[4].names = {"hid-a"};
  g_discovery[8].names = {"reader-a"};
  g_discovery[16].names = {"E:"};
  Names names;
  ASSERT_EQ(List(31, names), QVR_OK);
  EXPECT_EQ(names, (Names{"disk-a", "cd-a", "cd-b", "reader-a", "hid-a", "E:"}));
  EXPECT_EQ(LookupDevNameType("cd-b"), QV_DEV_TYPE_UDK_CDROM);
  EXPECT_EQ(LookupDevNameType("reader-a"), QV_DEV_TYPE_CCID);
  EXPECT_EQ(LookupDevNameType("E:"), QV_DEV_TYPE_SD);
  EXPECT_EQ(LookupDevNameType("HID-A"), 0u);  // the map is case-sensitive

  // Bit 64 belongs to no type and is ignored as long as a known bit is set as well.
  ASSERT_EQ(List(4 | 16 | 64, names), QVR_OK);
  EXPECT_EQ(names, (Names{"hid-a", "E:"}));
  // Each enumeration replaces the map and does not add to it: disk-a was known a moment ago.
  EXPECT_EQ(LookupDevNameType("disk-a"), 0u);

  // Record mode: the same walk, and the map left empty.
  DevEnumInfo records[5 * QV_MAX_DEV_SUM] = {};
  uint32_t ulCount = 0;
  ASSERT_EQ(IDevice::_EnumDevice(2 | 8 | 4, records, nullptr, &ulCount, 0), QVR_OK);
  ASSERT_EQ(ulCount, 4u);
  const std::pair<const char*, uint32_t> expected[] = {{"cd-a", 2}, {"cd-b", 2}, {"reader-a", 8}, {"hid-a", 4}};
  for (uint32_t i = 0; i < ulCount; ++i) {
    EXPECT_STREQ(records[i].szName, expected[i].first);
    EXPECT_EQ(records[i].dwDevType, expected[i].second);
    // The index keeps counting from one type to the next, so hid-a gets 3 and not 0.
    EXPECT_EQ(records[i].dwIndex, i);
  }
  EXPECT_EQ(LookupDevNameType("hid-a"), 0u);
}

// The walk goes by the names reported, not by the result code, so one failing type cannot hide the
// others.
TEST_F(DeviceFactoryTest, DiscoveryResultsAreNotLookedAt) {
  g_discovery[1] = {{"disk-a"}, 0xFFFFFFFF, QVR_FAILED};   // failed, but reports a name
  g_discovery[8] = {{}, 0xFFFFFFFF, QVR_NOT_SUPPORTED};    // failed, reports none
  g_discovery[4].names = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"};
  // Nine claimed for an array of eight. The count has to be limited, or the walk would read past
  // the names.
  g_discovery[4].ulClaimed = 9;                            // claims more than it may
  Names names;
  ASSERT_EQ(List(1 | 8 | 4, names), QVR_OK);
  EXPECT_EQ(names, (Names{"disk-a", "h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"}));

  // Even when the single type asked for fails, the outcome is success with an empty list.
  ASSERT_EQ(List(8, names), QVR_OK);
  EXPECT_TRUE(names.empty());
}

// The list shows the name twice, but the map holds one type for each name and the one walked first
// stays.
TEST_F(DeviceFactoryTest, NameUnderTwoTypesKeepsItsFirst) {
  g_discovery[1].names = {"dup"};
  g_discovery[8].names = {"dup"};
  Names names;
  ASSERT_EQ(List(1 | 8, names), QVR_OK);
  EXPECT_EQ(names, (Names{"dup", "dup"}));
  EXPECT_EQ(LookupDevNameType("dup"), QV_DEV_TYPE_UDK_DISK);
}

TEST_F(DeviceFactoryTest, MaskWithoutTypeBitsEmptiesTheMapSoTheFactoryEnumeratesHid) {
  g_discovery[4].names = {"hid-a"};
  Names names;
  ASSERT_EQ(List(4, names), QVR_OK);
  ASSERT_EQ(LookupDevNameType("hid-a"), QV_DEV_TYPE_HID);
  // No bits, one unknown bit, and every bit except the five known ones.
  for (uint32_t dwMask : {0u, 32u, 0xFFFFFFE0u}) {
    // Filled again in each round, since the previous round emptied the map.
    ASSERT_EQ(List(4, names), QVR_OK);
    uint32_t ulCount = 77;
    // The error does not mean that nothing happened: the map is cleared all the same, as the next
    // check shows.
    EXPECT_EQ(IDevice::EnumDevice(dwMask, nullptr, &ulCount), QVR_DEVICE_TYPE_INVALID);
    EXPECT_EQ(LookupDevNameType("hid-a"), 0u) << dwMask;
  }
  g_discovery[4].ulCalls = 0;
  DevicePtr dev = Create("hid-a", QVR_OK);
  // The name was not in the map, so the factory ran the HID discovery itself, once, and then
  // opened what it found.
  EXPECT_EQ(g_discovery[4].ulCalls, 1u);
  EXPECT_EQ(CDevProbe::s_nOpens, 1);
  EXPECT_EQ(CDevProbe::s_nOpensWithSectionHeld, 0);
}

// A name missing from the map gets one more chance, as a HID token. Tokens of other types have to
// be listed again by the caller before they can be opened.
TEST_F(DeviceFactoryTest, NameDroppedByLaterEnumerationIsRemovedUnlessAPresentHidToken) {
  qvtest::LogCapture log;
  g_discovery[8].names = {"reader-a", "both"};
  g_discovery[4].names = {"both"};
  Names names;
  ASSERT_EQ(List(8, names), QVR_OK);
  ASSERT_EQ(List(4, names), QVR_OK);  // clears reader-a
  // The factory's own HID walk finds just "both", so reader-a counts as removed.
  DevicePtr gone = Create("reader-a", QVR_DEVICE_REMOVED);
  EXPECT_TRUE(log.Contains("CreateIDevice reader-a is not exist.")) << log.Text();
  ASSERT_EQ(List(8, names), QVR_OK);
  ASSERT_EQ(List(16, names), QVR_OK);  // clears both; HID finds it again
  DevicePtr dev = Create("both", QVR_OK);
  // First listed as a reader, the name now has the type HID, because that is the walk which found
  // it again.
  EXPECT_EQ(LookupDevNameType("both"), QV_DEV_TYPE_HID);
  EXPECT_EQ(CDevProbe::s_nOpens, 1);
  EXPECT_EQ(CDevProbe::s_nOpensWithSectionHeld, 0);

  // Any non-null value will do, as the pointer is not followed.
  IDevice* p = reinterpret_cast<IDevice*>(0x1);
  EXPECT_EQ(IDevice::CreateIDevice(nullptr, 0, 0, &p), QVR_INVALID_PARAM);
  EXPECT_EQ(IDevice::CreateIDevice("both", 0, 0, nullptr), QVR_INVALID_PARAM);
}

// Takes the factory through its steps in turn: choosing the type, making the object, opening it
// and initialising it. Each failure must return its own code and leave no object behind.
TEST_F(DeviceFactoryTest, FactoryRefusesUnknownTypesAndDestroysWhatFailsToOpen) {
  qvtest::LogCapture log;
  m_cleanup.AddName(devtest::MutexName("dev-x"));
  IDevice* p = nullptr;
  // 3 and 5 combine known bits, but a device has exactly one type, so they are refused like
  // unknown ones.
  for (uint32_t dwType : {0u, 3u, 5u, 32u, 0x80000000u}) {
    EXPECT_EQ(CreateDeviceByType("dev-x", dwType, 0, 0, &p, 1), QVR_DEVICE_TYPE_INVALID) << dwType;
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(CDevProbe::s_nOpens, 0);

  // A maker that returns null is reported as lack of memory.
  SetDevTypeOps(QV_DEV_TYPE_CCID, {FakeDiscover<QV_DEV_TYPE_CCID>, CDevProbe::MakeNothing});
  EXPECT_EQ(CreateDeviceByType("dev-x", QV_DEV_TYPE_CCID, 0, 0, &p, 1), QVR_NO_MEMORY);

  CDevProbe::s_rvOpen = QVR_DEVICE_ERROR;
  EXPECT_EQ(CreateDeviceByType("dev-x", QV_DEV_TYPE_HID, 0, 0, &p, 1), QVR_DEVICE_ERROR);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(log.Contains("Open dev-x failed. rv = 0xe2000100")) << log.Text();

  // Opening has to work again here, or the init failure would not be reached.
  CDevProbe::s_rvOpen = QVR_OK;
  CDevProbe::s_rvInit = QVR_RECV_TIMEOUT;
  EXPECT_EQ(CreateDeviceByType("dev-x", QV_DEV_TYPE_HID, 0, 0, &p, 1), QVR_RECV_TIMEOUT);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(log.Contains("Init dev-x failed. rv = 0xe2000015")) << log.Text();
  // Both the probe that failed to open and the one that failed to initialise have been destroyed.
  EXPECT_EQ(CDevProbe::s_nLive, 0);

  CDevProbe::s_rvInit = QVR_OK;
  // The third argument is the slot number, which the device must give back below.
  ASSERT_EQ(CreateDeviceByType("dev-x", QV_DEV_TYPE_HID, 3, 0, &p, 1), QVR_OK);
  DevicePtr dev(p);
  uint32_t ulSlot = 0;
  EXPECT_EQ(dev->GetSlotID(&ulSlot), QVR_OK);
  EXPECT_EQ(ulSlot, 3u);
}

TEST_F(DeviceFactoryTest, EachTypeHasItsTransportsDiscoveryAndMaker) {
  // SetUp has put the fakes in, so the saved operations are restored first and the real ones get
  // checked.
  for (const auto& [dwType, ops] : m_saved) SetDevTypeOps(dwType, ops);
  EXPECT_EQ(GetDevTypeOps(QV_DEV_TYPE_UDK_DISK).pfnDiscover, &EnumUdkDisks);
  EXPECT_EQ(GetDevTypeOps(QV_DEV_TYPE_UDK_CDROM).pfnDiscover, &EnumUdkCdroms);
  EXPECT_EQ(GetDevTypeOps(QV_DEV_TYPE_HID).pfnDiscover, &EnumHidDevices);
  EXPECT_EQ(GetDevTypeOps(QV_DEV_TYPE_CCID).pfnDiscover, &EnumCcidReaders);
  EXPECT_EQ(GetDevTypeOps(QV_DEV_TYPE_SD).pfnDiscover, &DiscoverSdDrives);
  // The makers give closed transports of their type (a USB storage
  // transport knows its type only once open).
  for (uint32_t dwType : {QV_DEV_TYPE_UDK_DISK, QV_DEV_TYPE_UDK_CDROM, QV_DEV_TYPE_HID, QV_DEV_TYPE_CCID,
                          QV_DEV_TYPE_SD}) {
    CDevice* pDevice = GetDevTypeOps(dwType).pfnMake();
    ASSERT_NE(pDevice, nullptr) << dwType;
    uint32_t dwGot = 0;
    EXPECT_EQ(pDevice->GetDevType(&dwGot), QVR_OK);
    // Types 1 and 2 share the storage transport and report 0 while closed; the others report their
    // own type at once.
    EXPECT_EQ(dwGot, dwType <= QV_DEV_TYPE_UDK_CDROM ? 0 : dwType);
    pDevice->Release();
  }
}

// Virtual tokens served as hidraw nodes, found and opened by the unchanged code.
class DeviceFactoryOnServer : public ::testing::Test {
 protected:
  // The server must be running before its directories can be named in the settings, and the
  // settings must be in place before the first enumeration.
  void Start(uint32_t tokens) {
    ASSERT_TRUE(m_server.Start(tokens)) << m_server.Error();
    m_log = std::make_unique<qvtest::LogCapture>(qvtest::LogCapture::Values{
        {plat::kHidSysfsRootSetting, m_server.SysDir()}, {plat::kHidDeviceRootSetting, m_server.DevDir()}});
  }
  void TearDown() override {
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);
  }

  static std::string PathOf(int n, uint16_t pid = 0x1011) {
    return plat::MakeHidInterfacePath({0x5E3A, pid, static_cast<uint32_t>(n)});
  }
  Names ListHid() {
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    uint32_t ulCount = 0;
    EXPECT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_HID, &list[0][0], &ulCount), QVR_OK);
    EXPECT_LE(ulCount, QV_MAX_DEV_SUM);
    // Each row of the array is turned into a string up to its terminator, so the range gives
    // ulCount names.
    return Names(&list[0], &list[0] + ulCount);
  }
  DevicePtr Create(const std::string& name, QVRESULT expected) {
    m_cleanup.AddName(devtest::MutexName(name));
    IDevice* p = nullptr;
    EXPECT_EQ(IDevice::CreateIDevice(name.c_str(), 0, 0, &p), expected) << name;
    return DevicePtr(p);
  }

  // Declared before the log capture that refers to its directories, so it is destroyed after it.
  qvtest::VTokenServer m_server;
  std::unique_ptr<qvtest::LogCapture> m_log;
  qvtest::ObjectCleanup m_cleanup;
};

TEST_F(DeviceFactoryOnServer, ListsMatchingTokensAndOpensThemThroughTheirNodes) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(2);
  // Each of the two differs from a matching token in a single id, so both ids must be compared.
  const int otherPid = m_server.PlugWithIds(0x5E3A, 0x1012);
  const int otherVid = m_server.PlugWithIds(0x5E3B, 0x1011);
  ASSERT_GE(otherPid, 0);
  ASSERT_GE(otherVid, 0);
  const int last = m_server.Plug();
  ASSERT_GE(last, 0);
  EXPECT_FALSE(IsSupportedDevice(PathOf(otherPid, 0x1012).c_str(), QV_DEV_TYPE_HID));

  const Names names = ListHid();
  // The strangers are skipped without leaving gaps: the last token follows directly although its
  // number is higher.
  ASSERT_EQ(names, (Names{PathOf(0), PathOf(1), PathOf(last)}));
  DevEnumInfo records[QV_MAX_DEV_SUM] = {};
  uint32_t ulCount = 0;
  ASSERT_EQ(IDevice::_EnumDevice(QV_DEV_TYPE_HID | QV_DEV_TYPE_CCID, records, nullptr, &ulCount, 0), QVR_OK);
  ASSERT_EQ(ulCount, 3u);
  EXPECT_EQ(records[2].szName, PathOf(last));
  EXPECT_EQ(records[2].dwIndex, 2u);
  EXPECT_EQ(records[2].dwDevType, QV_DEV_TYPE_HID);

  // The factory enumerates HID itself when the map does not know the name.
  std::vector<std::string> serials;
  // Each device is released at the end of its round, before the next one is opened.
  for (const std::string& name : names) {
    DevicePtr dev = Create(name, QVR_OK);
    ASSERT_NE(dev, nullptr);
    // The raw request over HID: the ATR and 90 00, which is dropped.
    std::string serial;
    devtest::RunTokenScript(*dev, name, QV_DEV_TYPE_HID, &serial);
    serials.push_back(serial);
    EXPECT_EQ(dev->Uninit(), QVR_OK);
  }
  // Different serial numbers show that each name led to its own token and not twice to the same
  // one.
  EXPECT_NE(serials[0], serials[1]);

  // Names the enumeration did not give are never opened.
  for (const std::string& name : {PathOf(otherPid, 0x1012), m_server.NodePath(0), PathOf(0, 0x1012)}) {
    // A node path that exists and a known token under a wrong product id are refused too: the name
    // must be one that the enumeration gives.
    DevicePtr dev = Create(name, QVR_DEVICE_REMOVED);
    EXPECT_EQ(dev, nullptr);
  }
}

TEST_F(DeviceFactoryOnServer, NinthTokenIsNotListedNorOpened) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(9);
  Names expected;
  for (int i = 0; i < 8; ++i) expected.push_back(PathOf(i));
  EXPECT_EQ(ListHid(), expected);
  // The token is there, but the factory's own HID walk stops at eight as well, so it counts as
  // removed.
  DevicePtr dev = Create(PathOf(8), QVR_DEVICE_REMOVED);
  EXPECT_TRUE(m_log->Contains("CreateIDevice " + PathOf(8) + " is not exist.")) << m_log->Text();

  ASSERT_TRUE(m_server.Unplug(3));
  // With one token gone the ninth moves up into the list, at the end, as the order follows the
  // node numbers.
  expected.erase(expected.begin() + 3);
  expected.push_back(PathOf(8));
  EXPECT_EQ(ListHid(), expected);
}

TEST_F(DeviceFactoryOnServer, TokenUnpluggedAfterListingFailsToOpenThenIsRemoved) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(1);
  const Names names = ListHid();
  ASSERT_EQ(names, Names{PathOf(0)});
  ASSERT_TRUE(m_server.Unplug(0));
  // The map still knows the name from the listing, so the factory goes ahead and the open itself
  // fails. The error therefore differs from that of an unknown name.
  DevicePtr dev = Create(names[0], QVR_DEVICE_ERROR);
  EXPECT_TRUE(m_log->Contains("Open " + names[0] + " failed. rv = 0xe2000100")) << m_log->Text();
  // The new listing drops the name from the map, which is what turns the next attempt into a
  // removed device.
  EXPECT_TRUE(ListHid().empty());
  dev = Create(names[0], QVR_DEVICE_REMOVED);
  EXPECT_TRUE(m_log->Contains("CreateIDevice " + names[0] + " is not exist.")) << m_log->Text();
}

// An open handle must notice the loss at its next exchange and report the device as removed, not
// as a timeout.
TEST_F(DeviceFactoryOnServer, TokenUnpluggedWhileOpenFailsItsExchangesAtOnce) {
  QV_REQUIRE_VTOKEN_SERVER();
  Start(1);
  DevicePtr dev = Create(PathOf(0), QVR_OK);
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(m_server.Unplug(0));
  uint8_t reply[32];
  uint32_t ulLen = sizeof reply;
  const uint8_t getDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
  EXPECT_EQ(dev->SendAPDU(getDate, sizeof getDate, reply, &ulLen, 1), QVR_DEVICE_REMOVED);
  EXPECT_TRUE(m_log->Contains("CDevHID::__SendAPDU Send failed, rv = 0x0000048f")) << m_log->Text();
}

}  // namespace
