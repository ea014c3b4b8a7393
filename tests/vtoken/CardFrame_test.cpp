// The card's frame: the open sequence, GET RESPONSE chains, 6Cxx, injected
// answers, the trace and what a reset clears.

#include <gtest/gtest.h>

#include "CardTestKit.h"
#include "vtoken/core/Card.h"

namespace {

using namespace vtkit;
using vtoken::CCard;

// Both generations go through the same exchange. Of the answers checked, only the first byte of
// the version reply differs between them, so it is the one expected value the table carries.
TEST(CardFrame, OpenSequenceAnswersVersionDateAndIdentity) {
  struct {
    EGeneration gen;
    uint8_t fwMajor;
  } cases[] = {{EGeneration::V1, 0x01}, {EGeneration::V2, 0x02}};
  for (const auto& c : cases) {
    vtoken::SImageOptions opt;
    opt.generation = c.gen;
    opt.cosDate = {0x20, 0x21, 0x05, 0x01};
    CCard card(opt);
    SCardDriver d{card};
    EXPECT_EQ(d.Send({0x00, 0x00, 0x00, 0x00, 0x00}), 0x9000);
    // The second byte, 0x0A, is the count of the ten characters that follow it.
    EXPECT_EQ(d.Out(), (Bytes{0x3B, 0x0A, 'Q', 'V', 'K', '5', '7', '3', '0', 'V', 'T', '1'}));
    EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x04, 0x00}), 0x9000);
    EXPECT_EQ(d.Out(), (Bytes{c.fwMajor, 0x05, 0x01, 0x00}));
    EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x05, 0x00}), 0x9000);
    EXPECT_EQ(d.Out(), (Bytes{0x20, 0x21, 0x05, 0x01}));
    // The command asks for 0x31 bytes but the block has 14. By default the card answers 9000 with
    // the shorter data; after SetShortRead6C(true) the same command gets 6C0E.
    EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x00, 0x31}), 0x9000);
    // Two tag, length, value items: 01 02 with two bytes, then 03 08 with eight, so 4 + 10 = 14
    // bytes.
    EXPECT_EQ(d.Out(), (Bytes{0x01, 0x02, 0x56, 0x54, 0x03, 0x08, 0x51, 0x56, 0x4B, 0x35, 0x37,
                              0x33, 0x30, 0x01}));
    EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x06, 0x01}), 0x9000);
    EXPECT_EQ(d.Out(), Bytes{0x06});
    EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x07, 0x00}), 0x9000);
    EXPECT_EQ(d.Out(), (Bytes{0x20, 0x05, 0x07}));
    EXPECT_EQ(card.GetGeneration(), c.gen);
  }
}

TEST(CardFrame, LabelWriteAndRead) {
  CCard card;
  SCardDriver d{card};
  const std::string label(32, 'L');
  // The data is a tag 06, a length byte and the characters, so the full 32 characters make Lc 34.
  EXPECT_EQ(
      d.Send(Apdu(0x80, 0x30, 0x00, 0x03, Cat({{0x06, 32}, Bytes(label.begin(), label.end())}))),
      0x9000);
  // 0x22 is 34: the tag, the length byte and the 32 characters written above.
  EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x03, 0x22}), 0x9000);
  EXPECT_EQ(d.Out(), Cat({{0x06, 32}, Bytes(label.begin(), label.end())}));
  // Length byte disagreeing with Lc, an empty label, one of 33 characters.
  EXPECT_EQ(d.Send(Apdu(0x80, 0x30, 0x00, 0x03, {0x06, 0x02, 'a'})), 0x6A80);
  EXPECT_EQ(d.Send(Apdu(0x80, 0x30, 0x00, 0x03, {0x06, 0x00})), 0x6700);
  EXPECT_EQ(d.Send(Apdu(0x80, 0x30, 0x00, 0x03, Cat({{0x06, 33}, Bytes(33, 'x')}))), 0x6700);
  // The three refused writes must have left the first label in place.
  EXPECT_EQ(card.GetIdentity().label, Bytes(label.begin(), label.end()));
}

// The same instruction has two shapes. V2 answers four big-endian bytes and takes P1 00 for the
// total and 01 for what is free; V1 answers two bytes with the free space under P1 00 and refuses
// P1 01 with 6A86.
TEST(CardFrame, SpaceCommandsFollowTheGeneration) {
  CCard v2;
  SCardDriver d2{v2};
  ASSERT_EQ(d2.Send({0x80, 0x26, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(d2.Out(), (Bytes{0x00, 0x01, 0x00, 0x00}));  // total
  ASSERT_EQ(d2.Send({0x80, 0x26, 0x01, 0x00, 0x00}), 0x9000);
  // 65536 - 1792 = 63744, which is 0xF900. The amounts taken off are the sizes of the three files
  // in the default image.
  EXPECT_EQ(d2.Out(), (Bytes{0x00, 0x00, 0xF9, 0x00}));  // 65536 - 768 - 768 - 256

  vtoken::SImageOptions opt;
  opt.generation = EGeneration::V1;
  CCard v1(opt);
  SCardDriver d1{v1};
  ASSERT_EQ(d1.Send({0x80, 0x26, 0x00, 0x00, 0x02}), 0x9000);
  // The free space, 0xF900, fits in two bytes; the total of 65536 would not.
  EXPECT_EQ(d1.Out(), (Bytes{0xF9, 0x00}));
  EXPECT_EQ(d1.Send({0x80, 0x26, 0x01, 0x00, 0x00}), 0x6A86);
}

// 0x110 bytes in pieces of 0xF0: 61F0, then 6120, then 9000 (the example the
// library's GET RESPONSE collection is built for).
TEST(CardFrame, ChunkedReplyIsCollectedWithGetResponse) {
  CCard card;
  SCardDriver d{card};
  card.SetChunkSize(0xF0);
  // File 000A is 768 bytes long, so the 272 bytes written next fit and a full 256-byte read stays
  // inside the file.
  ASSERT_EQ(d.Select(0x000A), 0x9000);
  ASSERT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0x00, Bytes(200, 0xAB))), 0x9000);
  // The second write starts at offset 200, given in P2, and continues where the first one ended.
  ASSERT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 200, Bytes(72, 0xCD))), 0x9000);

  // A 256-byte read is 0x100: one piece of 0xF0, then 0x10.
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0x00, 0x00}), 0x61F0);
  // A 61xx answer carries no data; the bytes come only with GET RESPONSE.
  EXPECT_TRUE(d.Out().empty());
  // Delivers 0xF0 bytes and, in the same answer, announces the 0x10 still left.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0xF0}), 0x6110);
  Bytes all = d.Out();
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x10}), 0x9000);
  all = Cat({all, d.Out()});
  // The read took 256 of the 272 bytes written, so 56 of the 72 CD bytes come back.
  EXPECT_EQ(all, Cat({Bytes(200, 0xAB), Bytes(56, 0xCD)}));
  // Nothing pending any more.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x10}), 0x6985);

  // Le 00 asks for 256 random bytes, which gives the same split of 0xF0 and 0x10.
  ASSERT_EQ(d.Send({0x00, 0x84, 0x00, 0x00, 0x00}), 0x61F0);
  // Asking for more than is left answers 6Cxx and keeps the data.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0xF0}), 0x6110);
  // 0x20 is asked with 0x10 left. The answer names the right length, and the next command succeeds
  // with it because nothing was consumed.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x20}), 0x6C10);
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x10}), 0x9000);
  EXPECT_EQ(d.Out().size(), 0x10u);
  // Every command here came from the same default client, so no step counts as interleaved.
  EXPECT_EQ(card.GetInterleaveCount(), 0u);
}

TEST(CardFrame, AnotherCommandEndsTheChainAndAnotherClientIsFlagged) {
  CCard card;
  SCardDriver d{card};
  card.SetChunkSize(8);
  // The 14-byte serial block is split at 8. Client 1 now has a chain open, and the last argument
  // of Send says who is speaking.
  ASSERT_EQ(d.Send({0x80, 0x32, 0x00, 0x00, 0x00}, 1), 0x6108);
  // Client 2 inside client 1's chain.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x08}, 2), 0x6106);
  // The foreign GET RESPONSE is served, not refused: it took 8 of the 14 bytes, leaving 6. The
  // card only counts the event and marks it in the trace.
  EXPECT_EQ(card.GetInterleaveCount(), 1u);
  EXPECT_TRUE(card.GetTrace().back().bInterleaved);
  // Any other command drops what is pending.
  EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x07, 0x00}, 1), 0x6103);
  // The three bytes are those of the newer command; the six left from the serial block are gone.
  // Even this reply, shorter than the chunk size of 8, had to be collected.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x03}, 1), 0x9000);
  EXPECT_EQ(d.Out(), (Bytes{0x20, 0x05, 0x07}));
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x03}, 1), 0x6985);
  // Client 1 going on with its own commands does not raise the count again.
  EXPECT_EQ(card.GetInterleaveCount(), 1u);
}

TEST(CardFrame, ShortReadsAnswerShortDataOr6C) {
  CCard card;
  SCardDriver d{card};
  ASSERT_EQ(d.Select(0x0001), 0x9000);
  // 256-byte file: 16 bytes left at offset 240.
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0xF0, 0x20}), 0x9000);
  EXPECT_EQ(d.Out().size(), 16u);
  // From here a request for more than is there is refused with the exact length in SW2, and no
  // data comes with it.
  card.SetShortRead6C(true);
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0xF0, 0x20}), 0x6C10);
  EXPECT_TRUE(d.Out().empty());
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0xF0, 0x10}), 0x9000);
  EXPECT_EQ(d.Out().size(), 16u);
  // The serial-number block is 14 bytes, the library asks for 0x31.
  EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x00, 0x31}), 0x6C0E);
  EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x00, 0x0E}), 0x9000);
  // At or past the end is 6B00 either way.
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x01, 0x00, 0x10}), 0x6B00);
}

TEST(CardFrame, InjectionAnswersTheNthMatchingCommand) {
  CCard card;
  SCardDriver d{card};
  // The two numbers after the prefix are the first match to answer and how many matches in a row:
  // 2, 2 leaves the first date request alone, replaces the second and third, and lets the fourth
  // through.
  card.AddInjection({{0x80, 0x32, 0x00, 0x05}, 2, 2, 0x6F00, {}});
  // An injected answer can carry data along with its status, here one byte in place of the four of
  // a real version reply.
  card.AddInjection({{0x80, 0x32, 0x00, 0x04}, 1, 1, 0x9000, {0x01}});
  const Bytes date = {0x80, 0x32, 0x00, 0x05, 0x00};
  EXPECT_EQ(d.Send(date), 0x9000);
  EXPECT_EQ(d.Send(date), 0x6F00);
  EXPECT_EQ(d.Send(date), 0x6F00);
  EXPECT_EQ(d.Send(date), 0x9000);
  // A short COS version reply, then the real one again.
  EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x04, 0x00}), 0x9000);
  EXPECT_EQ(d.Out(), Bytes{0x01});
  EXPECT_EQ(d.Send({0x80, 0x32, 0x00, 0x04, 0x00}), 0x9000);
  EXPECT_EQ(d.Out().size(), 4u);
  auto trace = card.GetTrace();
  // Four date requests and two version requests; injected answers are traced like real ones.
  ASSERT_EQ(trace.size(), 6u);
  // Index 1 is the second date request, the first one replaced; index 3 is the fourth, answered by
  // the card itself.
  EXPECT_TRUE(trace[1].bInjected);
  EXPECT_FALSE(trace[3].bInjected);
}

TEST(CardFrame, TraceRecordsEveryExchange) {
  CCard card;
  Bytes reply;
  card.Transmit({0x80, 0x32, 0x00, 0x07, 0x00}, reply, 7, 0x02000003);
  // Two bytes are too few for a command header. The exchange is refused but still gets its trace
  // entry.
  card.Transmit({0x80, 0x99}, reply, 8);
  auto trace = card.GetTrace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].qwSeq, 1u);
  EXPECT_EQ(trace[0].dwClient, 7u);
  EXPECT_EQ(trace[0].dwTimeMode, 0x02000003u);
  EXPECT_EQ(trace[0].command, (Bytes{0x80, 0x32, 0x00, 0x07, 0x00}));
  // The traced reply ends with the status word, which is also kept on its own in wSW.
  EXPECT_EQ(trace[0].reply, (Bytes{0x20, 0x05, 0x07, 0x90, 0x00}));
  EXPECT_EQ(trace[0].wSW, 0x9000);
  EXPECT_EQ(trace[1].wSW, 0x6700);  // under four bytes
  card.SetTraceEnabled(false);
  card.Transmit({0x80, 0x32, 0x00, 0x07, 0x00}, reply);
  EXPECT_EQ(card.GetTrace().size(), 2u);
  // The exchange count goes on while the trace is off: three commands sent, two recorded.
  EXPECT_EQ(card.GetExchangeCount(), 3u);
  card.ClearTrace();
  EXPECT_TRUE(card.GetTrace().empty());
}

TEST(CardFrame, MalformedAndUnknownCommands) {
  CCard card;
  SCardDriver d{card};
  // The table goes from framing to meaning: wrong lengths give 6700, an unknown instruction 6D00,
  // an unknown class 6E00 and unknown parameters 6A86. In the third case Lc 1 takes 3F, and the
  // two bytes after it are one more than a short Le can be.
  struct {
    Bytes cmd;
    uint16_t sw;
  } cases[] = {
      {{0x80, 0x32, 0x00}, 0x6700},                    // under four bytes
      {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F}, 0x6700},  // Lc past the end
      {{0x00, 0xA4, 0x00, 0x00, 0x01, 0x3F, 0x00, 0x00}, 0x6700},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x6700},  // extended Lc cut short
      {{0x80, 0x77, 0x00, 0x00, 0x00}, 0x6D00},
      {{0x90, 0x32, 0x00, 0x00, 0x00}, 0x6E00},
      {{0x80, 0x32, 0x01, 0x00, 0x00}, 0x6A86},
      {{0x80, 0x32, 0x00, 0x09, 0x00}, 0x6A86},
  };
  // One card takes all the cases in turn, so the command is printed in hex to show which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(d.Send(c.cmd), c.sw) << vtoken::ToHex(c.cmd);
}

TEST(CardFrame, ResetClearsTheVolatileState) {
  CCard card;
  SCardDriver d{card};
  ASSERT_EQ(d.Select(0x0001), 0x9000);
  d.Challenge();
  card.SetChunkSize(4);
  // Eight random bytes split at 4 leave a chain open, so that the reset has pending data to drop.
  ASSERT_EQ(d.Send({0x00, 0x84, 0x00, 0x00, 0x08}), 0x6104);
  card.Reset();
  // Nothing pending, no challenge, no current EF; the MF is current.
  EXPECT_EQ(d.Send({0x00, 0xC0, 0x00, 0x00, 0x04}), 0x6985);
  // Chunking goes off so that the MF id below comes back directly with 9000 and not behind a 61xx.
  card.SetChunkSize(0);
  EXPECT_EQ(d.Send({0x80, 0x34, 0x01, 0x00, 0x0A}), 0x6986);
  EXPECT_EQ(d.Send({0x80, 0xA6, 0x00, 0x00, 0x02}), 0x9000);
  EXPECT_EQ(d.Out(), (Bytes{0x3F, 0x00}));
  // With no challenge outstanding the answer is 6985, whatever the 16 bytes hold.
  EXPECT_EQ(d.Send(Apdu(0x00, 0x82, 0x00, 0x01, Bytes(16, 0))), 0x6985);

  // The raw request resets as well.
  d.Challenge();
  ASSERT_EQ(d.Select(0x0001), 0x9000);
  // Five zero bytes, the same request that opens a session in the first test. It must clear the
  // current EF and the challenge just as Reset() does.
  EXPECT_EQ(d.Send({0x00, 0x00, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0x34, 0x01, 0x00, 0x0A}), 0x6986);
  EXPECT_EQ(d.Send(Apdu(0x00, 0x82, 0x00, 0x01, Bytes(16, 0))), 0x6985);
}

}  // namespace
