/*
 * Exercises a table that maps a serial number, its length and an application id to a user,
 * administrator or none state, first on a local object and then through the process-wide getter.
 * The getter's tests write a setting that names a sibling module, ask for the preference, and use
 * its dynamic type to tell the local table from the sibling's. They share process state, namely
 * the current preference, the loaded module and the working folder, so the fixture releases and
 * restores these after each test.
 */
#include "device/InProcessSharedPreference.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "FakeFileDevice.h"
#include "support/TempSettings.h"

namespace {

using devtest::CFakeFileDevice;

constexpr char kSnA[] = "0123456789ABCDEF";
constexpr char kSnB[] = "0123456789ABCDEF0123456789ABCDEF";
// The lengths leave out the terminating zero. A key is bytes plus a count, so one array can stand
// for several keys, as kSnB with kSnALen - 1 does further down.
constexpr uint32_t kSnALen = 16;
constexpr uint32_t kSnBLen = 32;

// The output starts at 0xFFFFFFFF, so a GetState that reports success without writing it cannot
// pass for a real state. EXPECT is used because ASSERT does not compile in a function that returns
// a value. With the default null device the entry is reported as stored.
uint32_t StateOf(IInProcessSharedPreference& pref, const char* sn, uint32_t len, uint16_t app,
                 IDevice* device = nullptr) {
  uint32_t state = 0xFFFFFFFF;
  EXPECT_EQ(pref.GetState(sn, len, app, device, &state), QVR_OK);
  return state;
}

void Set(IInProcessSharedPreference& pref, const char* sn, uint32_t len, uint16_t app, uint32_t state) {
  EXPECT_EQ(pref.SetState(sn, len, app, &state), QVR_OK);
}

TEST(InProcessSharedPreference, UserStateReadsAsNoneWhileTheDeviceSaysThePinIsNotVerified) {
  CInProcessSharedPreference pref;
  auto device = CFakeFileDevice::Make("");
  Set(pref, kSnA, kSnALen, 1, QV_IPSP_STATE_USER);

  device->m_bUserPinVerified = 0;
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 1, device.get()), QV_IPSP_STATE_NONE);
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 1), QV_IPSP_STATE_USER);  // the entry kept it
  // No SetState comes in between. USER returns as soon as the flag does, which shows that NONE was
  // worked out for that one reply and never written to the entry.
  device->m_bUserPinVerified = 1;
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 1, device.get()), QV_IPSP_STATE_USER);

  // The administrator state is not the device's to judge.
  Set(pref, kSnA, kSnALen, 2, QV_IPSP_STATE_ADMIN);
  device->m_bUserPinVerified = 0;
  // Restarts the count so that it covers the next two reads alone. Neither a stored administrator
  // state nor an application without an entry may cost a PIN check.
  device->m_nPinChecks = 0;
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 2, device.get()), QV_IPSP_STATE_ADMIN);
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 3, device.get()), QV_IPSP_STATE_NONE);
  EXPECT_EQ(device->m_nPinChecks, 0u);
}

TEST(InProcessSharedPreference, SetStateTwiceKeepsOneEntryAndKeysIncludeTheLength) {
  CInProcessSharedPreference pref;
  Set(pref, kSnA, kSnALen, 1, QV_IPSP_STATE_USER);
  Set(pref, kSnA, kSnALen, 1, QV_IPSP_STATE_ADMIN);
  EXPECT_EQ(pref.EntryCount(), 1u);
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 1), QV_IPSP_STATE_ADMIN);

  // kSnB starts with kSnA: a different length is a different token.
  EXPECT_EQ(StateOf(pref, kSnB, kSnBLen, 1), QV_IPSP_STATE_NONE);
  // Fifteen bytes that equal the first fifteen of kSnA. A lookup that compared only up to the
  // shorter length would wrongly hit here.
  EXPECT_EQ(StateOf(pref, kSnB, kSnALen - 1, 1), QV_IPSP_STATE_NONE);
}

TEST(InProcessSharedPreference, RemoveDropsOneApplicationOrEveryApplicationOfTheToken) {
  CInProcessSharedPreference pref;
  for (uint16_t app : {1, 2, 3}) Set(pref, kSnA, kSnALen, app, QV_IPSP_STATE_USER);
  Set(pref, kSnB, kSnBLen, 1, QV_IPSP_STATE_ADMIN);

  EXPECT_EQ(pref.Remove(kSnA, kSnALen, 2), QVR_OK);
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 2), QV_IPSP_STATE_NONE);
  EXPECT_EQ(StateOf(pref, kSnA, kSnALen, 1), QV_IPSP_STATE_USER);
  // Four entries less one: applications 1 and 3 of kSnA, and the one of kSnB.
  EXPECT_EQ(pref.EntryCount(), 3u);

  // Application 0 is the wildcard of Remove and takes both remaining entries of kSnA at once. The
  // entry of kSnB stays, although its serial number begins with the same 16 bytes.
  EXPECT_EQ(pref.Remove(kSnA, kSnALen, 0), QVR_OK);
  EXPECT_EQ(pref.EntryCount(), 1u);
  EXPECT_EQ(StateOf(pref, kSnB, kSnBLen, 1), QV_IPSP_STATE_ADMIN);
}

TEST(InProcessSharedPreference, BadArgumentsAreRefusedAndChangeNothing) {
  CInProcessSharedPreference pref;
  uint32_t state = QV_IPSP_STATE_USER;
  // One byte over the limit, so sizeof longSn is the smallest length that is refused for being too
  // long.
  char longSn[kIpspMaxSNLen + 1] = {};
  EXPECT_EQ(pref.SetState(kSnA, kSnALen, 1, nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(pref.SetState(nullptr, kSnALen, 1, &state), QVR_INVALID_PARAM);
  EXPECT_EQ(pref.SetState(kSnA, 0, 1, &state), QVR_INVALID_PARAM);
  EXPECT_EQ(pref.SetState(longSn, sizeof longSn, 1, &state), QVR_INVALID_PARAM);
  EXPECT_EQ(pref.Remove(longSn, sizeof longSn, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(pref.EntryCount(), 0u);
  EXPECT_EQ(pref.GetState(kSnA, kSnALen, 1, nullptr, nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(pref.GetState(longSn, sizeof longSn, 1, nullptr, &state), QVR_INVALID_PARAM);
  // The variable went in as USER. A refused GetState still sets its output to NONE, so a caller
  // that overlooks the result code does not see a leftover state.
  EXPECT_EQ(state, QV_IPSP_STATE_NONE);

  // The longest serial number is kept whole.
  char maxSn[kIpspMaxSNLen];
  // Filled to the last byte with no terminating zero, which the table must not look for.
  std::fill(std::begin(maxSn), std::end(maxSn), 'S');
  Set(pref, maxSn, sizeof maxSn, 1, QV_IPSP_STATE_USER);
  EXPECT_EQ(StateOf(pref, maxSn, sizeof maxSn, 1), QV_IPSP_STATE_USER);
}

// The process-wide getter, with the sibling module named by the setting.
class SharedPreferenceGetter : public ::testing::Test {
 protected:
  // The release lets the next test's setting take effect. m_oldCwd is empty unless
  // EnterModuleFolder ran, and going back keeps later tests independent of the module's folder.
  void TearDown() override {
    ReleaseIInProcessSharedPreference();
    if (!m_oldCwd.empty()) {
      EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
    }
  }
  // Call this before the getter is first used or after a release; until then the getter keeps
  // handing out the preference it already has.
  void UseSibling(const std::string& value) { m_settings.Set({{kSiblingP11ModuleSetting, value}}); }
  // Runs the rest of the test in the folder of the stand-in module.
  void EnterModuleFolder() {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_oldCwd = cwd;
    // The path needs a slash, since the folder is what stands before the last one: "/b/x.so" gives
    // "/b". From that folder "./" plus the base name does reach the module, so the relative cases
    // below fail only if the getter refuses them.
    std::string path = QV_TEST_SIBLING_P11;
    ASSERT_EQ(chdir(path.substr(0, path.rfind('/')).c_str()), 0);
  }
  static bool IsLoaded(const char* path) {
    // RTLD_NOLOAD yields a handle only for a module already in the process and loads nothing. A
    // handle obtained this way still counts as a reference, so it is closed again; otherwise the
    // check itself would keep the module loaded.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
  }
  // For a name without a slash rfind gives npos, npos + 1 wraps to 0, and the whole name is
  // returned.
  static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  qvtest::TempSettings m_settings;
  std::string m_oldCwd;
};

TEST_F(SharedPreferenceGetter, WithoutAUsableSiblingTheLocalTableServesAndNothingIsLoaded) {
  const std::string stub = QV_TEST_SIBLING_P11;
  const std::string cases[] = {
      "",                                     // the default: local only
      BaseName(stub),                         // bare name: never looked up on a search path
      "./" + BaseName(stub),                  // relative to the current folder
      "sub/../" + BaseName(stub),
      m_settings.Dir() + "/missing.so",       // absolute, no such file
      m_settings.Dir(),                       // a folder
      m_settings.Path(),                      // a file that is no library
      QV_TEST_SIBLING_P11_NOEXPORT,           // a library without GetIPSP
  };
  EnterModuleFolder();
  for (const std::string& value : cases) {
    SCOPED_TRACE("setting: " + value);
    UseSibling(value);
    IInProcessSharedPreference* pref = GetIInProcessSharedPreference(0);
    ASSERT_NE(pref, nullptr);
    EXPECT_NE(dynamic_cast<CInProcessSharedPreference*>(pref), nullptr);
    EXPECT_EQ(GetIInProcessSharedPreference(0), pref);
    EXPECT_FALSE(IsLoaded(QV_TEST_SIBLING_P11));
    // A library that turns out to lack the export must not stay in the process either.
    EXPECT_FALSE(IsLoaded(QV_TEST_SIBLING_P11_NOEXPORT));
    // Without this the preference of the first round would answer all later ones, and their
    // settings would go untested.
    ReleaseIInProcessSharedPreference();
  }
}

TEST_F(SharedPreferenceGetter, LocalTableLastsUntilReleased) {
  IInProcessSharedPreference* pref = GetIInProcessSharedPreference(0);
  ASSERT_NE(pref, nullptr);
  Set(*pref, kSnA, kSnALen, 1, QV_IPSP_STATE_USER);
  EXPECT_EQ(GetIInProcessSharedPreference(1), pref);
  EXPECT_EQ(StateOf(*GetIInProcessSharedPreference(0), kSnA, kSnALen, 1), QV_IPSP_STATE_USER);

  ReleaseIInProcessSharedPreference();
  IInProcessSharedPreference* fresh = GetIInProcessSharedPreference(0);
  ASSERT_NE(fresh, nullptr);
  // The two pointers are not compared, because a new table may get the old one's address. The lost
  // entry is the proof that it is new.
  EXPECT_EQ(StateOf(*fresh, kSnA, kSnALen, 1), QV_IPSP_STATE_NONE);
}

TEST_F(SharedPreferenceGetter, TheSiblingByAbsolutePathGivesOneTableToBothModules) {
  UseSibling(QV_TEST_SIBLING_P11);
  IInProcessSharedPreference* pref = GetIInProcessSharedPreference(0);
  ASSERT_NE(pref, nullptr);
  // A null cast means that the object is not the local class, so the sibling supplied it.
  EXPECT_EQ(dynamic_cast<CInProcessSharedPreference*>(pref), nullptr);
  EXPECT_EQ(GetIInProcessSharedPreference(0), pref);
  EXPECT_EQ(GetIInProcessSharedPreference(1), pref);  // the current preference comes first

  // The sibling's own view of its table is the one this library writes to.
  void* h = dlopen(QV_TEST_SIBLING_P11, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto pfn = reinterpret_cast<PFN_GetIPSP>(dlsym(h, kGetIPSPExportName));
  ASSERT_NE(pfn, nullptr);
  IInProcessSharedPreference* siblings = pfn();
  EXPECT_EQ(siblings, pref);
  Set(*pref, kSnA, kSnALen, 7, QV_IPSP_STATE_USER);
  EXPECT_EQ(StateOf(*siblings, kSnA, kSnALen, 7), QV_IPSP_STATE_USER);
  // Calls cross the module boundary through the shared vtable, device included.
  auto device = CFakeFileDevice::Make("");
  device->m_bUserPinVerified = 0;
  EXPECT_EQ(StateOf(*pref, kSnA, kSnALen, 7, device.get()), QV_IPSP_STATE_NONE);
  EXPECT_EQ(pref->Remove(kSnA, kSnALen, 0), QVR_OK);
  EXPECT_EQ(StateOf(*siblings, kSnA, kSnALen, 7), QV_IPSP_STATE_NONE);
  // Gives back the test's own reference before the release. With it still open the module would
  // stay loaded and the last check would fail.
  dlclose(h);

  ReleaseIInProcessSharedPreference();
  EXPECT_FALSE(IsLoaded(QV_TEST_SIBLING_P11));
}

}  // namespace
