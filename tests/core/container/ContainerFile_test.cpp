// The container file functions on the virtual token: the records they
// write, listing with a type filter, deletion with files missing, the
// change notice, and cached certificate copies after a re-creation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerTestKit.h"
#include "device/LargeFileInAppShareMemory.h"

namespace {

using containertest::Bytes;
using containertest::ContainerTest;

class ContainerFileTest : public ContainerTest {
 protected:
  uint32_t MakeOne(const char* szName) {
    uint32_t i = 0xFF;
    EXPECT_EQ(CreateContainer(m_pToken, szName, &i), QVR_OK) << szName;
    return i;
  }
  bool KeyFilesOf(uint32_t i) const {
    const auto w = static_cast<uint16_t>(2 * i);
    return HasFile(0x2F11 + w) && HasFile(0x2F12 + w) && HasFile(0x2F31 + w) && HasFile(0x2F32 + w);
  }
};

TEST_F(ContainerFileTest, CreationWritesAUsedRecordWithNoKeyPairAndTheKeyFiles) {
  EXPECT_EQ(MakeOne("first"), 0u);
  EXPECT_EQ(Record(0), NamedRecord("first", 1, 0));
  EXPECT_TRUE(KeyFilesOf(0));
  // The next creation takes the next record: the first stays in use.
  EXPECT_EQ(MakeOne("second"), 1u);
  EXPECT_EQ(Record(0), NamedRecord("first", 1, 0));
  uint32_t i = 0;
  EXPECT_EQ(FindIContainer(m_pToken, "second", &i), QVR_OK);
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(CreateContainer(m_pToken, "first", &i), QVR_CONTAINER_EXISTS);
  EXPECT_EQ(CreateContainer(m_pToken, "", &i), QVR_INVALID_PARAM);
  EXPECT_EQ(CreateContainer(m_pToken, std::string(65, 'x').c_str(), &i), QVR_INVALID_PARAM);
  EXPECT_EQ(CreateContainer(nullptr, "x", &i), QVR_INVALID_HANDLE);
  // A 64-character name fills the field without a terminator.
  const std::string full(64, 'n');
  EXPECT_EQ(MakeOne(full.c_str()), 2u);
  EXPECT_EQ(Record(2), NamedRecord(full, 1, 0));
  EXPECT_EQ(FindIContainer(m_pToken, full.c_str(), &i), QVR_OK);
  for (int n = 3; n < 10; ++n) MakeOne(("c" + std::to_string(n)).c_str());
  EXPECT_EQ(CreateContainer(m_pToken, "eleventh", &i), QVR_CONTAINER_FULL);
  EXPECT_EQ(GetUnusedIContainer(m_pToken, &i), QVR_CONTAINER_FULL);
}

TEST_F(ContainerFileTest, ListingFiltersByTypeAndNeedsRoom) {
  PutRecord(0, NamedRecord("rsa", 1, 1));
  PutRecord(1, NamedRecord("none", 1, 0));
  PutRecord(2, NamedRecord("both", 2, 3));
  PutRecord(3, NamedRecord("sm2", 1, 2));
  PutRecord(4, NamedRecord("free", 0, 1));
  auto names = [&](uint32_t filter, uint32_t slots, QVRESULT* pRv = nullptr) {
    std::vector<char> buf(slots * 64 + 1, 'Z');
    uint32_t n = slots;
    const QVRESULT rv = EnumContainer(m_pToken, buf.data(), &n, filter);
    if (pRv != nullptr) *pRv = rv;
    std::vector<std::string> out;
    for (uint32_t i = 0; rv == QVR_OK && i < n; ++i) out.emplace_back(buf.data() + i * 64);
    return out;
  };
  EXPECT_EQ(names(0, 10), (std::vector<std::string>{"rsa", "none", "both", "sm2"}));
  EXPECT_EQ(names(1, 10), (std::vector<std::string>{"rsa", "none"}));
  EXPECT_EQ(names(3, 10), (std::vector<std::string>{"rsa", "none", "both", "sm2"}));
  QVRESULT rv = 0;
  EXPECT_TRUE(names(0, 3, &rv).empty());
  EXPECT_EQ(rv, QVR_BUFFER_TOO_SMALL);
  uint32_t n = 3;
  std::vector<char> buf(3 * 64);
  EXPECT_EQ(EnumContainer(m_pToken, buf.data(), &n, 0), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(EnumContainer(m_pToken, nullptr, &n, 2), QVR_OK);
  EXPECT_EQ(n, 2u);  // none, sm2
}

TEST_F(ContainerFileTest, DeletionFreesTheRecordAndTellsOthersOnlyOfCertificates) {
  const uint32_t i = MakeOne("plain");
  ASSERT_EQ(i, 0u);
  EXPECT_EQ(DeleteContainer(m_pToken, "plain"), QVR_OK);
  EXPECT_EQ(Record(0), Bytes(QV_CONTAINER_RECORD_SIZE, 0));
  EXPECT_FALSE(HasFile(0x2F11) || HasFile(0x2F12) || HasFile(0x2F31) || HasFile(0x2F32));
  EXPECT_EQ(Notices(), 0u);
  EXPECT_EQ(DeleteContainer(m_pToken, "plain"), QVR_CONTAINER_NOT_EXISTS);

  // Key files already gone: the record is freed all the same.
  MakeOne("gone");
  ASSERT_EQ(m_pToken->GetDevice()->DeleteContainer(0), QVR_OK);
  EXPECT_EQ(DeleteContainer(m_pToken, "gone"), QVR_OK);
  EXPECT_EQ(Record(0), Bytes(QV_CONTAINER_RECORD_SIZE, 0));

  // A certificate flag: the notice goes out even when the deletion fails.
  MakeOne("signed");
  Bytes record = Record(0);
  record[QV_CI_CERT_FLAG + 1] = 1;
  PutRecord(0, record);
  m_pCard->AddInjection({{0x80, 0xEE, 0x00, 0x02, 0x02, 0x2F, 0x12}, 1, 1, 0x6982, {}});
  EXPECT_EQ(DeleteContainer(m_pToken, "signed"), QvCardStatus(0x6982));
  EXPECT_EQ(Notices(), 1u);
  EXPECT_EQ(Record(0), record);  // still named: another try can delete it
  EXPECT_EQ(DeleteContainer(m_pToken, "signed"), QVR_OK);
  EXPECT_EQ(Notices(), 2u);
}

TEST_F(ContainerFileTest, DeletingAllLeavesContainersWithCertificates) {
  MakeOne("a");
  MakeOne("b");
  MakeOne("c");
  Bytes b = Record(1);
  b[QV_CI_STATE] = 2;
  PutRecord(1, b);
  EXPECT_EQ(DeleteAllContainers(m_pToken), QVR_OK);
  EXPECT_EQ(Record(0), Bytes(QV_CONTAINER_RECORD_SIZE, 0));
  EXPECT_EQ(Record(1), b);
  EXPECT_EQ(Record(2), Bytes(QV_CONTAINER_RECORD_SIZE, 0));
}

TEST_F(ContainerFileTest, ARecreatedContainerServesNoCachedCertificate) {
  MakeOne("old");
  // A certificate file of container 0 written through the large-file
  // memory, so that this process holds a current copy of it.
  SAppFileKey key;
  ASSERT_EQ(GetAppFileKey(m_pToken, &key), QVR_OK);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  IDevice* pDevice = m_pToken->GetDevice();
  ASSERT_EQ(pDevice->CreateCert(0x2F51, 40), QVR_OK);
  const Bytes image = {0x00, 0x04, 0x30, 0x02, 0x05, 0x00};
  ASSERT_EQ(pFiles->WriteFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, 0x2F51, image.data(), 6), QVR_OK);
  // Another program frees the record without deleting files; a new
  // container takes the record, and its key files replace the old ones.
  PutRecord(0, Bytes(QV_CONTAINER_RECORD_SIZE, 0));
  EXPECT_EQ(MakeOne("new"), 0u);
  EXPECT_FALSE(HasFile(0x2F51));
  uint8_t out[16];
  uint32_t n = sizeof out;
  EXPECT_EQ(pFiles->ReadFile(pDevice, key.szSN, key.ulSNLen, key.wAppFID, 0x2F51, out, &n), QvCardStatus(0x6A82));
}

}  // namespace
