// The private folder and its locked record files: made for the user when
// missing, files made only when asked, positioned reads and writes, removal
// of an open file, the lock that a second opener of this process waits
// for, and the append file the log writes through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    m_base = fs::temp_directory_path() / ("qv-files-" + std::to_string(rd()));
    // The folder and its base are both missing at first.
    m_folder = (m_base / "records").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  fs::path m_base;
  std::string m_folder;
};

TEST_F(PrivateFolderTest, FolderAndBaseAreMadeAndFilesOnlyWhenAsked) {
  plat::CPrivateFolder folder;
  ASSERT_TRUE(folder.Open(m_folder));
  EXPECT_TRUE(fs::is_directory(m_folder));
  EXPECT_EQ(folder.Path(), m_folder);
  EXPECT_EQ(fs::path(folder.PathOf("a.rec")), fs::path(m_folder) / "a.rec");

  plat::CLockedFile file;
  EXPECT_EQ(file.Open(folder, "a.rec", false), plat::EOpenFile::kMissing);
  EXPECT_FALSE(fs::exists(folder.PathOf("a.rec")));
  ASSERT_EQ(file.Open(folder, "a.rec", true), plat::EOpenFile::kOpened);
  uint64_t ullSize = 99;
  ASSERT_TRUE(file.GetSize(ullSize));
  EXPECT_EQ(ullSize, 0u);

  // A write past the end fills the gap with zeros; a read at the end is short.
  const char abRecord[] = "0123456789";
  ASSERT_TRUE(file.WriteAt(4, abRecord, 10));
  ASSERT_TRUE(file.GetSize(ullSize));
  EXPECT_EQ(ullSize, 14u);
  char abRead[16] = {};
  EXPECT_EQ(file.ReadAt(0, abRead, sizeof abRead), 14);
  EXPECT_EQ(std::string(abRead, 14), std::string(4, '\0') + "0123456789");
  EXPECT_EQ(file.ReadAt(12, abRead, sizeof abRead), 2);
  EXPECT_EQ(file.ReadAt(14, abRead, sizeof abRead), 0);
  ASSERT_TRUE(file.Truncate(6));
  ASSERT_TRUE(file.GetSize(ullSize));
  EXPECT_EQ(ullSize, 6u);

  // An open file can be removed; a second folder object finds it gone.
  folder.Remove("a.rec");
  file.Close();
  EXPECT_FALSE(fs::exists(folder.PathOf("a.rec")));
  plat::CPrivateFolder again;
  ASSERT_TRUE(again.Open(m_folder));
  EXPECT_EQ(file.Open(again, "a.rec", false), plat::EOpenFile::kMissing);
}

// Each opening writes after what the earlier ones left; a folder is no file.
TEST_F(PrivateFolderTest, AppendFileMakesAnOwnFileAndWritesAtItsEnd) {
  fs::create_directories(m_base);
  const std::string path = (m_base / "entries.log").string();
  for (const char* szText : {"one\n", "two\n"}) {
    plat::CAppendFile file;
    ASSERT_TRUE(file.Open(path)) << szText;
    EXPECT_TRUE(file.WriteAll(szText, std::strlen(szText)));
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "one\ntwo\n");
  plat::CAppendFile folder;
  EXPECT_FALSE(folder.Open(m_base.string()));
  EXPECT_FALSE(folder.WriteAll("x", 1));
}

TEST_F(PrivateFolderTest, WhatIsNoFolderOrNoFileIsRefused) {
  fs::create_directories(m_base);
  const std::string plain = (m_base / "plain").string();
  std::ofstream(plain) << "x";
  plat::CPrivateFolder folder;
  EXPECT_FALSE(folder.Open(plain));
  EXPECT_FALSE(folder.Open(""));
  plat::CLockedFile file;
  EXPECT_EQ(file.Open(folder, "a.rec", true), plat::EOpenFile::kFailed);

  ASSERT_TRUE(folder.Open(m_folder));
  fs::create_directory(fs::path(m_folder) / "sub");
  EXPECT_EQ(file.Open(folder, "sub", true), plat::EOpenFile::kFailed);
  EXPECT_EQ(file.ReadAt(0, nullptr, 0), -1);
  EXPECT_FALSE(file.WriteAt(0, "x", 1));
}

TEST_F(PrivateFolderTest, ASecondOpenerOfThisProcessWaitsForTheLock) {
  plat::CPrivateFolder folder;
  ASSERT_TRUE(folder.Open(m_folder));
  plat::CLockedFile first;
  ASSERT_EQ(first.Open(folder, "a.rec", true), plat::EOpenFile::kOpened);
  std::atomic<bool> bOpened{false};
  std::thread other([&] {
    plat::CLockedFile second;
    if (second.Open(folder, "a.rec", false) != plat::EOpenFile::kOpened) return;
    // What the first holder wrote before it let go is there.
    char c = 0;
    if (second.ReadAt(0, &c, 1) == 1 && c == 'A') bOpened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(bOpened);
  ASSERT_TRUE(first.WriteAt(0, "A", 1));
  first.Close();
  other.join();
  EXPECT_TRUE(bOpened);
}

}  // namespace
