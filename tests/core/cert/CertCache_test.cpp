// The per-user certificate cache: where its files are and who may reach
// them, the record rules, and the clearing of a token's registrations.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CertTestKit.h"
#include "core/cert/CertCache.h"
#include "core/cert/Certificate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using certtest::CertTest;
using certtest::Pkey;
namespace fs = std::filesystem;

// Drives the cache at two levels: CCertCache directly for paths, appends and reads, and
// ICertificate for registering, caching and clearing. The outcome is then checked from outside, in
// the file system and in the entries of the folder store. CertTest gives each test a fresh cache
// home and store, so it starts with nothing cached. A cache file is a row of 2048-byte records:
// one certificate makes 2048 bytes, two make 4096.
constexpr const char* kSN = "0123456789ABCDEF";

class CertCacheTest : public CertTest {
 protected:
  std::string File(const char* szSN = kSN) const {
    return CacheFolder() + "/QVNT09F13C65-" + szSN + ".certc";
  }
  // A certificate registered and cached as the container does it.
  Bytes Registered(const std::string& cn) {
    // A fresh key on each call, so that two calls leave two entries in the store, which keeps one
    // per key.
    Pkey key(qvtest::NewEcKey());
    qvtest::SCertSpec spec;
    spec.subjectCN = cn;
    const Bytes der = qvtest::MakeCert(spec, key.get(), key.get());
    ICertificate* p = nullptr;
    EXPECT_EQ(ICertificate::CreateICertificate(1, der.data(), static_cast<uint32_t>(der.size()), &p), QVR_OK);
    CertificatePtr cert(p);
    EXPECT_EQ(cert->RegisterCertToSystem("provider", "\\\\@1\\c", 1), QVR_OK);
    EXPECT_EQ(cert->AddCertToCache(kSN), QVR_OK);
    return der;
  }
  uintmax_t Size(const std::string& path) const {
    // With an error code a missing file yields the largest uintmax_t and no exception, so the
    // comparison fails and the test goes on.
    std::error_code ec;
    return fs::file_size(path, ec);
  }
};

TEST_F(CertCacheTest, TheFileOfASerialNumberLivesInAPrivateFolder) {
  std::string path;
  ASSERT_EQ(CCertCache::FilePath("0123", &path), QVR_OK);
  EXPECT_EQ(path, CacheFolder() + "/QVNT09F13C65-0123.certc");
  // FilePath has made the folder by now, with nothing cached yet. lstat does not follow links, so
  // a link to a folder would fail S_ISDIR.
  struct stat st {};
  ASSERT_EQ(lstat(CacheFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Registered("one");
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 2048);
}

TEST_F(CertCacheTest, SerialNumbersThatAreNotHexNameNoFile) {
  Pkey key(qvtest::NewEcKey());
  const Bytes der = qvtest::MakeCert(qvtest::SCertSpec{}, key.get(), key.get());
  // In turn: a path out of the folder, lower-case digits, nothing, 33 digits, and a space. A short
  // number is accepted, as 0123 is above.
  for (const char* sn : {"../../x", "01234567abcdef", "", "0123456789ABCDEF0123456789ABCDEF0", "01 23"}) {
    EXPECT_EQ(CCertCache::Append(sn, der.data(), static_cast<uint32_t>(der.size())), QVR_INVALID_PARAM) << sn;
    std::string path;
    EXPECT_EQ(CCertCache::FilePath(sn, &path), QVR_INVALID_PARAM) << sn;
  }
  // Either no folder or an empty one will do. exists comes first because is_empty throws on a
  // missing path.
  EXPECT_FALSE(fs::exists(CacheFolder()) && !fs::is_empty(CacheFolder()));
  EXPECT_EQ(ICertificate::UnRegisterAndClearCertCache(nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(ICertificate::UnRegisterAndClearCertCache(""), QVR_INVALID_PARAM);
}

TEST_F(CertCacheTest, AFolderOrFileOthersCouldReachIsRefused) {
  Pkey key(qvtest::NewEcKey());
  const Bytes der = qvtest::MakeCert(qvtest::SCertSpec{}, key.get(), key.get());
  const auto ulLen = static_cast<uint32_t>(der.size());
  // A folder others may enter.
  fs::create_directories(CacheFolder());
  chmod(CacheFolder().c_str(), 0755);
  EXPECT_EQ(CCertCache::Append(kSN, der.data(), ulLen), QVR_FAILED);
  EXPECT_FALSE(fs::exists(File()));
  // A link in the folder's place.
  fs::remove(CacheFolder());
  const std::string elsewhere = m_env.Dir() + "/elsewhere";
  fs::create_directories(elsewhere);
  // The link's target is itself private, so only the link can be the reason for the refusal.
  chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, CacheFolder());
  EXPECT_EQ(CCertCache::Append(kSN, der.data(), ulLen), QVR_FAILED);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A link in the file's place.
  fs::remove(CacheFolder());
  // An append under another number makes a proper folder again, so the link at File() is what
  // stops the next one.
  ASSERT_EQ(CCertCache::Append("00", der.data(), ulLen), QVR_OK);
  const std::string target = m_env.Dir() + "/target";
  std::ofstream(target).put('x');
  fs::create_symlink(target, File());
  EXPECT_EQ(CCertCache::Append(kSN, der.data(), ulLen), QVR_FAILED);
  EXPECT_EQ(Size(target), 1u);
}

TEST_F(CertCacheTest, ACertificateLongerThanARecordIsNotAppended) {
  Registered("first");
  Bytes big(2049, 0);
  // 0x30 is the tag of a DER SEQUENCE. The length byte after it stays 0 and the 2048-byte append
  // still passes: Append does not hold the two against each other.
  big[0] = 0x30;
  EXPECT_EQ(CCertCache::Append(kSN, big.data(), 2049), QVR_INVALID_PARAM);
  EXPECT_EQ(Size(File()), 2048u);
  big.resize(2048);
  EXPECT_EQ(CCertCache::Append(kSN, big.data(), 2048), QVR_OK);
  EXPECT_EQ(Size(File()), 4096u);
}

TEST_F(CertCacheTest, ClearingRemovesEveryCachedCertificateAndTheFile) {
  Registered("one");
  Registered("two");
  ASSERT_EQ(Size(File()), 4096u);
  ASSERT_EQ(m_store.Entries("MY").size(), 2u);
  EXPECT_EQ(ICertificate::UnRegisterAndClearCertCache(kSN), QVR_OK);
  EXPECT_TRUE(m_store.Entries("MY").empty());
  EXPECT_FALSE(fs::exists(File()));
  // Nothing cached: nothing to do.
  EXPECT_EQ(ICertificate::UnRegisterAndClearCertCache(kSN), QVR_OK);
}

TEST_F(CertCacheTest, AFileOfAWrongSizeIsDeletedWithNothingRemoved) {
  Registered("one");
  // 3000 lies between one record and two. Such a file is not used for clearing, so the
  // registration of the first certificate stays in the store.
  ASSERT_EQ(truncate(File().c_str(), 3000), 0);
  EXPECT_EQ(ICertificate::UnRegisterAndClearCertCache(kSN), QVR_FAILED);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(m_store.Entries("MY").size(), 1u);
  // The same at an append.
  Registered("two");
  ASSERT_EQ(truncate(File().c_str(), 2047), 0);
  Bytes cert(100, 0);
  cert[0] = 0x30;
  EXPECT_EQ(CCertCache::Append(kSN, cert.data(), 100), QVR_FAILED);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(CertCacheTest, RecordsWhoseLengthRunsPastThemAreSkipped) {
  const Bytes kept = Registered("kept");
  // 30 82 FF FF claims 65539 bytes; 30 05 has no long-form length.
  for (Bytes record : {Bytes{0x30, 0x82, 0xFF, 0xFF}, Bytes{0x30, 0x05, 0x02, 0x01, 0x00}}) {
    // Padded to a whole record, so that the file keeps a valid size and the record's own length is
    // what is tested.
    record.resize(2048, 0);
    std::ofstream f(File(), std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(record.data()), 2048);
  }
  std::vector<Bytes> certs;
  ASSERT_EQ(CCertCache::TakeAll(kSN, &certs), QVR_OK);
  ASSERT_EQ(certs.size(), 1u);
  // Equality shows that the zero padding is cut: a record gives back as many bytes as its DER
  // length says.
  EXPECT_EQ(certs[0], kept);
}

}  // namespace
