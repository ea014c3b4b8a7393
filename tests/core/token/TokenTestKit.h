#pragma once
// Virtual tokens for the token core's tests, reached in-process through the
// device factory as HID tokens are: a "bus" lists the plugged cards under
// HID-form names and opens them by name; card images with the format record
// and the applications a test needs; a fixture with the common library
// attached over the test's own named objects; and fakes of the parts of the
// core that the token hands work to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "core/CommonLib.h"
#include "core/PKCSObjectChangeEventShareMemory.h"
#include "core/SlotInfoShareMemory.h"
#include "core/TokenMgr.h"
#include "core/container/Container.h"
#include "core/object/Object.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "core/token/Token.h"
#include "core/token/TokenParts.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/DeviceTestKit.h"
#include "device/FileInAppShareMemory.h"
#include "device/InProcessSharedPreference.h"
#include "device/LargeFileInAppShareMemory.h"
#include "support/HexBytes.h"
#include "support/Rendezvous.h"
#include "vtoken/core/Card.h"
#include "vtoken/inproc/DevVirtual.h"
#include "vtoken/inproc/LibrarySeedKeys.h"
#include "SessionStub.h"

namespace tokentest {

using vtoken::Bytes;
using vtoken::CCard;

using devtest::MutexName;
using devtest::StartsWith;

// ---- The bus ----

struct SBusSlot {
  CCard* pCard = nullptr;
  uint32_t dwDevType = QV_DEV_TYPE_HID;
};

// What the bus lists, in plug order; every device it opens looks its card
// up here by name.
struct SBusState {
  std::mutex lock;
  std::vector<std::pair<std::string, SBusSlot>> plugged;
  uint32_t nDiscoveries = 0;
};
inline SBusState& Bus() {
  static SBusState state;
  return state;
}

// A device whose card is the bus's for the name it is opened with.
class CDevRouted final : public CDevice {
 public:
  static CDevice* Make() { return new CDevRouted; }
  QVRESULT GetDevType(uint32_t* pdwType) override {
    if (pdwType == nullptr) return QVR_INVALID_PARAM;
    *pdwType = m_slot.dwDevType;
    return QVR_OK;
  }

 protected:
  QVRESULT Open(const char* szDevName) override {
    std::lock_guard<std::mutex> guard(Bus().lock);
    for (const auto& [name, slot] : Bus().plugged) {
      if (name == szDevName) {
        m_slot = slot;
        return QVR_OK;
      }
    }
    return QVR_DEVICE_ERROR;
  }
  QVRESULT Close() override {
    m_slot = {};
    return QVR_OK;
  }
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse, uint32_t* pulResponseLen,
                      uint32_t dwTimeMode) override {
    if (m_slot.pCard == nullptr) return QVR_SEND_FAILED;
    Bytes reply;
    const uint16_t wSW = m_slot.pCard->Transmit(vtoken::ByteView(pbCommand, ulCommandLen), reply, 1, dwTimeMode);
    const size_t nData = reply.size() - 2;
    if (nData > *pulResponseLen) return QVR_BUFFER_TOO_SMALL;
    if (nData != 0) std::memcpy(pbResponse, reply.data(), nData);
    *pulResponseLen = static_cast<uint32_t>(nData);
    return wSW == 0x9000 ? QVR_OK : QvCardStatus(wSW);
  }
  uint32_t GetMaxTransferLen() override { return 1536; }

 private:
  CDevRouted() = default;
  ~CDevRouted() override = default;
  SBusSlot m_slot;
};

inline QVRESULT DiscoverBus(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t) {
  std::lock_guard<std::mutex> guard(Bus().lock);
  ++Bus().nDiscoveries;
  uint32_t n = 0;
  for (const auto& entry : Bus().plugged) {
    if (n == QV_MAX_DEV_SUM) break;
    std::memset(pNames[n], 0, QV_DEV_NAME_SIZE);
    std::memcpy(pNames[n], entry.first.c_str(), std::min<size_t>(entry.first.size(), QV_DEV_NAME_SIZE - 1));
    ++n;
  }
  *pulCount = n;
  return QVR_OK;
}

// Installs the bus as the HID discovery and transport while it lives.
class CVirtualBus {
 public:
  explicit CVirtualBus(qvtest::ObjectCleanup& cleanup) : m_cleanup(cleanup) {
    m_saved = SetDevTypeOps(QV_DEV_TYPE_HID, {DiscoverBus, CDevRouted::Make});
  }
  ~CVirtualBus() {
    SetDevTypeOps(QV_DEV_TYPE_HID, m_saved);
    ForgetDevNames();
    std::lock_guard<std::mutex> guard(Bus().lock);
    Bus().plugged.clear();
  }
  CVirtualBus(const CVirtualBus&) = delete;
  CVirtualBus& operator=(const CVirtualBus&) = delete;

  // Plugs the card under a HID interface name ending in the tail; the name.
  std::string Plug(CCard& card, const std::string& tail, uint32_t dwDevType = QV_DEV_TYPE_HID) {
    return PlugAs(card, std::string("\\\\?\\hid#vid_5e3a&pid_1011#") + tail, dwDevType);
  }
  // Plugs the card under a name of the test's own.
  std::string PlugAs(CCard& card, const std::string& name, uint32_t dwDevType = QV_DEV_TYPE_HID) {
    m_cleanup.AddName(MutexName(name));
    std::lock_guard<std::mutex> guard(Bus().lock);
    Bus().plugged.push_back({name, SBusSlot{&card, dwDevType}});
    return name;
  }
  void Unplug(const std::string& name) {
    std::lock_guard<std::mutex> guard(Bus().lock);
    std::erase_if(Bus().plugged, [&](const auto& entry) { return entry.first == name; });
  }
  uint32_t Discoveries() {
    std::lock_guard<std::mutex> guard(Bus().lock);
    return Bus().nDiscoveries;
  }

 private:
  qvtest::ObjectCleanup& m_cleanup;
  SDevTypeOps m_saved;
};

// ---- Card images ----

inline vtoken::SImageOptions CardOptions(uint8_t bSerialTail, const std::string& label = "QVK5730 Virtual Token") {
  vtoken::SImageOptions options = vtoken::LibraryImageOptions();
  options.serial.back() = bSerialTail;
  options.label = label;
  return options;
}

// The serial number text GetSN gives for a card of these options.
inline std::string SerialText(const vtoken::SImageOptions& options) {
  std::string text = qvtest::HexText(options.serial.data(), options.serial.size());
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The format record fields the lookups read.
struct SFormat {
  uint8_t bMarker = 1;   // byte 0
  uint8_t bSecond = 0;   // byte 1
  uint8_t bFlags = 1;    // byte 2: bit 0 PKCS#11, bit 1 CSP, bit 2 GM
  uint8_t bModel = 2;    // byte 3
  uint8_t bCompanion = 0;  // byte 4
  const char* appName = "";  // from byte 8, at most 36 bytes of it
};

inline void SetFormat(CCard& card, const SFormat& format) {
  vtoken::CCardImage image = card.GetImage();
  const uint16_t path[] = {0x3F00, 0x0001};
  vtoken::SFileNode* pFile = image.Find(path);
  ASSERT_NE(pFile, nullptr);
  pFile->content[0] = format.bMarker;
  pFile->content[1] = format.bSecond;
  pFile->content[2] = format.bFlags;
  pFile->content[3] = format.bModel;
  pFile->content[4] = format.bCompanion;
  std::fill(pFile->content.begin() + 8, pFile->content.begin() + 44, 0);
  std::copy_n(format.appName, strnlen(format.appName, 36), pFile->content.begin() + 8);
  card.SetImage(std::move(image));
}

// Writes the 44 bytes of entry i of the application table.
inline void SetAppEntry(CCard& card, uint32_t i, const Bytes& entry) {
  vtoken::CCardImage image = card.GetImage();
  const uint16_t path[] = {0x3F00, 0x000A};
  vtoken::SFileNode* pFile = image.Find(path);
  ASSERT_NE(pFile, nullptr);
  ASSERT_EQ(entry.size(), 44u);
  std::copy(entry.begin(), entry.end(), pFile->content.begin() + i * 44);
  card.SetImage(std::move(image));
}

// A used entry as the SKF side writes one: the name (at most 31
// characters) zero-terminated, the DF size, 255 and the create rights. A
// longer name, which that side never writes, fills the entry alone.
inline Bytes AppEntry(const std::string& name) {
  Bytes entry(44, 0);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), entry.size()), entry.begin());
  if (name.size() < 32) {
    entry[33] = 0x30;  // 0x3000
    entry[36] = 0xFF;
    entry[40] = 0xFF;
  }
  return entry;
}

// Makes the application DF with its PIN and table files, as the SKF side
// does, through a device opened on the card; its table entry is the
// caller's (SetAppEntry).
inline void CreateApp(CCard& card, qvtest::ObjectCleanup& cleanup, uint16_t wDF, const char* szSOPIN = "12345678",
                      const char* szUserPIN = "11111111") {
  const std::string name = "vtoken-setup-" + std::to_string(wDF);
  cleanup.AddName(MutexName(name));
  vtoken::CDevVirtualPtr dev;
  ASSERT_EQ(vtoken::CDevVirtual::OpenNew(card, name.c_str(), 0, dev, 99), QVR_OK);
  ASSERT_EQ(dev->SelectFile(0x3F00), QVR_OK);
  ASSERT_EQ(dev->CreateApp(wDF, 0x3000, 0, 0, szSOPIN, 10, szUserPIN, 10), QVR_OK);
  dev.reset();
  card.Reset();
  card.ClearTrace();
}

// ---- The commands a card saw ----

inline std::vector<Bytes> Commands(const CCard& card) {
  std::vector<Bytes> out;
  for (const auto& e : card.GetTrace()) out.push_back(e.command);
  return out;
}

inline size_t CountCommands(const CCard& card, const char* szPrefix) {
  const std::vector<Bytes> commands = Commands(card);
  return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](const Bytes& b) { return StartsWith(b, szPrefix); }));
}

// The DFs selected, in order.
inline std::vector<uint16_t> SelectedFiles(const CCard& card) {
  std::vector<uint16_t> out;
  for (const Bytes& b : Commands(card)) {
    if (StartsWith(b, "00A40000 02") && b.size() >= 7) out.push_back(static_cast<uint16_t>(b[5] << 8 | b[6]));
  }
  return out;
}

// ---- Fakes of the token's parts ----

struct SSessionTrace {
  uint32_t nInitialize = 0;
  std::vector<uint32_t> states;  // SetSessionState calls
  uint32_t nDeleted = 0;
};

class CFakeSession final : public qvtest::CSessionStub {
 public:
  CFakeSession(SSessionTrace* pTrace, uint32_t rvInitialize) : m_pTrace(pTrace), m_rvInitialize(rvInitialize) {}
  ~CFakeSession() override { ++m_pTrace->nDeleted; }
  uint32_t Initialize(uint32_t dwFlags, void*, void*) override {
    ++m_pTrace->nInitialize;
    m_dwFlags = dwFlags;
    return m_rvInitialize;
  }
  uint32_t GetSessionInfo(QV_SESSION_INFO* pInfo) override {
    pInfo->slotID = 1;
    pInfo->flags = m_dwFlags;
    const bool bRW = (m_dwFlags & CKF_RW_SESSION) != 0;
    switch (m_dwState) {
      case 1: pInfo->state = bRW ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS; break;
      case 2: pInfo->state = CKS_RW_SO_FUNCTIONS; break;
      default: pInfo->state = bRW ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION; break;
    }
    pInfo->ulDeviceError = m_ulDeviceError;
    return CKR_OK;
  }
  uint32_t SetSessionState(uint32_t dwState) override {
    m_pTrace->states.push_back(dwState);
    m_dwState = dwState;
    return CKR_OK;
  }
  void SetDeviceError(uint32_t ul) { m_ulDeviceError = ul; }
  void MarkDeviceRemoved() override { m_ulDeviceError = 1; }

 private:
  SSessionTrace* m_pTrace;
  uint32_t m_rvInitialize;
  uint32_t m_dwFlags = 0;
  uint32_t m_dwState = 0;
  uint32_t m_ulDeviceError = 0;
};

// A container that does nothing; tests give it what they count.
class CNullContainer : public IContainer {
 public:
  ~CNullContainer() override = default;
  uint32_t Release() override { return 0; }
  IToken* GetToken() override { return nullptr; }
  uint32_t IsTokenRemoved() override { return 0; }
  QVRESULT GetContainerInfo(uint8_t*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT GetFlags(uint32_t*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT ImportRootCert(const uint8_t*, uint32_t) override { return QVR_NOT_SUPPORTED; }
  QVRESULT ExportCert(uint32_t, uint32_t, uint8_t*, uint32_t*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT GenAsymKeyPair(uint32_t, uint32_t, IKey**) override { return QVR_NOT_SUPPORTED; }
  QVRESULT GetUserKey(uint32_t, IKey**) override { return QVR_NOT_SUPPORTED; }
  QVRESULT GenSessionKey(uint32_t, uint32_t, IKey**) override { return QVR_NOT_SUPPORTED; }
  QVRESULT ImportSessionKey(uint32_t, uint32_t, const uint8_t*, uint32_t, IKey**) override {
    return QVR_NOT_SUPPORTED;
  }
  QVRESULT ImportTmpPubKey(uint32_t, uint32_t, const uint8_t*, uint32_t, IKey**) override {
    return QVR_NOT_SUPPORTED;
  }
  QVRESULT ImportKeyPair(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, IKey**) override {
    return QVR_NOT_SUPPORTED;
  }
  QVRESULT SetKeyParam(IKey*, uint32_t, const uint8_t*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT GetKeyParam(IKey*, uint32_t, uint8_t*, uint32_t*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT DuplicateKey(IKey*, IKey**) override { return QVR_NOT_SUPPORTED; }
  QVRESULT DestroyKey(IKey*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT CreateHash(uint32_t, uint32_t, IHash**) override { return QVR_NOT_SUPPORTED; }
  QVRESULT DuplicateHash(IHash*, IHash**) override { return QVR_NOT_SUPPORTED; }
  QVRESULT DestroyHash(IHash*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT CheckHandle(const void*, uint32_t) override { return QVR_NOT_SUPPORTED; }
  QVRESULT SwitchToCurrentApp(uint32_t) override { return QVR_NOT_SUPPORTED; }
  QVRESULT GetProvParam(uint32_t, uint8_t*, uint32_t*, uint32_t) override { return QVR_NOT_SUPPORTED; }
  QVRESULT SetProvParam(uint32_t, const uint8_t*) override { return QVR_NOT_SUPPORTED; }
  uint32_t IsContainerRequired(uint32_t) override { return 1; }
};

// Sessions that record what the token did with them; an object list that
// is never read from the card; the certificate registration counted.
class CFakeTokenParts final : public ITokenParts {
 public:
  QVRESULT EnumContainer(IToken&, char*, uint32_t*, uint32_t) override { return QVR_OK; }
  QVRESULT CreateContainer(IToken&, const char*, uint32_t, IContainer**) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT OpenContainer(IToken&, const char*, uint32_t, IContainer**) override { return QVR_FUNCTION_NOT_SUPPORTED; }
  QVRESULT DeleteContainer(IToken&, const char*) override { return rvDeleteContainer; }
  QVRESULT DeleteAllContainers(IToken&) override { return QVR_OK; }
  QVRESULT FindContainer(IToken&, const char* szName) override {
    return std::string(szName) == "used" ? QVR_OK : QVR_CONTAINER_NOT_EXISTS;
  }
  QVRESULT CreateSession(IToken&, ISession** ppSession) override {
    *ppSession = new CFakeSession(&sessions, rvInitialize);
    return QVR_OK;
  }
  QVRESULT EnumTokenObject(CToken&) override {
    ++nRebuilds;
    return rvRebuild;
  }
  QVRESULT UnRegisterAndClearCertCache(const char* szSN) override {
    certCleared.push_back(szSN);
    return QVR_OK;
  }

  SSessionTrace sessions;
  uint32_t rvInitialize = CKR_OK;
  QVRESULT rvRebuild = QVR_OK;
  QVRESULT rvDeleteContainer = QVR_OK;
  uint32_t nRebuilds = 0;
  std::vector<std::string> certCleared;
};

// Puts the fake parts in while it lives.
class CPartsInstall {
 public:
  explicit CPartsInstall(ITokenParts* pParts) : m_pSaved(SetTokenParts(pParts)) {}
  ~CPartsInstall() { SetTokenParts(m_pSaved); }
  CPartsInstall(const CPartsInstall&) = delete;
  CPartsInstall& operator=(const CPartsInstall&) = delete;

 private:
  ITokenParts* m_pSaved;
};

// ---- The fixtures ----

// The common library attached over the test's own named objects, which go
// when the test ends.
class CoreObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSlotInfoShareMemory slots;
    CPKCSObjectChangeEventShareMemory changes;
    for (const std::string& name :
         {std::string(slots.GetName()), std::string(slots.GetMutexName()), std::string(changes.GetName()),
          std::string(changes.GetMutexName()), std::string(kTokenMgrApiMutexName),
          std::string(kCacheDevShareMemoryName), std::string(kCachePinShareMemoryName),
          std::string(kCacheSessionKeyShareMemoryName), std::string(kCacheFormatInfoShareMemoryName),
          std::string(kCacheMutexName), std::string(kFileInAppShareMemoryName),
          std::string(kFileInAppShareMemoryMutexName), std::string(kLargeFileInAppShareMemoryName),
          std::string(kLargeFileInAppShareMemoryMutexName)}) {
      m_cleanup.AddName(name);
    }
    ASSERT_EQ(QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr), 1);
  }
  void TearDown() override { QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr); }

  qvtest::ObjectCleanup m_cleanup;  // after everything else has gone
};

// The same with the bus in place of the HID transport.
class CoreTokenTest : public CoreObjectsTest {
 protected:
  void SetUp() override {
    CoreObjectsTest::SetUp();
    m_pBus = std::make_unique<CVirtualBus>(m_cleanup);
  }
  void TearDown() override {
    m_pBus.reset();
    CoreObjectsTest::TearDown();
  }

  CVirtualBus& BusOf() { return *m_pBus; }

  std::unique_ptr<CVirtualBus> m_pBus;
};

// A token manager of the test's own whose token tables are emptied when it
// goes, as its last Finalize would.
struct STestTokenMgr {
  CTokenMgr mgr;
  ~STestTokenMgr() {
    mgr.ClearCachedTokens();
    mgr.ClearOpenTokens();
  }
};

// Releases a token reference when it goes.
struct STokenRelease {
  void operator()(IToken* p) const {
    if (p != nullptr) p->Release();
  }
};
using TokenPtr = std::unique_ptr<IToken, STokenRelease>;

}  // namespace tokentest
