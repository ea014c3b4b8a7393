// The shared library loaded, used on a virtual token and unloaded several
// times in one process, as a generic client does: each unload (with every
// device disconnected first) gives back the descriptors, threads, mappings
// and named objects of its load, and a handle of an earlier load is unknown
// to a later one. Under the address sanitizer, whatever an unload leaves on
// the heap is reported as a leak when this process exits.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "skf.h"
#include "support/ProcessUsage.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"

// Comparable and printable in test assertions.
bool operator==(const QvProcessUsage& a, const QvProcessUsage& b) {
  return a.nFds == b.nFds && a.nThreads == b.nThreads && a.nObjects == b.nObjects &&
         a.nObjectMappings == b.nObjectMappings && a.nLibraryMappings == b.nLibraryMappings;
}

void PrintTo(const QvProcessUsage& u, std::ostream* os) {
  *os << "{fds " << u.nFds << ", threads " << u.nThreads << ", named objects " << u.nObjects
      << ", their mappings " << u.nObjectMappings << ", library mappings " << u.nLibraryMappings << "}";
}

namespace {

constexpr ULONG kServiceValue = 0x6B4E2D58;  // lists tokens whatever their format record says

// The exports one load is used through.
class CLoadedLibrary {
 public:
  CLoadedLibrary() : m_h(dlopen(QV_SKF_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (m_h == nullptr) return;
    EnumDev = reinterpret_cast<decltype(EnumDev)>(dlsym(m_h, "SKF_EnumDev"));
    ConnectDev = reinterpret_cast<decltype(ConnectDev)>(dlsym(m_h, "SKF_ConnectDev"));
    DisConnectDev = reinterpret_cast<decltype(DisConnectDev)>(dlsym(m_h, "SKF_DisConnectDev"));
    Transmit = reinterpret_cast<decltype(Transmit)>(dlsym(m_h, "SKF_Transmit"));
  }
  ~CLoadedLibrary() { Unload(); }
  CLoadedLibrary(const CLoadedLibrary&) = delete;
  CLoadedLibrary& operator=(const CLoadedLibrary&) = delete;

  bool Loaded() const { return m_h != nullptr && EnumDev && ConnectDev && DisConnectDev && Transmit; }
  bool Unload() {
    if (m_h == nullptr) return true;
    const bool bOk = dlclose(m_h) == 0;
    m_h = nullptr;
    return bOk;
  }
  // GET CHALLENGE through the raw channel: the handle's result.
  ULONG Challenge(DEVHANDLE hDev) {
    BYTE abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE abReply[16];
    ULONG ulLen = sizeof(abReply);
    return Transmit(hDev, abCommand, sizeof(abCommand), abReply, &ulLen);
  }

  ULONG (*EnumDev)(BOOL, LPSTR, ULONG*) = nullptr;
  ULONG (*ConnectDev)(LPSTR, DEVHANDLE*) = nullptr;
  ULONG (*DisConnectDev)(DEVHANDLE) = nullptr;
  ULONG (*Transmit)(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*) = nullptr;

 private:
  void* m_h;
};

TEST(LibraryReload, EachUnloadGivesBackItsLoadAndOldHandlesAreUnknown) {
  QV_REQUIRE_VTOKEN_SERVER();
  qvtest::VTokenServer server;
  ASSERT_TRUE(server.Start(1)) << server.Error();
  qvtest::TempSettings settings({{"HidSysfsRoot", server.SysDir()}, {"HidDeviceRoot", server.DevDir()}});

  DEVHANDLE hPrevious = nullptr;
  QvProcessUsage afterFirst{};
  for (int nLoad = 0; nLoad < 3; ++nLoad) {
    SCOPED_TRACE("load " + std::to_string(nLoad));
    CLoadedLibrary library;
    ASSERT_TRUE(library.Loaded()) << dlerror();
    ULONG ulSize = 0;
    ASSERT_EQ(library.EnumDev(kServiceValue, nullptr, &ulSize), SAR_OK);
    ASSERT_EQ(ulSize, 16u);  // "QUORVANT_HKEY0" and two NULs
    DEVHANDLE hDev = nullptr;
    char szName[] = "QUORVANT_HKEY0";
    ASSERT_EQ(library.ConnectDev(szName, &hDev), SAR_OK);
    EXPECT_EQ(library.Challenge(hDev), SAR_OK);
    if (hPrevious != nullptr) {
      EXPECT_NE(hDev, hPrevious);
      EXPECT_EQ(library.Challenge(hPrevious), SAR_INVALIDHANDLEERR);
    }
    EXPECT_EQ(library.DisConnectDev(hDev), SAR_OK);
    hPrevious = hDev;
    ASSERT_TRUE(library.Unload()) << dlerror();
    EXPECT_EQ(dlopen(QV_SKF_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded after dlclose";
    if (nLoad == 0) {
      afterFirst = QvGetProcessUsage(QV_SKF_LIBRARY);
      EXPECT_EQ(afterFirst.nLibraryMappings, 0);
      EXPECT_EQ(afterFirst.nObjectMappings, 0);
    } else {
      EXPECT_EQ(QvGetProcessUsage(QV_SKF_LIBRARY), afterFirst);
    }
  }
}

}  // namespace
