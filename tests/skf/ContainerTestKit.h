#pragma once
// An application with the user logged in on an in-process virtual token, for
// the tests of its containers and files: the card's files of the
// application as bytes, and the shared file memories emptied of the token
// before and after each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "FileFormats.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "skf.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"

namespace contest {

using apptest::Bytes;
using devtest::Answer;
using filefmt::BareRecord;
using filefmt::CertFileImage;
using filefmt::DirEntry;
using filefmt::LE32;
using filefmt::NameList;

// The first application's DF.
inline constexpr uint16_t kAppDF = 0x4F02;

struct SCardFile {
  bool bExists = false;
  uint32_t dwSize = 0;
  std::array<uint8_t, 4> access{};
  Bytes content;
};

class ContainerTest : public apptest::ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* szName : {kFileInAppShareMemoryName, kFileInAppShareMemoryMutexName,
                               kLargeFileInAppShareMemoryName, kLargeFileInAppShareMemoryMutexName})
      m_cleanup.AddName(szName);
    ForgetCachedFiles();
    m_app = Create("APP1", SECURE_ANYONE_ACCOUNT);
    ASSERT_TRUE(m_app);
    Login(*m_app);
    m_card.ClearTrace();
  }
  void TearDown() override {
    m_app.Reset();
    ForgetCachedFiles();
    ApplicationTest::TearDown();
  }
  // The memories are the process's: a test never sees what an earlier one
  // of the same process left of a token with the same serial number.
  void ForgetCachedFiles() {
    const uint32_t ulLen = static_cast<uint32_t>(m_sn.size());
    GetFileInAppShareMemory()->RemoveDevice(m_sn.data(), ulLen, 0);
    GetLargeFileInAppShareMemory()->RemoveDevice(m_sn.data(), ulLen, 0);
  }
  void Login(CSKeyApplication& app) {
    uint32_t ulRetry = 0;
    ASSERT_EQ(app.VerifyPIN(USER_TYPE, kUserPin, &ulRetry), QVR_OK);
  }

  CSKeyContainerPtr NewContainer(const char* szName, CSKeyApplication* pApp = nullptr) {
    CSKeyApplication* pOwner = pApp != nullptr ? pApp : m_app.Get();
    CSKeyContainerPtr p = MakeRef<CSKeyContainer>(pOwner);
    EXPECT_EQ(pOwner->CreateContainer(szName, p.Get()), QVR_OK) << szName;
    return p;
  }
  CSKeyContainerPtr OpenContainer(const char* szName) {
    CSKeyContainerPtr p = MakeRef<CSKeyContainer>(m_app.Get());
    EXPECT_EQ(m_app->OpenContainer(szName, p.Get()), QVR_OK) << szName;
    return p;
  }

  // A file of the application's DF on the card.
  SCardFile CardFile(uint16_t wFid, uint16_t wDF = kAppDF) const {
    const vtoken::CCardImage image = m_card.GetImage();
    const uint16_t path[] = {0x3F00, wDF, wFid};
    SCardFile out;
    if (const vtoken::SFileNode* p = image.Find(path)) {
      out.bExists = true;
      out.dwSize = p->dwSize;
      out.access = p->access;
      out.content = p->content;
    }
    return out;
  }
  Bytes Record(uint8_t bIndex) const {
    const Bytes file = CardFile(SKEY_CONTAINER_FILE_ID).content;
    if (file.size() < SKEY_CONTAINER_FILE_SIZE) return {};
    const auto first = file.begin() + SKEY_CONTAINER_RECORD_SIZE * bIndex;
    return Bytes(first, first + SKEY_CONTAINER_RECORD_SIZE);
  }
  Bytes Entry(uint32_t i) const {
    const Bytes file = CardFile(SKEY_FILE_DIR_FILE_ID).content;
    if (file.size() < SKEY_FILE_DIR_SIZE) return {};
    const auto first = file.begin() + SKEY_FILE_DIR_ENTRY_SIZE * i;
    return Bytes(first, first + SKEY_FILE_DIR_ENTRY_SIZE);
  }
  // The key files of a record that exist on the card, of the four.
  int KeyFilesOf(uint8_t bIndex) const {
    int n = 0;
    for (uint16_t base : {0x2F11, 0x2F31}) {
      for (uint16_t t : {0, 1}) n += CardFile(static_cast<uint16_t>(base + 2 * bIndex + t)).bExists ? 1 : 0;
    }
    return n;
  }

  CSKeyApplicationPtr m_app;
};

}  // namespace contest
