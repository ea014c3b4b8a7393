// The HID transport over a fake HID driver and a virtual clock: the report
// table, the choice of report, frames and reply checks, the send retries, the
// poll schedules and time limits, the pre-poll waits and the exchange lock.
// No test sleeps: every wait lands on the fake sleeper.

#include "device/transport/DevHID.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "FakeSleeper.h"
#include "TransportExchange.h"
#include "support/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::SHidValueCaps;

const std::vector<SHidValueCaps> kTokenReports = {{1, 64}, {2, 256}, {3, 1024}, {4, 2039}};

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The reply frame after the report id: 'R', L, the bytes.
Bytes ReplyFrame(const Bytes& dataAndSw) {
  Bytes f(3 + dataAndSw.size());
  f[0] = 'R';
  f[1] = static_cast<uint8_t>(dataAndSw.size() >> 8);
  f[2] = static_cast<uint8_t>(dataAndSw.size());
  std::copy(dataAndSw.begin(), dataAndSw.end(), f.begin() + 3);
  return f;
}

// What the fake driver answers and what it saw. By default a command is
// answered with the card's reply as soon as it is polled.
struct FakeToken {
  std::vector<SHidValueCaps> caps = kTokenReports;
  uint32_t dwOpenError = 0;
  uint32_t dwCapsError = 0;
  std::deque<uint32_t> setErrors;                    // SetFeature answers, then success
  std::deque<std::pair<uint32_t, Bytes>> getScript;  // GetFeature answers (error, bytes after the id) first
  uint32_t ulNotReadyPolls = 0;                      // polls after each command that answer "not ready"
  bool bNeverReady = false;
  uint32_t ulShortRead = 0;                          // a GetFeature gives this many bytes (0: all)
  std::function<Bytes(const Bytes& apdu)> card = [](const Bytes&) { return Bytes{0x90, 0x00}; };
  // Whose frame a reply is: the card's, or one given as is (after the id).
  std::function<Bytes(const Bytes& apdu)> rawFrame;
  uint32_t ulLockBusy = 0;  // TryLock answers "held elsewhere" this many times
  uint32_t dwLockError = 0;
  bool bPresent = true;  // the device's sysfs entry is still there

  bool bOpen = false;
  bool bLocked = false;
  std::vector<Bytes> sent;  // every SetFeature report
  std::vector<Bytes> apdus;
  uint32_t ulGets = 0;
  uint32_t ulUnlockedTransfers = 0;
  Bytes pending;
  uint32_t ulNotReadyLeft = 0;
};

class FakePort final : public plat::IHidDevice {
 public:
  explicit FakePort(FakeToken& token) : t(token) {}
  uint32_t Open(const char*) override {
    if (t.dwOpenError != 0) return t.dwOpenError;
    t.bOpen = true;
    return 0;
  }
  void Close() override { t.bOpen = false; }
  bool IsOpen() const override { return t.bOpen; }
  bool IsPresent() const override { return t.bPresent; }
  uint32_t GetFeatureValueCaps(std::vector<SHidValueCaps>& caps) override {
    caps = t.caps;
    return t.dwCapsError;
  }
  uint32_t SetFeature(std::span<uint8_t> report) override {
    if (!t.bOpen) return plat::kErrorInvalidHandle;
    t.sent.emplace_back(report.begin(), report.end());
    if (!t.bLocked) ++t.ulUnlockedTransfers;
    uint32_t dwError = 0;
    if (!t.setErrors.empty()) {
      dwError = t.setErrors.front();
      t.setErrors.pop_front();
    }
    // A time-out may come after the token took the command.
    const bool bTaken = dwError == 0 || dwError == plat::kErrorSemTimeout;
    if (bTaken && report.size() >= 4 && report[1] == 'C') {
      const size_t n = size_t{report[2]} << 8 | report[3];
      Bytes apdu(report.begin() + 4, report.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      t.apdus.push_back(apdu);
      t.pending = t.rawFrame ? t.rawFrame(apdu) : ReplyFrame(t.card(apdu));
      t.ulNotReadyLeft = t.ulNotReadyPolls;
    }
    return dwError;
  }
  uint32_t GetFeature(std::span<uint8_t> report, uint32_t* pulRead) override {
    if (!t.bOpen) return plat::kErrorInvalidHandle;
    ++t.ulGets;
    if (!t.bLocked) ++t.ulUnlockedTransfers;
    Bytes body;
    if (!t.getScript.empty()) {
      auto [dwError, bytes] = t.getScript.front();
      t.getScript.pop_front();
      if (dwError != 0) return dwError;
      body = bytes;
    } else if (t.bNeverReady || t.ulNotReadyLeft > 0) {
      if (t.ulNotReadyLeft > 0) --t.ulNotReadyLeft;
    } else {
      body = t.pending;
    }
    std::fill(report.begin() + 1, report.end(), 0);
    std::copy_n(body.begin(), std::min(body.size(), report.size() - 1), report.begin() + 1);
    *pulRead = t.ulShortRead != 0 ? t.ulShortRead : static_cast<uint32_t>(report.size());
    return 0;
  }
  uint32_t TryLock() override {
    if (t.ulLockBusy > 0) {
      --t.ulLockBusy;
      return plat::kErrorLockViolation;
    }
    if (t.dwLockError != 0) return t.dwLockError;
    EXPECT_FALSE(t.bLocked) << "lock taken twice";
    t.bLocked = true;
    return 0;
  }
  void Unlock() override {
    EXPECT_TRUE(t.bLocked) << "unlock without lock";
    t.bLocked = false;
  }

 private:
  FakeToken& t;
};

struct ReleaseDevice {
  void operator()(CDevHID* p) const { p->Release(); }
};
using DevHIDPtr = std::unique_ptr<CDevHID, ReleaseDevice>;

class DevHIDTest : public ::testing::Test {
 protected:
  DevHIDPtr Make() { return DevHIDPtr(CDevHID::Create(std::make_unique<FakePort>(m_token), &m_sleeper)); }
  // A transport opened on the fake token.
  DevHIDPtr Opened() {
    DevHIDPtr dev = Make();
    EXPECT_EQ(dev->Open("fake"), QVR_OK);
    return dev;
  }

  // One exchange through the transport hook; data holds the reply data.
  QVRESULT Exchange(CDevHID& dev, const Bytes& apdu, Bytes& data, uint32_t dwTimeMode = 1,
                    uint32_t ulCapacity = 2039) {
    return devtest::TransportExchange(dev, apdu, data, ulCapacity, dwTimeMode);
  }

  FakeToken m_token;
  FakeSleeper m_sleeper;
};

const Bytes kGetVersion = {0x80, 0x32, 0x00, 0x04, 0x00};

TEST_F(DevHIDTest, ReportTableKeepsListedOrderAndPicksTheLargestWithAnotherId) {
  struct Case {
    const char* what;
    std::vector<SHidValueCaps> caps;
    CDevHID::SFeatureReport largest;
  };
  const Case cases[] = {
      {"token", kTokenReports, {4, 4, 2039}},
      {"largest listed first", {{3, 1024}, {1, 64}, {2, 256}}, {1, 3, 1024}},
      {"same id twice: the second never becomes entry 0", {{1, 64}, {1, 256}}, {1, 1, 64}},
      {"no report ids: no entry 0", {{0, 64}, {0, 1024}}, {0, 0, 0}},
      {"largest size that fits the buffers", {{1, 64}, {7, 2047}}, {2, 7, 2047}},
  };
  for (const Case& c : cases) {
    m_token.caps = c.caps;
    DevHIDPtr dev = Opened();
    ASSERT_EQ(dev->GetReportCount(), c.caps.size()) << c.what;
    const CDevHID::SFeatureReport& largest = dev->GetReport(0);
    EXPECT_EQ(largest.byIndex, c.largest.byIndex) << c.what;
    EXPECT_EQ(largest.byReportId, c.largest.byReportId) << c.what;
    EXPECT_EQ(largest.ulSize, c.largest.ulSize) << c.what;
    for (size_t i = 0; i < c.caps.size(); ++i) {
      EXPECT_EQ(dev->GetReport(static_cast<uint32_t>(i + 1)).byIndex, i + 1);
      EXPECT_EQ(dev->GetReport(static_cast<uint32_t>(i + 1)).byReportId, c.caps[i].byReportId);
      EXPECT_EQ(dev->GetReport(static_cast<uint32_t>(i + 1)).ulSize, c.caps[i].ulReportCount);
    }
  }
}

TEST_F(DevHIDTest, OpenRefusesDevicesWhoseReportsCannotBeUsed) {
  std::vector<SHidValueCaps> tooMany(255, {1, 64});
  struct Case {
    const char* what;
    uint32_t dwOpenError;
    uint32_t dwCapsError;
    std::vector<SHidValueCaps> caps;
  };
  const Case cases[] = {
      {"device not there", plat::kErrorFileNotFound, 0, kTokenReports},
      {"descriptor unreadable", 0, plat::kErrorInvalidData, kTokenReports},
      {"255 reports", 0, 0, tooMany},
      {"a report larger than the buffers", 0, 0, {{1, 64}, {2, 2048}}},
      {"a report far larger", 0, 0, {{1, 0xFFFF}}},
  };
  for (const Case& c : cases) {
    m_token.dwOpenError = c.dwOpenError;
    m_token.dwCapsError = c.dwCapsError;
    m_token.caps = c.caps;
    DevHIDPtr dev = Make();
    EXPECT_EQ(dev->Open("fake"), QVR_DEVICE_ERROR) << c.what;
  }
  m_token = FakeToken{};
  m_token.caps = std::vector<SHidValueCaps>(254, {1, 64});
  EXPECT_EQ(Make()->Open("fake"), QVR_OK);
}

TEST_F(DevHIDTest, CommandGoesInTheFirstReportInTableOrderThatHoldsIt) {
  struct Case {
    std::vector<SHidValueCaps> caps;
    size_t ulApduLen;
    uint8_t byId;
    size_t ulReportLen;
  };
  const Case cases[] = {
      {{{1, 64}, {2, 256}, {3, 1024}}, 97, 2, 257},  // a 100-byte frame
      {{{3, 1024}, {1, 64}, {2, 256}}, 97, 3, 1025},  // table order, not best fit
      {{{1, 64}, {2, 256}, {3, 1024}}, 61, 1, 65},   // exactly 64
      {{{1, 64}, {2, 256}, {3, 1024}}, 62, 2, 257},
      {kTokenReports, 2036, 4, 2040},                 // the longest APDU
  };
  for (const Case& c : cases) {
    m_token = FakeToken{};
    m_token.caps = c.caps;
    DevHIDPtr dev = Opened();
    // A long command first, so that stale bytes would show in the padding.
    Bytes data;
    const uint32_t ulLongest = std::min<uint32_t>(dev->GetReport(0).ulSize - 3, 2036);
    ASSERT_EQ(Exchange(*dev, Bytes(ulLongest, 0xA5), data), QVR_OK);
    const Bytes apdu = Counting(c.ulApduLen);
    ASSERT_EQ(Exchange(*dev, apdu, data), QVR_OK) << c.ulApduLen;
    const Bytes& report = m_token.sent.back();
    ASSERT_EQ(report.size(), c.ulReportLen) << c.ulApduLen;
    EXPECT_EQ(report[0], c.byId);
    Bytes frame(c.ulReportLen - 1, 0);  // zero padding after the APDU
    frame[0] = 'C';
    frame[1] = static_cast<uint8_t>(apdu.size() >> 8);
    frame[2] = static_cast<uint8_t>(apdu.size());
    std::copy(apdu.begin(), apdu.end(), frame.begin() + 3);
    EXPECT_EQ(Bytes(report.begin() + 1, report.end()), frame) << c.ulApduLen;
  }
}

TEST_F(DevHIDTest, FramesBeyondTheLimitsAreRefusedBeforeAnythingIsSent) {
  qvtest::LogCapture log;
  DevHIDPtr dev = Opened();
  Bytes data;
  EXPECT_EQ(Exchange(*dev, Bytes(2036, 1), data), QVR_OK);
  EXPECT_EQ(m_token.sent.size(), 1u);
  EXPECT_EQ(Exchange(*dev, Bytes(2037, 1), data), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(m_token.sent.size(), 1u);
  EXPECT_TRUE(log.Contains("CDevHID::__SendAPDU Recv failed, APDU length should less than 0x000007f7"))
      << log.Text();

  // Longer than the largest report: Send refuses it, the exchange fails.
  m_token = FakeToken{};
  m_token.caps = {{1, 64}, {2, 256}};
  dev.reset();  // its close would close the new one on the shared fake
  dev = Opened();
  EXPECT_EQ(Exchange(*dev, Bytes(254, 1), data), QVR_SEND_FAILED);
  EXPECT_TRUE(m_token.sent.empty());
  uint8_t frame[300] = {'C', 0x01, 0x00};
  uint32_t ulLen = 257;
  EXPECT_EQ(dev->Send(0, frame, sizeof frame, &ulLen), QVR_BUFFER_TOO_SMALL);

  // Without report ids every exchange fails.
  m_token = FakeToken{};
  m_token.caps = {{0, 64}, {0, 2039}};
  dev.reset();  // its close would close the new one on the shared fake
  dev = Opened();
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_SEND_FAILED);
  EXPECT_TRUE(m_token.sent.empty());
}

TEST_F(DevHIDTest, ReplyDataAndStatusWord) {
  struct Case {
    const char* what;
    Bytes apdu;
    Bytes reply;  // data || SW
    QVRESULT rv;
    Bytes data;
  };
  const Bytes atr = {0x3B, 0x9F, 0x95, 0x81};
  const Case cases[] = {
      {"9000", kGetVersion, {0x01, 0x05, 0x90, 0x00}, QVR_OK, {0x01, 0x05}},
      {"other SW", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}, {0x6A, 0x82}, 0xC0006A82, {}},
      {"SW with data", kGetVersion, {0x01, 0x62, 0x83}, 0xC0006283, {0x01}},
      {"raw request ignores the SW", {0, 0, 0, 0, 0}, {0x3B, 0x9F, 0x95, 0x81, 0x6A, 0x82}, QVR_OK, atr},
      {"raw request with 9000", {0, 0, 0, 0, 0}, {0x3B, 0x9F, 0x95, 0x81, 0x90, 0x00}, QVR_OK, atr},
      {"longest reply", kGetVersion, [] { Bytes b = Counting(1536); b.push_back(0x90); b.push_back(0); return b; }(),
       QVR_OK, Counting(1536)},
  };
  DevHIDPtr dev = Opened();
  for (const Case& c : cases) {
    m_token.card = [&](const Bytes&) { return c.reply; };
    Bytes data;
    EXPECT_EQ(Exchange(*dev, c.apdu, data), c.rv) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
}

TEST_F(DevHIDTest, RepliesThatCannotBeTakenAsTheyStandAreRefused) {
  qvtest::LogCapture log;
  struct Case {
    const char* what;
    Bytes apdu;
    Bytes frame;  // after the report id
    uint32_t ulShortRead;
    uint32_t ulCapacity;
    QVRESULT rv;
  };
  Bytes overlong = {'R', 0x07, 0xF5};  // L = 2037: 2040 bytes, one more than the report
  overlong.resize(2039, 0x90);
  Bytes huge = {'R', 0xFF, 0xFF};
  huge.resize(2039, 0x90);
  const Case cases[] = {
      {"no status word", kGetVersion, {'R', 0x00, 0x01, 0x90}, 0, 2039, QVR_DATA_ERROR},
      {"empty reply", kGetVersion, {'R', 0x00, 0x00}, 0, 2039, QVR_DATA_ERROR},
      {"raw request without status word", {0, 0, 0, 0, 0}, {'R', 0x00, 0x01, 0x3B}, 0, 2039, QVR_DATA_ERROR},
      {"longer than the report", kGetVersion, overlong, 0, 2039, QVR_RECV_TIMEOUT},
      {"length far beyond every buffer", kGetVersion, huge, 0, 2039, QVR_RECV_TIMEOUT},
      {"longer than what was read", kGetVersion, {'R', 0x00, 0x04, 1, 2, 0x90, 0x00}, 6, 2039,
       QVR_RECV_TIMEOUT},
      {"more data than the caller holds", kGetVersion, {'R', 0x00, 0x05, 1, 2, 3, 0x90, 0x00}, 0, 2,
       QVR_BUFFER_TOO_SMALL},
  };
  DevHIDPtr dev = Opened();
  for (const Case& c : cases) {
    m_token.rawFrame = [&](const Bytes&) { return c.frame; };
    m_token.ulShortRead = c.ulShortRead;
    // A heap buffer of exactly the capacity, so that ASan sees any overrun.
    auto pbReply = std::make_unique<uint8_t[]>(c.ulCapacity);
    uint32_t ulLen = c.ulCapacity;
    EXPECT_EQ(dev->__SendAPDU(c.apdu.data(), static_cast<uint32_t>(c.apdu.size()), pbReply.get(), &ulLen, 1),
              c.rv)
        << c.what;
  }
  EXPECT_TRUE(log.Contains("CDevHID::__SendAPDU Recv failed, rv = 0xe200000a. dwTimeMode = 0x00000001"))
      << log.Text();
}

TEST_F(DevHIDTest, TimeLimitsAreSumsOfThePollSchedule) {
  qvtest::LogCapture log;
  struct Case {
    uint32_t dwTimeMode;
    uint32_t ulPolls;
    uint64_t ulSleptMs;  // the last wait reaches the limit and is not slept
  };
  const Case cases[] = {
      {1, 30, 14244},           {2, 40, 24244},      {3, 65, 49244},
      {0, 30, 14244},           {7, 30, 14244},      {0x01000001, 30, 14244},
      {0x02000002, 12500, 24998}, {0x02000003, 24827, 49998}, {0x02000001, 7500, 14998},
  };
  m_token.bNeverReady = true;
  DevHIDPtr dev = Opened();
  for (const Case& c : cases) {
    m_token.ulGets = 0;
    m_sleeper.waitsMs.clear();
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data, c.dwTimeMode), QVR_RECV_TIMEOUT) << std::hex << c.dwTimeMode;
    EXPECT_EQ(m_token.ulGets, c.ulPolls) << std::hex << c.dwTimeMode;
    EXPECT_EQ(m_sleeper.TotalMs(), c.ulSleptMs) << std::hex << c.dwTimeMode;
  }
  EXPECT_TRUE(log.Contains("CDevHID::Recv failed, TimeOut.")) << log.Text();
}

TEST_F(DevHIDTest, PollWaitsFollowTheScheduleOfTheTimeMode) {
  struct Case {
    uint32_t dwTimeMode;
    std::vector<uint32_t> waitsMs;
  };
  const Case cases[] = {
      // Zero waits are not slept.
      {1, {1, 1, 1, 3, 3, 5, 10, 20, 100, 500, 500, 500, 800, 800, 1000, 1000}},
      {0x02000003, {100, 100, 100, 20, 20, 10, 10, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {0x02000002, std::vector<uint32_t>(20, 2)},
  };
  m_token.ulNotReadyPolls = 20;
  DevHIDPtr dev = Opened();
  for (const Case& c : cases) {
    m_sleeper.waitsMs.clear();
    m_token.ulGets = 0;
    Bytes data;
    ASSERT_EQ(Exchange(*dev, kGetVersion, data, c.dwTimeMode), QVR_OK);
    EXPECT_EQ(m_token.ulGets, 21u);
    EXPECT_EQ(m_sleeper.waitsMs, c.waitsMs) << std::hex << c.dwTimeMode;
  }
}

TEST_F(DevHIDTest, PrePollWaitInUnitsOf700Microseconds) {
  struct Case {
    uint32_t dwTimeMode;
    size_t ulApduLen;
    uint32_t ulWaitUs;  // 0: no wait
  };
  const Case cases[] = {
      {1, 5, 0},
      {2, 5, 0},
      {0x02000003, 5, 350000},       // RSA-2048 generation
      {0x02000002, 5, 105000},       // RSA-1024 generation
      {0x02000001, 5, 350000},
      {0x01000001, 236, 0},          // a 239-byte frame
      {0x01000001, 237, 0},          // 240 bytes: (237 / 240) x 2 units
      {0x01000001, 500, 2 * 2 * 700},
      {0x10000001, 5, 30 * 700},     // bulk
      {0x10000001, 1000, 4 * 30 * 700},
      {0x12000003, 5, 30 * 700},     // bulk decides before the class
  };
  DevHIDPtr dev = Opened();
  for (const Case& c : cases) {
    m_sleeper.waitsUs.clear();
    Bytes data;
    ASSERT_EQ(Exchange(*dev, Bytes(c.ulApduLen, 0x11), data, c.dwTimeMode), QVR_OK);
    const std::vector<uint32_t> expected = c.ulWaitUs != 0 ? std::vector<uint32_t>{c.ulWaitUs} : std::vector<uint32_t>{};
    EXPECT_EQ(m_sleeper.waitsUs, expected) << std::hex << c.dwTimeMode << " " << std::dec << c.ulApduLen;
  }
}

TEST_F(DevHIDTest, PollErrors) {
  DevHIDPtr dev = Opened();
  Bytes data;

  // A busy device costs 1000 ms a poll, and its polls use up the schedule.
  m_token.getScript = {{plat::kErrorSemTimeout, {}}, {plat::kErrorSemTimeout, {}}, {0, {}}, {0, {}}, {0, {}},
                       {0, {}}};
  ASSERT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  EXPECT_EQ(m_sleeper.waitsMs, (std::vector<uint32_t>{1000, 1000, 1, 1}));

  // Busy throughout: the limit is reached on the fifteenth.
  m_sleeper.waitsMs.clear();
  m_token.ulGets = 0;
  m_token.getScript.assign(100, {plat::kErrorSemTimeout, {}});
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_RECV_TIMEOUT);
  EXPECT_EQ(m_token.ulGets, 15u);
  EXPECT_EQ(m_sleeper.TotalMs(), 14000u);

  // Gone: at once.
  m_sleeper.waitsMs.clear();
  m_token.ulGets = 0;
  m_token.getScript = {{plat::kErrorDeviceNotConnected, {}}};
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_DEVICE_REMOVED);
  EXPECT_EQ(m_token.ulGets, 1u);
  EXPECT_TRUE(m_sleeper.waitsMs.empty());
  uint8_t buf[2039];
  uint32_t ulLen = sizeof buf;
  m_token.getScript = {{plat::kErrorDeviceNotConnected, {}}};
  EXPECT_EQ(dev->Recv(0, buf, &ulLen, 1), plat::kErrorDeviceNotConnected);

  // Any other failure waits the schedule's entry.
  m_sleeper.waitsMs.clear();
  m_token.getScript.assign(6, {plat::kErrorGenFailure, {}});
  ASSERT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  EXPECT_EQ(m_sleeper.waitsMs, (std::vector<uint32_t>{1, 1}));
}

TEST_F(DevHIDTest, SetFeatureRetries) {
  const Bytes ack90 = ReplyFrame({0x01, 0x05, 0x90, 0x00});
  const Bytes ack63 = ReplyFrame({0x63, 0xC2});
  struct Case {
    const char* what;
    std::deque<uint32_t> setErrors;
    std::deque<std::pair<uint32_t, Bytes>> getScript;
    size_t ulSends;
    QVRESULT rv;
    std::vector<uint32_t> waitsMs;
  };
  const uint32_t T = plat::kErrorSemTimeout;
  const uint32_t G = plat::kErrorGenFailure;
  const uint32_t N = plat::kErrorDeviceNotConnected;
  const Case cases[] = {
      {"timeout, then a reply ending 90 00 counts as sent", {T}, {{0, ack90}}, 1, QVR_OK, {200}},
      {"timeout, then a reply ending 63 C2: sent again", {T}, {{0, ack63}}, 2, QVR_OK, {200}},
      {"timeout, then not ready: sent again", {T, T}, {{0, {}}, {0, {}}}, 3, QVR_OK, {200, 200}},
      {"timeout twice: one last try", {T, T, T}, {{T, {}}, {T, {}}}, 2, QVR_SEND_FAILED, {200, 200}},
      {"timeout twice, the last try goes through", {T}, {{T, {}}}, 2, QVR_OK, {200}},
      {"other errors: again at once", {G, G, G}, {}, 4, QVR_OK, {}},
      {"other errors throughout: ten tries", std::deque<uint32_t>(10, G), {}, 10, QVR_SEND_FAILED, {}},
      {"timeouts throughout: ten tries", std::deque<uint32_t>(10, T), std::deque<std::pair<uint32_t, Bytes>>(10, {0, ack63}),
       10, QVR_SEND_FAILED, std::vector<uint32_t>(10, 200)},
      {"gone: at once", {N}, {}, 1, QVR_DEVICE_REMOVED, {}},
  };
  for (const Case& c : cases) {
    m_token = FakeToken{};
    m_sleeper = FakeSleeper{};
    DevHIDPtr dev = Opened();
    m_token.setErrors = c.setErrors;
    m_token.getScript = c.getScript;
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data), c.rv) << c.what;
    EXPECT_EQ(m_token.sent.size(), c.ulSends) << c.what;
    EXPECT_EQ(m_sleeper.waitsMs, c.waitsMs) << c.what;
  }
}

TEST_F(DevHIDTest, SendTakesTheTimeoutReplyOnlyWithinBufferAndBytesRead) {
  DevHIDPtr dev = Opened();
  // The reply claims far more than came and than the frame buffer holds.
  Bytes claim = {'R', 0xFF, 0xFF};
  claim.resize(2039, 0x90);
  struct Case {
    Bytes frame;
    uint32_t ulShortRead;
    uint32_t ulFrameCap;
    uint32_t rv;
    uint32_t ulFrameLen;
  };
  const Case cases[] = {
      {claim, 0, 16, plat::kErrorSemTimeout, 16},
      {claim, 0, 2039, plat::kErrorSemTimeout, 2039},
      {ReplyFrame({0x90, 0x00}), 0, 16, 0, 5},
      // 90 00 lies beyond the bytes that were read.
      {ReplyFrame({1, 2, 0x90, 0x00}), 6, 64, plat::kErrorSemTimeout, 5},
  };
  for (const Case& c : cases) {
    // Timeout, a read that times out too (one last try), timeout, the frame.
    m_token.setErrors = {plat::kErrorSemTimeout, plat::kErrorSemTimeout};
    m_token.getScript = {{plat::kErrorSemTimeout, {}}, {0, c.frame}};
    m_token.ulShortRead = c.ulShortRead;
    auto pbFrame = std::make_unique<uint8_t[]>(c.ulFrameCap);
    pbFrame[0] = 'C';
    pbFrame[1] = 0;
    pbFrame[2] = 5;
    std::copy(kGetVersion.begin(), kGetVersion.end(), pbFrame.get() + 3);
    uint32_t ulLen = 8;
    EXPECT_EQ(dev->Send(0, pbFrame.get(), c.ulFrameCap, &ulLen), c.rv);
    EXPECT_EQ(ulLen, c.ulFrameLen);
    m_token.setErrors.clear();
    m_token.getScript.clear();
  }
}

TEST_F(DevHIDTest, ClosedTransportAnswersRemoved) {
  DevHIDPtr dev = Opened();
  EXPECT_EQ(dev->Close(), QVR_OK);
  uint8_t frame[16] = {'C', 0, 5};
  uint32_t ulLen = 8;
  EXPECT_EQ(dev->Send(0, frame, sizeof frame, &ulLen), QVR_DEVICE_REMOVED);
  ulLen = sizeof frame;
  EXPECT_EQ(dev->Recv(0, frame, &ulLen, 1), QVR_DEVICE_REMOVED);
  Bytes data;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_DEVICE_REMOVED);
  EXPECT_TRUE(m_token.sent.empty());
  uint32_t dwType = 0;
  EXPECT_EQ(dev->GetDevType(&dwType), QVR_OK);
  EXPECT_EQ(dwType, QV_DEV_TYPE_HID);
  EXPECT_EQ(dev->GetMaxTransferLen(), 1536u);
}

TEST_F(DevHIDTest, EachExchangeRunsUnderTheExchangeLock) {
  DevHIDPtr dev = Opened();
  Bytes data;
  m_token.ulNotReadyPolls = 3;
  m_token.ulLockBusy = 4;
  ASSERT_EQ(Exchange(*dev, kGetVersion, data), QVR_OK);
  EXPECT_EQ(m_token.ulUnlockedTransfers, 0u);
  EXPECT_FALSE(m_token.bLocked);
  // Lock waits first (1, 1, 2, 5 ms), then the poll schedule.
  EXPECT_EQ(m_sleeper.waitsMs, (std::vector<uint32_t>{1, 1, 2, 5}));

  // Held elsewhere for longer than the exchange may take: nothing is sent.
  m_sleeper.waitsMs.clear();
  m_token.ulLockBusy = 1000000;
  m_token.sent.clear();
  EXPECT_EQ(Exchange(*dev, kGetVersion, data, 2), QVR_SEND_FAILED);
  EXPECT_TRUE(m_token.sent.empty());
  EXPECT_LT(m_sleeper.TotalMs(), 25000u);
  EXPECT_GE(m_sleeper.TotalMs(), 25000u - 50u);
  EXPECT_FALSE(m_token.bLocked);

  // A lock that cannot be had at all fails the exchange too.
  m_token.ulLockBusy = 0;
  m_token.dwLockError = plat::kErrorGenFailure;
  EXPECT_EQ(Exchange(*dev, kGetVersion, data), QVR_SEND_FAILED);
  EXPECT_TRUE(m_token.sent.empty());
}

// A token pulled while its command is under way: the exchange answers that
// the device went away, not a send or receive failure, so that the caller
// learns it from this command already. A token that is still there keeps
// the failure it had.
TEST_F(DevHIDTest, AnExchangeWithTheDeviceGoneAnswersRemoved) {
  const uint32_t T = plat::kErrorSemTimeout;
  const uint32_t G = plat::kErrorGenFailure;
  struct Case {
    const char* what;
    bool bPresent;
    std::deque<uint32_t> setErrors;
    std::deque<std::pair<uint32_t, Bytes>> getScript;
    uint32_t dwLockError;
    QVRESULT rv;
  };
  const Case cases[] = {
      {"sends fail, the entry vanished", false, std::deque<uint32_t>(10, G), {}, 0, QVR_DEVICE_REMOVED},
      {"sends fail, the token is there", true, std::deque<uint32_t>(10, G), {}, 0, QVR_SEND_FAILED},
      {"polls fail until the limit, the entry vanished", false, {}, std::deque<std::pair<uint32_t, Bytes>>(100, {G, {}}),
       0, QVR_DEVICE_REMOVED},
      {"polls time out, the token is there", true, {}, std::deque<std::pair<uint32_t, Bytes>>(100, {T, {}}), 0,
       QVR_RECV_TIMEOUT},
      {"the exchange lock fails, the entry vanished", false, {}, {}, G, QVR_DEVICE_REMOVED},
      {"the exchange lock fails, the token is there", true, {}, {}, G, QVR_SEND_FAILED},
  };
  for (const Case& c : cases) {
    m_token = FakeToken{};
    DevHIDPtr dev = Opened();
    m_token.bPresent = c.bPresent;
    m_token.setErrors = c.setErrors;
    m_token.getScript = c.getScript;
    m_token.dwLockError = c.dwLockError;
    Bytes data;
    EXPECT_EQ(Exchange(*dev, kGetVersion, data), c.rv) << c.what;
  }
}

}  // namespace
