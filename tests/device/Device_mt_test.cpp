/*
 * Drives device objects against a virtual card and checks both what the caller gets back and which
 * commands reached the card. A typical test opens a device, clears the trace the open has filled,
 * scripts card answers where it needs them, acts, and compares the new trace. The mutex tests act
 * from a second thread or a child process, because a hold belongs to the thread that took it. The
 * reply tests go through Send, which wraps SendAPDU and watches the end of the buffer.
 */
#include "device/Device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestKit.h"
#include "device/CommandBuilderV1.h"
#include "device/CommandBuilderV2.h"
#include "device/PinCache.h"
#include "support/Child.h"
#include "support/TempSettings.h"

namespace devtest {
namespace {

using vtoken::EGeneration;
using vtoken::STraceEntry;

// ---------------------------------------------------------------------------
// Opening

TEST_F(DeviceTest, OpenSendsCOSVersionThenCOSDate) {
  // Client number 7 differs from Open's default of 1, so finding it in each trace entry shows that
  // it travelled with the commands.
  CDevVirtualPtr dev = Open(DevName(), 7);
  ASSERT_NE(dev, nullptr);
  const std::vector<STraceEntry> trace = m_card.GetTrace();
  // The count is exact: the open sends these two reads and nothing else.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].command, HexBytes("80 32 00 04 00"));
  EXPECT_EQ(trace[1].command, HexBytes("80 32 00 05 00"));
  for (const auto& e : trace) {
    EXPECT_EQ(e.dwTimeMode, 1u);
    EXPECT_EQ(e.dwClient, 7u);
  }
  EXPECT_EQ(dev->GetOpenCount(), 1u);
}

// SetUp dropped any cache left by an earlier test, so the first open here has to make one. The
// second open, under another device name, must find that cache and keep it: the pointer stays the
// same.
TEST_F(DeviceTest, OpenMakesTheProcessPinCache) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  ICache* pCache = GetPinCache();
  ASSERT_NE(pCache, nullptr);
  CDevVirtualPtr second = Open(DevName("-2"));
  EXPECT_EQ(GetPinCache(), pCache);
}

TEST_F(DeviceTest, BuilderFollowsTheCOSVersion) {
  // One answer to the version read and what must follow from it. The first two reply bytes form
  // the version, high byte first, and a high byte of exactly 01 selects the V1 builder. So 01 FF
  // gives V1, while 00 01 and 11 00 give V2. A read that fails or returns fewer than two bytes
  // counts as version 0 and also ends in V2, without failing the open.
  struct Case {
    const char* szWhat;
    std::vector<SInjection> answers;  // for 80 32 00 04
    uint16_t wVersion;                // what GetCOSVersion keeps
    bool bV1;
  };
  const Case cases[] = {
      {"0x0105", {Answer("80 32 00 04", 0x9000, HexBytes("01 05 01 00"))}, 0x0105, true},
      {"0x01FF", {Answer("80 32 00 04", 0x9000, HexBytes("01 FF"))}, 0x01FF, true},
      {"0x0205", {Answer("80 32 00 04", 0x9000, HexBytes("02 05 01 00"))}, 0x0205, false},
      {"0x0001", {Answer("80 32 00 04", 0x9000, HexBytes("00 01 00 00"))}, 0x0001, false},
      {"0x1100", {Answer("80 32 00 04", 0x9000, HexBytes("11 00 00 00"))}, 0x1100, false},
      {"failed read", {Answer("80 32 00 04", 0x6F00)}, 0, false},
      {"one-byte reply", {Answer("80 32 00 04", 0x9000, HexBytes("01"))}, 0, false},
      {"empty reply", {Answer("80 32 00 04", 0x9000)}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_card.ClearInjections();
    for (const auto& a : c.answers) m_card.AddInjection(a);
    CDevVirtualPtr dev = Open(DevName());
    ASSERT_NE(dev, nullptr);
    ICommandBuilder* pBuilder = dev->GetCommandBuilder();
    ASSERT_NE(pBuilder, nullptr);
    // The two casts are checked as opposites, so the builder must be exactly one of the two kinds.
    EXPECT_EQ(dynamic_cast<CCommandBuilderV1*>(pBuilder) != nullptr, c.bV1);
    EXPECT_EQ(dynamic_cast<CCommandBuilderV2*>(pBuilder) != nullptr, !c.bV1);
    uint16_t wVersion = 0xFFFF;
    // The scripted answer has to go before the next call: a version of 0 is read again, and that
    // read must meet the card's own reply to succeed. Clearing the trace leaves only this repeat
    // to count.
    m_card.ClearInjections();
    m_card.ClearTrace();
    // A version read that failed (or gave 0) is asked for again.
    EXPECT_EQ(dev->GetCOSVersion(&wVersion), QVR_OK);
    EXPECT_EQ(Commands().size(), c.wVersion == 0 ? 1u : 0u);
  }
}

TEST_F(DeviceTest, VersionIsReadOnceThenKept) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  // The open has already read the version, so after this point a correct GetCOSVersion answers
  // from memory and the trace stays empty.
  m_card.ClearTrace();
  uint16_t wVersion = 0;
  EXPECT_EQ(dev->GetCOSVersion(&wVersion), QVR_OK);
  EXPECT_EQ(wVersion, 0x0205);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(dev->GetCOSVersion(nullptr), QVR_INVALID_PARAM);
}

TEST_F(DeviceTest, COSDateDecidesThePinPreCheckOrFailsTheOpen) {
  // One answer to the date read. The four bytes are the date in decimal digits, century first, so
  // 20 21 05 31 is 31 May 2021. Dates up to that day turn the PIN pre-check on, and 1 June 2021 is
  // the first with it off. Unlike the version, the date is required: a short or empty reply gives
  // QVR_DATA_ERROR, and a card status such as 6A86 is passed on.
  struct Case {
    const char* szDate;
    uint16_t wSW;
    QVRESULT rvOpen;
    uint32_t bPreCheck;
  };
  const Case cases[] = {
      {"20 21 05 31", 0x9000, QVR_OK, 1},      {"20 21 06 01", 0x9000, QVR_OK, 0},
      {"20 22 01 15", 0x9000, QVR_OK, 0},      {"20 20 12 31", 0x9000, QVR_OK, 1},
      {"19 99 12 31", 0x9000, QVR_OK, 1},      {"21 00 01 01", 0x9000, QVR_OK, 0},
      {"20 22 01", 0x9000, QVR_DATA_ERROR, 0}, {"", 0x9000, QVR_DATA_ERROR, 0},
      {"", 0x6A86, QvCardStatus(0x6A86), 0},
  };
  const std::string name = DevName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szDate);
    m_card.ClearInjections();
    m_card.AddInjection(Answer("80 32 00 05", c.wSW, HexBytes(c.szDate)));
    CDevVirtualPtr dev;
    EXPECT_EQ(CDevVirtual::OpenNew(m_card, name.c_str(), 0, dev), c.rvOpen);
    if (c.rvOpen == QVR_OK) {
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(dev->GetPinLockPreCheck(), c.bPreCheck);
    } else {
      // A failed open must leave the caller's pointer null, so no half-opened device gets out.
      EXPECT_EQ(dev, nullptr);
    }
  }
}

TEST_F(DeviceTest, NameAndSlotRules) {
  // Pads the test's own device name to exactly 259 characters, the longest accepted. The plain
  // name vtoken-NameAndSlotRules has 23, so 236 x's are added; one more character makes the first
  // refused length.
  const std::string name259 = DevName(std::string(259 - DevName().size(), 'x'));
  ASSERT_EQ(name259.size(), 259u);
  const std::string name260 = name259 + "y";

  struct Case {
    const char* szWhat;
    const char* szName;
    uint32_t ulSlot;
    QVRESULT rv;
  };
  const std::string plain = DevName();
  const Case cases[] = {
      {"259 characters", name259.c_str(), 0, QVR_OK},
      {"260 characters", name260.c_str(), 0, QVR_INVALID_PARAM},
      {"null", nullptr, 0, QVR_INVALID_PARAM},
      {"empty", "", 0, QVR_INVALID_PARAM},
      {"slot 8", plain.c_str(), 8, QVR_OK},
      {"slot 9", plain.c_str(), 9, QVR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_card.ClearTrace();
    // Make gives an object that is not yet open. OpenNew would leave no object after a refusal,
    // and the checks below need one to question.
    CDevVirtualPtr dev = CDevVirtual::Make(m_card);
    EXPECT_EQ(dev->OpenDevice(c.szName, c.ulSlot, 1), c.rv);
    if (c.rv == QVR_OK) {
      // 99 is outside the accepted slots 0 to 8, so a GetSlotID that wrote nothing would be
      // noticed.
      uint32_t ulSlot = 99;
      EXPECT_EQ(dev->GetSlotID(&ulSlot), QVR_OK);
      EXPECT_EQ(ulSlot, c.ulSlot);
    } else {
      // Refused before the transport or the mutex is touched.
      EXPECT_EQ(dev->GetOpenCount(), 0u);
      EXPECT_EQ(dev->LockDev(0), QVR_INVALID_HANDLE);
    }
  }
}

TEST_F(DeviceTest, NameIsUpperCasedForTheCallerAndKeptForReopen) {
  const std::string name = DevName("/dev/hidraw-Mixed.Case");
  CDevVirtualPtr dev = Open(name);
  ASSERT_NE(dev, nullptr);
  // The filler is not zero, so the end of the string has to be written by GetDevName itself.
  std::vector<char> buf(QV_DEV_NAME_SIZE, '#');
  EXPECT_EQ(dev->GetDevName(buf.data()), QVR_OK);
  std::string upper = name;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(buf.data()), upper);
  // Only the copy given to the caller is upper-cased. The transport must get the original
  // spelling, since a path such as /dev/hidraw-Mixed.Case can be case-sensitive.
  EXPECT_EQ(std::string(dev->GetOpenName()), name);
  EXPECT_EQ(dev->GetTransportName(), name);
  EXPECT_EQ(dev->GetDevName(nullptr), QVR_INVALID_PARAM);
}

TEST_F(DeviceTest, TransportOpenFailureIsReturnedAndNothingStaysOpen) {
  CDevVirtualPtr dev = CDevVirtual::Make(m_card);
  dev->SetOpenResult(QVR_DEVICE_REMOVED);
  EXPECT_EQ(dev->OpenDevice(DevName().c_str(), 0, 1), QVR_DEVICE_REMOVED);
  // After a failed transport open the object must act as closed: locking and sending are both
  // refused, and the card counts no exchange.
  EXPECT_EQ(dev->LockDev(0), QVR_INVALID_HANDLE);
  uint8_t abReply[16];
  uint32_t ulLen = sizeof abReply;
  EXPECT_EQ(dev->SendAPDU(HexBytes("80 32 00 04 00").data(), 5, abReply, &ulLen, 1),
            QVR_INVALID_HANDLE);
  EXPECT_EQ(m_card.GetExchangeCount(), 0u);
}

TEST_F(DeviceTest, NoCommandMutexNoOpen) {
  // An object name too long for the system: the mutex cannot be made.
  const char* szOld = getenv("QVK5730_NAME_PREFIX");
  const std::string saved = szOld != nullptr ? szOld : "";
  setenv("QVK5730_NAME_PREFIX", (saved + std::string(300, 'p')).c_str(), 1);
  CDevVirtualPtr dev = CDevVirtual::Make(m_card);
  const QVRESULT rv = dev->OpenDevice(DevName().c_str(), 0, 1);
  // The prefix is put back before the result is checked, so that later tests name their objects as
  // before.
  setenv("QVK5730_NAME_PREFIX", saved.c_str(), 1);
  EXPECT_EQ(rv, QVR_DEVICE_ERROR);
  // The mutex comes before the transport in the open, so a failure here means the transport was
  // never opened and needs no closing.
  EXPECT_EQ(dev->GetOpenCount(), 0u);
  EXPECT_EQ(m_card.GetExchangeCount(), 0u);
}

TEST_F(DeviceTest, SecondOpenOfOneObjectIsRefused) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  // A different name is used, so the refusal comes from the object being open already and not from
  // the name. The open count stays at 1, which shows the first connection was left alone.
  EXPECT_EQ(dev->OpenDevice(DevName("-other").c_str(), 0, 1), QVR_ALREADY_INITIALIZED);
  EXPECT_EQ(dev->GetOpenCount(), 1u);
}

// ---------------------------------------------------------------------------
// The command mutex

std::string Sm3UpperHex(const std::string& text) {
  // An SM3 digest is 32 bytes, hence 64 hex characters. It is computed here directly with OpenSSL,
  // so the expected name does not depend on the code under test.
  uint8_t d[32];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sm3(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : d) {
    // High half first: a byte of 0xAF gives index 10 and then 15, which adds "AF".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(DeviceMutexName, IsSm3OfThePrefixedUpperCaseName) {
  const std::string lower =
      "\\\\?\\hid#vid_5e3a&pid_1011#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb}";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string expected = Sm3UpperHex("QV_UKEY_MUTEX_" + upper);
  EXPECT_EQ(MutexName(lower), expected);
  EXPECT_EQ(MutexName(upper), expected);
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_NE(MutexName(lower + "1"), expected);

  char sz[CDevice::kDeviceMutexNameSize];
  // The name needs the whole buffer. One byte less is refused and not cut short, since a shortened
  // name would be a different mutex.
  EXPECT_EQ(CDevice::_FormatDeviceMutexName(lower.c_str(), sz, sizeof sz - 1), QVR_INVALID_PARAM);
  EXPECT_EQ(CDevice::_FormatDeviceMutexName(nullptr, sz, sizeof sz), QVR_INVALID_PARAM);
  // The same limit as for opening: 260 characters are one too many.
  EXPECT_EQ(CDevice::_FormatDeviceMutexName(std::string(260, 'a').c_str(), sz, sizeof sz),
            QVR_INVALID_PARAM);
}

TEST_F(DeviceTest, NamesDifferingInCaseShareOneMutex) {
  const std::string name = DevName("-Token");
  std::string other = name;
  for (char& c : other) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  CDevVirtualPtr a = Open(name, 1);
  CDevVirtualPtr b = Open(other, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->LockDev(0), QVR_OK);
  // The attempt is made on another thread, because the hold is counted per thread. It waits its
  // time out and fails, although b was opened under the lower-case spelling.
  std::thread([&] { EXPECT_EQ(b->LockDev(100), QVR_FAILED); }).join();
  ASSERT_EQ(a->UnlockDev(), QVR_OK);
  std::thread([&] {
    EXPECT_EQ(b->LockDev(0), QVR_OK);
    EXPECT_EQ(b->UnlockDev(), QVR_OK);
  }).join();
}

TEST_F(DeviceTest, HoldIsADepthCountOfTheHoldingThread) {
  CDevVirtualPtr dev = Open(DevName(), 1);
  CDevVirtualPtr other = Open(DevName(), 2);
  ASSERT_NE(dev, nullptr);
  ASSERT_NE(other, nullptr);
  // Asks from a fresh thread, through the second device, whether the mutex is taken. LockDev(0)
  // does not wait, and a successful probe gives the mutex back at once, so asking changes nothing.
  auto takenElsewhere = [&] {
    QVRESULT rv = QVR_OK;
    std::thread([&] {
      rv = other->LockDev(0);
      if (rv == QVR_OK) other->UnlockDev();
    }).join();
    return rv != QVR_OK;
  };

  // Held across an exchange, as a challenge and its command are: the
  // exchange takes and gives back its own level only.
  ASSERT_EQ(dev->LockDev(0), QVR_OK);
  ASSERT_EQ(dev->LockDev(0), QVR_OK);
  uint8_t abReply[64];
  uint32_t ulLen = sizeof abReply;
  EXPECT_EQ(dev->SendAPDU(HexBytes("80 32 00 04 00").data(), 5, abReply, &ulLen, 1), QVR_OK);
  EXPECT_TRUE(takenElsewhere());
  // Another thread cannot give back what this one holds.
  std::thread([&] { EXPECT_EQ(dev->UnlockDev(), QVR_FAILED); }).join();
  // The depth goes from 2 to 1 here, so the mutex stays taken. Only the second UnlockDev brings it
  // to 0 and lets other threads in.
  EXPECT_EQ(dev->UnlockDev(), QVR_OK);
  EXPECT_TRUE(takenElsewhere());
  EXPECT_EQ(dev->UnlockDev(), QVR_OK);
  EXPECT_FALSE(takenElsewhere());
  // Nothing more to give back.
  EXPECT_EQ(dev->UnlockDev(), QVR_FAILED);
  EXPECT_FALSE(takenElsewhere());
}

TEST_F(DeviceTest, ExchangeWaitsForTheHolderAndSendsNothingWithoutTheMutex) {
  CDevVirtualPtr holder = Open(DevName(), 1);
  CDevVirtualPtr dev = Open(DevName(), 2);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(dev, nullptr);
  m_card.ClearTrace();
  ASSERT_EQ(holder->LockDev(0), QVR_OK);
  // Signals that the worker is running and about to send. Without it, a thread that was slow to
  // start could pass for one waiting on the mutex.
  std::promise<void> started;
  auto done = std::async(std::launch::async, [&] {
    uint8_t abReply[64];
    uint32_t ulLen = sizeof abReply;
    started.set_value();
    return dev->SendAPDU(HexBytes("80 32 00 04 00").data(), 5, abReply, &ulLen, 1);
  });
  started.get_future().wait();
  // Two proofs of waiting: the call has not returned after 200 ms, and the card has seen no
  // command.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(Commands().empty());
  ASSERT_EQ(holder->UnlockDev(), QVR_OK);
  EXPECT_EQ(done.get(), QVR_OK);
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(DeviceTest, ChainsOfTwoDevicesNeverInterleave) {
  m_card.SetChunkSize(3);  // the 14-byte serial-number block in five pieces
  // The two threads cause thousands of exchanges. The card's interleave counter is enough here, so
  // none of them are recorded.
  m_card.SetTraceEnabled(false);
  const std::string name = DevName("-Shared");
  std::string other = name;
  for (char& c : other) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  CDevVirtualPtr a = Open(name, 1);
  CDevVirtualPtr b = Open(other, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::atomic<int> nBad{0};
  auto run = [&](CDevice* dev) {
    char sz[QV_SN_TEXT_SIZE];
    for (int i = 0; i < 200; ++i) {
      // A chain broken by the other device would mix pieces of two replies, so the text is
      // compared as well as the result. Failures are counted atomically and checked once both
      // threads have ended.
      if (dev->GetSN(sz) != QVR_OK || std::string(sz) != "51564B3537333001") ++nBad;
    }
  };
  std::thread ta(run, a.get());
  std::thread tb(run, b.get());
  ta.join();
  tb.join();
  EXPECT_EQ(nBad.load(), 0);
  EXPECT_EQ(m_card.GetInterleaveCount(), 0u);
}

// Cross-process: the child opens the token by its lower-case name on a card
// of its own and holds the command mutex until the parent says so.
QV_TEST_CHILD(HoldDeviceMutex) {
  // The arguments are the device name, the file to create once the mutex is held, and the file to
  // wait for, or "die". Each step has its own exit code from 2 to 5, so the parent can tell which
  // one failed. With a card of its own, the child shares only the named mutex with the parent.
  CCard card;
  CDevVirtualPtr dev;
  if (CDevVirtual::OpenNew(card, args.at(0).c_str(), 0, dev) != QVR_OK) return 2;
  if (dev->LockDev(0) != QVR_OK) return 3;
  // Created only after the lock succeeded, so the parent can take the file as proof that the mutex
  // is held.
  qvtest::TouchFile(args.at(1));
  // _exit runs no destructors, so the device is not closed and the mutex is not given back. The
  // status is still 0, which the parent expects.
  if (args.at(2) == "die") _exit(0);  // dies holding it
  if (!qvtest::WaitForFile(args.at(2))) return 4;
  return dev->UnlockDev() == QVR_OK ? 0 : 5;
}

TEST_F(DeviceTest, ProcessesOpeningByAnyCaseExcludeEachOther) {
  qvtest::TempDir dir;
  const std::string name = DevName("-CrossProcess");
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  CDevVirtualPtr dev = Open(name);
  ASSERT_NE(dev, nullptr);
  const std::string held = dir.Path() + "/held", go = dir.Path() + "/go";
  pid_t pid = qvtest::SpawnChild("HoldDeviceMutex", {lower, held, go});
  // Without this wait the parent could try the mutex before the child has it, and the lock below
  // would succeed.
  ASSERT_TRUE(qvtest::WaitForFile(held));
  EXPECT_EQ(dev->LockDev(100), QVR_FAILED);
  qvtest::TouchFile(go);
  // The long wait gives the child time to notice the file and unlock. It ends as soon as the mutex
  // is free.
  EXPECT_EQ(dev->LockDev(10000), QVR_OK);
  EXPECT_EQ(dev->UnlockDev(), QVR_OK);
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
}

TEST_F(DeviceTest, MutexAbandonedByADeadHolderCountsAsAcquired) {
  qvtest::TempDir dir;
  const std::string name = DevName();
  const std::string held = dir.Path() + "/held";
  // RunChild returns once the child has ended, so the mutex is already abandoned when the open
  // below asks for it.
  EXPECT_EQ(qvtest::RunChild("HoldDeviceMutex", {name, held, "die"}), 0);
  CDevVirtualPtr dev = Open(name);  // the open's own wait takes it over
  ASSERT_NE(dev, nullptr);
  uint8_t abReply[64];
  uint32_t ulLen = sizeof abReply;
  EXPECT_EQ(dev->SendAPDU(HexBytes("80 32 00 04 00").data(), 5, abReply, &ulLen, 1), QVR_OK);
  EXPECT_EQ(dev->UnlockDev(), QVR_FAILED);  // nothing left held
  // A second thread must now get the mutex, which shows that the takeover during the open was
  // given back in full.
  std::thread([&] {
    CDevVirtualPtr other = Open(name, 2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->LockDev(0), QVR_OK);
    EXPECT_EQ(other->UnlockDev(), QVR_OK);
  }).join();
}

// ---------------------------------------------------------------------------
// SendAPDU

struct Exchange {
  QVRESULT rv;
  // The length as SendAPDU left it. It can exceed the capacity when the call reports how much room
  // the reply needs.
  uint32_t ulLen;
  Bytes data;
};

Exchange Send(CDevice& dev, const Bytes& cmd, uint32_t ulCapacity, uint32_t dwTimeMode = 1) {
  Bytes buf(ulCapacity + 1, 0xEE);  // one guard byte past the capacity
  uint32_t ulLen = ulCapacity;
  QVRESULT rv =
      dev.SendAPDU(cmd.data(), static_cast<uint32_t>(cmd.size()), buf.data(), &ulLen, dwTimeMode);
  EXPECT_EQ(buf[ulCapacity], 0xEE) << "written past the capacity";
  // Only bytes inside the buffer may be copied. With a capacity of 0x100 and a reported length of
  // 0x110, 0x100 bytes are kept.
  const uint32_t ulKept = std::min(ulLen, ulCapacity);
  return {rv, ulLen, Bytes(buf.begin(), buf.begin() + ulKept)};
}

TEST_F(DeviceTest, SixCxxIsResentOnceWithTheOfferedLength) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  m_card.SetShortRead6C(true);
  m_card.SetChunkSize(0xF0);
  m_card.ClearTrace();
  // Asks for 16 bytes where the card has 4. The card answers 6C04, the command is repeated with
  // length 04, that is answered with 6104, and GET RESPONSE fetches the 4 bytes. The caller's time
  // mode 2 goes with the first command only; the two that follow use 1.
  const Exchange x = Send(*dev, HexBytes("80 32 00 04 10"), 256, 2);
  EXPECT_EQ(x.rv, QVR_OK);
  EXPECT_EQ(x.data, HexBytes("02 05 01 00"));
  const auto trace = m_card.GetTrace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].wSW, 0x6C04);
  EXPECT_EQ(trace[0].dwTimeMode, 2u);
  EXPECT_EQ(trace[1].command, HexBytes("80 32 00 04 04"));
  EXPECT_EQ(trace[1].dwTimeMode, 1u);
  EXPECT_EQ(trace[1].wSW, 0x6104);
  EXPECT_EQ(trace[2].command, HexBytes("00 C0 00 00 04"));
  EXPECT_EQ(trace[2].dwTimeMode, 1u);
}

TEST_F(DeviceTest, SecondSixCxxIsReturnedAndTheDataIsNotResent) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  // Two answers of 6C10 in a row: one for the command and one for its repeat, which must be the
  // last attempt.
  m_card.AddInjection(Answer("80 E0", 0x6C10, {}, 1, 2));
  m_card.ClearTrace();
  const Exchange x = Send(*dev, HexBytes("80 E0 02 00 03 AA BB CC"), 64);
  EXPECT_EQ(x.rv, QvCardStatus(0x6C10));
  EXPECT_EQ(x.ulLen, 64u);  // left as given
  // The repeat is the four header bytes and the offered length 10. The length byte 03 and the data
  // AA BB CC are left out.
  EXPECT_EQ(Commands(),
            (std::vector<Bytes>{HexBytes("80 E0 02 00 03 AA BB CC"), HexBytes("80 E0 02 00 10")}));
}

TEST_F(DeviceTest, SixtyOneChainsAreCollected) {
  // 0xF0 and 0x20 bytes make 0x110 in all. The second piece counts on from F0 and wraps from FF to
  // 00, so a lost, repeated or misplaced piece would show in the comparison.
  const Bytes first = Counting(0xF0, 0x00), second = Counting(0x20, 0xF0);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  struct Case {
    const char* szWhat;
    uint32_t ulCapacity;
    QVRESULT rv;
    uint32_t ulLen;
    size_t nCommands;
  };
  // The room is checked before each GET RESPONSE. With 0x100 bytes the first 0xF0 fit, but the
  // 0x20 offered next would make 0x110, so collection stops after two commands with status 6120.
  // The length then tells what would have been needed so far, not what was stored.
  const Case cases[] = {
      {"fits", 0x200, QVR_OK, 0x110, 3},
      {"exactly fits", 0x110, QVR_OK, 0x110, 3},
      {"second piece too large", 0x100, QvCardStatus(0x6120), 0x110, 2},
      {"first piece too large", 0xEF, QvCardStatus(0x61F0), 0xF0, 1},
  };
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // A case that stops early leaves some of its answers unused, and these must not serve the next
    // case.
    m_card.ClearInjections();
    m_card.AddInjection(Answer("80 CA 00 02", 0x61F0));
    m_card.AddInjection(Answer("00 C0 00 00 F0", 0x6120, first));
    m_card.AddInjection(Answer("00 C0 00 00 20", 0x9000, second));
    m_card.ClearTrace();
    const Exchange x = Send(*dev, HexBytes("80 CA 00 02 00"), c.ulCapacity);
    EXPECT_EQ(x.rv, c.rv);
    EXPECT_EQ(x.ulLen, c.ulLen);
    EXPECT_EQ(Commands().size(), c.nCommands);
    if (c.rv == QVR_OK) {
      EXPECT_EQ(x.data, all);
    }
  }
}

TEST_F(DeviceTest, SixtyOneCollectionIsBounded) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  struct Case {
    const char* szWhat;
    uint16_t wFirst;
    uint16_t wMore;  // every GET RESPONSE answers this
    Bytes moreData;  // with this data
    uint32_t ulCapacity;
    QVRESULT rv;
    uint32_t ulLen;
    size_t nGetResponses;
  };
  const Case cases[] = {
      // A card that keeps offering data it never sends.
      {"no data", 0x6110, 0x6110, {}, 512, QvCardStatus(0x6110), 0, 1},
      // One byte at a time, for ever: stops when the next byte would not fit.
      {"one byte forever", 0x6101, 0x6101, {0x55}, 8, QvCardStatus(0x6101), 9, 8},
      // 6100 offers 256 bytes.
      {"6100 into 255", 0x6100, 0x9000, {}, 255, QvCardStatus(0x6100), 256, 0},
      {"6100 into 256", 0x6100, 0x9000, Counting(256), 256, QVR_OK, 256, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_card.ClearInjections();
    m_card.AddInjection(Answer("80 CA 00 02", c.wFirst));
    // The answer is repeated up to 1000 times, far more than any case allows, so the stop has to
    // come from SendAPDU and not from the script running out.
    m_card.AddInjection(Answer("00 C0 00 00", c.wMore, c.moreData, 1, 1000));
    m_card.ClearTrace();
    const Exchange x = Send(*dev, HexBytes("80 CA 00 02 00"), c.ulCapacity);
    EXPECT_EQ(x.rv, c.rv);
    EXPECT_EQ(x.ulLen, c.ulLen);
    const auto cmds = Commands();
    EXPECT_EQ(cmds.size(), 1 + c.nGetResponses);
    if (cmds.size() > 1) {
      // GET RESPONSE asks for the low byte of the status: 6110 gives 10, and 6100 gives 00, which
      // stands for 256.
      EXPECT_EQ(cmds[1], (Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(c.wFirst)}));
    }
  }
}

TEST_F(DeviceTest, ChunkedCardRepliesArriveWhole) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  m_card.SetChunkSize(5);
  m_card.ClearTrace();
  char sz[QV_SN_TEXT_SIZE];
  ASSERT_EQ(dev->GetSN(sz), QVR_OK);
  EXPECT_STREQ(sz, "51564B3537333001");
  // 14 bytes: 61 05, then 5, 5 and 4 bytes by GET RESPONSE.
  EXPECT_EQ(Commands(),
            (std::vector<Bytes>{HexBytes("80 32 00 00 31"), HexBytes("00 C0 00 00 05"),
                                HexBytes("00 C0 00 00 05"), HexBytes("00 C0 00 00 04")}));
}

TEST_F(DeviceTest, OtherAnswersLeaveTheLengthAsGiven) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  // The data that comes with an error status must not count as a reply, so the length stays at 100
  // and does not become 2.
  m_card.AddInjection(Answer("80 32 00 04", 0x6A82, HexBytes("01 02")));
  Exchange x = Send(*dev, HexBytes("80 32 00 04 00"), 100);
  EXPECT_EQ(x.rv, QvCardStatus(0x6A82));
  EXPECT_EQ(x.ulLen, 100u);

  // A transport failure whose second byte looks like 6C or 61 is no card
  // status: nothing is resent or collected.
  for (QVRESULT rvTransport : {QVR_RECV_TIMEOUT, 0xE2006C10u, 0xE2006110u}) {
    m_card.ClearTrace();
    dev->FailExchanges(rvTransport, 1);
    x = Send(*dev, HexBytes("80 32 00 04 00"), 100);
    EXPECT_EQ(x.rv, rvTransport);
    EXPECT_EQ(x.ulLen, 100u);
    EXPECT_TRUE(Commands().empty());
  }
}

TEST_F(DeviceTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  m_card.ClearTrace();
  const Bytes cmd = HexBytes("80 32 00 04 00");
  uint8_t abReply[8];
  uint32_t ulLen = sizeof abReply;
  EXPECT_EQ(dev->SendAPDU(nullptr, 5, abReply, &ulLen, 1), QVR_INVALID_PARAM);
  // Three bytes are less than the four-byte command header.
  EXPECT_EQ(dev->SendAPDU(cmd.data(), 3, abReply, &ulLen, 1), QVR_INVALID_PARAM);
  EXPECT_EQ(dev->SendAPDU(cmd.data(), 5, nullptr, &ulLen, 1), QVR_INVALID_PARAM);
  EXPECT_EQ(dev->SendAPDU(cmd.data(), 5, abReply, nullptr, 1), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
  // A reply larger than the buffer is the transport's refusal.
  ulLen = 2;
  // The version reply has four data bytes, so it cannot fit into the two offered.
  EXPECT_EQ(dev->SendAPDU(cmd.data(), 5, abReply, &ulLen, 1), QVR_BUFFER_TOO_SMALL);
}

// ---------------------------------------------------------------------------
// GetATR, reserved slots, closing

TEST_F(DeviceTest, ATRIsTheRawRequestsAnswerInHex) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  struct Case {
    size_t nLen;
    QVRESULT rv;
  };
  // 129 bytes is the longest answer accepted and 130 the first refused; 300 checks a length well
  // past the limit.
  for (const Case& c : {Case{12, QVR_OK}, Case{129, QVR_OK}, Case{130, QVR_DATA_ERROR},
                        Case{300, QVR_DATA_ERROR}}) {
    SCOPED_TRACE(c.nLen);
    const Bytes atr = Counting(c.nLen, 0x3B);
    m_card.SetAtr(atr);
    m_card.ClearTrace();
    std::unique_ptr<char[]> sz(new char[QV_ATR_TEXT_SIZE]);  // exactly the size the callers give
    EXPECT_EQ(dev->GetATR(sz.get()), c.rv);
    // Checked for the refused lengths too: the request goes out once, and the answer's length is
    // judged afterwards.
    EXPECT_EQ(Commands(), std::vector<Bytes>{HexBytes("00 00 00 00 00")});
    if (c.rv == QVR_OK) {
      std::string hex;
      for (uint8_t b : atr) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        hex += two;
      }
      EXPECT_EQ(std::string(sz.get()), hex);
    }
  }
  EXPECT_EQ(dev->GetATR(nullptr), QVR_INVALID_PARAM);
}

TEST_F(DeviceTest, ReservedSlotsAnswerWithoutSending) {
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  m_card.ClearTrace();
  // The calls go through the interface, as they do for a caller who knows only IDevice.
  IDevice& d = *dev;
  uint32_t ulType = 0;
  EXPECT_EQ(d.GetDevType(&ulType), QVR_NOT_SUPPORTED);
  EXPECT_EQ(d.Reserved9(), QVR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(d.Reserved43(), QVR_NOT_SUPPORTED);
  EXPECT_EQ(d.Reserved63(), QVR_NOT_SUPPORTED);
  EXPECT_EQ(d.Reserved64(), QVR_NOT_SUPPORTED);
  EXPECT_EQ(d.Reserved65(), QVR_NOT_SUPPORTED);
  EXPECT_EQ(d.Reserved77(), QVR_OK);
  EXPECT_TRUE(Commands().empty());
  dev->SetDevType(4);
  // The type is reported only once one has been set; until then the call answers
  // QVR_NOT_SUPPORTED.
  EXPECT_EQ(d.GetDevType(&ulType), QVR_OK);
  EXPECT_EQ(ulType, 4u);
}

TEST_F(DeviceTest, BuffersOfTheLayerAreFreedAndCleared) {
  // The using-declaration makes AllocBuffer callable from the test. It is called without an
  // object, so no device is needed to allocate.
  struct CAlloc : CDevVirtual {
    using CDevice::AllocBuffer;
  };
  uint8_t* pb = CAlloc::AllocBuffer(100);
  ASSERT_NE(pb, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(pb[i], 0);
  pb[99] = 1;
  CDevVirtualPtr dev = Open();
  ASSERT_NE(dev, nullptr);
  dev->FreeBuffer(&pb);
  EXPECT_EQ(pb, nullptr);
  // The first call set the pointer to null, so freeing it again does nothing. A null address is
  // accepted as well.
  dev->FreeBuffer(&pb);
  dev->FreeBuffer(nullptr);
}

TEST_F(DeviceTest, UninitClosesOnceAndNothingIsSentAfterwards) {
  const std::string name = DevName();
  CDevVirtualPtr dev = Open(name);
  ASSERT_NE(dev, nullptr);
  m_card.ClearTrace();
  EXPECT_EQ(dev->Uninit(), QVR_OK);
  EXPECT_EQ(dev->GetCloseCount(), 1u);
  EXPECT_EQ(dev->Uninit(), QVR_OK);
  // A repeated Uninit succeeds, but the transport is not closed a second time.
  EXPECT_EQ(dev->GetCloseCount(), 1u);
  EXPECT_EQ(Send(*dev, HexBytes("80 32 00 04 00"), 16).rv, QVR_INVALID_HANDLE);
  // Takes the object away from its owner so that Release can be called by hand, once. Releasing a
  // device that is already closed must send nothing either.
  CDevVirtual* p = dev.release();
  p->Release();
  EXPECT_TRUE(Commands().empty());
}

TEST_F(DeviceTest, ClosingGivesBackWhatTheThreadStillHolds) {
  const std::string name = DevName();
  CDevVirtualPtr dev = Open(name);
  CDevVirtualPtr other = Open(name, 2);
  ASSERT_NE(dev, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(dev->LockDev(0), QVR_OK);
  ASSERT_EQ(dev->LockDev(0), QVR_OK);
  // The thread holds two levels. Closing has to give back both, or the other device would find the
  // mutex still taken.
  EXPECT_EQ(dev->Uninit(), QVR_OK);
  std::thread([&] {
    EXPECT_EQ(other->LockDev(0), QVR_OK);
    EXPECT_EQ(other->UnlockDev(), QVR_OK);
  }).join();

  CDevVirtualPtr third = Open(name, 3);
  ASSERT_NE(third, nullptr);
  ASSERT_EQ(third->LockDev(0), QVR_OK);
  // The same rule when the last owner lets go without calling Uninit first.
  third.reset();  // released while holding
  std::thread([&] {
    EXPECT_EQ(other->LockDev(0), QVR_OK);
    EXPECT_EQ(other->UnlockDev(), QVR_OK);
  }).join();
}

}  // namespace
}  // namespace devtest
