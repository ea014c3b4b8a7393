/*
 * Pins down how CAttributeMap takes in, changes and gives out PKCS#11 attributes, and what
 * COwnedTemplate owns. The tests build a template with Tmpl, load it through Insert or the
 * constructor, then read single values or copy the entries out. An entry can be absent, present
 * but empty, or filled, and the expected results keep these states apart. Copying everything out
 * takes two calls: one for the count, then one to fill a template allocated to that size.
 */
#include "core/object/AttributeMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TemplateBuilder.h"
#include "core/token/Pkcs11Values.h"

namespace {

using objtest::Bytes;
using objtest::Tmpl;

// An absent type comes back as DE AD, so a test can tell it from an entry that is present but
// empty, which gives no bytes.
Bytes ValueOf(const CAttributeMap& map, uint32_t type) {
  const plat::CSecureBuffer* p = map.Value(type);
  return p == nullptr ? Bytes{0xDE, 0xAD} : Bytes(p->data(), p->data() + p->size());
}

TEST(AttributeMap, InsertRefusesUnknownTypesAndDuplicatesKeepingWhatCameBefore) {
  struct Case {
    const char* what;
    uint32_t second;
    uint32_t rv;
  };
  const Case cases[] = {
      {"a second label", CKA_LABEL, CKR_TEMPLATE_INCONSISTENT},
      {"CKA_DERIVE_TEMPLATE", CKA_DERIVE_TEMPLATE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a type between ranges", 0x13, CKR_ATTRIBUTE_TYPE_INVALID},
      {"CKA_WRAP_TEMPLATE", CKA_WRAP_TEMPLATE, CKR_OK},
      {"CKA_ALLOWED_MECHANISMS", 0x40000600, CKR_OK},
      {"the first vendor type", 0x80000000, CKR_OK},
      {"the last vendor type", 0xFFFFFFFF, CKR_OK},
  };
  for (const Case& c : cases) {
    Tmpl t;
    // The record under test sits between two good ones. A refusal stops Insert there: the label
    // before it stays, CKA_VALUE after it is not reached, and nothing is rolled back.
    t.Text(CKA_LABEL, "first").Text(c.second, "second").Text(CKA_VALUE, "after");
    CAttributeMap map;
    EXPECT_EQ(map.Insert(t.Data(), t.Count()), c.rv) << c.what;
    EXPECT_EQ(ValueOf(map, CKA_LABEL), Bytes({'f', 'i', 'r', 's', 't'})) << c.what;
    EXPECT_EQ(map.Has(CKA_VALUE), c.rv == CKR_OK) << c.what;
    // The constructor reports the same through its out-parameter and keeps
    // the same entries.
    uint32_t rv = 0xFFFF;
    CAttributeMap built(t.Data(), t.Count(), &rv);
    EXPECT_EQ(rv, c.rv) << c.what;
    EXPECT_EQ(built.Size(), map.Size()) << c.what;
  }
}

TEST(AttributeMap, RecordsWithoutBytesMakeEmptyEntries) {
  uint8_t b = 7;
  Tmpl t;
  // Three ways to carry no bytes: a pointer with length 0, a length with no pointer, and neither.
  // Insert stores them all as empty entries, while SetAttribute refuses a length with no pointer.
  t.Record({CKA_LABEL, &b, 0}).Record({CKA_VALUE, nullptr, 5}).Record({CKA_ID, nullptr, 0});
  CAttributeMap map;
  ASSERT_EQ(map.Insert(t.Data(), t.Count()), CKR_OK);
  for (uint32_t type : {CKA_LABEL, CKA_VALUE, CKA_ID}) {
    uint8_t abBuf[4] = {1, 2, 3, 4};
    EXPECT_EQ(map.GetValue(type, abBuf, sizeof(abBuf)), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(map.Find(type), CKR_OK);
    COwnedTemplate out;
    ASSERT_EQ(CAttributeMap::AllocTemplate(&out, 1), CKR_OK);
    ASSERT_TRUE(out.Set(0, CKA_CLASS, "xyz", 3));
    EXPECT_EQ(map.Find(type, &out), CKR_OK);
    EXPECT_EQ(out[0].type, type);
    EXPECT_EQ(out[0].ulValueLen, 3u);  // only the type changes
  }
}

TEST(AttributeMap, GetValueIntoFixedFields) {
  Tmpl t;
  t.Byte(CKA_TOKEN, 1).Text(CKA_LABEL, "ABCDE");
  CAttributeMap map(t.Data(), t.Count());
  struct Case {
    uint32_t type;
    uint32_t rv;
    Bytes after;
  };
  const Case cases[] = {
      {CKA_PRIVATE, CKR_OK, {9, 9, 9, 9}},   // absent: the preload stays
      {CKA_TOKEN, CKR_OK, {1, 0, 0, 0}},     // short value: zero-filled behind it
      {CKA_LABEL, CKR_BUFFER_TOO_SMALL, {9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    // The nines show which bytes GetValue wrote. The one-byte CKA_TOKEN gives 1, 0, 0, 0; the
    // five-byte label does not fit in 4 and leaves the buffer alone.
    Bytes buf(4, 9);
    EXPECT_EQ(map.GetValue(c.type, buf.data(), 4), c.rv) << c.type;
    EXPECT_EQ(buf, c.after) << c.type;
  }
}

TEST(AttributeMap, SetAttributeReplacesStoresAndEmpties) {
  Tmpl t;
  t.Text(CKA_LABEL, "ABCD").Empty(CKA_VALUE);
  CAttributeMap map(t.Data(), t.Count());
  struct Case {
    const char* what;
    CK_ATTRIBUTE a;
    uint32_t rv;
    uint32_t type;
    Bytes after;
  };
  char szSame[] = "ABCD";
  char szAB[] = "AB";
  char szV[] = "v";
  const Case cases[] = {
      {"the same bytes", {CKA_LABEL, szSame, 4}, CKR_OK, CKA_LABEL, {'A', 'B', 'C', 'D'}},
      {"a shorter value", {CKA_LABEL, szAB, 2}, CKR_OK, CKA_LABEL, {'A', 'B'}},
      {"a value on an empty entry", {CKA_VALUE, szV, 1}, CKR_OK, CKA_VALUE, {'v'}},
      {"an empty value", {CKA_VALUE, nullptr, 0}, CKR_OK, CKA_VALUE, {}},
      {"a length without a value", {CKA_LABEL, nullptr, 3}, CKR_ARGUMENTS_BAD, CKA_LABEL, {'A', 'B'}},
      {"a new type", {CKA_ID, szV, 1}, CKR_OK, CKA_ID, {'v'}},
      {"a refused type", {0x13, szV, 1}, CKR_ATTRIBUTE_TYPE_INVALID, 0x13, {0xDE, 0xAD}},
  };
  // The cases share one map and build on each other, so their order matters: the refused length
  // without a value expects AB, left there by the earlier shorter value.
  for (const Case& c : cases) {
    EXPECT_EQ(map.SetAttribute(&c.a), c.rv) << c.what;
    EXPECT_EQ(ValueOf(map, c.type), c.after) << c.what;
  }
  const uint8_t b = 1;
  // SetDefault answers CKR_OK even when the type is already there, but leaves the held value
  // alone.
  EXPECT_EQ(map.SetDefault(CKA_LABEL, &b, 1), CKR_OK);
  EXPECT_EQ(ValueOf(map, CKA_LABEL), Bytes({'A', 'B'}));
  EXPECT_EQ(map.SetDefault(CKA_TOKEN, &b, 1), CKR_OK);
  EXPECT_EQ(ValueOf(map, CKA_TOKEN), Bytes({1}));
  EXPECT_EQ(map.SetDefault(CKA_PRIVATE, nullptr, 0), CKR_OK);
  EXPECT_EQ(ValueOf(map, CKA_PRIVATE), Bytes{});
}

TEST(AttributeMap, AllAttributesCountsAndCopiesOnlyFilledEntriesInTypeOrder) {
  Tmpl t;
  t.Text(CKA_LABEL, "L").Empty(CKA_APPLICATION).U32(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "vv");
  CAttributeMap map(t.Data(), t.Count());
  uint32_t ulCount = 0;
  ASSERT_EQ(map.GetAllAttributes(nullptr, &ulCount), CKR_OK);
  // Four entries went in, but the empty CKA_APPLICATION is not counted, which leaves 3.
  EXPECT_EQ(ulCount, 3u);

  COwnedTemplate out;
  ASSERT_EQ(CAttributeMap::AllocTemplate(&out, ulCount), CKR_OK);
  ASSERT_EQ(map.GetAllAttributes(&out, &ulCount), CKR_OK);
  EXPECT_EQ(out[0].type, CKA_CLASS);
  EXPECT_EQ(out[1].type, CKA_LABEL);
  EXPECT_EQ(out[2].type, CKA_VALUE);
  EXPECT_EQ(std::string(static_cast<char*>(out[2].pValue), out[2].ulValueLen), "vv");
  // A template made from the count has no zeroed records: it goes into a
  // new map whole.
  CAttributeMap again;
  // A zeroed record would read as type 0, which is CKA_CLASS, and Insert refuses a type it already
  // holds.
  EXPECT_EQ(again.Insert(out.Data(), out.Count()), CKR_OK);
  EXPECT_EQ(again.Size(), 3u);
  // Filling again frees the old copies (LeakSanitizer watches).
  ASSERT_EQ(map.GetAllAttributes(&out, &ulCount), CKR_OK);

  COwnedTemplate shortOne;
  ASSERT_EQ(CAttributeMap::AllocTemplate(&shortOne, 2), CKR_OK);
  uint32_t ulShort = 2;
  EXPECT_EQ(map.GetAllAttributes(&shortOne, &ulShort), CKR_BUFFER_TOO_SMALL);
  // A count beyond what the template holds is bounded by it.
  uint32_t ulTooMany = 9;
  // The count claims 9 records but the template has 2, so going by the count would put the third
  // entry past its end.
  EXPECT_EQ(map.GetAllAttributes(&shortOne, &ulTooMany), CKR_BUFFER_TOO_SMALL);

  COwnedTemplate none;
  EXPECT_EQ(CAttributeMap::AllocTemplate(&none, 0), CKR_BUFFER_TOO_SMALL);
  CAttributeMap::FreeTemplate(out);
  EXPECT_EQ(out.Count(), 0u);
}

TEST(AttributeMap, GetAttributeReplacesTheOwnedRecordsValue) {
  Tmpl t;
  t.Text(CKA_LABEL, "label").Empty(CKA_VALUE);
  CAttributeMap map(t.Data(), t.Count());
  COwnedTemplate io;
  ASSERT_EQ(CAttributeMap::AllocTemplate(&io, 2), CKR_OK);
  ASSERT_TRUE(io.Set(0, CKA_LABEL, "old value", 9));
  ASSERT_TRUE(io.Set(1, CKA_VALUE, "old", 3));
  // The record's type is the question, and its old value gives way to a copy of the entry: 9 bytes
  // become the 5 of "label". An empty entry leaves a null pointer and length 0.
  EXPECT_EQ(map.GetAttribute(io, 0), CKR_OK);
  EXPECT_EQ(std::string(static_cast<char*>(io[0].pValue), io[0].ulValueLen), "label");
  EXPECT_EQ(map.GetAttribute(io, 1), CKR_OK);
  EXPECT_TRUE(io[1].pValue == nullptr);
  EXPECT_EQ(io[1].ulValueLen, 0u);
  ASSERT_TRUE(io.Set(1, CKA_ID, nullptr, 0));
  EXPECT_EQ(map.GetAttribute(io, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(map.Find(CKA_ID), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(AttributeMap, AnOwnedTemplateFreesOnlyWhatItAllocated) {
  // A caller that points a record at its own buffer keeps its buffer:
  // freeing the template must not touch it (ASan would see the free of a
  // stack address).
  COwnedTemplate tmpl;
  ASSERT_EQ(CAttributeMap::AllocTemplate(&tmpl, 2), CKR_OK);
  ASSERT_TRUE(tmpl.Set(0, CKA_LABEL, "abc", 3));
  char szOwn[] = "own";
  tmpl[1] = CK_ATTRIBUTE{CKA_VALUE, szOwn, 3};
  // The copy of "abc" can no longer be reached through pValue, so Free cannot go by the records'
  // pointers to find what it has to release.
  tmpl[0].pValue = szOwn;
  tmpl.Free();
  EXPECT_STREQ(szOwn, "own");
}

}  // namespace
