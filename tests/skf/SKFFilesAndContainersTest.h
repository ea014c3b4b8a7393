#pragma once
// The file and container exports against a virtual token
// (support/SKFTokenTest.h): the fixture, the calls in the shapes the tests
// use, and what a test expects of the token's image (read back on Linux).

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "skf.h"
#include "skf/FileFormats.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"
#include "support/Pattern.h"
#include "support/SKFTokenTest.h"
#if !defined(_WIN32)
#include "vtoken/core/CardImage.h"
#endif

namespace skffiles {

using qvtest::Pattern;
using filefmt::BareRecord;
using filefmt::Bytes;
using filefmt::CertFileImage;
using filefmt::DirEntry;

inline constexpr ULONG kWrong = 0xFFFFFFFE;  // a call answered SAR_OK with a wrong result
inline constexpr ULONG kUnwritten = 0xA5A5A5A5;
inline const char* const kAdminPin = "12345678";
inline const char* const kUserPin = "87654321";
inline constexpr uint16_t kAppDF = 0x4F02;

inline char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

inline std::string Numbered(const char* szPrefix, int i) {
  std::string s(szPrefix);
  s += std::to_string(i);
  return s;
}

inline std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : "|") + n;
  return s;
}

using Lister = ULONG (*)(HAPPLICATION, LPSTR, ULONG*);

// The names of a list export, joined by '|'; "(0x...)" when it failed.
inline std::string Names(Lister list, HAPPLICATION hApp) {
  ULONG ulSize = 0;
  ULONG ulResult = list(hApp, nullptr, &ulSize);
  std::string buf(ulSize, '\0');
  if (ulResult == SAR_OK) ulResult = list(hApp, buf.data(), &ulSize);
  if (ulResult != SAR_OK) return Numbered("failed: ", static_cast<int>(ulResult));
  return Join(qvtest::SplitNameList(buf.c_str()));
}

// What the token's image holds at one file of the application after a step:
// the bytes at an offset, or no such file.
struct SFact {
  uint16_t wFid;
  size_t offset = 0;
  Bytes bytes;  // with bAbsent false: the content there
  bool bAbsent = false;
  std::optional<uint32_t> size;
};

inline SFact At(uint16_t wFid, size_t offset, Bytes bytes) { return {wFid, offset, std::move(bytes), false, {}}; }
inline SFact Whole(uint16_t wFid, Bytes bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  return {wFid, 0, std::move(bytes), false, n};
}
inline SFact Sized(uint16_t wFid, uint32_t size) { return {wFid, 0, {}, false, size}; }
inline SFact Absent(uint16_t wFid) { return {wFid, 0, {}, true, {}}; }
inline SFact DirAt(uint32_t i, Bytes entry) {
  return At(SKEY_FILE_DIR_FILE_ID, SKEY_FILE_DIR_ENTRY_SIZE * i, std::move(entry));
}
inline SFact RecordAt(uint32_t i, Bytes record) {
  return At(SKEY_CONTAINER_FILE_ID, SKEY_CONTAINER_RECORD_SIZE * i, std::move(record));
}

class SKFFilesAndContainersTest : public qvtest::SKFTokenTest {
 protected:
  void StartToken() {
    StartTokens(1);
    m_path = m_paths[0];
    m_hDev = Connect(m_path);
    ASSERT_NE(m_hDev, nullptr);
  }
  HAPPLICATION CreateApp(const char* szName, ULONG ulRights = SECURE_ANYONE_ACCOUNT) {
    HAPPLICATION hApp = nullptr;
    EXPECT_EQ(SKF_CreateApplication(m_hDev, Text(szName), Text(kAdminPin), 5, Text(kUserPin), 6, ulRights, &hApp),
              SAR_OK);
    return hApp;
  }
  ULONG Login(HAPPLICATION hApp) {
    ULONG ulRetry = 0;
    return SKF_VerifyPIN(hApp, USER_TYPE, Text(kUserPin), &ulRetry);
  }
#if !defined(_WIN32)
  // The token's image now (the server's save; Linux only).
  vtoken::CCardImage Image() {
    const std::string path = m_images.Path() + "/now.img";
    vtoken::CCardImage image;
    EXPECT_TRUE(m_server.SaveImage(0, path));
    EXPECT_EQ(image.Load(path), 0u);
    return image;
  }
  void Check(const vtoken::CCardImage& image, const SFact& fact, uint16_t wDF = kAppDF) {
    SCOPED_TRACE(::testing::Message() << "file " << std::hex << fact.wFid << " at " << std::dec << fact.offset);
    const uint16_t path[] = {0x3F00, wDF, fact.wFid};
    const vtoken::SFileNode* pFile = image.Find(path);
    if (fact.bAbsent) {
      EXPECT_EQ(pFile, nullptr);
      return;
    }
    ASSERT_NE(pFile, nullptr);
    if (fact.size) {
      EXPECT_EQ(pFile->dwSize, *fact.size);
    }
    ASSERT_LE(fact.offset + fact.bytes.size(), pFile->content.size());
    EXPECT_EQ(Bytes(pFile->content.begin() + fact.offset, pFile->content.begin() + fact.offset + fact.bytes.size()),
              fact.bytes);
  }
#endif

  std::string m_path;
  DEVHANDLE m_hDev = nullptr;
};

}  // namespace skffiles
