// The token side of the HID feature-report protocol, in process: frames,
// reports, the busy and latency switches, unplugging, and the hidraw ioctls.

#include "vtoken/hid/HidToken.h"

#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vtoken/hid/CoreHidCard.h"
#include "vtoken/hid/HidReports.h"
#include "vtoken/hid/HidrawIoctl.h"

namespace vtoken {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Answers every command with its own bytes reversed and 90 00, and can hold
// a command until the test lets it go.
class CEchoCard final : public IHidCard {
 public:
  // The command and client are recorded before the wait, so a test can see a command that is still
  // held. The wait releases the mutex, which lets Hold, Commands and Clients run meanwhile. A
  // command of 01 is answered 01 90 00.
  void Transmit(std::span<const uint8_t> command, uint32_t dwClient, Bytes& reply) override {
    std::unique_lock lock(m_mutex);
    m_commands.emplace_back(command.begin(), command.end());
    m_clients.push_back(dwClient);
    m_cv.wait(lock, [this] { return !m_bHold; });
    reply.assign(command.rbegin(), command.rend());
    if (m_bNoStatus) reply.clear();
    reply.push_back(0x90);
    if (!m_bNoStatus) reply.push_back(0x00);
    // A set length replaces whatever was built above, status word included, so the reply is that
    // many AB bytes and does not end in 90 00.
    if (m_replyLen != 0) reply.assign(m_replyLen, 0xAB);
  }
  void Reset() override { ++m_resets; }

  void Hold(bool bOn) {
    std::lock_guard lock(m_mutex);
    m_bHold = bOn;
    m_cv.notify_all();
  }
  // Returns a copy taken under the lock, since another thread may be appending in Transmit.
  std::vector<Bytes> Commands() {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }
  std::vector<uint32_t> Clients() {
    std::lock_guard lock(m_mutex);
    return m_clients;
  }

  // Atomic because Reset counts without taking the mutex.
  std::atomic<int> m_resets{0};
  // Tests write this and m_replyLen without the mutex, so they may change only while no command is
  // in flight, as after an Exchange.
  bool m_bNoStatus = false;  // set before use: replies of one byte
  size_t m_replyLen = 0;     // set before use: replies of this length

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bHold = false;
  std::vector<Bytes> m_commands;
  std::vector<uint32_t> m_clients;
};

struct HidTokenTest : ::testing::Test {
  HidTokenTest() {
    auto card = std::make_unique<CEchoCard>();
    // The token takes ownership of the card on the next line, so this raw pointer is taken first
    // and stays valid only as long as pToken keeps the card.
    pCard = card.get();
    pToken = std::make_unique<CHidToken>(std::move(card));
  }

  // The command frame as the host builds it, in a report of the given id and size.
  static Bytes CommandReport(uint8_t id, uint16_t size, const Bytes& apdu) {
    // The size leaves out the id byte, so a 64-byte report is a 65-byte buffer. Marker and length
    // take three more, so the APDU may have at most size - 3 bytes or the copy below runs past the
    // end.
    Bytes r(size_t{size} + 1, 0);
    r[0] = id;
    r[1] = 'C';
    // The length goes high byte first: 1541 bytes is 06 05.
    r[2] = static_cast<uint8_t>(apdu.size() >> 8);
    r[3] = static_cast<uint8_t>(apdu.size());
    std::copy(apdu.begin(), apdu.end(), r.begin() + 4);
    return r;
  }
  Bytes Poll(uint8_t id = 4, size_t len = 2040) {
    Bytes r(len, 0);
    r[0] = id;
    // The expected count is the buffer's length up to 2040, so a caller asking for a smaller
    // report must pass that report's exact length, such as 65 for id 1.
    EXPECT_EQ(pToken->GetFeature(r), static_cast<int>(std::min<size_t>(len, 2040)));
    return r;
  }
  bool WaitIdle() {
    // The deadline turns a card that never finishes into a failed assertion instead of a hung
    // test.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pToken->IsBusy()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Sends in the first report that fits, as the host does, and polls until 'R'.
  Bytes Exchange(const Bytes& apdu) {
    for (const SHidReport& r : DefaultHidReports()) {
      // The three extra bytes are the marker and the length. With the table in ascending size the
      // first match is the smallest: 61 bytes fill report 1 exactly, 62 move on to report 2. An
      // APDU above 2036 bytes would match none and send nothing.
      if (r.wSize >= apdu.size() + 3) {
        const Bytes report = CommandReport(r.byId, r.wSize, apdu);
        EXPECT_EQ(pToken->SetFeature(report, 7), static_cast<int>(report.size()));
        break;
      }
    }
    // Once the card is idle a single poll has to deliver the reply, which holds only while no busy
    // polls or latency are set on the token.
    EXPECT_TRUE(WaitIdle());
    const Bytes reply = Poll();
    EXPECT_EQ(reply[1], 'R');
    const size_t len = (size_t{reply[2]} << 8) | reply[3];
    return Bytes(reply.begin() + 4, reply.begin() + 4 + static_cast<std::ptrdiff_t>(len));
  }

  CEchoCard* pCard = nullptr;
  std::unique_ptr<CHidToken> pToken;
};

// The (report id, report count) list a descriptor's Feature items give,
// tracking the global items as a host's parser does.
std::vector<std::pair<int, int>> FeatureReports(const Bytes& d) {
  std::vector<std::pair<int, int>> out;
  int id = 0, count = 0, size = 0;
  for (size_t i = 0; i < d.size();) {
    const uint8_t prefix = d[i];
    // The low two bits of a short item's prefix give its data length, where 3 stands for four
    // bytes.
    const size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
    uint32_t value = 0;
    // Data is little-endian, so 00 01 reads as 256. The bound on d.size() keeps an item cut off at
    // the end from being read past the buffer.
    for (size_t k = 0; k < len && i + 1 + k < d.size(); ++k)
      value |= uint32_t{d[i + 1 + k]} << (8 * k);
    // Masking off the length bits lets the one-byte and two-byte forms of an item share a case.
    // Id, count and size persist from item to item until they are set again.
    switch (prefix & 0xFC) {
      case 0x84:
        id = static_cast<int>(value);
        break;
      case 0x94:
        count = static_cast<int>(value);
        break;
      case 0x74:
        size = static_cast<int>(value);
        break;
      case 0xB0:
        // Feature items with one-bit fields are left out of the list.
        if (size > 1) out.emplace_back(id, count);
        break;
      default:
        break;
    }
    i += 1 + len;
  }
  return out;
}

TEST(HidReports, DescriptorAnnouncesEveryReportInTableOrder) {
  const std::vector<std::pair<int, int>> expected = {{1, 64}, {2, 256}, {3, 1024}, {4, 2039}};
  EXPECT_EQ(FeatureReports(MakeHidReportDescriptor(DefaultHidReports())), expected);
  // Counts up to 255 take the one-byte form, larger ones the two-byte form.
  const std::vector<SHidReport> other = {{9, 255}, {3, 256}, {5, 1}};
  // The ids are out of numeric order, so the list matches only if the descriptor follows the table
  // and does not sort.
  const std::vector<std::pair<int, int>> otherExpected = {{9, 255}, {3, 256}, {5, 1}};
  EXPECT_EQ(FeatureReports(MakeHidReportDescriptor(other)), otherExpected);
}

// Read straight after construction with no waiting, so the reset has to be done by the time the
// constructor returns.
TEST_F(HidTokenTest, PowersTheCardOnOnce) { EXPECT_EQ(pCard->m_resets.load(), 1); }

TEST_F(HidTokenTest, CommandInAnyReportRepliesInTheLargest) {
  // APDU lengths at the edges of each report: len + 3 must fit its size.
  for (size_t len : {5u, 61u, 62u, 253u, 254u, 1021u, 1022u, 1541u, 2036u}) {
    SCOPED_TRACE(len);
    Bytes apdu(len);
    // Steps of 7 run through all 256 byte values before repeating, so a reply that is shifted or
    // cut does not match by chance.
    for (size_t i = 0; i < len; ++i) apdu[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes expected(apdu.rbegin(), apdu.rend());
    // The status word adds two bytes and the frame header three, so 2036 gives 2041 and is
    // skipped, while 1541 gives 1546 and runs.
    if (len + 2 + 3 > 2039) continue;  // reply would not fit one report (covered below)
    expected.insert(expected.end(), {0x90, 0x00});
    EXPECT_EQ(Exchange(apdu), expected);
    EXPECT_EQ(pCard->Commands().back(), apdu);
  }
  EXPECT_EQ(pCard->Clients().back(), 7u);
}

TEST_F(HidTokenTest, ReplyStaysUntilTheNextCommandAndPaddingIsZero) {
  const Bytes first = Exchange({0x00, 0x84, 0x00, 0x00, 0x08});
  const Bytes again = Poll();
  EXPECT_EQ(again[1], 'R');
  // Five command bytes and the status word make the seven compared here. The second poll must
  // return them again, so reading does not use the reply up.
  EXPECT_EQ(Bytes(again.begin() + 4, again.begin() + 4 + 7), first);
  for (size_t i = 4 + first.size(); i < again.size(); ++i) ASSERT_EQ(again[i], 0) << i;

  // A poll of a smaller report gets the frame cut to that report.
  const Bytes small = Poll(1, 65);
  // Byte 0 is skipped because it holds the report id, which is 1 in one buffer and 4 in the other.
  EXPECT_EQ(Bytes(small.begin() + 1, small.end()), Bytes(again.begin() + 1, again.begin() + 65));
  // Asking for more than the report holds answers the report's size.
  Bytes big(3000, 0);
  big[0] = 4;
  EXPECT_EQ(pToken->GetFeature(big), 2040);

  // Holding the card keeps the new command unanswered, so the next poll cannot race with its
  // reply.
  pCard->Hold(true);
  ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x00, 0xA4, 0x00, 0x00}), 1), 65);
  EXPECT_EQ(Poll()[1], 0) << "the old reply is gone once a command arrives";
  // Transmit waits on the hold without a timeout, so the command has to be let go before the
  // fixture is torn down.
  pCard->Hold(false);
}

TEST_F(HidTokenTest, RefusedReportsStall) {
  struct Case {
    const char* what;
    Bytes report;
    int expected;
  };
  Bytes longReport = CommandReport(1, 64, {0x00, 0x84, 0x00, 0x00, 0x08});
  longReport.push_back(0);
  Bytes pastEnd = CommandReport(1, 64, {});
  pastEnd[3] = 62;  // 62 bytes announced, 61 after the header
  Bytes lastByte = CommandReport(1, 64, {});
  lastByte[3] = 61;
  const Case cases[] = {
      {"empty", {}, -EINVAL},
      {"unknown id", CommandReport(5, 64, {0x00}), -EPIPE},
      {"id 0", CommandReport(0, 64, {0x00}), -EPIPE},
      {"longer than the report", longReport, -EPIPE},
      {"not a command",
       [] {
         Bytes r = CommandReport(1, 64, {0x00});
         r[1] = 'R';
         return r;
       }(),
       -EPIPE},
      {"header cut", {1, 'C', 0}, -EPIPE},
      {"length past the report", pastEnd, -EPIPE},
      {"length to the last byte", lastByte, 65},
      {"shorter report, fitting frame", {1, 'C', 0, 2, 0xAA, 0xBB}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pToken->SetFeature(c.report, 1), c.expected);
    // An accepted frame must be through the card before the next case, so that the count and order
    // checked below are settled.
    ASSERT_TRUE(WaitIdle());
  }
  // Just the two accepted frames reach the card, the last one being the short report whose two
  // announced bytes are all present.
  EXPECT_EQ(pCard->Commands().size(), 2u);
  EXPECT_EQ(pCard->Commands().back(), (Bytes{0xAA, 0xBB}));

  Bytes unknown(65, 0);
  unknown[0] = 9;
  EXPECT_EQ(pToken->GetFeature(unknown), -EPIPE);
  // An empty buffer has no id byte to look up, hence a different error from that of an unknown id.
  EXPECT_EQ(pToken->GetFeature(std::span<uint8_t>()), -EINVAL);
}

TEST_F(HidTokenTest, RepliesThatCannotGoOutAnswer6F00) {
  struct Case {
    bool bNoStatus;
    size_t replyLen;
    Bytes expected;
  };
  // 2036 bytes and the three header bytes fill the 2039 of the largest report. One byte more
  // cannot be framed. The first case fails for another reason: its single byte is too short for a
  // status word.
  const Bytes fits(2036, 0xAB);
  const Case cases[] = {{true, 0, {0x6F, 0x00}}, {false, 2037, {0x6F, 0x00}}, {false, 2036, fits}};
  for (const Case& c : cases) {
    pCard->m_bNoStatus = c.bNoStatus;
    pCard->m_replyLen = c.replyLen;
    EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}), c.expected);
  }
}

TEST_F(HidTokenTest, BusyPollsAnswerNotReadyEvenWhenTheCardIsDone) {
  for (uint32_t busy : {0u, 1u, 5u}) {
    SCOPED_TRACE(busy);
    pToken->SetBusyPolls(busy);
    ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x00, 0x84, 0x00, 0x00, 0x08}), 1), 65);
    // Waiting first proves that the not-ready answers below come from the switch and not from a
    // card still at work.
    ASSERT_TRUE(WaitIdle());
    // Each poll uses up one of the set count, so with 5 the sixth poll gets the reply and with 0
    // the first does.
    for (uint32_t i = 0; i < busy; ++i) EXPECT_EQ(Poll()[1], 0) << "poll " << i;
    EXPECT_EQ(Poll()[1], 'R');
  }
}

TEST_F(HidTokenTest, NotReadyWhileTheCardWorks) {
  pCard->Hold(true);
  ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x00, 0x84, 0x00, 0x00, 0x08}), 1), 65);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Poll()[1], 0);
  EXPECT_TRUE(pToken->IsBusy());
  pCard->Hold(false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Poll()[1], 'R');
}

TEST_F(HidTokenTest, LatencyHoldsTheReplyBack) {
  // A minute is far longer than the test runs. The token still turns idle, so IsBusy covers the
  // card's work and not the latency.
  pToken->SetLatency(60000);
  ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x00, 0x84, 0x00, 0x00, 0x08}), 1), 65);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Poll()[1], 0);

  pToken->SetLatency(30);
  const auto start = Clock::now();
  // The reply still held back from the first command does not block this one.
  ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x00, 0x84, 0x00, 0x00, 0x08}), 1), 65);
  while (Poll()[1] != 'R') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock starts before the command is sent, so a slow machine can only lengthen the time
  // measured. No upper limit is checked.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(HidTokenTest, CommandWhileBusyWaitsForTheCard) {
  pCard->Hold(true);
  ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x01}), 1), 65);
  // SetFeature blocks while the card is busy, so it needs a thread of its own for the test to go
  // on and release the card.
  auto second = std::async(std::launch::async,
                           [this] { return pToken->SetFeature(CommandReport(1, 64, {0x02}), 2); });
  // A late start of that thread also ends in a timeout, so load on the machine cannot fail this
  // check.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pCard->Hold(false);
  EXPECT_EQ(second.get(), 65);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(pCard->Commands(), (std::vector<Bytes>{{0x01}, {0x02}}));
  const Bytes reply = Poll();
  // From byte 1 on, the frame is the marker, length 3, then the second command's 02 90 00, so the
  // first reply has been replaced.
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 7), (Bytes{'R', 0, 3, 0x02, 0x90, 0x00}));
}

TEST_F(HidTokenTest, UnpluggedTokenAnswersNoDevice) {
  pCard->Hold(true);
  ASSERT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x01}), 1), 65);
  auto waiting = std::async(std::launch::async,
                            [this] { return pToken->SetFeature(CommandReport(1, 64, {0x02}), 2); });
  // Gives the second command time to block on the busy card. Should it start late, it gets the
  // same error from the vanished token.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Vanish does not return while the card holds a command, so it runs in its own thread.
  auto vanish = std::async(std::launch::async, [this] { pToken->Vanish(); });
  // The hold is still on here, so it is Vanish that wakes the blocked caller and not the card
  // finishing.
  EXPECT_EQ(waiting.get(), -ENODEV);
  pCard->Hold(false);  // the command in the card finishes, then the processor stops
  vanish.get();

  EXPECT_TRUE(pToken->IsVanished());
  Bytes poll(2040, 0);
  poll[0] = 4;
  EXPECT_EQ(pToken->GetFeature(poll), -ENODEV);
  EXPECT_EQ(pToken->SetFeature(CommandReport(1, 64, {0x03}), 1), -ENODEV);
  int size = 0;
  // Even a query that needs no card exchange is refused once the token is gone.
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGRDESCSIZE,
                        std::span(reinterpret_cast<uint8_t*>(&size), sizeof(size)), 1),
            -ENODEV);
}

TEST_F(HidTokenTest, HidrawIoctlsAnswerAsTheKernelDoes) {
  int size = 0;
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGRDESCSIZE,
                        std::span(reinterpret_cast<uint8_t*>(&size), sizeof(size)), 1),
            0);
  EXPECT_EQ(size_t(size), pToken->ReportDescriptor().size());
  hidraw_report_descriptor desc{};
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGRDESC,
                        std::span(reinterpret_cast<uint8_t*>(&desc), sizeof(desc)), 1),
            0);
  // The call fills in desc.size, which bounds the bytes compared.
  EXPECT_EQ(Bytes(desc.value, desc.value + desc.size), pToken->ReportDescriptor());

  hidraw_devinfo info{};
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGRAWINFO,
                        std::span(reinterpret_cast<uint8_t*>(&info), sizeof(info)), 1),
            0);
  EXPECT_EQ(info.bustype, uint32_t{BUS_USB});
  // The kernel's struct keeps vendor and product as signed 16-bit values, so they are cast back
  // before comparing.
  EXPECT_EQ(uint16_t(info.vendor), 0x5E3A);
  EXPECT_EQ(uint16_t(info.product), 0x1011);

  char name[8] = {};
  EXPECT_EQ(
      HidrawIoctl(*pToken, HIDIOCGRAWNAME(8), std::span(reinterpret_cast<uint8_t*>(name), 8), 1),
      8);
  // The name fills all eight bytes and leaves no terminator, so the string is built with an
  // explicit length.
  EXPECT_EQ(std::string(name, 8), std::string("Quorvant", 8));

  Bytes report = CommandReport(1, 64, {0x00, 0x84, 0x00, 0x00, 0x08});
  // The size in a feature request counts the id byte, hence 65 for the 64-byte report.
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCSFEATURE(65), report, 9), 65);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(pCard->Clients().back(), 9u);
  Bytes poll(2040, 0);
  poll[0] = 4;
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGFEATURE(2040), poll, 9), 2040);
  EXPECT_EQ(poll[1], 'R');

  // Requests it does not know, and an area that is not the request's size.
  uint8_t area[16] = {};
  // Here the area does match the request's size, so the request itself is what gets refused.
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGRAWPHYS(16), area, 1), -ENOTTY);
  EXPECT_EQ(HidrawIoctl(*pToken, _IOR('X', 1, int), std::span(area, 4), 1), -ENOTTY);
  // The size is encoded in the request number: it says 16, but the area has 8 bytes.
  EXPECT_EQ(HidrawIoctl(*pToken, HIDIOCGFEATURE(16), std::span(area, 8), 1), -ENOTTY);
}

// The card core behind the frames: SELECT and GET CHALLENGE, the raw request
// that resets the card and answers its ATR with 90 00, and two default cards
// with different serial numbers.
TEST(CoreHidCard, AnswersThroughTheFrames) {
  auto pCard = CCoreHidCard::CreateDefault(1);
  Bytes reply;
  pCard->Transmit(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 1, reply);
  // Stops the test before end() - 2 could point ahead of a reply that is too short.
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x90, 0x00}));
  pCard->Transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}, 1, reply);
  EXPECT_EQ(reply.size(), 10u);
  pCard->Transmit(Bytes{0x00, 0x00, 0x00, 0x00, 0x00}, 1, reply);
  ASSERT_GE(reply.size(), 4u);
  // 3B is the first byte of an ATR in direct convention.
  EXPECT_EQ(reply[0], 0x3B);
  EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x90, 0x00}));

  auto pOther = CCoreHidCard::CreateDefault(2);
  Bytes sn1, sn2;
  pCard->Transmit(Bytes{0x80, 0x32, 0x00, 0x00, 0x00}, 1, sn1);
  pOther->Transmit(Bytes{0x80, 0x32, 0x00, 0x00, 0x00}, 1, sn2);
  // Equal lengths show that the two answers differ in content and not merely because one of them
  // is cut short.
  EXPECT_EQ(sn1.size(), sn2.size());
  EXPECT_NE(sn1, sn2);

  std::unique_ptr<CCoreHidCard> pMissing;
  // A failed load returns a nonzero code and leaves the caller's pointer null.
  EXPECT_NE(CCoreHidCard::CreateFromFile("/nonexistent/image", pMissing), 0u);
  EXPECT_EQ(pMissing, nullptr);
}

}  // namespace
}  // namespace vtoken
