// A challenge read by another thread between a verification's challenge and
// its PIN command would make the card check the cryptogram against the
// wrong challenge and count a wrong PIN. The device holds its command mutex
// across the pair, so no try is ever lost.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestKit.h"
#include "platform/HidDevice.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

namespace devtest {
namespace {

using vtoken::CCardImage;
using vtoken::EGeneration;

constexpr uint16_t kAppDF = 0x4F02;
constexpr uint32_t kTries = 3;
const char kAdminPin[] = "12345678";
const char kUserPin[] = "87654321";
constexpr int kVerifications = 200;

class DevicePinThreadsTest : public DeviceTest, public ::testing::WithParamInterface<EGeneration> {
 protected:
  // An application made by the library, and three more objects on the same
  // token as other processes would have them.
  void SetUp() override {
    DeviceTest::SetUp();
    m_card.SetImage(CCardImage::MakeDefault(vtoken::LibraryImageOptions(GetParam())));
    const std::string name = DevName();
    m_dev = Open(name);
    ASSERT_NE(m_dev, nullptr);
    ASSERT_EQ(m_dev->CreateApp(kAppDF, 0x3000, 0xF0, 0, kAdminPin, kTries, kUserPin, kTries),
              QVR_OK);
    m_card.SetTraceEnabled(false);
    for (uint32_t i = 0; i < 3; ++i) {
      m_others.push_back(Open(name, 10 + i));
      ASSERT_NE(m_others.back(), nullptr);
    }
  }
  void TearDown() override {
    m_others.clear();
    m_dev.reset();
  }

  // Two threads share the working object, as threads of one process share
  // a token; the others use their own objects.
  std::vector<IDevice*> RandomSources() const {
    std::vector<IDevice*> sources = {m_dev.get(), m_dev.get()};
    for (const auto& other : m_others) sources.push_back(other.get());
    return sources;
  }

  CDevVirtualPtr m_dev;
  std::vector<CDevVirtualPtr> m_others;
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, DevicePinThreadsTest,
                         ::testing::Values(EGeneration::V1, EGeneration::V2),
                         [](const auto& p) { return p.param == EGeneration::V1 ? "V1" : "V2"; });

TEST_P(DevicePinThreadsTest, ChallengesOfOtherThreadsNeverCostAPinTry) {
  CChallengeStorm storm(RandomSources());
  int nRejected = 0;
  for (int i = 0; i < kVerifications; ++i) {
    const QVRESULT rv = m_dev->VerifyPIN(kUserPin, 1);
    if (rv != QVR_OK) {
      ADD_FAILURE() << "verification " << i << " answered 0x" << std::hex << rv;
      if (++nRejected == 3) break;
    }
  }
  storm.Stop();
  EXPECT_EQ(storm.Failures(), 0u);
  EXPECT_GT(storm.Challenges(), 0u);
  uint32_t ulTries = 0;
  ASSERT_EQ(m_dev->GetPinTryCounter(&ulTries, 1), QVR_OK);
  EXPECT_EQ(ulTries, kTries);
}

TEST_P(DevicePinThreadsTest, ChangeUnblockAndSecureMessagingKeepTheirChallenge) {
  ASSERT_EQ(m_dev->CreateFile(1, 0x5E01, 64, 0xF0, 0xF0, 1), QVR_OK);
  CChallengeStorm storm(RandomSources());
  const Bytes data = Counting(48, 7);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(m_dev->ChangePIN(kUserPin, kUserPin, 1), QVR_OK);
    ASSERT_EQ(m_dev->UnlockPIN(kAdminPin, kUserPin), QVR_OK);
    ASSERT_EQ(m_dev->WriteFile(0x5E01, 8, data.data(), 48, QV_FILE_MODE_SECURE), QVR_OK);
    Bytes back(48);
    uint32_t ulLen = 48;
    ASSERT_EQ(m_dev->ReadFile(0x5E01, 8, back.data(), &ulLen, QV_FILE_MODE_SECURE), QVR_OK);
    ASSERT_EQ(back, data);
  }
  storm.Stop();
  EXPECT_EQ(storm.Failures(), 0u);
}

// args: device name, started marker, stop marker. Reads card random
// numbers through a device of its own until the stop marker appears; 0 when
// there were some and every one succeeded.
QV_TEST_CHILD(ChallengeLoop) {
  IDevice* pDevice = nullptr;
  if (IDevice::CreateIDevice(args[0].c_str(), 0, 0, &pDevice) != QVR_OK) return 2;
  qvtest::TouchFile(args[1]);
  uint64_t nChallenges = 0;
  uint64_t nFailed = 0;
  while (!std::filesystem::exists(args[2])) {
    uint8_t abRandom[16];
    if (pDevice->GetChallenge(abRandom, sizeof abRandom) != QVR_OK) ++nFailed;
    ++nChallenges;
  }
  pDevice->Release();
  return nChallenges > 0 && nFailed == 0 ? 0 : 1;
}

// The same token served as a HID device to this process and two others.
class DevicePinProcessesTest : public DeviceTest {
 protected:
  void TearDown() override {
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);  // forgets the server's tokens
  }
};

TEST_F(DevicePinProcessesTest, ChallengesOfOtherProcessesNeverCostAPinTry) {
  QV_REQUIRE_VTOKEN_SERVER();
  qvtest::TempDir dir;
  const std::string image = dir.Path() + "/token.img";
  ASSERT_EQ(vtoken::CCard(vtoken::LibraryImageOptions()).SaveImage(image), QVR_OK);
  qvtest::VTokenServer server;
  ASSERT_TRUE(server.Start(0, {image})) << server.Error();
  qvtest::TempSettings settings({{plat::kHidSysfsRootSetting, server.SysDir()},
                                 {plat::kHidDeviceRootSetting, server.DevDir()}});
  const std::string name = plat::MakeHidInterfacePath({0x5E3A, 0x1011, 0});
  m_cleanup.AddName(MutexName(name));

  IDevice* pDevice = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(name.c_str(), 0, 0, &pDevice), QVR_OK);
  std::unique_ptr<IDevice, vtoken::SDeviceRelease> dev(pDevice);
  ASSERT_EQ(dev->CreateApp(kAppDF, 0x3000, 0xF0, 0, kAdminPin, kTries, kUserPin, kTries), QVR_OK);

  const std::string stop = dir.Path() + "/stop";
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const std::string started = dir.Path() + "/started" + std::to_string(i);
    children.push_back(qvtest::SpawnChild("ChallengeLoop", {name, started, stop}));
    ASSERT_TRUE(qvtest::WaitForFile(started)) << i;
  }
  {
    CChallengeStorm storm({dev.get()});  // and a thread of this process
    int nRejected = 0;
    for (int i = 0; i < kVerifications && nRejected < 3; ++i) {
      const QVRESULT rv = dev->VerifyPIN(kUserPin, 1);
      if (rv != QVR_OK) {
        ADD_FAILURE() << "verification " << i << " answered 0x" << std::hex << rv;
        ++nRejected;
      }
    }
    storm.Stop();
    EXPECT_EQ(storm.Failures(), 0u);
  }
  qvtest::TouchFile(stop);
  for (pid_t pid : children) EXPECT_EQ(qvtest::WaitChild(pid), 0);
  uint32_t ulTries = 0;
  ASSERT_EQ(dev->GetPinTryCounter(&ulTries, 1), QVR_OK);
  EXPECT_EQ(ulTries, kTries);
}

}  // namespace
}  // namespace devtest
