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
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "skf.h"
#include "skf/SKeyApplication.h"
#include "skf/SKeyContainer.h"

namespace contest {

using apptest::Bytes;
using devtest::Answer;

// The first application's DF.
inline constexpr uint16_t kAppDF = 0x4F02;

struct SCardFile {
  bool bExists = false;
  uint32_t dwSize = 0;
  std::array<uint8_t, 4> access{};
  Bytes content;
};

inline Bytes LE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A file-directory entry as the card holds it.
inline Bytes DirEntry(const std::string& name, uint32_t ulSize, uint32_t ulRead, uint32_t ulWrite) {
  Bytes e(SKEY_FILE_NAME_FIELD, 0);
  memcpy(e.data(), name.data(), name.size());
  for (const Bytes& f : {LE32(ulSize), LE32(ulRead), LE32(ulWrite)}) e.insert(e.end(), f.begin(), f.end());
  return e;
}

// A record of a container with nothing in it but its name and state.
inline Bytes BareRecord(const std::string& name, uint8_t bState = SKEY_CONTAINER_USED) {
  Bytes r(SKEY_CONTAINER_RECORD_SIZE, 0);
  memcpy(r.data(), name.data(), name.size());
  r[64] = bState;
  return r;
}

// A certificate file as the card holds it: length, certificate, 16 zeros.
inline Bytes CertFileImage(const Bytes& cert) {
  Bytes f(cert.size() + 18, 0);
  f[0] = static_cast<uint8_t>(cert.size() >> 8);
  f[1] = static_cast<uint8_t>(cert.size());
  std::copy(cert.begin(), cert.end(), f.begin() + 2);
  return f;
}

// A GM/T 0016 name list of the names.
inline std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) {
    list.append(n);
    list.push_back('\0');
  }
  list.push_back('\0');
  return list;
}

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
