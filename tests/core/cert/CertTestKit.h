#pragma once
// The certificate tests' surroundings: a cache folder of the test's own
// (XDG_CACHE_HOME pointed at a fresh folder) and a folder-backed system
// store in place of the default one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/CertMaker.h"
#include "support/DirCertStore.h"
#include "support/TempSettings.h"

namespace certtest {

struct SPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, SPkeyFree>;

// XDG_CACHE_HOME pointed at a fresh folder and a folder store installed
// while it lives.
class CCertEnvironment {
 public:
  CCertEnvironment() {
    const char* saved = std::getenv("XDG_CACHE_HOME");
    m_bHadCache = saved != nullptr;
    if (m_bHadCache) m_savedCache = saved;
    m_cacheHome = m_dir.Path() + "/cache";
    setenv("XDG_CACHE_HOME", m_cacheHome.c_str(), 1);
  }
  ~CCertEnvironment() {
    if (m_bHadCache)
      setenv("XDG_CACHE_HOME", m_savedCache.c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }
  CCertEnvironment(const CCertEnvironment&) = delete;
  CCertEnvironment& operator=(const CCertEnvironment&) = delete;

  std::string CacheFolder() const { return m_cacheHome + "/QVCertCache"; }
  std::string CacheFile(const std::string& sn) const { return CacheFolder() + "/QVNT09F13C65-" + sn + ".certc"; }
  const std::string& Dir() const { return m_dir.Path(); }
  qvtest::CDirCertStore& Store() { return m_store; }

 private:
  qvtest::TempDir m_dir;
  std::string m_cacheHome;
  bool m_bHadCache = false;
  std::string m_savedCache;
  qvtest::CDirCertStore m_store{m_dir.Path() + "/store"};
  qvtest::CCertStoreInstall m_install{&m_store};
};

class CertTest : public ::testing::Test {
 protected:
  std::string CacheFolder() const { return m_env.CacheFolder(); }

  CCertEnvironment m_env;
  qvtest::CDirCertStore& m_store = m_env.Store();
};

}  // namespace certtest
