/*
 * Exercises the handle table that maps numeric handles to reference-counted objects, using fake
 * devices and children in place of a real token. The fakes hold references to their parents just
 * as a container holds its application, and report their creation and destruction to a tracker, so
 * a test can see both leaks and the order of destruction. The fixture registers objects and drops
 * its creating reference, which leaves the table and the children as owners. On that base the
 * tests cover lookups by class and device state, the sweeps for a disconnect and for closing an
 * application, and the search by serial number. The last tests check the selection of the root
 * directory, the copying of a serial number and the shared instance.
 */
#include "skf/runtime/KeyObjectManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "skf.h"

namespace {

// Counts live fake objects and records the order they are destroyed in.
struct CTracker {
  // Raised in the fakes' constructors and lowered in their destructors, so a count above 0 once
  // the table is gone means that a reference was not dropped.
  int nLive = 0;
  std::vector<std::string> destroyed;
  std::function<void()> onDestroy;  // runs inside every destructor
};

// Stands in for the opened token; the table only tests the pointer.
IDevice* FakeIDevice() {
  // The address of a static int gives a non-null pointer without an object behind it. It must not
  // be dereferenced; a test that needs a working token puts one in with SetIDevice.
  static int s_token;
  return reinterpret_cast<IDevice*>(&s_token);
}

// Fills in by hand the state the table examines: a token pointer, state 0 for connected and -1 for
// removed, and the initialised flag. The name "dev" yields the path "/dev/hidraw-dev", by which
// tests recognise a device they get back.
class CFakeDevice : public CSKeyDevice {
 public:
  CFakeDevice(CTracker* pTracker, std::string name, std::string sn)
      : m_pTracker(pTracker), m_name(std::move(name)) {
    ++m_pTracker->nLive;
    // The length is kept apart from the bytes, which carry no terminator. An empty serial gives
    // length 0, the case on which the search by serial number stops.
    m_ulSNLen = static_cast<uint32_t>(sn.size());
    memcpy(m_szSN, sn.data(), sn.size());
    m_strLongName = "/dev/hidraw-" + m_name;
    m_pDevice = FakeIDevice();
    m_lState = 0;
    m_ulInited = 1;
  }
  void SetInitialized(bool b) { m_ulInited = b ? 1 : 0; }
  // The pointer is borrowed. The destructor clears it without a release, so the caller must
  // release the token itself and keep it alive while the device uses it.
  void SetIDevice(IDevice* pDevice) { m_pDevice = pDevice; }
  // What the device-state manager does when the token leaves: the token is
  // closed, the object keeps its IDevice until disconnected.
  void MarkRemoved() { m_lState = -1; }
  // What a disconnect does after the sweep.
  void Disconnect() {
    // Unlike MarkRemoved this also drops the token pointer and the serial length. The object stays
    // alive as long as a child or a test refers to it.
    m_pDevice = nullptr;
    m_lState = -1;
    m_ulSNLen = 0;
  }

 protected:
  ~CFakeDevice() override {
    m_pDevice = nullptr;  // the fake token is not released
    --m_pTracker->nLive;
    m_pTracker->destroyed.push_back(m_name);
    if (m_pTracker->onDestroy) m_pTracker->onDestroy();
  }

 private:
  CTracker* m_pTracker;
  std::string m_name;
};

// A child of class kType. It holds its device and one further parent: the
// application of a container, the session key of a MAC, the container of a
// container-bound session key or of an agreement.
template <uint32_t kType>
class CFakeChild : public CSKeyObject {
 public:
  // Read by Typed, which picks the pointer type for a lookup from it.
  static constexpr uint32_t kObjType = kType;

  CFakeChild(CTracker* pTracker, std::string name, CSKeyDevicePtr pDevice, CSKeyObjectPtr pParent)
      : CSKeyObject(kType),
        m_pTracker(pTracker),
        m_name(std::move(name)),
        m_pSKDevice(std::move(pDevice)),
        m_pParent(std::move(pParent)) {
    // Counted per object, whatever its class, and matched by the decrement in the destructor.
    ++m_pTracker->nLive;
  }

  CSKeyDevice* GetSKDevice() override {
    // A MAC has no device of its own and asks its key, so it is built with a null device. A MAC
    // without a key, or with a key that lost its device, ends up with null here.
    if (kType == SKOBJ_MAC) return m_pParent ? m_pParent->GetSKDevice() : nullptr;
    return m_pSKDevice.Get();
  }
  // Returns a borrowed pointer. Just a container names an application; a session key bound to a
  // container answers null, although it keeps both container and application alive through its
  // parent.
  CSKeyObject* GetSKApplication() override {
    return kType == SKOBJ_CONTAINER ? m_pParent.Get() : nullptr;
  }

 protected:
  // The parents are released after this body has run, when the members are destroyed, so a child's
  // name is recorded before those of the parents it frees. Members go in reverse order of
  // declaration: first the further parent, then the device.
  ~CFakeChild() override {
    --m_pTracker->nLive;
    m_pTracker->destroyed.push_back(m_name);
    if (m_pTracker->onDestroy) m_pTracker->onDestroy();
  }

 private:
  CTracker* m_pTracker;
  std::string m_name;
  CSKeyDevicePtr m_pSKDevice;
  CSKeyObjectPtr m_pParent;
};

using CFakeApp = CFakeChild<SKOBJ_APPLICATION>;
using CFakeContainer = CFakeChild<SKOBJ_CONTAINER>;
using CFakeSymmKey = CFakeChild<SKOBJ_SYMMKEY>;
using CFakeAgreement = CFakeChild<SKOBJ_AGREEMENT>;
using CFakeMac = CFakeChild<SKOBJ_MAC>;
using CFakeHash = CFakeChild<SKOBJ_HASH>;

// Builds objects and registers them the way the exports do: made with one
// reference, registered, then the creator's reference dropped.
class KeyObjectTable : public ::testing::Test {
 protected:
  // Destroying the table drops its references first. What is still counted afterwards is held by
  // something other than the table, such as a cycle or a reference taken and not given back.
  void TearDown() override {
    m_pTable.reset();
    EXPECT_EQ(m_tracker.nLive, 0) << "an object leaked";
  }

  // The pointer returned is a second owner beside the table. A test that wants a close to destroy
  // the device has to let go of it first.
  CRefPtr<CFakeDevice> Device(const std::string& name, const std::string& sn = "SN0001") {
    auto p = MakeRef<CFakeDevice>(&m_tracker, name, sn);
    EXPECT_EQ(m_pTable->AddSKeyObject(p.Get()), SAR_OK);
    return p;  // the test's own pointer; the table holds the object alive
  }
  // Hands back just the handle, because the creating reference ends on return. From then on the
  // table and any children own the object, so removing it from the table destroys it if no child
  // is left.
  template <class T>
  uint64_t Child(const std::string& name, CSKeyDevicePtr pDevice, CSKeyObjectPtr pParent = nullptr) {
    auto p = MakeRef<T>(&m_tracker, name, std::move(pDevice), std::move(pParent));
    EXPECT_EQ(m_pTable->AddSKeyObject(p.Get()), SAR_OK);
    return p->GetHandle();
  }
  // Tries the classes one after another, since a lookup succeeds only for the class the object was
  // registered with. The result carries a reference that the caller must let go; passed to Child
  // as a parent, it becomes the child's own.
  CSKeyObjectPtr Registered(uint64_t h) {
    // The test's view of a registered object: any class.
    for (uint32_t t = SKOBJ_DEVICE; t <= SKOBJ_HASH; ++t) {
      CSKeyObjectPtr p;
      if (Lookup(t, h, &p)) return p;
    }
    return nullptr;
  }
  // Turns a class number known at run time into the matching template call. Any number not listed
  // is looked up as a hash.
  bool Lookup(uint32_t ulType, uint64_t h, CSKeyObjectPtr* pp) {
    switch (ulType) {
      case SKOBJ_DEVICE: return Get<CFakeDevice>(h, pp);
      case SKOBJ_APPLICATION: return Get<CFakeApp>(h, pp);
      case SKOBJ_CONTAINER: return Get<CFakeContainer>(h, pp);
      case SKOBJ_SYMMKEY: return Get<CFakeSymmKey>(h, pp);
      case SKOBJ_AGREEMENT: return Get<CFakeAgreement>(h, pp);
      case SKOBJ_MAC: return Get<CFakeMac>(h, pp);
      default: return Get<CFakeHash>(h, pp);
    }
  }
  template <class T>
  bool Get(uint64_t h, CSKeyObjectPtr* pp) {
    // The typed pointer is copied into the caller's general one, which takes its own reference
    // before p gives up the one from the table.
    CRefPtr<T> p;
    const bool bFound = m_pTable->GetObject(h, &p);
    *pp = p;
    return bFound;
  }

  // The checked lookup of one class; *pbHandedBack tells whether an object
  // came back. The reference handed back is dropped here, as callers do.
  uint32_t Check(uint32_t ulType, uint64_t h, uint32_t bCheckInited, bool* pbHandedBack) {
    CKeyObjectManager& t = *m_pTable;
    CSKeyObjectPtr pOut;
    uint32_t rv = 0;
    switch (ulType) {
      case SKOBJ_DEVICE:
        // The device lookup alone takes bCheckInited and a pointer to the base class CSKeyDevice.
        // For the other classes the flag is ignored.
        rv = Typed<CFakeDevice>([&](CSKeyDevicePtr* pp) { return t.CheckAndInitDeviceObject(h, pp, bCheckInited); }, &pOut);
        break;
      case SKOBJ_APPLICATION:
        rv = Typed<CFakeApp>([&](auto* pp) { return t.CheckAndInitApplicationObject(h, pp); }, &pOut);
        break;
      case SKOBJ_CONTAINER:
        rv = Typed<CFakeContainer>([&](auto* pp) { return t.CheckAndInitContainerObject(h, pp); }, &pOut);
        break;
      case SKOBJ_SYMMKEY:
        rv = Typed<CFakeSymmKey>([&](auto* pp) { return t.CheckAndInitSymmKeyObject(h, pp); }, &pOut);
        break;
      case SKOBJ_AGREEMENT:
        rv = Typed<CFakeAgreement>([&](auto* pp) { return t.CheckAndInitAgreementObject(h, pp); }, &pOut);
        break;
      case SKOBJ_MAC:
        rv = Typed<CFakeMac>([&](auto* pp) { return t.CheckAndInitMacObject(h, pp); }, &pOut);
        break;
      default:
        rv = Typed<CFakeHash>([&](auto* pp) { return t.CheckAndInitHashObject(h, pp); }, &pOut);
        break;
    }
    *pbHandedBack = static_cast<bool>(pOut);
    // Looked at whatever the result code is, because some failures also hand the object back; it
    // must then be the one the handle names.
    if (pOut) {
      EXPECT_EQ(pOut->GetHandle(), h);
    }
    return rv;
  }
  // Gives the lookup an empty pointer of the type it expects: CSKeyDevicePtr for a device, a
  // pointer to the fake class for the rest. The result is widened to the general pointer, so that
  // Check can treat all classes alike.
  template <class T, class Fn>
  static uint32_t Typed(Fn fn, CSKeyObjectPtr* pOut) {
    using Ptr = std::conditional_t<T::kObjType == SKOBJ_DEVICE, CSKeyDevicePtr, CRefPtr<T>>;
    Ptr p;
    const uint32_t rv = fn(&p);
    *pOut = p;
    return rv;
  }

  // Declared before the table and so destroyed after it, because the fakes that die with the table
  // still write to the tracker.
  CTracker m_tracker;
  std::unique_ptr<CKeyObjectManager> m_pTable = std::make_unique<CKeyObjectManager>();
};

TEST_F(KeyObjectTable, ClosedHandleIsNeverGivenAgainAndStaysInvalid) {
  uint64_t hOld = 0;
  {
    // The inner scope ends the test's own reference. Without it the close below would merely
    // unregister the device and one live object would remain.
    auto pDevice = Device("old");
    hOld = pDevice->GetHandle();
  }
  ASSERT_NE(hOld, 0u);
  ASSERT_EQ(m_pTable->DeleteSKObjectByHandle(hOld), SAR_OK);
  ASSERT_EQ(m_tracker.nLive, 0) << "closing the last reference destroys the object";

  // Freed memory of the same size comes back at once from the allocator; an
  // address-derived handle would repeat here.
  std::set<uint64_t> handles;
  // Each device is dropped by the test at the end of its statement but stays registered, so 1000
  // are alive at the end. The old handle must match none of them.
  for (int i = 0; i < 1000; ++i) {
    const uint64_t h = Device("new" + std::to_string(i))->GetHandle();
    EXPECT_NE(h, hOld);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(handles.insert(h).second) << "handle given twice";
  }
  // Starts as true, so the check below passes only if the refused lookup really reported that no
  // object came back.
  bool bHandedBack = true;
  EXPECT_EQ(Check(SKOBJ_DEVICE, hOld, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_FALSE(bHandedBack);
  EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(hOld), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(m_tracker.nLive, 1000);
}

TEST_F(KeyObjectTable, RegistrationAndRemovalCodes) {
  auto pDevice = Device("dev");
  EXPECT_EQ(m_pTable->AddSKeyObject(pDevice.Get()), SAR_UNKNOWNERR) << "the same handle twice";
  EXPECT_EQ(m_pTable->AddSKeyObject(nullptr), SAR_UNKNOWNERR);
  EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(pDevice->GetHandle() + 1000), SAR_INVALIDHANDLEERR);

  // The refused registration took no reference: one close is enough.
  const uint64_t hApp = Child<CFakeApp>("app", pDevice);
  // The application goes first and gives up its reference to the device. Closing the device then
  // leaves the test's pointer as the last owner, and clearing that destroys it.
  EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(hApp), SAR_OK) << "closes any class";
  EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(pDevice->GetHandle()), SAR_OK);
  pDevice = nullptr;
  EXPECT_EQ(m_tracker.nLive, 0);
}

TEST_F(KeyObjectTable, CheckedLookupsByClassAndDeviceState) {
  // A connected, initialised token with one object of every class.
  auto pDev = Device("dev");
  const uint64_t hApp = Child<CFakeApp>("app", pDev);
  const uint64_t hCon = Child<CFakeContainer>("con", pDev, Registered(hApp));
  const uint64_t hKey = Child<CFakeSymmKey>("key", pDev);
  const uint64_t hAgr = Child<CFakeAgreement>("agr", pDev, Registered(hCon));
  const uint64_t hMac = Child<CFakeMac>("mac", nullptr, Registered(hKey));
  const uint64_t hHash = Child<CFakeHash>("hash", pDev);
  // A token without a usable file system.
  auto pBlank = Device("blank");
  pBlank->SetInitialized(false);
  // A token pulled out while its handles are open.
  auto pGone = Device("gone");
  const uint64_t hGoneApp = Child<CFakeApp>("goneapp", pGone);
  const uint64_t hGoneCon = Child<CFakeContainer>("gonecon", pGone, Registered(hGoneApp));
  const uint64_t hGoneKey = Child<CFakeSymmKey>("gonekey", pGone);
  const uint64_t hGoneMac = Child<CFakeMac>("gonemac", nullptr, Registered(hGoneKey));
  // Only the state changes; the token pointer remains. The children registered before and the hash
  // registered after must all report the removal through their device.
  pGone->MarkRemoved();
  const uint64_t hGoneHash = Child<CFakeHash>("gonehash", pGone);
  // Objects that lost their device, and a MAC whose key has none.
  const uint64_t hLoneApp = Child<CFakeApp>("loneapp", nullptr);
  const uint64_t hLoneKey = Child<CFakeSymmKey>("lonekey", nullptr);
  const uint64_t hLoneMac = Child<CFakeMac>("lonemac", nullptr, Registered(hLoneKey));
  const uint64_t hMacNoKey = Child<CFakeMac>("mac-nokey", nullptr, nullptr);

  const uint64_t hDev = pDev->GetHandle();
  struct Case {
    // The last field matters as much as the code. A device comes back on success alone. The other
    // classes are handed back even when their device is missing or removed, and withheld when the
    // handle is unknown or of another class. SAR_INVALIDHANDLEERR thus occurs with an object for
    // "application without device" and without one for "handle 0".
    const char* what;
    uint32_t type;
    uint64_t h;
    uint32_t bCheckInited;
    uint32_t expected;
    bool handedBack;
  };
  const Case cases[] = {
      {"device", SKOBJ_DEVICE, hDev, 1, SAR_OK, true},
      {"uninitialised device, checked", SKOBJ_DEVICE, pBlank->GetHandle(), 1, SAR_NOTINITIALIZEERR, false},
      {"uninitialised device, unchecked", SKOBJ_DEVICE, pBlank->GetHandle(), 0, SAR_OK, true},
      {"removed device", SKOBJ_DEVICE, pGone->GetHandle(), 0, SAR_DEVICE_REMOVED, false},
      {"removed device, checked", SKOBJ_DEVICE, pGone->GetHandle(), 1, SAR_DEVICE_REMOVED, false},
      {"application handle as device", SKOBJ_DEVICE, hApp, 0, SAR_INVALIDHANDLEERR, false},
      {"handle 0", SKOBJ_DEVICE, 0, 0, SAR_INVALIDHANDLEERR, false},
      {"forged handle", SKOBJ_DEVICE, 0xDEADBEEF, 0, SAR_INVALIDHANDLEERR, false},
      {"application", SKOBJ_APPLICATION, hApp, 0, SAR_OK, true},
      {"device handle as application", SKOBJ_APPLICATION, hDev, 0, SAR_INVALIDHANDLEERR, false},
      {"container handle as application", SKOBJ_APPLICATION, hCon, 0, SAR_INVALIDHANDLEERR, false},
      {"application of removed device", SKOBJ_APPLICATION, hGoneApp, 0, SAR_DEVICE_REMOVED, true},
      {"application without device", SKOBJ_APPLICATION, hLoneApp, 0, SAR_INVALIDHANDLEERR, true},
      {"container", SKOBJ_CONTAINER, hCon, 0, SAR_OK, true},
      {"application handle as container", SKOBJ_CONTAINER, hApp, 0, SAR_INVALIDHANDLEERR, false},
      {"container of removed device", SKOBJ_CONTAINER, hGoneCon, 0, SAR_DEVICE_REMOVED, true},
      {"session key", SKOBJ_SYMMKEY, hKey, 0, SAR_OK, true},
      {"hash handle as session key", SKOBJ_SYMMKEY, hHash, 0, SAR_INVALIDHANDLEERR, false},
      {"session key without device", SKOBJ_SYMMKEY, hLoneKey, 0, SAR_INVALIDHANDLEERR, true},
      {"agreement", SKOBJ_AGREEMENT, hAgr, 0, SAR_OK, true},
      {"container handle as agreement", SKOBJ_AGREEMENT, hCon, 0, SAR_INVALIDHANDLEERR, false},
      {"MAC", SKOBJ_MAC, hMac, 0, SAR_OK, true},
      {"key handle as MAC", SKOBJ_MAC, hKey, 0, SAR_INVALIDHANDLEERR, false},
      {"MAC whose key has no device", SKOBJ_MAC, hLoneMac, 0, SAR_INVALIDHANDLEERR, true},
      {"MAC without key", SKOBJ_MAC, hMacNoKey, 0, SAR_INVALIDHANDLEERR, true},
      {"MAC of a removed device's key", SKOBJ_MAC, hGoneMac, 0, SAR_DEVICE_REMOVED, true},
      {"hash", SKOBJ_HASH, hHash, 0, SAR_OK, true},
      {"hash of removed device", SKOBJ_HASH, hGoneHash, 0, SAR_DEVICE_REMOVED, true},
      {"MAC handle as hash", SKOBJ_HASH, hMac, 0, SAR_INVALIDHANDLEERR, false},
  };
  // 18 objects at this point: 7 for the connected token, 1 blank device, 6 for the removed token
  // and 4 without a device. The lookups must leave that number as it is.
  const int nLive = m_tracker.nLive;
  for (const Case& c : cases) {
    bool bHandedBack = false;
    EXPECT_EQ(Check(c.type, c.h, c.bCheckInited, &bHandedBack), c.expected) << c.what;
    EXPECT_EQ(bHandedBack, c.handedBack) << c.what;
  }
  // Every reference handed out was dropped again; nothing left the table.
  EXPECT_EQ(m_tracker.nLive, nLive);
  // A successful lookup must not take the object out of the table, so the handles are looked up
  // once more.
  for (const Case& c : cases) {
    if (c.expected == SAR_OK) {
      EXPECT_TRUE(Registered(c.h)) << c.what;
    }
  }
}

TEST_F(KeyObjectTable, DisconnectSweepDropsDeviceAppsContainersAndKeys) {
  auto pDev = Device("dev");
  const uint64_t hApp = Child<CFakeApp>("app", pDev);
  const uint64_t hCon = Child<CFakeContainer>("con", pDev, Registered(hApp));
  const uint64_t hKey = Child<CFakeSymmKey>("key", pDev);
  const uint64_t hBoundKey = Child<CFakeSymmKey>("boundkey", pDev, Registered(hCon));
  const uint64_t hAgr = Child<CFakeAgreement>("agr", pDev, Registered(hCon));
  const uint64_t hMac = Child<CFakeMac>("mac", nullptr, Registered(hKey));
  const uint64_t hHash = Child<CFakeHash>("hash", pDev);
  // Another token's objects are not touched.
  auto pOther = Device("other");
  const uint64_t hOtherApp = Child<CFakeApp>("otherapp", pOther);
  const uint64_t hOtherCon = Child<CFakeContainer>("othercon", pOther, Registered(hOtherApp));

  const uint64_t hDev = pDev->GetHandle();
  // The class is checked before anything is removed: the handle of an application is refused, and
  // the application stays registered.
  EXPECT_EQ(m_pTable->RemoveDeviceObjects(hApp), SAR_INVALIDHANDLEERR) << "not a device";
  EXPECT_TRUE(Registered(hApp));
  ASSERT_EQ(m_pTable->RemoveDeviceObjects(hDev), SAR_OK);
  // The survivors hold this same device object, so setting it to removed is what makes their
  // lookups answer SAR_DEVICE_REMOVED below.
  pDev->Disconnect();  // the disconnect releases the token after the sweep
  EXPECT_EQ(m_pTable->RemoveDeviceObjects(hDev), SAR_INVALIDHANDLEERR);

  bool bHandedBack = false;
  EXPECT_EQ(Check(SKOBJ_DEVICE, hDev, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(Check(SKOBJ_APPLICATION, hApp, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(Check(SKOBJ_CONTAINER, hCon, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(Check(SKOBJ_SYMMKEY, hKey, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(Check(SKOBJ_SYMMKEY, hBoundKey, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_FALSE(bHandedBack);
  // Agreements, MACs and hashes stay until closed, answering "removed".
  for (const auto& [type, h] : {std::pair{SKOBJ_AGREEMENT, hAgr}, std::pair{SKOBJ_MAC, hMac},
                                std::pair{SKOBJ_HASH, hHash}}) {
    // These objects are still registered, so the code now comes from the state of their device and
    // not from a failed search. They are handed back so that they can still be closed.
    EXPECT_EQ(Check(type, h, 0, &bHandedBack), SAR_DEVICE_REMOVED) << type;
    EXPECT_TRUE(bHandedBack);
  }
  EXPECT_EQ(Check(SKOBJ_CONTAINER, hOtherCon, 0, &bHandedBack), SAR_OK);

  // The survivors keep their parents: the device, the key of the MAC, the
  // container (and its application) of the agreement.
  const std::vector<std::string> gone(m_tracker.destroyed);
  // Five objects left the table, but just the bound key had no other owner. The MAC holds "key",
  // the agreement holds "con" and through it "app", and the device is held by the test and the
  // survivors.
  EXPECT_EQ(gone, (std::vector<std::string>{"boundkey"}));
  // With the test's pointer gone the closes free everything in turn: agreement, container,
  // application, then MAC and key, and finally the hash with the last reference to the device.
  pDev = nullptr;
  for (const uint64_t h : {hAgr, hMac, hHash}) EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(h), SAR_OK);
  EXPECT_EQ(m_tracker.destroyed.back(), "dev") << "the device goes last";
  // The three are "other", "otherapp" and "othercon".
  EXPECT_EQ(m_tracker.nLive, 3) << "only the other token's objects remain";
}

TEST_F(KeyObjectTable, CloseApplicationSweepDropsItsContainers) {
  auto pDev = Device("dev");
  const uint64_t hApp = Child<CFakeApp>("app", pDev);
  const uint64_t hCon1 = Child<CFakeContainer>("con1", pDev, Registered(hApp));
  const uint64_t hOtherApp = Child<CFakeApp>("otherapp", pDev);
  const uint64_t hOtherCon = Child<CFakeContainer>("othercon", pDev, Registered(hOtherApp));
  const uint64_t hCon2 = Child<CFakeContainer>("con2", pDev, Registered(hApp));
  // Binding the key to con1 gives that container an owner outside the table. This makes the two
  // containers of the application behave differently in the sweep.
  const uint64_t hKey = Child<CFakeSymmKey>("key", pDev, Registered(hCon1));

  EXPECT_EQ(m_pTable->RemoveApplicationObjects(pDev->GetHandle()), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(m_pTable->RemoveApplicationObjects(hCon1), SAR_INVALIDHANDLEERR);
  // Both containers and the application leave the table, yet only con2 dies at once. The key holds
  // con1 and con1 holds the application, so those two follow when the key is closed.
  ASSERT_EQ(m_pTable->RemoveApplicationObjects(hApp), SAR_OK);
  EXPECT_EQ(m_pTable->RemoveApplicationObjects(hApp), SAR_INVALIDHANDLEERR);

  bool bHandedBack = false;
  for (const uint64_t h : {hCon1, hCon2}) {
    EXPECT_EQ(Check(SKOBJ_CONTAINER, h, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  }
  EXPECT_EQ(Check(SKOBJ_APPLICATION, hApp, 0, &bHandedBack), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(Check(SKOBJ_CONTAINER, hOtherCon, 0, &bHandedBack), SAR_OK);
  EXPECT_EQ(Check(SKOBJ_SYMMKEY, hKey, 0, &bHandedBack), SAR_OK) << "session keys stay";
  // The key still holds its container, which holds the application.
  EXPECT_EQ(m_tracker.destroyed, (std::vector<std::string>{"con2"}));
  EXPECT_EQ(m_pTable->DeleteSKObjectByHandle(hKey), SAR_OK);
  EXPECT_EQ(m_tracker.destroyed, (std::vector<std::string>{"con2", "key", "con1", "app"}));
}

// Every order of closing the handles of one token: no object is destroyed
// before one of its children.
TEST_F(KeyObjectTable, ParentsOutliveChildrenInEveryCloseOrder) {
  // child -> parents
  const std::vector<std::pair<std::string, std::vector<std::string>>> parents = {
      {"app", {"dev"}},        {"con", {"app", "dev"}}, {"key", {"dev", "con"}},
      {"agr", {"con", "dev"}}, {"mac", {"key"}},        {"hash", {"dev"}}};
  // Index i names the handle h[i], from the device at 0 to the hash at 6. The array has to start
  // sorted, because next_permutation then runs through all 7! = 5040 orders before it returns
  // false.
  std::array<int, 7> order = {0, 1, 2, 3, 4, 5, 6};
  int nOrders = 0;
  do {
    // The record belongs to one round; names left over from an earlier order would spoil the
    // comparison of positions.
    m_tracker.destroyed.clear();
    std::array<uint64_t, 7> h{};
    {
      // The test's pointer to the device ends with this block, so the closes that follow decide
      // alone when the device dies.
      auto pDev = Device("dev");
      h[0] = pDev->GetHandle();
      h[1] = Child<CFakeApp>("app", pDev);
      h[2] = Child<CFakeContainer>("con", pDev, Registered(h[1]));
      h[3] = Child<CFakeSymmKey>("key", pDev, Registered(h[2]));
      h[4] = Child<CFakeAgreement>("agr", pDev, Registered(h[2]));
      h[5] = Child<CFakeMac>("mac", nullptr, Registered(h[3]));
      h[6] = Child<CFakeHash>("hash", pDev);
    }
    for (const int i : order) ASSERT_EQ(m_pTable->DeleteSKObjectByHandle(h[i]), SAR_OK);
    ASSERT_EQ(m_tracker.nLive, 0);
    const auto& d = m_tracker.destroyed;
    for (const auto& [child, ps] : parents) {
      for (const std::string& parent : ps) {
        // The positions in the record are compared: the child must stand before the parent. With
        // no object left alive each of the names is in the record, so both searches find one.
        EXPECT_LT(std::find(d.begin(), d.end(), child) - d.begin(),
                  std::find(d.begin(), d.end(), parent) - d.begin())
            << parent << " went before " << child;
      }
    }
    ++nOrders;
  } while (std::next_permutation(order.begin(), order.end()) && !HasFailure());
  // A failure ends the loop early, and this count then shows that not every order was tried.
  EXPECT_EQ(nOrders, 5040);
}

// A destructor run by a sweep or a close must not find the table locked:
// it may wait on the token, and every export's lookup would wait with it.
TEST_F(KeyObjectTable, DestructorsRunAfterTheTableIsUnlocked) {
  // Four destructors run, and each starts a lookup on another thread and waits for it. If a sweep
  // destroyed objects while holding the lock, that lookup could not finish until the destructor
  // returned.
  auto pDev = Device("dev");
  const uint64_t hApp = Child<CFakeApp>("app", pDev);
  Child<CFakeContainer>("con", pDev, Registered(hApp));
  const uint64_t hHash = Child<CFakeHash>("hash", pDev);
  const uint64_t hDev = pDev->GetHandle();
  pDev = nullptr;

  int nLocked = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> lookups;
  m_tracker.onDestroy = [&] {
    // Another thread's lookup must get through while the destructor runs.
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared by the detached thread and this list, because the thread may finish after
    // the hook has given up waiting for it.
    lookups.push_back(pDone);
    CKeyObjectManager* pTable = m_pTable.get();
    std::thread([pTable, pDone, hHash] {
      CRefPtr<CFakeHash> pHash;
      pTable->GetObject(hHash, &pHash);
      *pDone = true;
    }).detach();
    // The deadline turns a locked table into a counted failure after 5 seconds instead of a test
    // that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*pDone && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!*pDone) ++nLocked;
  };
  ASSERT_EQ(m_pTable->RemoveApplicationObjects(hApp), SAR_OK);  // container, application
  ASSERT_EQ(m_pTable->RemoveDeviceObjects(hDev), SAR_OK);       // nothing dies: the hash holds dev
  ASSERT_EQ(m_pTable->DeleteSKObjectByHandle(hHash), SAR_OK);   // hash, then the device
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  m_tracker.onDestroy = nullptr;
  // Waits until every detached thread has finished its lookup. The threads use a plain pointer to
  // the table, which TearDown destroys.
  for (const auto& pDone : lookups) {
    while (!*pDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Two from closing the application, none from the disconnect sweep, and two from closing the
  // hash.
  EXPECT_EQ(lookups.size(), 4u);
  EXPECT_EQ(nLocked, 0);
}

TEST_F(KeyObjectTable, DevicesBySerialNumberWithAReferenceEach) {
  const std::string sn = "QV2025000001";
  auto pFirst = Device("first", sn);
  Child<CFakeHash>("hash", pFirst);
  auto pOtherToken = Device("othertoken", "QV2025000002");
  // 11 characters, equal to the first 11 of the 12 searched for. A comparison that ignored the
  // lengths would report this device as well.
  auto pPrefix = Device("prefix", "QV202500000");
  auto pSecond = Device("second", sn);  // the same token connected twice
  const uint64_t hFirst = pFirst->GetHandle();
  const uint64_t hSecond = pSecond->GetHandle();
  // The table is now the sole owner of three of the devices, while the hash also holds the first.
  // What keeps "second" alive later is therefore the list of results.
  pFirst = pSecond = pOtherToken = pPrefix = nullptr;

  std::vector<CSKeyDevicePtr> found;
  m_pTable->GetDeviceObjectsBySN(reinterpret_cast<const uint8_t*>(sn.data()),
                                 static_cast<uint32_t>(sn.size()), &found);
  ASSERT_EQ(found.size(), 2u);
  // Matches come in the order they were registered.
  EXPECT_EQ(found[0]->GetHandle(), hFirst);
  EXPECT_EQ(found[1]->GetHandle(), hSecond);

  // A disconnect on another thread cannot pull the listed objects away.
  ASSERT_EQ(m_pTable->RemoveDeviceObjects(hSecond), SAR_OK);
  EXPECT_TRUE(std::find(m_tracker.destroyed.begin(), m_tracker.destroyed.end(), "second") ==
              m_tracker.destroyed.end());
  EXPECT_EQ(found[1]->GetLongName(), "/dev/hidraw-second");
  // The list held the last reference, so clearing it destroys the device that the sweep had
  // already unregistered.
  found.clear();
  EXPECT_EQ(m_tracker.destroyed.back(), "second");

  // Byte comparison with the length: a shorter serial number is another one.
  m_pTable->GetDeviceObjectsBySN(reinterpret_cast<const uint8_t*>(sn.data()), 11, &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->GetLongName(), "/dev/hidraw-prefix");
  // The list still holds the match from the search before. An empty result has to replace it and
  // not be added to it.
  m_pTable->GetDeviceObjectsBySN(nullptr, 0, &found);
  EXPECT_TRUE(found.empty());
}

// The walk goes in registration order and ends at the first device whose serial length is 0.
// "after" has the right serial number but stands behind "nosn", so just "before" is found.
TEST_F(KeyObjectTable, DeviceWithoutSerialNumberStopsTheWalk) {
  const std::string sn = "QV2025000001";
  Device("before", sn);
  Device("nosn", "");
  Device("after", sn);
  std::vector<CSKeyDevicePtr> found;
  m_pTable->GetDeviceObjectsBySN(reinterpret_cast<const uint8_t*>(sn.data()),
                                 static_cast<uint32_t>(sn.size()), &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->GetLongName(), "/dev/hidraw-before");
}

// A token that only answers the two questions about its current directory,
// and remembers what it was asked to select.
class CDirectoryProbe : public CDevice {
 public:
  uint16_t wCurrentDF = 0x3F00;
  QVRESULT rvQuery = QVR_OK;
  QVRESULT rvSelect = QVR_OK;
  std::vector<uint16_t> selected;

  // The directory is written even when the query is set to fail, so a caller that ignored the
  // result would still see a plausible value.
  QVRESULT GetCurrentDFFid(uint16_t* pwFileId) override {
    *pwFileId = wCurrentDF;
    return rvQuery;
  }
  QVRESULT SelectFile(uint16_t wFileId) override {
    // Recorded before the outcome is known, so a refused select shows up as well. The current
    // directory changes only on success.
    selected.push_back(wFileId);
    if (rvSelect == QVR_OK) wCurrentDF = wFileId;
    return rvSelect;
  }

 protected:
  QVRESULT Open(const char*) override { return QVR_DEVICE_ERROR; }
  QVRESULT Close() override { return QVR_OK; }
  // Fails for every command, so the check under test has to work through the two methods above
  // alone.
  QVRESULT __SendAPDU(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) override {
    return QVR_DEVICE_ERROR;
  }
};

// Lets a unique_ptr give the probe back through Release in place of delete.
struct SReleaseDevice {
  void operator()(IDevice* pDevice) const { pDevice->Release(); }
};

// A select is expected only after a query that succeeded and named another directory than 0x3F00.
// The failures stay distinct: a failed query gives SAR_FILEERR with nothing selected, a failed
// select SAR_NOTINITIALIZEERR with the attempt recorded.
TEST(CKeyObjectManager, CheckDeviceIsInMFSelectsOnlyWhenElsewhere) {
  struct Case {
    const char* what;
    uint16_t wCurrentDF;
    QVRESULT rvQuery, rvSelect;
    uint32_t expected;
    std::vector<uint16_t> selected;
  };
  const Case cases[] = {
      {"already in the MF: no select", 0x3F00, QVR_OK, QVR_OK, SAR_OK, {}},
      {"in an application", 0x4F02, QVR_OK, QVR_OK, SAR_OK, {0x3F00}},
      {"query fails", 0x4F02, QvCardStatus(0x6D00), QVR_OK, SAR_FILEERR, {}},
      {"select fails", 0x4F02, QVR_OK, QvCardStatus(0x6A82), SAR_NOTINITIALIZEERR, {0x3F00}},
  };
  CTracker tracker;
  CKeyObjectManager table;
  for (const Case& c : cases) {
    // Declared before the device and therefore released after it. The device merely borrows the
    // pointer and clears it on destruction, so the probe is released once.
    std::unique_ptr<CDirectoryProbe, SReleaseDevice> pProbe(new CDirectoryProbe);
    pProbe->wCurrentDF = c.wCurrentDF;
    pProbe->rvQuery = c.rvQuery;
    pProbe->rvSelect = c.rvSelect;
    auto pDevice = MakeRef<CFakeDevice>(&tracker, "dev", "SN");
    pDevice->SetIDevice(pProbe.get());
    EXPECT_EQ(table.CheckDeviceIsInMF(pDevice.Get()), c.expected) << c.what;
    EXPECT_EQ(pProbe->selected, c.selected) << c.what;
  }
  auto pDevice = MakeRef<CFakeDevice>(&tracker, "dev", "SN");
  // This clears the token pointer, and a null device gets the same answer as a device without a
  // token.
  pDevice->Disconnect();
  EXPECT_EQ(table.CheckDeviceIsInMF(pDevice.Get()), SAR_DEVICE_REMOVED);
  EXPECT_EQ(table.CheckDeviceIsInMF(nullptr), SAR_DEVICE_REMOVED);
}

TEST(CSKeyDevice, SerialNumberIntoBufferOfGivenSize) {
  CTracker tracker;
  {
    auto pDevice = MakeRef<CFakeDevice>(&tracker, "dev", "ABCDEFGH");
    uint8_t buf[SKEY_SN_BUFFER_SIZE];
    // One byte less than the 8 of the serial number. The refusal leaves the length as it was and
    // does not report the size needed.
    uint32_t ulLen = 7;
    EXPECT_EQ(pDevice->GetDeviceSerialNumberAndLength(buf, &ulLen), QVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ulLen, 7u);
    ulLen = sizeof(buf);
    ASSERT_EQ(pDevice->GetDeviceSerialNumberAndLength(buf, &ulLen), QVR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), ulLen), "ABCDEFGH");
    pDevice->Disconnect();
    EXPECT_EQ(pDevice->GetDeviceSerialNumberAndLength(buf, &ulLen), QVR_DEVICE_REMOVED);
    // The device is disconnected here as well, so the result shows that the buffer argument is
    // checked before the state.
    EXPECT_EQ(pDevice->GetDeviceSerialNumberAndLength(nullptr, &ulLen), QVR_INVALID_PARAM);
  }
  EXPECT_EQ(tracker.nLive, 0);
}

TEST(CKeyObjectManager, OneInstanceForAllThreads) {
  // Sized in advance, so each thread writes to its own element and the references captured below
  // stay valid. The values are read after all joins.
  std::vector<CKeyObjectManager*> seen(8);
  std::vector<std::thread> threads;
  for (auto& p : seen) threads.emplace_back([&p] { p = CKeyObjectManager::GetInstance(); });
  for (auto& t : threads) t.join();
  for (CKeyObjectManager* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
