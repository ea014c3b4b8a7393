// The attribute rules of the RSA key objects that hold without the card:
// session objects, and templates refused before any card step.

#include <gtest/gtest.h>

#include <string>

#include "KeyObjectTestKit.h"
#include "support/LogCapture.h"

namespace {

using objtest::Bytes;
using objtest::MakeObject;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::RsaKey;
using objtest::Tmpl;

// Checks which attributes the RSA key objects accept, refuse and report, using session objects and
// token templates that are refused. The first test passes single attributes straight to
// IsValidateAttribute, while the second runs whole creations and compares the card image from
// before and after. The last two create session keys from little more than a class and a key type,
// then read attributes, sizes and search results back. RsaKey starts the templates and the rows
// append to them. MakeObject hands back an object even when Create fails, so the result code is
// what has to be checked before the object is used.
class KeyAttributesTest : public objtest::ObjectTest {};

// The expected code depends on the operation as well as on the attribute: a modulus on a public
// key is read-only under SET but makes the template inconsistent under GENERATE. A new row needs
// both spelled out.
TEST_F(KeyAttributesTest, RulesPerOperation) {
  struct Case {
    const char* what;
    uint32_t ulClass;
    uint32_t op;
    // A plain function pointer, so the lambdas in the rows cannot capture anything and must carry
    // their values as literals.
    void (*add)(Tmpl&);
    uint32_t rv;
  };
  const Case cases[] = {
      {"public: set a modulus", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_SET, [](Tmpl& t) { t.Raw(CKA_MODULUS, {1}); },
       CKR_ATTRIBUTE_READ_ONLY},
      {"public: create with modulus bits", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_CREATE,
       [](Tmpl& t) { t.U32(CKA_MODULUS_BITS, 1024); }, CKR_TEMPLATE_INCONSISTENT},
      {"public: generate with a modulus", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_GENERATE,
       [](Tmpl& t) { t.Raw(CKA_MODULUS, {1}); }, CKR_TEMPLATE_INCONSISTENT},
      {"public: generate with modulus bits", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_GENERATE,
       [](Tmpl& t) { t.U32(CKA_MODULUS_BITS, 1024); }, CKR_OK},
      {"public: unwrap", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_UNWRAP, [](Tmpl& t) { t.Bool(CKA_WRAP, true); },
       CKR_ARGUMENTS_BAD},
      {"public: trusted on create", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_CREATE, [](Tmpl& t) { t.Bool(CKA_TRUSTED, true); },
       CKR_TEMPLATE_INCONSISTENT},
      {"public: trusted on set", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_SET, [](Tmpl& t) { t.Bool(CKA_TRUSTED, true); },
       CKR_ATTRIBUTE_READ_ONLY},
      {"public: local on create", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_CREATE, [](Tmpl& t) { t.Bool(CKA_LOCAL, true); },
       CKR_TEMPLATE_INCONSISTENT},
      {"public: key type on set", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_SET, [](Tmpl& t) { t.U32(CKA_KEY_TYPE, 0); },
       CKR_TEMPLATE_INCONSISTENT},
      {"public: an empty key type", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_CREATE, [](Tmpl& t) { t.Empty(CKA_KEY_TYPE); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"public: sign", CKO_PUBLIC_KEY, SAFE_OBJ_ATTR_CREATE, [](Tmpl& t) { t.Bool(CKA_SIGN, true); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"private: a prime on set", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_SET, [](Tmpl& t) { t.Raw(CKA_PRIME_1, {1}); },
       CKR_ATTRIBUTE_READ_ONLY},
      {"private: a coefficient on generate", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_GENERATE,
       [](Tmpl& t) { t.Raw(CKA_COEFFICIENT, {1}); }, CKR_TEMPLATE_INCONSISTENT},
      {"private: modulus bits on create", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_CREATE,
       [](Tmpl& t) { t.U32(CKA_MODULUS_BITS, 1024); }, CKR_ATTRIBUTE_TYPE_INVALID},
      {"private: always-sensitive on create", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_CREATE,
       [](Tmpl& t) { t.Bool(CKA_ALWAYS_SENSITIVE, true); }, CKR_TEMPLATE_INCONSISTENT},
      {"private: secondary auth on create", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_CREATE,
       [](Tmpl& t) { t.Bool(CKA_SECONDARY_AUTH, true); }, CKR_OK},
      {"private: secondary auth on set", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_SET,
       [](Tmpl& t) { t.Bool(CKA_SECONDARY_AUTH, true); }, CKR_ATTRIBUTE_READ_ONLY},
      {"private: the card algorithm on set", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_SET,
       [](Tmpl& t) { t.Byte(CKA_QVALGID, 0xA1); }, CKR_OK},
      {"private: verify", CKO_PRIVATE_KEY, SAFE_OBJ_ATTR_CREATE, [](Tmpl& t) { t.Bool(CKA_VERIFY, true); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"any: an operation beyond 5", CKO_PRIVATE_KEY, 6, [](Tmpl& t) { t.Bool(CKA_SIGN, true); }, CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    Tmpl made;
    // Class, key type and a false token flag are enough for Create to succeed. The key has no
    // modulus or primes, and the rules are checked without them.
    RsaKey(made, c.ulClass, false);
    uint32_t rv = 0;
    ObjectPtr object = MakeObject(m_pToken, made, &rv);
    ASSERT_EQ(rv, CKR_OK) << c.what;
    Tmpl t;
    c.add(t);
    // IsValidateAttribute is called through CObject, not through the interface. The cast is not
    // checked at run time, so it relies on the created object deriving from CObject.
    auto* pBase = static_cast<QVK640::CObject*>(object.get());
    EXPECT_EQ(pBase->IsValidateAttribute(c.op, t.Data(), t.Count()), c.rv) << c.what;
  }
}

TEST_F(KeyAttributesTest, ValuesTheTemplateCannotHaveAreRefusedBeforeTheCard) {
  struct Case {
    const char* what;
    uint32_t ulClass;
    void (*add)(Tmpl&);
    uint32_t rv;
  };
  // File ids count two per container, from 0x2F31 for public keys and 0x2F11 for private ones. The
  // tenth container therefore ends at 0x2F31 + 2 * 9 + 1 = 0x2F44, and 0x2F45 is the first id
  // outside the range. 0x2F11 and 0x2F31 are valid ids, but each is given here to the opposite
  // class.
  const Case cases[] = {
      {"verify-recover without verify", CKO_PUBLIC_KEY,
       [](Tmpl& t) { t.Bool(CKA_VERIFY, false).Bool(CKA_VERIFY_RECOVER, true); }, CKR_TEMPLATE_INCONSISTENT},
      {"an id of 128 bytes", CKO_PUBLIC_KEY, [](Tmpl& t) { t.Raw(CKA_ID, Bytes(128, 1)); }, CKR_BUFFER_TOO_SMALL},
      {"a subject of 129 bytes", CKO_PUBLIC_KEY, [](Tmpl& t) { t.Text(CKA_SUBJECT, std::string(129, 's')); },
       CKR_BUFFER_TOO_SMALL},
      {"a private file id for a public key", CKO_PUBLIC_KEY, [](Tmpl& t) { t.U16(CKA_QVFID, 0x2F11); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a file id past the tenth container", CKO_PUBLIC_KEY, [](Tmpl& t) { t.U16(CKA_QVFID, 0x2F45); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a public file id for a private key", CKO_PRIVATE_KEY, [](Tmpl& t) { t.U16(CKA_QVFID, 0x2F31); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a private subject of 128 bytes (no room for its end)", CKO_PRIVATE_KEY,
       [](Tmpl& t) { t.Text(CKA_SUBJECT, std::string(128, 's')); }, CKR_BUFFER_TOO_SMALL},
      {"an extractable private key", CKO_PRIVATE_KEY, [](Tmpl& t) { t.Bool(CKA_EXTRACTABLE, true); },
       CKR_ATTRIBUTE_READ_ONLY},
  };
  // Taken once before the loop and compared once after it, so a write by one of the rows is
  // noticed but not tied to that row.
  const std::string image = Image();
  for (const Case& c : cases) {
    Tmpl t;
    RsaKey(t, c.ulClass, true).Text(CKA_LABEL, "keys");
    c.add(t);
    uint32_t rv = 0;
    ObjectPtr object = MakeObject(m_pToken, t, &rv);
    EXPECT_EQ(rv, c.rv) << c.what;
  }
  EXPECT_EQ(Image(), image);
}

TEST_F(KeyAttributesTest, APrivateKeyNeverGivesOutOrBecomesExtractableAndStaysSensitive) {
  // The capture has to exist before the refused creation, whose log line is looked up afterwards.
  qvtest::LogCapture log;
  Tmpl extractable;
  RsaKey(extractable, CKO_PRIVATE_KEY, false).Bool(CKA_EXTRACTABLE, true);
  uint32_t rv = 0;
  ObjectPtr refused = MakeObject(m_pToken, extractable, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_TRUE(log.Contains("CPrivateKeyRSA::SetAttrValue#CKA_EXTRACTABLE is invalid. bExtractable:1. expect 0."))
      << log.Text();

  Tmpl sensitive;
  RsaKey(sensitive, CKO_PRIVATE_KEY, false).Bool(CKA_SENSITIVE, true).Text(CKA_SUBJECT, "Bob");
  ObjectPtr key = MakeObject(m_pToken, sensitive, &rv);
  ASSERT_EQ(rv, CKR_OK);
  Tmpl clear;
  clear.Bool(CKA_SENSITIVE, false);
  // Sensitivity goes one way: once true, a request to set it to false fails as read-only.
  EXPECT_EQ(key->SetAttributeValue(clear.Data(), clear.Count()), CKR_ATTRIBUTE_READ_ONLY);
  // Neither this flag nor never-extractable was in the template. The object derives both, and a
  // create template that sets always-sensitive itself is refused, as the table of the first test
  // shows.
  EXPECT_EQ(Read(*key, CKA_ALWAYS_SENSITIVE), Bytes({1}));
  EXPECT_EQ(Read(*key, CKA_NEVER_EXTRACTABLE), Bytes({1}));
  EXPECT_EQ(Read(*key, CKA_SUBJECT), Bytes({'B', 'o', 'b', 0}));
  // The buffer of 256 bytes is large enough for these values, so the refusal cannot come from a
  // short buffer. The length field is also overwritten, which keeps a caller from taking the old
  // length as valid.
  for (uint32_t type : {CKA_PRIME_1, CKA_PRIME_2, CKA_PRIVATE_EXPONENT, CKA_COEFFICIENT}) {
    objtest::Ask ask(type, 256);
    EXPECT_EQ(key->GetAttributeValue(&ask.Record(), 1), CKR_ATTRIBUTE_SENSITIVE) << type;
    EXPECT_EQ(ask.Len(), CK_UNAVAILABLE_INFORMATION) << type;
  }
  uint32_t ulRv = 0;
  Read(*key, CKA_MODULUS_BITS, &ulRv);
  EXPECT_EQ(ulRv, CKR_ATTRIBUTE_TYPE_INVALID);
  uint32_t ulSize = 0;
  EXPECT_EQ(key->GetObjectSize(&ulSize), CKR_OK);
  // The size does not follow the content: this key was created without modulus or primes and still
  // reports the full figure.
  EXPECT_EQ(ulSize, 1412u);
}

TEST_F(KeyAttributesTest, ExponentSearchesCompareTrailingBytes) {
  Tmpl t;
  RsaKey(t, CKO_PUBLIC_KEY, false);
  uint32_t rv = 0;
  ObjectPtr key = MakeObject(m_pToken, t, &rv);
  ASSERT_EQ(rv, CKR_OK);
  struct Case {
    Bytes exponent;
    bool match;
  };
  // The template gave no exponent, yet 01 00 01 matches, so the object starts out with that one. A
  // leading zero changes nothing because the comparison runs from the end, while 03 differs in the
  // last byte. The 257 zeros are one byte longer than the 256 an exponent is read back with, and
  // must fail without reading past the field.
  const Case cases[] = {{{1, 0, 1}, true}, {{0, 1, 0, 1}, true}, {{3}, false}, {Bytes(257, 0), false}};
  for (const Case& c : cases) {
    Tmpl m;
    m.Raw(CKA_PUBLIC_EXPONENT, c.exponent);
    // The sizes 3, 4, 1 and 257 all differ, so the printed size identifies the failing row.
    EXPECT_EQ(key->IsMatch(m.Data(), m.Count()), c.match) << c.exponent.size();
  }
  uint32_t ulSize = 0;
  EXPECT_EQ(key->GetObjectSize(&ulSize), CKR_OK);
  EXPECT_EQ(ulSize, 516u);
}

}  // namespace
