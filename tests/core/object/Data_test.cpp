/*
 * Follows data objects from template to card and back on a virtual card. Create keeps an object in
 * memory only, or writes a record file and marks its byte in the data directory, or, for the label
 * CONTAINER, makes a container instead. Destroy undoes those steps. The tests compare attributes
 * with file contents, or the whole card image with one taken earlier, and inject card errors to
 * see what state is left between two steps.
 */
#include "core/object/Data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ObjectTestFixture.h"
#include "core/container/ContainerFile.h"
#include "support/HexBytes.h"

namespace {

using objtest::Ask;
using objtest::Bytes;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::ReadText;
using objtest::Tmpl;
using qvtest::HexBytes;

class DataObjectTest : public objtest::ObjectTest {
 protected:
  ObjectPtr NewData() { return ObjectPtr(new CData(m_pToken)); }
  // A token data object: the class, CKA_TOKEN and a label.
  static Tmpl& TokenData(Tmpl& t, const std::string& label) {
    return t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label);
  }
};

TEST_F(DataObjectTest, TokenObjectWritesItsRecordIntoTheFirstFreeFile) {
  // The first two directory bytes are marked used, so the third is the first free one. Byte index
  // 2 stands for file 0xEF61 + 2 = 0xEF63.
  Poke(QV_DATA_DIR_FILE_ID, 0, {1, 1});
  ObjectPtr data = NewData();
  Tmpl t;
  TokenData(t, "abc").Bool(CKA_PRIVATE, false).Raw(CKA_VALUE, {1, 2});
  ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);

  // The record is 01, a two-byte length with the high byte first, then items of tag, two-byte
  // length and value. Length 0x15 is 21, the bytes from the label item to the end. The tags come
  // in the order 1 label, 2 application, 5 CKA_PRIVATE, 3 object id, 4 value, and absent items are
  // written with length 0.
  Bytes expected = HexBytes("01 00 15 01 00 03 61 62 63 02 00 00 05 00 01 00 03 00 00 04 00 02 01 02");
  // 24 record bytes and 16 zero bytes make up the file's 40.
  expected.resize(40, 0);
  EXPECT_EQ(File(0xEF63), expected);
  EXPECT_EQ(File(QV_DATA_DIR_FILE_ID)[2], 1);
  // CKA_QVFID is read out low byte first, so 0xEF63 gives 63 EF.
  EXPECT_EQ(Read(*data, CKA_QVFID), Bytes({0x63, 0xEF}));
  EXPECT_EQ(ReadText(*data, CKA_LABEL), "abc");
  EXPECT_EQ(Read(*data, CKA_VALUE), Bytes({1, 2}));
}

TEST_F(DataObjectTest, EveryItemIsWrittenInItsOrderWithTheLabelsOwnLength) {
  ObjectPtr data = NewData();
  Tmpl t;
  // CONTAINERS only begins like the label that makes a container, so this stays an ordinary data
  // object.
  TokenData(t, "CONTAINERS").Bool(CKA_PRIVATE, true).Text(CKA_APPLICATION, "app").Raw(CKA_OBJECT_ID, {6, 1, 42});
  ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
  Bytes expected = HexBytes(
      "01 00 20 01 00 0A 43 4F 4E 54 41 49 4E 45 52 53 02 00 03 61 70 70 05 00 01 01 03 00 03 06 01 2A 04 00 00");
  expected.resize(expected.size() + 16, 0);
  EXPECT_EQ(File(0xEF61), expected);
}

TEST_F(DataObjectTest, RefusalsLeaveTheCardAsItWas) {
  struct Case {
    const char* what;
    uint32_t rv;
    void (*add)(Tmpl&);
  };
  // A value of 32767 bytes is one under the refused size, but two of them come to 65534 bytes
  // before any item headers, and that total is refused.
  const Case cases[] = {
      {"a label of 261 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
       [](Tmpl& t) { t.Text(CKA_LABEL, std::string(261, 'l')); }},
      {"a value of 32768 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [](Tmpl& t) { t.Raw(CKA_VALUE, Bytes(32768, 1)); }},
      {"an application of 32768 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
       [](Tmpl& t) { t.Raw(CKA_APPLICATION, Bytes(32768, 1)); }},
      {"items that do not fit a card file", CKR_ATTRIBUTE_VALUE_INVALID,
       [](Tmpl& t) { t.Raw(CKA_APPLICATION, Bytes(32767, 1)).Raw(CKA_VALUE, Bytes(32767, 2)); }},
      {"a key file id", CKR_ATTRIBUTE_VALUE_INVALID, [](Tmpl& t) { t.U16(CKA_QVFID, 0x2F11); }},
      {"a two-byte CKA_PRIVATE", CKR_BUFFER_TOO_SMALL, [](Tmpl& t) { t.U16(CKA_PRIVATE, 1); }},
      {"an empty CKA_CLASS", CKR_ATTRIBUTE_VALUE_INVALID, [](Tmpl& t) { t.Empty(CKA_CLASS); }},
      {"a modulus", CKR_ATTRIBUTE_TYPE_INVALID, [](Tmpl& t) { t.Raw(CKA_MODULUS, {1}); }},
  };
  const std::string before = Image();
  for (const Case& c : cases) {
    ObjectPtr data = NewData();
    Tmpl t;
    t.Bool(CKA_TOKEN, true);
    c.add(t);
    EXPECT_EQ(data->Create(t.Data(), t.Count()), c.rv) << c.what;
    EXPECT_EQ(Image(), before) << c.what;
  }
  // A full directory: 49 and no write.
  Poke(QV_DATA_DIR_FILE_ID, 0, Bytes(20, 1));
  const std::string full = Image();
  m_pCard->ClearTrace();
  ObjectPtr data = NewData();
  Tmpl t;
  TokenData(t, "x");
  EXPECT_EQ(data->Create(t.Data(), t.Count()), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Image(), full);
  // An unchanged image would not rule out a file made and then deleted, so the trace is also
  // checked for writes (00 D6) and file creation (80 E0).
  EXPECT_EQ(Count("00 D6") + Count("80 E0"), 0u);
}

TEST_F(DataObjectTest, AFailedWriteTakesTheNewFileAway) {
  struct Case {
    const char* what;
    uint32_t nth;  // which plain write fails: 1 fills the new file, 2 the record, 3 the directory byte
  };
  for (const Case& c : {Case{"the record", 2}, Case{"the directory byte", 3}}) {
    const Bytes dir = File(QV_DATA_DIR_FILE_ID);
    // Both failures come after the file exists: at write 2 it has no record yet, at write 3 the
    // record is complete but the directory does not name it. Create has to delete the file in
    // either case.
    m_pCard->AddInjection({{0x00, 0xD6}, c.nth, 1, 0x6581, {}});
    ObjectPtr data = NewData();
    Tmpl t;
    TokenData(t, "x").Raw(CKA_VALUE, {9});
    // A card error during Create is reported as CKR_DATA_INVALID, whereas Destroy passes the
    // card's status on through QvCardStatus.
    EXPECT_EQ(data->Create(t.Data(), t.Count()), CKR_DATA_INVALID) << c.what;
    EXPECT_FALSE(Exists(0xEF61)) << c.what;
    EXPECT_EQ(File(QV_DATA_DIR_FILE_ID), dir) << c.what;
    EXPECT_EQ(Read(*data, CKA_QVFID), Bytes({0, 0})) << c.what;
    m_pCard->ClearInjections();
  }
}

TEST_F(DataObjectTest, ObjectsWithAFileIdOrOfTheSessionStayOffTheCard) {
  for (bool bToken : {true, false}) {
    m_pCard->ClearTrace();
    ObjectPtr data = NewData();
    Tmpl t;
    t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, bToken).Text(CKA_LABEL, "listed").Raw(CKA_VALUE, {1});
    // A token object that comes with a file id is taken as already stored, so Create sends nothing
    // to the card.
    if (bToken) t.U16(CKA_QVFID, 0xEF65);
    ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
    if (!bToken) {
      // release() takes the pointer out of ObjectPtr, so no Release follows a Destroy that
      // succeeded.
      EXPECT_EQ(data.release()->Destroy(), CKR_OK);
    }
    EXPECT_TRUE(tokentest::Commands(*m_pCard).empty()) << bToken;
  }
}

TEST_F(DataObjectTest, DestroyRemovesTheFileAndItsDirectoryByteEvenWithoutAValue) {
  for (bool bValue : {true, false}) {
    ObjectPtr data = NewData();
    Tmpl t;
    TokenData(t, "gone");
    if (bValue) t.Raw(CKA_VALUE, {1, 2, 3});
    ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
    // The second round gets 0xEF61 again, which works only if the first one freed the directory
    // byte.
    ASSERT_TRUE(Exists(0xEF61));
    EXPECT_EQ(data.release()->Destroy(), CKR_OK) << bValue;
    EXPECT_FALSE(Exists(0xEF61)) << bValue;
    EXPECT_EQ(File(QV_DATA_DIR_FILE_ID)[0], 0) << bValue;
  }
}

TEST_F(DataObjectTest, ADestroyTheCardRefusesKeepsTheObject) {
  ObjectPtr data = NewData();
  Tmpl t;
  TokenData(t, "kept").Raw(CKA_VALUE, {7});
  ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
  const uint32_t h = data->GetHandle();
  // The first plain write in Destroy is the one that clears the directory byte. Deleting the file
  // is a different command and has gone through by then.
  m_pCard->AddInjection({{0x00, 0xD6}, 1, 1, 0x6581, {}});
  // A failed Destroy leaves the object registered under its handle and still owned by data, so
  // release() waits for the second attempt.
  EXPECT_EQ(data->Destroy(), QvCardStatus(0x6581));
  EXPECT_EQ(CTokenMgr::GetInstance()->GetObject(h), data.get());
  EXPECT_EQ(Read(*data, CKA_VALUE), Bytes({7}));
  // The file is gone but the directory still names it: a second attempt
  // frees the byte.
  EXPECT_FALSE(Exists(0xEF61));
  EXPECT_EQ(File(QV_DATA_DIR_FILE_ID)[0], 1);
  EXPECT_EQ(data.release()->Destroy(), CKR_OK);
  EXPECT_EQ(File(QV_DATA_DIR_FILE_ID)[0], 0);
  EXPECT_EQ(CTokenMgr::GetInstance()->GetObject(h), nullptr);
}

TEST_F(DataObjectTest, AContainerObjectMakesAndDeletesItsContainer) {
  ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
  // Record 0 is set up as in use, with a name and state 1, so that "old" collides below and the
  // new container must take record 1.
  Poke(QV_CONTAINER_INFO_FILE_ID, 0, Bytes{'o', 'l', 'd'});
  Poke(QV_CONTAINER_INFO_FILE_ID, QV_CI_STATE, {1});
  struct Case {
    const char* what;
    Bytes value;
    uint32_t rv;
  };
  const Case refused[] = {
      {"no name", {}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"a name of 65 characters", Bytes(65, 'n'), CKR_ATTRIBUTE_VALUE_INVALID},
      {"bytes after the terminator", {'a', 0, 'b'}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"a name in use", {'o', 'l', 'd'}, QVR_CONTAINER_EXISTS},
  };
  const std::string image = Image();
  for (const Case& c : refused) {
    ObjectPtr data = NewData();
    Tmpl t;
    TokenData(t, "CONTAINER").Raw(CKA_VALUE, c.value);
    EXPECT_EQ(data->Create(t.Data(), t.Count()), c.rv) << c.what;
    EXPECT_EQ(Image(), image) << c.what;
  }

  ObjectPtr data = NewData();
  Tmpl t;
  TokenData(t, "CONTAINER").Text(CKA_VALUE, "work");
  ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
  // The id is the record index plus one, low byte first, so record 1 gives 2.
  EXPECT_EQ(Read(*data, CKA_QVFID), Bytes({2, 0}));  // record 1, the first free one
  const Bytes file = File(QV_CONTAINER_INFO_FILE_ID);
  const Bytes record(file.begin() + QV_CONTAINER_RECORD_SIZE, file.begin() + 2 * QV_CONTAINER_RECORD_SIZE);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 4), "work");
  EXPECT_EQ(record[QV_CI_STATE], 1);
  EXPECT_FALSE(Exists(0xEF61));  // no data file
  EXPECT_TRUE(Exists(0x2F13));   // the container's key files

  EXPECT_EQ(data.release()->Destroy(), CKR_OK);
  EXPECT_EQ(File(QV_CONTAINER_INFO_FILE_ID)[QV_CONTAINER_RECORD_SIZE + QV_CI_STATE], 0);
  EXPECT_FALSE(Exists(0x2F13));
}

TEST_F(DataObjectTest, SetCopyAndGenerateRules) {
  ObjectPtr data = NewData();
  Tmpl t;
  t.U32(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "ABCDEF").Bool(CKA_MODIFIABLE, true);
  ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
  struct Case {
    const char* what;
    uint32_t rv;
    void (*add)(Tmpl&);
  };
  // Read-only holds even when the new value equals the old one, as with CKA_CLASS, while
  // CKA_KEY_TYPE, which a data object does not have, gives CKR_ATTRIBUTE_TYPE_INVALID.
  const Case sets[] = {
      {"CKA_TOKEN", CKR_ATTRIBUTE_READ_ONLY, [](Tmpl& s) { s.Bool(CKA_TOKEN, true); }},
      {"CKA_PRIVATE", CKR_ATTRIBUTE_READ_ONLY, [](Tmpl& s) { s.Bool(CKA_PRIVATE, true); }},
      {"CKA_CLASS", CKR_ATTRIBUTE_READ_ONLY, [](Tmpl& s) { s.U32(CKA_CLASS, CKO_DATA); }},
      {"CKA_KEY_TYPE", CKR_ATTRIBUTE_TYPE_INVALID, [](Tmpl& s) { s.U32(CKA_KEY_TYPE, 0); }},
      {"a shorter label", CKR_OK, [](Tmpl& s) { s.Text(CKA_LABEL, "XY"); }},
  };
  for (const Case& c : sets) {
    Tmpl s;
    c.add(s);
    EXPECT_EQ(data->SetAttributeValue(s.Data(), s.Count()), c.rv) << c.what;
  }
  EXPECT_EQ(ReadText(*data, CKA_LABEL), "XY");
  Tmpl gen;
  gen.U32(CKA_CLASS, CKO_DATA);
  EXPECT_EQ(data->Generate(gen.Data(), gen.Count()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(data->Unwrap(gen.Data(), gen.Count()), CKR_ARGUMENTS_BAD);

  // A copy that makes the object unmodifiable; then no set passes.
  Tmpl frozen;
  // The copy takes these entries over the source's and the rest from the source, which is why the
  // label set above reappears in it.
  frozen.Bool(CKA_MODIFIABLE, false).Raw(CKA_VALUE, {5});
  IObject* pCopy = nullptr;
  ASSERT_EQ(data->Copy(frozen.Data(), frozen.Count(), &pCopy), CKR_OK);
  ObjectPtr copy(pCopy);
  EXPECT_EQ(ReadText(*copy, CKA_LABEL), "XY");
  EXPECT_EQ(Read(*copy, CKA_VALUE), Bytes({5}));
  EXPECT_EQ(Read(*data, CKA_VALUE), Bytes{});
  EXPECT_NE(copy->GetHandle(), data->GetHandle());
  Tmpl relabel;
  relabel.Text(CKA_LABEL, "no");
  EXPECT_EQ(copy->SetAttributeValue(relabel.Data(), relabel.Count()), CKR_ATTRIBUTE_READ_ONLY);
  Tmpl classCopy;
  classCopy.U32(CKA_CLASS, CKO_DATA);
  EXPECT_EQ(data->Copy(classCopy.Data(), classCopy.Count(), &pCopy), CKR_ATTRIBUTE_READ_ONLY);
  // pCopy still held the first copy's address, so the null shows that a failed Copy clears its
  // output.
  EXPECT_EQ(pCopy, nullptr);
}

TEST_F(DataObjectTest, MatchingAndReadingOut) {
  ObjectPtr data = NewData();
  Tmpl t;
  t.U32(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "lbl").Text(CKA_APPLICATION, "app").Raw(CKA_VALUE, {1, 2});
  ASSERT_EQ(data->Create(t.Data(), t.Count()), CKR_OK);
  struct Case {
    const char* what;
    void (*add)(Tmpl&);
    bool match;
  };
  // Values match only with equal length and bytes, so "ap" and "apps" both miss "app". An object
  // id that is not held does not match even an empty request, while CKA_TOKEN false and
  // CKA_MODIFIABLE true match as defaults that the template did not set.
  const Case cases[] = {
      {"the application", [](Tmpl& m) { m.Text(CKA_APPLICATION, "app"); }, true},
      {"a longer application", [](Tmpl& m) { m.Text(CKA_APPLICATION, "apps"); }, false},
      {"a shorter application", [](Tmpl& m) { m.Text(CKA_APPLICATION, "ap"); }, false},
      {"no object id held", [](Tmpl& m) { m.Empty(CKA_OBJECT_ID); }, false},
      {"label and class", [](Tmpl& m) { m.Text(CKA_LABEL, "lbl").U32(CKA_CLASS, CKO_DATA); }, true},
      {"the label with its NUL", [](Tmpl& m) { m.Raw(CKA_LABEL, {'l', 'b', 'l', 0}); }, false},
      {"CKA_TOKEN false", [](Tmpl& m) { m.Bool(CKA_TOKEN, false); }, true},
      {"CKA_PRIVATE as four bytes", [](Tmpl& m) { m.U32(CKA_PRIVATE, 0); }, false},
      {"CKA_MODIFIABLE", [](Tmpl& m) { m.Bool(CKA_MODIFIABLE, true); }, true},
      {"an unknown type", [](Tmpl& m) { m.Raw(CKA_MODULUS, {1}); }, false},
  };
  for (const Case& c : cases) {
    Tmpl m;
    c.add(m);
    EXPECT_EQ(data->IsMatch(m.Data(), m.Count()), c.match) << c.what;
  }

  Ask label(CKA_LABEL, 16), modulus(CKA_MODULUS, 16), value(CKA_VALUE, 16);
  CK_ATTRIBUTE three[] = {label.Record(), modulus.Record(), value.Record()};
  // The unknown type sets the return code but does not stop the work: the records on both sides
  // are filled, and its own length becomes CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(data->GetAttributeValue(three, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(three[0].ulValueLen, 3u);
  EXPECT_EQ(three[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(three[2].ulValueLen, 2u);
  EXPECT_EQ(std::memcmp(three[2].pValue, "\x01\x02", 2), 0);
  uint32_t ulSize = 0;
  EXPECT_EQ(data->GetObjectSize(&ulSize), CKR_OK);
  // The size is that of the value, 2 bytes; the label and application do not count.
  EXPECT_EQ(ulSize, 2u);
}

}  // namespace
