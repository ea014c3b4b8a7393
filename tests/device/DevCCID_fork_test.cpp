// A child forked while the PC/SC transport is connected: it must neither use
// nor release the parent's connection, and makes a context of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakePcsc.h"

namespace {

using namespace devtest;

TEST_F(DevCCIDTest, ForkedChildNeitherUsesNorReleasesTheParentsConnection) {
  DevCCIDPtr dev = Opened();
  const pid_t pid = fork();
  if (pid == 0) {
    // Each failed check is one bit of the exit code.
    int code = 0;
    Bytes data(512);
    uint32_t ulLen = 512;
    if (dev->__SendAPDU(kGetVersion.data(), 5, data.data(), &ulLen, 1) != QVR_DEVICE_ERROR) code |= 1;
    if (CPcscContext::GetShared() != nullptr) code |= 2;
    const size_t nTransmitted = m_pcsc.transmitted.size();
    const int nDisconnects = m_pcsc.nDisconnects;
    dev.reset();
    if (m_pcsc.transmitted.size() != nTransmitted || m_pcsc.nDisconnects != nDisconnects) code |= 4;
    if (!m_pcsc.released.empty()) code |= 8;
    // The child makes a context of its own.
    char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
    uint32_t ulCount = 0;
    if (EnumCcidReadersWith(m_sleeper, list, &ulCount, 0) != QVR_OK || ulCount != 1 || m_pcsc.nEstablished != 2) {
      code |= 16;
    }
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
}

}  // namespace
