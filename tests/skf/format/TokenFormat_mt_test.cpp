// A format's challenges against threads that read card random numbers all
// the while: each authentication answers the challenge it was computed
// from, so the card takes every one of them.

#include <gtest/gtest.h>

#include <vector>

#include "device/DeviceTestKit.h"
#include "skf/FormatTestKit.h"
#include "skf/format/TokenFormat.h"

namespace {

using devtest::CDevVirtualPtr;
using vtoken::CCardImage;

constexpr uint32_t kFormatClient = 1;
constexpr int kFormats = 12;

class TokenFormatThreadsTest : public devtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    formattest::AddFormatMemories(m_cleanup);
  }
  void TearDown() override {
    ReleaseFileInAppShareMemory();
    ReleaseLargeFileInAppShareMemory();
  }
};

TEST_F(TokenFormatThreadsTest, NoChallengeOfAnotherThreadComesBetweenAnAuthenticationAndItsChallenge) {
  const vtoken::SImageOptions options = vtoken::LibraryImageOptions(vtoken::EGeneration::V1);
  m_card.SetImage(CCardImage::MakeDefault(options));
  const std::string name = DevName();
  CDevVirtualPtr dev = Open(name, kFormatClient);
  ASSERT_TRUE(dev);
  std::vector<CDevVirtualPtr> others;
  std::vector<IDevice*> sources;
  for (uint32_t i = 0; i < 3; ++i) {
    others.push_back(Open(name, 10 + i));
    ASSERT_TRUE(others.back());
    sources.push_back(others.back().get());
  }
  m_card.ClearTrace();
  {
    devtest::CChallengeStorm storm(sources);
    for (int i = 0; i < kFormats; ++i) {
      FormatInfo tmpl = formattest::TemplateFor(options);
      ASSERT_EQ(FormatKey(dev.get(), &tmpl), QVR_OK) << "format " << i;
    }
    storm.Stop();
    EXPECT_GT(storm.Challenges(), 0u);
  }
  // The token was formatted before each run: the first authentication and
  // the erase it allows must both be taken every time.
  int nAuthentications = 0;
  for (const vtoken::STraceEntry& e : m_card.GetTrace()) {
    if (e.dwClient != kFormatClient) continue;
    if (devtest::StartsWith(e.command, "00 82 00 01") || devtest::StartsWith(e.command, "80 0E")) {
      EXPECT_EQ(e.wSW, 0x9000) << qvtest::HexText(e.command.data(), e.command.size());
      ++nAuthentications;
    }
  }
  EXPECT_EQ(nAuthentications, 2 * kFormats);
}

}  // namespace
