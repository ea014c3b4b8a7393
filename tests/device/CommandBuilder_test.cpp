/*
 * Checks the APDU bytes that the two generations of command builder produce and how they read the
 * card's replies. Each command is a table row holding a callable and the expected hex; CheckTable
 * runs a row through a builder taken from GetCommandBuilder, then repeats it with a buffer one
 * byte too small. The version number passed to GetCommandBuilder selects the generation, and the
 * same kinds of command are run on both so that their differences show. Lengths are passed by
 * pointer, as capacity on the way in and command size on the way out, so they must be set again
 * before each call. The later tests cover refusals, reply parsing and the static conversion
 * helpers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/CommandBuilder.h"
#include "device/CommandBuilderV1.h"
#include "device/CommandBuilderV2.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;

// A time mode no builder sets, so an untouched value shows.
constexpr uint32_t kUnsetTimeMode = 0xA5A5A5A5;

// Fills the record by position, so the arguments must stay in the order of the structure's fields.
// The seventh byte is fixed at 0xFF, and k1 and k2 matter here for class 3, whose command carries
// them.
QVCREATEFILEPARAM Record(uint32_t dwClass, uint32_t dwSize, uint8_t a1, uint8_t a2, uint8_t a3,
                         uint8_t a4, uint8_t k1 = 0xFF, uint8_t k2 = 0xFF) {
  return QVCREATEFILEPARAM{dwClass, dwSize, a1, a2, a3, a4, 0xFF, k1, k2};
}

struct CommandCase {
  const char* szWhat;
  // One signature for every row: builder, output buffer, length in and out, and time mode. Create
  // and Plain adapt the different builder methods to it.
  std::function<QVRESULT(const ICommandBuilder&, uint8_t*, uint32_t*, uint32_t*)> build;
  // An empty string means the builder must succeed and report a length of 0.
  const char* szExpected;     // hex of the whole APDU
  uint32_t dwTimeMode;        // what a create-file sets; kUnsetTimeMode for the others
};

// The record is captured by value because the Record(...) passed in is a temporary that is gone
// before the row runs. The address given to QVCreateFile is that of the closure's own copy.
std::function<QVRESULT(const ICommandBuilder&, uint8_t*, uint32_t*, uint32_t*)> Create(
    uint16_t wFileId, QVCREATEFILEPARAM param) {
  return [wFileId, param](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul, uint32_t* pdw) {
    return b.QVCreateFile(pb, pul, pdw, wFileId, &param);
  };
}

// Wraps a command that has no time mode. The fourth pointer is dropped, so CheckTable must find
// kUnsetTimeMode still in place. It is a template because each lambda has a type of its own.
template <typename Fn>
std::function<QVRESULT(const ICommandBuilder&, uint8_t*, uint32_t*, uint32_t*)> Plain(Fn fn) {
  return [fn](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul, uint32_t*) {
    return fn(b, pb, pul);
  };
}

// Every command of the table, byte for byte; then the same command into a
// buffer one byte short is refused with nothing written.
void CheckTable(const ICommandBuilder& builder, const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    const std::vector<uint8_t> expected = HexBytes(c.szExpected);
    std::array<uint8_t, 64> buf;
    buf.fill(0xAA);  // the caller's buffer is not zeroed
    uint32_t ulLen = buf.size();
    uint32_t dwTimeMode = kUnsetTimeMode;
    ASSERT_EQ(c.build(builder, buf.data(), &ulLen, &dwTimeMode), QVR_OK);
    // ASSERT rather than EXPECT, since ulLen is used as an index and a range end just below.
    ASSERT_EQ(ulLen, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ulLen), expected);
    // The longest command in the tables is 29 bytes, so this index stays inside the 64-byte
    // buffer.
    EXPECT_EQ(buf[ulLen], 0xAA) << "wrote past the command";
    EXPECT_EQ(dwTimeMode, c.dwTimeMode);

    // An empty command has no size one byte shorter; 0 - 1 would wrap round to a huge capacity.
    if (expected.empty()) continue;
    buf.fill(0xAA);
    ulLen = static_cast<uint32_t>(expected.size() - 1);
    dwTimeMode = kUnsetTimeMode;
    // The builder has to check the room before it writes: buffer, length and time mode must all be
    // as they were, so a caller can retry with a larger buffer.
    EXPECT_EQ(c.build(builder, buf.data(), &ulLen, &dwTimeMode), QVR_INVALID_PARAM);
    EXPECT_EQ(ulLen, expected.size() - 1);
    EXPECT_EQ(dwTimeMode, kUnsetTimeMode);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xAA);
  }
}

// In the create rows, classes 0 and 1 set time mode 3 and classes 2 to 7 set 2. Classes 2 to 7
// share the header 80 E0 02 00 and differ in the first data byte: 00, 04, 01, 02, 03 and 1E in
// class order. File id and size follow with the high byte first, so 2650 becomes 0A 5A. Class 3
// adds its two extra bytes, each after a 00, which raises the data length from 0B to 0E.
TEST(CommandBuilderV1, EveryCommandByteForByte) {
  const std::vector<CommandCase> cases = {
      {"create MF", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // The three arguments do not go out in call order: 0x11, 0x22, 0x33 appear as 22 33 11.
         // The length byte 18 is 24 data bytes, the last of them a closing 00.
         return b.BuildCreateMF(pb, pul, 0x11, 0x22, 0x33);
       }),
       "80 E0 00 00 18 3F 00 00 00 22 33 11 00 00"
       " 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00",
       kUnsetTimeMode},
      {"create class 0", Create(0x3F01, Record(0, 0x1234, 0xA1, 0xA2, 0xA3, 0xA4)),
       "80 E0 00 00 16 3F 01 12 34 A1 A2 A3 FF FF 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31", 3},
      {"application DF 4F02", Create(0x4F02, Record(1, 0x2000, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 01 00 0E 4F 02 20 00 F0 F0 00 01 FF 5A 51 4B 45 59", 3},
      {"class 2 of 5E01", Create(0x5E01, Record(2, 0x0100, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 02 00 0B 00 5E 01 01 00 F0 F0 00 00 FF 00", 2},
      {"DataInfo EF60", Create(0xEF60, Record(2, 32, 0xF0, 0xF0, 0x03, 0x00)),
       "80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 FF 00", 2},
      {"ContainerInfo EF02", Create(0xEF02, Record(2, 2650, 0xF0, 0xF0, 0x04, 0x00)),
       "80 E0 02 00 0B 00 EF 02 0A 5A F0 F0 04 00 FF 00", 2},
      {"file directory 5E00", Create(0x5E00, Record(2, 880, 0xF0, 0xF0, 0x05, 0x00)),
       "80 E0 02 00 0B 00 5E 00 03 70 F0 F0 05 00 FF 00", 2},
      {"public-key file 2F31", Create(0x2F31, Record(2, 1024, 0xF0, 0xF0, 0x01, 0x00)),
       "80 E0 02 00 0B 00 2F 31 04 00 F0 F0 01 00 FF 00", 2},
      {"private-key file 2F11", Create(0x2F11, Record(3, 1024, 0xEF, 0xF2, 0x02, 0xF0, 0xF2, 0xF2)),
       "80 E0 02 00 0E 04 2F 11 04 00 EF F2 02 F0 FF 00 F2 00 F2", 2},
      {"class 4", Create(0x1234, Record(4, 0x0010, 1, 2, 3, 4)),
       "80 E0 02 00 0B 01 12 34 00 10 01 02 03 04 FF 00", 2},
      {"class 5", Create(0x1234, Record(5, 0x0010, 1, 2, 3, 4)),
       "80 E0 02 00 0B 02 12 34 00 10 01 02 03 04 FF 00", 2},
      {"class 6", Create(0x1234, Record(6, 0x0010, 1, 2, 3, 4)),
       "80 E0 02 00 0B 03 12 34 00 10 01 02 03 04 FF 00", 2},
      {"key file 0000 (class 7)", Create(0x0000, Record(7, 0x300, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00", 2},
      {"largest size", Create(0x5E01, Record(2, 0xFFFF, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 02 00 0B 00 5E 01 FF FF F0 F0 00 00 FF 00", 2},
      {"delete file 2F11", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildDeleteFile(pb, pul, 0x2F11);
       }),
       "80 EE 00 01 02 2F 11", kUnsetTimeMode},
      {"delete file 0", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // In this generation a file id of 0 is sent like any other id, as two zero bytes.
         return b.BuildDeleteFile(pb, pul, 0);
       }),
       "80 EE 00 01 02 00 00", kUnsetTimeMode},
      {"delete DF 4F02", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildDeleteDF(pb, pul, 0x4F02);
       }),
       "80 EE 00 00 02 4F 02", kUnsetTimeMode},
      {"delete DF 0", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // For a DF, id 0 means no id at all: the data is dropped and the command equals the one
         // from BuildEraseDF.
         return b.BuildDeleteDF(pb, pul, 0);
       }),
       "80 EE 00 00 00", kUnsetTimeMode},
      {"erase DF", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildEraseDF(pb, pul);
       }),
       "80 EE 00 00 00", kUnsetTimeMode},
      {"select 3F00", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildSelectFile(pb, pul, 0x3F00);
       }),
       "00 A4 00 00 02 3F 00", kUnsetTimeMode},
      {"free space", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildGetFreeSpace(pb, pul);
       }),
       "80 26 00 00 02", kUnsetTimeMode},
      {"total space: no command", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // This generation has nothing to ask the card, so success with length 0 tells the caller
         // to send nothing. ParseTotalSpace then supplies a fixed value.
         return b.BuildGetTotalSpace(pb, pul);
       }),
       "", kUnsetTimeMode},
  };
  CheckTable(*GetCommandBuilder(0x0102), cases);
}

// The layout differs from the first generation where a DF or MF is created: the class 0 row
// carries no size, and the class 1 row has 00 00 where 0x2000 would be. Classes 2 to 7 keep their
// layout, but the byte that was FF before the closing 00 is now 00.
TEST(CommandBuilderV2, EveryCommandByteForByte) {
  const std::vector<CommandCase> cases = {
      {"create MF", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // Without the two size bytes and the closing 00 the data is 22 bytes, hence the length
         // byte 16.
         return b.BuildCreateMF(pb, pul, 0x11, 0x22, 0x33);
       }),
       "80 E0 00 00 16 3F 00 22 33 11 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31",
       kUnsetTimeMode},
      {"create class 0", Create(0x3F01, Record(0, 0x1234, 0xA1, 0xA2, 0xA3, 0xA4)),
       "80 E0 00 00 16 3F 01 A1 A2 A3 FF FF 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31", 3},
      {"application DF 4F02", Create(0x4F02, Record(1, 0x2000, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 5A 51 4B 45 59", 3},
      {"class 2 of 5E01", Create(0x5E01, Record(2, 0x0100, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 02 00 0B 00 5E 01 01 00 F0 F0 00 00 00 00", 2},
      {"DataInfo EF60", Create(0xEF60, Record(2, 32, 0xF0, 0xF0, 0x03, 0x00)),
       "80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 00 00", 2},
      {"ContainerInfo EF02", Create(0xEF02, Record(2, 2650, 0xF0, 0xF0, 0x04, 0x00)),
       "80 E0 02 00 0B 00 EF 02 0A 5A F0 F0 04 00 00 00", 2},
      {"file directory 5E00", Create(0x5E00, Record(2, 880, 0xF0, 0xF0, 0x05, 0x00)),
       "80 E0 02 00 0B 00 5E 00 03 70 F0 F0 05 00 00 00", 2},
      {"public-key file 2F31", Create(0x2F31, Record(2, 1024, 0xF0, 0xF0, 0x01, 0x00)),
       "80 E0 02 00 0B 00 2F 31 04 00 F0 F0 01 00 00 00", 2},
      {"private-key file 2F11", Create(0x2F11, Record(3, 1024, 0xEF, 0xF2, 0x02, 0xF0, 0xF2, 0xF2)),
       "80 E0 02 00 0E 04 2F 11 04 00 EF F2 02 F0 00 00 F2 00 F2", 2},
      {"class 4", Create(0x1234, Record(4, 0x0010, 1, 2, 3, 4)),
       "80 E0 02 00 0B 01 12 34 00 10 01 02 03 04 00 00", 2},
      {"class 5", Create(0x1234, Record(5, 0x0010, 1, 2, 3, 4)),
       "80 E0 02 00 0B 02 12 34 00 10 01 02 03 04 00 00", 2},
      {"class 6", Create(0x1234, Record(6, 0x0010, 1, 2, 3, 4)),
       "80 E0 02 00 0B 03 12 34 00 10 01 02 03 04 00 00", 2},
      {"key file 0000 (class 7)", Create(0x0000, Record(7, 0x300, 0xF0, 0xF0, 0x00, 0x00)),
       "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 00 00", 2},
      {"delete file 2F11", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // Files and DFs get the same encoding here: P2 is 02 when an id follows.
         return b.BuildDeleteFile(pb, pul, 0x2F11);
       }),
       "80 EE 00 02 02 2F 11", kUnsetTimeMode},
      {"delete file 0", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // With id 0 the data is left out and P2 becomes 01. The first generation would send the
         // zero id instead.
         return b.BuildDeleteFile(pb, pul, 0);
       }),
       "80 EE 00 01 00", kUnsetTimeMode},
      {"delete DF 4F02", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildDeleteDF(pb, pul, 0x4F02);
       }),
       "80 EE 00 02 02 4F 02", kUnsetTimeMode},
      {"delete DF 0", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // Unlike the first generation, this is not the same command as erase DF, which keeps P2
         // at 00.
         return b.BuildDeleteDF(pb, pul, 0);
       }),
       "80 EE 00 01 00", kUnsetTimeMode},
      {"erase DF", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildEraseDF(pb, pul);
       }),
       "80 EE 00 00 00", kUnsetTimeMode},
      {"select 3F00", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildSelectFile(pb, pul, 0x3F00);
       }),
       "00 A4 00 00 02 3F 00", kUnsetTimeMode},
      {"free space", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         // P1 selects the question in this generation: 01 asks for the free space and 00, in the
         // next row, for the total.
         return b.BuildGetFreeSpace(pb, pul);
       }),
       "80 26 01 00 00", kUnsetTimeMode},
      {"total space", Plain([](const ICommandBuilder& b, uint8_t* pb, uint32_t* pul) {
         return b.BuildGetTotalSpace(pb, pul);
       }),
       "80 26 00 00 00", kUnsetTimeMode},
  };
  CheckTable(*GetCommandBuilder(0x0200), cases);
}

// The high byte of the version decides, and it must be exactly 01. 0x0100 to 0x01FF give the first
// generation, while 0x1100 and 0x2101 do not, although a 1 appears in them. Anything else, 0
// included, gives the second.
TEST(CommandBuilder, VersionPicksGeneration) {
  struct {
    uint16_t wVersion;
    bool bFirstGeneration;
  } const cases[] = {
      {0x0102, true},  {0x0100, true},  {0x01FF, true},   {0x0200, false},
      {0x0001, false}, {0x1100, false}, {0x0000, false},  {0xFFFF, false},
      {0x0101, true},  {0x2101, false}, {0x00FF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wVersion);
    ICommandBuilder* pBuilder = GetCommandBuilder(c.wVersion);
    ASSERT_NE(pBuilder, nullptr);
    EXPECT_EQ(dynamic_cast<CCommandBuilderV1*>(pBuilder) != nullptr, c.bFirstGeneration);
    // Together with the line above this makes sure that the builder is of one generation and not
    // the other.
    EXPECT_EQ(dynamic_cast<CCommandBuilderV2*>(pBuilder) != nullptr, !c.bFirstGeneration);
  }
  // Versions of one generation return the same object. It is shared, so a caller must not delete
  // it.
  EXPECT_EQ(GetCommandBuilder(0x0102), GetCommandBuilder(0x0100));
  EXPECT_EQ(GetCommandBuilder(0x0200), GetCommandBuilder(0));
}

// An unknown class and an oversized file have different error codes, and both generations must
// agree on them. The size limit also holds for class 1, although the second generation does not
// send that size.
TEST(CommandBuilder, CreateFileRefusals) {
  for (uint16_t wVersion : {uint16_t{0x0100}, uint16_t{0x0200}}) {
    SCOPED_TRACE(wVersion);
    const ICommandBuilder& b = *GetCommandBuilder(wVersion);
    std::array<uint8_t, 64> buf;
    buf.fill(0xAA);
    struct {
      QVCREATEFILEPARAM param;
      // Without the size check, 0x10400 would lose its top bit in two bytes and create a file of
      // 0x0400, a size that looks valid.
      QVRESULT rv;
    } const cases[] = {
        {Record(8, 0x100, 0xF0, 0xF0, 0, 0), QVR_INVALID_HANDLE},
        {Record(0xFFFFFFFF, 0x100, 0xF0, 0xF0, 0, 0), QVR_INVALID_HANDLE},
        // Would no longer fit the command's two size bytes.
        {Record(2, 0x10000, 0xF0, 0xF0, 0, 0), QVR_INVALID_PARAM},
        {Record(3, 0x10400, 0xEF, 0xF2, 0, 0xF0), QVR_INVALID_PARAM},
        {Record(1, 0x10000, 0xF0, 0xF0, 0, 0), QVR_INVALID_PARAM},
    };
    for (const auto& c : cases) {
      uint32_t ulLen = buf.size();
      uint32_t dwTimeMode = kUnsetTimeMode;
      EXPECT_EQ(b.QVCreateFile(buf.data(), &ulLen, &dwTimeMode, 0x5E01, &c.param), c.rv);
      EXPECT_EQ(ulLen, buf.size());
      EXPECT_EQ(dwTimeMode, kUnsetTimeMode);
    }
    // The buffer is not refilled between the cases, so one look at the end covers them all.
    for (uint8_t x : buf) ASSERT_EQ(x, 0xAA);

    // A valid record, so that the null pointer is the one reason for each refusal below.
    const QVCREATEFILEPARAM param = Record(2, 0x100, 0xF0, 0xF0, 0, 0);
    uint32_t ulLen = buf.size();
    uint32_t dwTimeMode = 0;
    EXPECT_EQ(b.QVCreateFile(nullptr, &ulLen, &dwTimeMode, 1, &param), QVR_INVALID_PARAM);
    EXPECT_EQ(b.QVCreateFile(buf.data(), nullptr, &dwTimeMode, 1, &param), QVR_INVALID_PARAM);
    EXPECT_EQ(b.QVCreateFile(buf.data(), &ulLen, nullptr, 1, &param), QVR_INVALID_PARAM);
    EXPECT_EQ(b.QVCreateFile(buf.data(), &ulLen, &dwTimeMode, 1, nullptr), QVR_INVALID_PARAM);
    // The same null checks apply to a command that takes no record.
    EXPECT_EQ(b.BuildSelectFile(nullptr, &ulLen, 1), QVR_INVALID_PARAM);
    EXPECT_EQ(b.BuildSelectFile(buf.data(), nullptr, 1), QVR_INVALID_PARAM);
  }
}

// The first generation needs 5 header bytes and 24 data bytes, so 28 is refused and 29 accepted.
TEST(CommandBuilder, CreateMFNeedsItsWholeLength) {
  std::array<uint8_t, 29> buf;
  buf.fill(0xAA);
  uint32_t ulLen = 28;
  EXPECT_EQ(GetCommandBuilder(0x0100)->BuildCreateMF(buf.data(), &ulLen, 1, 2, 3),
            QVR_INVALID_PARAM);
  EXPECT_EQ(ulLen, 28u);
  ulLen = 29;
  ASSERT_EQ(GetCommandBuilder(0x0100)->BuildCreateMF(buf.data(), &ulLen, 1, 2, 3), QVR_OK);
  EXPECT_EQ(ulLen, 29u);
  // The last data byte is the builder's, not left over from the caller.
  EXPECT_EQ(buf[28], 0x00);

  // The second generation has 22 data bytes, so its limit is 5 + 22 = 27.
  ulLen = 26;
  EXPECT_EQ(GetCommandBuilder(0x0200)->BuildCreateMF(buf.data(), &ulLen, 1, 2, 3),
            QVR_INVALID_PARAM);
  ulLen = 27;
  EXPECT_EQ(GetCommandBuilder(0x0200)->BuildCreateMF(buf.data(), &ulLen, 1, 2, 3), QVR_OK);
  EXPECT_EQ(ulLen, 27u);
}

TEST(CommandBuilder, ParseFileInfo) {
  const std::vector<uint8_t> reply = HexBytes("01 02 03 04 05 06 07 08 09 0A");
  // Distinct start values, so that a field the parser skips can be told from one it filled.
  const QVFILEINFO unset{0xDEAD, 0xBEEF, 0xCAFE, 0x11, 0x22, 0x33, 0x44};

  QVFILEINFO info = unset;
  ASSERT_EQ(GetCommandBuilder(0x0100)->ParseFileInfo(reply.data(), 10, &info), QVR_OK);
  // The first generation reads three two-byte numbers, high byte first, and then four single
  // bytes: ten bytes in all.
  EXPECT_EQ(info.dwF0, 0x0102u);
  EXPECT_EQ(info.dwF1, 0x0304u);
  EXPECT_EQ(info.dwF2, 0x0506u);
  EXPECT_EQ((std::array{info.bB0, info.bB1, info.bB2, info.bB3}),
            (std::array<uint8_t, 4>{0x07, 0x08, 0x09, 0x0A}));

  info = unset;
  ASSERT_EQ(GetCommandBuilder(0x0200)->ParseFileInfo(reply.data(), 10, &info), QVR_OK);
  // The second generation reads three-byte numbers. There is room for two of them before the
  // single bytes, so 01 02 03 goes into both dwF0 and dwF1, and 04 05 06 into dwF2.
  EXPECT_EQ(info.dwF0, 0x010203u);
  EXPECT_EQ(info.dwF1, 0x010203u);
  EXPECT_EQ(info.dwF2, 0x040506u);
  EXPECT_EQ((std::array{info.bB0, info.bB1, info.bB2, info.bB3}),
            (std::array<uint8_t, 4>{0x07, 0x08, 0x09, 0x0A}));

  // B0 == 1 on entry: the second generation keeps the caller's F0.
  info = unset;
  info.bB0 = 1;
  ASSERT_EQ(GetCommandBuilder(0x0200)->ParseFileInfo(reply.data(), 10, &info), QVR_OK);
  EXPECT_EQ(info.dwF0, 0xDEADu);
  EXPECT_EQ(info.dwF1, 0x010203u);
  // bB0 is an input as well as an output: the parser has to look at it before storing the reply's
  // 07. A caller that wants dwF0 kept must set it to 1 again before each call.
  EXPECT_EQ(info.bB0, 0x07);

  // A longer reply is read from its first ten bytes.
  std::vector<uint8_t> longer = reply;
  longer.push_back(0xFF);
  info = unset;
  ASSERT_EQ(GetCommandBuilder(0x0100)->ParseFileInfo(longer.data(), 11, &info), QVR_OK);
  // The tenth byte, not the FF added after it: the single bytes are counted from the start of the
  // reply, not from its end.
  EXPECT_EQ(info.bB3, 0x0A);

  for (uint16_t wVersion : {uint16_t{0x0100}, uint16_t{0x0200}}) {
    SCOPED_TRACE(wVersion);
    for (uint32_t ulLen : {0u, 1u, 9u}) {
      // Exactly ulLen bytes, so that a read past them shows under ASan.
      const std::vector<uint8_t> shortReply(reply.begin(), reply.begin() + ulLen);
      info = unset;
      // A reply under ten bytes is refused before any field is stored, so the caller never sees a
      // half-filled structure.
      EXPECT_EQ(GetCommandBuilder(wVersion)->ParseFileInfo(shortReply.data(), ulLen, &info),
                QVR_DATA_ERROR);
      EXPECT_EQ(info.dwF0, unset.dwF0);
      EXPECT_EQ(info.dwF1, unset.dwF1);
      EXPECT_EQ(info.bB0, unset.bB0);
    }
    EXPECT_EQ(GetCommandBuilder(wVersion)->ParseFileInfo(nullptr, 10, &info), QVR_INVALID_PARAM);
    EXPECT_EQ(GetCommandBuilder(wVersion)->ParseFileInfo(reply.data(), 10, nullptr),
              QVR_INVALID_PARAM);
  }
}

// The first generation has no total-space command, so its parser ignores the reply and reports
// 65536 for whatever length it is given, even with a null pointer. The second reads the number
// from the reply.
TEST(CommandBuilder, ParseTotalSpace) {
  const std::vector<uint8_t> reply = HexBytes("12 34 56 78 9A");
  const ICommandBuilder& v1 = *GetCommandBuilder(0x0100);
  const ICommandBuilder& v2 = *GetCommandBuilder(0x0200);

  for (uint32_t ulLen : {0u, 1u, 2u, 5u}) {
    uint32_t ulTotal = 0;
    EXPECT_EQ(v1.ParseTotalSpace(reply.data(), ulLen, &ulTotal), QVR_OK);
    EXPECT_EQ(ulTotal, 65536u);
  }
  uint32_t ulTotal = 0;
  EXPECT_EQ(v1.ParseTotalSpace(nullptr, 0, &ulTotal), QVR_OK);
  EXPECT_EQ(ulTotal, 65536u);

  // The reply is one number of 2 to 4 bytes, high byte first, so three bytes 12 34 56 give
  // 0x123456. Other lengths are refused, and the 7 set before the call must survive.
  struct {
    uint32_t ulLen;
    QVRESULT rv;
    uint32_t ulTotal;
  } const cases[] = {
      {0, QVR_DATA_ERROR, 7},      {1, QVR_DATA_ERROR, 7},        {2, QVR_OK, 0x1234},
      {3, QVR_OK, 0x123456},       {4, QVR_OK, 0x12345678},       {5, QVR_DATA_ERROR, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ulLen);
    ulTotal = 7;
    EXPECT_EQ(v2.ParseTotalSpace(reply.data(), c.ulLen, &ulTotal), c.rv);
    EXPECT_EQ(ulTotal, c.ulTotal);
  }
  EXPECT_EQ(v2.ParseTotalSpace(reply.data(), 2, nullptr), QVR_INVALID_PARAM);
  // Ignoring the reply does not excuse a null result pointer.
  EXPECT_EQ(v1.ParseTotalSpace(reply.data(), 2, nullptr), QVR_INVALID_PARAM);
}

TEST(CommandBuilder, Conversions) {
  const std::vector<uint8_t> bytes = HexBytes("01 02 03 04 05");
  EXPECT_EQ(CCommandBuilder::BytesToUInt(bytes.data(), 0), 0u);
  EXPECT_EQ(CCommandBuilder::BytesToUInt(bytes.data(), 1), 0x01u);
  EXPECT_EQ(CCommandBuilder::BytesToUInt(bytes.data(), 2), 0x0102u);
  EXPECT_EQ(CCommandBuilder::BytesToUInt(bytes.data(), 3), 0x010203u);
  EXPECT_EQ(CCommandBuilder::BytesToUInt(bytes.data(), 4), 0x01020304u);
  // Five bytes do not fit 32 bits. The result is 0, not a cut value, so 0 can mean a real zero, an
  // empty input, a null pointer or too many bytes.
  EXPECT_EQ(CCommandBuilder::BytesToUInt(bytes.data(), 5), 0u);
  EXPECT_EQ(CCommandBuilder::BytesToUInt(nullptr, 2), 0u);

  std::array<uint8_t, 4> out{};
  // The last argument counts characters and the result counts bytes: 6 digits give 3.
  EXPECT_EQ(CCommandBuilder::HexToBytes(out.data(), "0aFf80", 6), 3u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0x0A, 0xFF, 0x80, 0x00}));
  out.fill(0);
  // An odd last digit is dropped: "ABC" gives the byte AB and a count of 1. HexStringToBytes in
  // the device helpers refuses such text.
  EXPECT_EQ(CCommandBuilder::HexToBytes(out.data(), "ABC", 3), 1u);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0x00);
  out.fill(0);
  // One bad digit voids the whole text. The count is 0 and the valid pair "12" before it must not
  // show up in the output.
  EXPECT_EQ(CCommandBuilder::HexToBytes(out.data(), "12zz", 4), 0u);
  EXPECT_EQ(out[0], 0x00);
}

}  // namespace
