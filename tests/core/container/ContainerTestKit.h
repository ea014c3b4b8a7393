#pragma once
// The containers' tests: a token on a virtual token (core/token), a cache
// folder and a folder store of the test's own (core/cert), the change
// notices counted, and the container file and certificate files as the
// card holds them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/cert/CertTestKit.h"
#include "core/container/Container.h"
#include "core/container/ContainerFile.h"
#include "core/key/KeyTestFixture.h"
#include "support/RecordingNotifier.h"

namespace containertest {

using keytest::Bytes;

struct SContainerRelease {
  void operator()(IContainer* p) const {
    if (p != nullptr) p->Release();
  }
};
using ContainerPtr = std::unique_ptr<IContainer, SContainerRelease>;

class ContainerTest : public keytest::KeyTest {
 protected:
  void SetUp() override {
    KeyTest::SetUp();
    // The token's own parts, which run the containers.
    m_pParts.reset();
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
    m_pCard->ClearTrace();
  }

  void Login() { ASSERT_EQ(m_pToken->GetDevice()->VerifyPIN(tokentest::kUserPIN, 1), QVR_OK); }
  ContainerPtr Create(const char* szName, QVRESULT expect = QVR_OK) {
    IContainer* p = nullptr;
    EXPECT_EQ(IContainer::CreateIContainer(m_pToken, szName, QV_CRYPT_NEWKEYSET, &p), expect);
    return ContainerPtr(p);
  }
  ContainerPtr Open(const char* szName, uint32_t dwFlags = 0, QVRESULT expect = QVR_OK) {
    IContainer* p = nullptr;
    EXPECT_EQ(IContainer::OpenIContainer(m_pToken, szName, dwFlags, &p), expect);
    return ContainerPtr(p);
  }

  // Record i of the container file as the card holds it.
  Bytes Record(uint32_t i) const {
    const Bytes file = File(QV_CONTAINER_INFO_FILE_ID);
    return Bytes(file.begin() + i * QV_CONTAINER_RECORD_SIZE, file.begin() + (i + 1) * QV_CONTAINER_RECORD_SIZE);
  }
  void PutRecord(uint32_t i, const Bytes& record) {
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(record.data(), i, 1), QVR_OK);
  }
  // A record as this test expects it: the name, state and type; the rest 0.
  static Bytes NamedRecord(const std::string& name, uint8_t bState, uint8_t bType) {
    Bytes r(QV_CONTAINER_RECORD_SIZE, 0);
    std::copy(name.begin(), name.end(), r.begin());
    r[QV_CI_STATE] = bState;
    r[QV_CI_TYPE] = bType;
    return r;
  }
  // The whole card as a text image, to show that nothing changed.
  std::string Image() const { return m_pCard->GetImage().ToText(); }
  size_t Commands() const { return m_pCard->GetTrace().size(); }

  // What reaches other programs: each a "QVNT09F13C65_QVMSGTOOL_NOTIFY"
  // with 1 and 0.
  size_t Notices() {
    for (const auto& post : m_notices.Posts()) EXPECT_EQ(post, (qvtest::RecordingNotifier::SPost{kChangeMessage, 1, 0}));
    return m_notices.Count();
  }

  certtest::CCertEnvironment m_env;
  qvtest::RecordingNotifier m_notices;
};

}  // namespace containertest
