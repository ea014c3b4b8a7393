/*
 * Exercises the bare object base through a minimal subclass, then the free helpers for DER items,
 * attribute output, container names and label search. The base tests feed templates to the
 * object's entry points and check the return code together with what is left in the records. The
 * subclass raises and lowers a counter owned by the test, so a leaked clone or a missed release
 * shows up as a wrong number. Objects are made on the heap and end through their reference count.
 * The helper tests need no object and pair inputs with expected results, often in tables.
 */
#include "core/object/Object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "TemplateBuilder.h"
#include "core/TokenMgr.h"
#include "core/object/ObjectUtil.h"
#include "core/token/Pkcs11Values.h"
#include "support/HexBytes.h"

namespace {

using objtest::Ask;
using objtest::Bytes;
using objtest::Tmpl;

// The base alone, counting its live instances.
class CBareObject final : public QVK640::CObject {
 public:
  // Keeps the pointer for the destructor to write through, so the counter must outlive the object
  // and its clones.
  explicit CBareObject(int* pLive) : CObject(nullptr), m_pLive(pLive) { ++*m_pLive; }
  uint32_t Clone(IObject** ppObject) override {
    // The clone counts itself on the same counter, which is how a copy left behind would be
    // noticed. The class is the one thing carried over by hand.
    auto* pClone = new CBareObject(m_pLive);
    pClone->m_ulObjClass = m_ulObjClass;
    *ppObject = pClone;
    return CKR_OK;
  }

 private:
  // Private, so a test can neither delete the object nor put it on the stack; it has to let go
  // through Release or Destroy.
  ~CBareObject() override { --*m_pLive; }
  int* m_pLive;
};

TEST(ObjectBase, AnswersItsClassAndNothingElse) {
  int nLive = 0;
  auto* pObject = new CBareObject(&nLive);
  Tmpl t;
  t.U32(CKA_CLASS, CKO_SECRET_KEY);
  ASSERT_EQ(pObject->Create(t.Data(), t.Count()), CKR_OK);

  // One answerable type and one unknown type in a single call: the call fails as a whole, yet the
  // class record is still filled and the label record is marked unavailable.
  Ask cls(CKA_CLASS, 4), label(CKA_LABEL, 8);
  CK_ATTRIBUTE both[] = {cls.Record(), label.Record()};
  EXPECT_EQ(pObject->GetAttributeValue(both, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(both[0].ulValueLen, 4u);
  uint32_t ulClass = 0;
  std::memcpy(&ulClass, both[0].pValue, 4);
  EXPECT_EQ(ulClass, CKO_SECRET_KEY);
  EXPECT_EQ(both[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // Two bytes of room for a four-byte value. The length becomes the unavailable mark, not the size
  // that would have been needed.
  Ask small(CKA_CLASS, 2);
  EXPECT_EQ(pObject->GetAttributeValue(&small.Record(), 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.Len(), CK_UNAVAILABLE_INFORMATION);
  // Size 0 makes Ask pass a null buffer, which turns the request into a length question and
  // succeeds.
  Ask length(CKA_CLASS, 0);
  EXPECT_EQ(pObject->GetAttributeValue(&length.Record(), 1), CKR_OK);
  EXPECT_EQ(length.Len(), 4u);
  EXPECT_EQ(pObject->GetAttributeValue(nullptr, 1), CKR_ARGUMENTS_BAD);

  // Only the first record decides a match.
  Tmpl match, other;
  match.U32(CKA_CLASS, CKO_SECRET_KEY).Text(CKA_LABEL, "anything");
  other.Text(CKA_LABEL, "x").U32(CKA_CLASS, CKO_SECRET_KEY);
  EXPECT_TRUE(pObject->IsMatch(match.Data(), match.Count()));
  EXPECT_FALSE(pObject->IsMatch(other.Data(), other.Count()));
  EXPECT_TRUE(pObject->IsMatch(nullptr, 0));
  pObject->Release();
  EXPECT_EQ(nLive, 0);
}

TEST(ObjectBase, ValidationTable) {
  int nLive = 0;
  auto* pObject = new CBareObject(&nLive);
  Tmpl cls, clsLabel, label;
  cls.U32(CKA_CLASS, CKO_DATA);
  clsLabel.U32(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "l");
  label.Text(CKA_LABEL, "l");
  struct Case {
    uint32_t op;
    Tmpl* t;
    uint32_t rv;
  };
  // Operations 0 and 6 are outside the accepted ones and fail with a template that other
  // operations take. In the clsLabel row the class passes and the label after it still fails the
  // call, so checking does not stop at the first good record.
  const Case cases[] = {
      {SAFE_OBJ_ATTR_SET, &cls, CKR_ATTRIBUTE_READ_ONLY},      {SAFE_OBJ_ATTR_COPY, &cls, CKR_ATTRIBUTE_READ_ONLY},
      {SAFE_OBJ_ATTR_SET, &label, CKR_ATTRIBUTE_TYPE_INVALID}, {SAFE_OBJ_ATTR_CREATE, &cls, CKR_OK},
      {SAFE_OBJ_ATTR_GENERATE, &cls, CKR_OK},                  {SAFE_OBJ_ATTR_UNWRAP, &cls, CKR_OK},
      {SAFE_OBJ_ATTR_CREATE, &clsLabel, CKR_ATTRIBUTE_TYPE_INVALID},
      {0, &cls, CKR_ARGUMENTS_BAD},                            {6, &cls, CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pObject->IsValidateAttribute(c.op, c.t->Data(), c.t->Count()), c.rv) << c.op;
  }
  // Null records or a zero count are bad arguments here, whereas IsMatch accepts that pair as an
  // empty filter.
  EXPECT_EQ(pObject->IsValidateAttribute(SAFE_OBJ_ATTR_CREATE, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(pObject->IsValidateAttribute(SAFE_OBJ_ATTR_CREATE, cls.Data(), 0), CKR_ARGUMENTS_BAD);

  // A class must come from somewhere.
  Tmpl shortClass, longClass;
  // Both lengths are wrong but give different codes: no bytes is an invalid value, and five bytes
  // overrun the four-byte class.
  shortClass.Empty(CKA_CLASS);
  longClass.Raw(CKA_CLASS, Bytes(5, 0));
  EXPECT_EQ(pObject->Generate(shortClass.Data(), shortClass.Count()), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(pObject->Generate(longClass.Data(), longClass.Count()), CKR_BUFFER_TOO_SMALL);
  // The same label-only template fails differently by route: Unwrap objects to the label's type,
  // while SetAttrValue called directly reports the class that is absent.
  EXPECT_EQ(pObject->Unwrap(label.Data(), label.Count()), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(pObject->SetAttrValue(SAFE_OBJ_ATTR_CREATE, label.Data(), label.Count()), CKR_TEMPLATE_INCOMPLETE);
  pObject->Release();
}

TEST(ObjectBase, CopyThatFailsLeavesNoCloneAndHandlesLiveExactlyWithTheirObjects) {
  int nLive = 0;
  auto* pObject = new CBareObject(&nLive);
  const uint32_t h = pObject->GetHandle();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(CTokenMgr::GetInstance()->GetObject(h), pObject);

  Tmpl cls;
  cls.U32(CKA_CLASS, CKO_DATA);
  // Starts as a non-null junk address, so the null seen afterwards proves that Copy cleared it on
  // failure.
  IObject* pCopy = reinterpret_cast<IObject*>(0x1);
  EXPECT_EQ(pObject->Copy(cls.Data(), cls.Count(), &pCopy), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(pCopy, nullptr);
  EXPECT_EQ(nLive, 1);
  EXPECT_EQ(pObject->Copy(cls.Data(), cls.Count(), nullptr), CKR_ARGUMENTS_BAD);

  // A reference of one's own keeps the object (and its handle) after the
  // owner let go.
  EXPECT_EQ(pObject->AddRef(), 2u);
  // The count goes 1 at construction, 2 after AddRef, 1 after Destroy and 0 after Release. The
  // handle stops resolving at the last step, not at Destroy.
  EXPECT_EQ(pObject->Destroy(), CKR_OK);
  EXPECT_EQ(CTokenMgr::GetInstance()->GetObject(h), pObject);
  EXPECT_EQ(pObject->Release(), 0u);
  EXPECT_EQ(nLive, 0);
  EXPECT_EQ(CTokenMgr::GetInstance()->GetObject(h), nullptr);
}

TEST(ObjectUtil, DerLengthsAreBoundedByWhatIsThere) {
  struct Case {
    const char* der;
    uint32_t ulAvailable;  // 0: the item's own bytes
    uint32_t total;
  };
  // The total is header plus content: 82 01 0A means 266 bytes after a 4-byte header, so 270 fits
  // and 269 is one short. Some rows claim more bytes than the array holds, so GetDERTotalLength
  // must read no further than the length octets. With FF FF FF FF, adding the 6-byte header would
  // wrap 32 bits to 5.
  const Case cases[] = {
      {"30 03 01 02 03", 0, 5},
      {"30 81 80", 0x83, 0x83},
      {"30 82 01 0A", 270, 270},
      {"30 82 01 0A", 269, 0},       // runs past what is there
      {"30 80 00 00", 0, 0},         // indefinite form
      {"30 85 00 00 00 00 01", 0, 0},  // more than four length octets
      {"30 84 FF FF FF FF", 0xFFFFFFFF, 0},  // would overflow
      {"30", 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes der = qvtest::HexBytes(c.der);
    const uint32_t ulAvailable = c.ulAvailable != 0 ? c.ulAvailable : static_cast<uint32_t>(der.size());
    EXPECT_EQ(GetDERTotalLength(der.data(), ulAvailable), c.total) << c.der;
  }
  EXPECT_EQ(GetDERTotalLength(nullptr, 10), 0u);

  // A five-byte INTEGER followed by a stray FF. Four bytes of room are one too few, and the copied
  // count must drop from 9 to 0 on that failure.
  const Bytes item = qvtest::HexBytes("02 03 01 00 01 FF");
  uint8_t abOut[4] = {};
  uint32_t ulCopied = 9;
  EXPECT_EQ(CopyDERItem(abOut, 4, item.data(), 6, &ulCopied), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulCopied, 0u);
  uint8_t abRoom[8] = {};
  EXPECT_EQ(CopyDERItem(abRoom, 8, item.data(), 6, &ulCopied), QVR_OK);
  EXPECT_EQ(ulCopied, 5u);
  // The sixth byte is still zero, so the copy ended with the item and left the FF behind.
  EXPECT_EQ(Bytes(abRoom, abRoom + 6), qvtest::HexBytes("02 03 01 00 01 00"));
  EXPECT_EQ(CopyDERItem(abRoom, 8, item.data(), 4), QVR_INVALID_PARAM);
  EXPECT_EQ(CopyDERItem(abRoom, 8, nullptr, 0), QVR_INVALID_PARAM);
  // A null destination is refused when there is an item to copy, but null and zero on both sides
  // is an accepted no-op.
  EXPECT_EQ(CopyDERItem(nullptr, 0, item.data(), 6), QVR_INVALID_PARAM);
  EXPECT_EQ(CopyDERItem(nullptr, 0, nullptr, 0), QVR_OK);
}

TEST(ObjectUtil, AttributeCopyOut) {
  const uint8_t abValue[3] = {1, 2, 3};
  CK_ATTRIBUTE noBuffer{CKA_VALUE, nullptr, 77};
  EXPECT_EQ(CopyAttributeValue(noBuffer, abValue, 3), CKR_OK);
  EXPECT_EQ(noBuffer.ulValueLen, 3u);
  // With no source value the call succeeds and leaves the record's length alone, so the 77
  // survives.
  CK_ATTRIBUTE untouched{CKA_VALUE, nullptr, 77};
  EXPECT_EQ(CopyAttributeValue(untouched, nullptr, 0), CKR_OK);
  EXPECT_EQ(untouched.ulValueLen, 77u);
  uint8_t abShort[2];
  CK_ATTRIBUTE tooShort{CKA_VALUE, abShort, 2};
  EXPECT_EQ(CopyAttributeValue(tooShort, abValue, 3), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooShort.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  uint8_t abRoom[8];
  CK_ATTRIBUTE room{CKA_VALUE, abRoom, 8};
  EXPECT_EQ(CopyAttributeValue(room, abValue, 3), CKR_OK);
  EXPECT_EQ(room.ulValueLen, 3u);
  EXPECT_EQ(Bytes(abRoom, abRoom + 3), Bytes({1, 2, 3}));
}

TEST(ObjectUtil, ContainerNamesAreFreshVersionFourUuidsWithoutTerminator) {
  uint32_t ulLen = 0;
  EXPECT_EQ(GenerateContainerName(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 36u);
  char szShort[36];
  // One character short. Unlike CopyAttributeValue, this helper reports the needed length on
  // failure.
  ulLen = 35;
  EXPECT_EQ(GenerateContainerName(szShort, &ulLen), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulLen, 36u);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    char szName[37];
    // The filler shows whether anything is written past 36 characters; a terminator would replace
    // the Z at index 36.
    std::memset(szName, 'Z', sizeof(szName));
    ulLen = 36;
    ASSERT_EQ(GenerateContainerName(szName, &ulLen), QVR_OK);
    EXPECT_EQ(ulLen, 36u);
    EXPECT_EQ(szName[36], 'Z');
    const std::string name(szName, 36);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(name[k], '-') << name;
    // Index 14 holds the version digit and index 19 the variant, whose two fixed top bits leave 8,
    // 9, a or b.
    EXPECT_EQ(name[14], '4') << name;
    EXPECT_NE(std::string("89ab").find(name[19]), std::string::npos) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), std::string::npos) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ObjectUtil, LabelSearchIgnoresCaseWithinItsLimit) {
  struct Case {
    const char* text;
    uint32_t limit;
    const char* needle;
    bool found;
  };
  // The limit counts text characters, and the whole needle must lie inside it: seven letters
  // starting at offset 10 need a limit of 17. In the last row the text is shorter than the limit,
  // so the search must also stop at its end.
  const Case cases[] = {
      {"my rsakey2 label", 16, "RSAKey2", true},
      {"0123456789RSAKey2", 16, "RSAKey2", false},  // ends at the 17th character
      {"0123456789RSAKey2", 17, "RSAKey2", true},
      {"RSAKEY1", 16, "RSAKey1", true},
      {"RSAKey", 16, "RSAKey1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsNoCase(c.text, c.limit, c.needle), c.found) << c.text;
}

}  // namespace
