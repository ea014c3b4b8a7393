// Secret-key objects: the engine each key type and length takes, generated
// keys, the attribute rules, and copies with an engine of their own.

#include "core/object/key/SecretKeyObj.h"

#include <gtest/gtest.h>

#include <string>

#include "../ObjectTestFixture.h"
#include "crypto/AlgID.h"
#include "support/LogCapture.h"

namespace {

using objtest::Bytes;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::Tmpl;

// Creates, generates and copies secret-key objects and checks the engine behind them, their value
// and their attribute rules. Make runs both steps, CreateIObject and then Generate or Create, and
// reports the first failure. EngineAlg then asks a finished object for its engine to see which
// algorithm the key type and length led to. The keys live in the objects and not on the card, so
// the image stays the same even when a template asks for a token object.
class SecretKeyObjTest : public objtest::ObjectTest {
 protected:
  static Tmpl& Secret(Tmpl& t, uint32_t ulKeyType) {
    return t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, ulKeyType);
  }
  // An object of the template after the operation; its result in *pRv.
  ObjectPtr Make(Tmpl& t, bool bGenerate, uint32_t* pRv) {
    IObject* p = nullptr;
    *pRv = IObject::CreateIObject(m_pToken, t.Data(), t.Count(), &p);
    ObjectPtr object(p);
    // The second step is skipped when CreateIObject refuses the template, so an object that was
    // not made is not used.
    if (*pRv == CKR_OK) *pRv = bGenerate ? object->Generate(t.Data(), t.Count()) : object->Create(t.Data(), t.Count());
    return object;
  }
  static uint32_t EngineAlg(IObject& object) {
    IKey* pKey = nullptr;
    // Starts at 1 so that the check for 0 proves GetIKey wrote the answer. The engine stays with
    // the object, and the pointer must not be released or used after the object is gone.
    uint32_t bRelease = 1;
    if (object.GetIKey(&pKey, &bRelease) != CKR_OK) return 0;
    EXPECT_EQ(bRelease, 0u);  // the object keeps its engine
    return pKey->GetAlgID();
  }
};

TEST_F(SecretKeyObjTest, EachTypeAndLengthTakesItsEngine) {
  struct Case {
    const char* what;
    uint32_t ulKeyType;
    size_t len;
    uint32_t rv;
    uint32_t ulAlg;
    uint8_t bCardAlg;
  };
  // For AES the length selects the engine, 16, 24 or 32 bytes for 128, 192 or 256 bits, while the
  // card algorithm is 4 for all three. A wrong length has its own code for AES,
  // CKR_KEY_SIZE_RANGE; DES and SM4 report an invalid value instead.
  const Case cases[] = {
      {"AES 16", CKK_AES, 16, CKR_OK, QV_ALG_AES128, 4},
      {"AES 24", CKK_AES, 24, CKR_OK, QV_ALG_AES192, 4},
      {"AES 32", CKK_AES, 32, CKR_OK, QV_ALG_AES256, 4},
      {"AES 20", CKK_AES, 20, CKR_KEY_SIZE_RANGE, 0, 0},
      {"DES 8", CKK_DES, 8, CKR_OK, QV_ALG_DES, 0},
      {"DES 16", CKK_DES, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"triple-DES 24", CKK_DES3, 24, CKR_OK, QV_ALG_3DES, 2},
      {"SM4 16", CKK_QV_SM4, 16, CKR_OK, QV_ALG_SM4, 0},
      {"SM4 8", CKK_QV_SM4, 8, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"a generic secret: no engine", CKK_GENERIC_SECRET, 16, CKR_MECHANISM_INVALID, 0, 0},
      {"RC4: no engine", CKK_RC4, 16, CKR_MECHANISM_INVALID, 0, 0},
      {"two-key triple-DES: no such class", CKK_DES2, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
  };
  const std::string image = Image();
  for (const Case& c : cases) {
    Tmpl t;
    // The token flag is set on purpose, as the comparison of the images at the end would prove
    // little for session keys.
    Secret(t, c.ulKeyType).Bool(CKA_TOKEN, true).Raw(CKA_VALUE, Bytes(c.len, 0x5A));
    uint32_t rv = 0;
    ObjectPtr key = Make(t, false, &rv);
    EXPECT_EQ(rv, c.rv) << c.what;
    if (rv != CKR_OK) continue;
    EXPECT_EQ(EngineAlg(*key), c.ulAlg) << c.what;
    uint32_t ulSize = 0;
    EXPECT_EQ(key->GetObjectSize(&ulSize), CKR_OK);
    // The size is that of the value itself, unlike the RSA objects, which report a fixed figure.
    EXPECT_EQ(ulSize, c.len) << c.what;
    const Bytes cardAlg = Read(*key, CKA_QVALGID);
    // A zero in the table means that the attribute is not compared, not that it should read as
    // zero.
    if (c.bCardAlg != 0) {
      EXPECT_EQ(cardAlg, Bytes({c.bCardAlg})) << c.what;
    }
  }
  EXPECT_EQ(Image(), image);  // secret keys never reach the card, token or not
}

TEST_F(SecretKeyObjTest, GeneratedKeysAreExportableUnlessSensitive) {
  qvtest::LogCapture log;
  struct Case {
    const char* what;
    uint32_t ulKeyType;
    uint32_t ulLen;
    bool bSensitive;
    uint32_t rv;
  };
  const Case cases[] = {
      {"SM4 of 16", CKK_QV_SM4, 16, false, CKR_OK},
      {"AES of 24", CKK_AES, 24, false, CKR_OK},
      {"AES of 32, sensitive", CKK_AES, 32, true, CKR_OK},
      {"SM4 of 8", CKK_QV_SM4, 8, false, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    Tmpl t;
    Secret(t, c.ulKeyType).U32(CKA_VALUE_LEN, c.ulLen).Bool(CKA_SENSITIVE, c.bSensitive);
    uint32_t rv = 0;
    ObjectPtr key = Make(t, true, &rv);
    ASSERT_EQ(rv, c.rv) << c.what;
    if (rv != CKR_OK) continue;
    // 64 bytes are more than the longest key of the table, 32, so a refusal cannot be due to the
    // buffer.
    objtest::Ask ask(CKA_VALUE, 64);
    if (c.bSensitive) {
      EXPECT_EQ(key->GetAttributeValue(&ask.Record(), 1), CKR_ATTRIBUTE_SENSITIVE) << c.what;
      EXPECT_EQ(ask.Len(), CK_UNAVAILABLE_INFORMATION) << c.what;
      EXPECT_EQ(ask.Value(), Bytes(64, 0xEE)) << c.what;  // the buffer untouched
      continue;
    }
    EXPECT_EQ(key->GetAttributeValue(&ask.Record(), 1), CKR_OK) << c.what;
    EXPECT_EQ(ask.Len(), c.ulLen) << c.what;
    EXPECT_NE(ask.Value(), Bytes(c.ulLen, 0)) << c.what;
    // The length attribute is a 32-bit number, so its own size is 4 whatever the key length.
    EXPECT_EQ(Read(*key, CKA_VALUE_LEN).size(), 4u) << c.what;
  }
  // The index is the position in the template: class is 0, key type is 1, and the length follows
  // as 2. Adding an attribute to Secret would shift it.
  EXPECT_TRUE(log.Contains("Check CKA_VALUE_LEN failed. i=2.")) << log.Text();
}

TEST_F(SecretKeyObjTest, AttributeRules) {
  struct Case {
    const char* what;
    void (*create)(Tmpl&);  // more of the create template
    // A null pointer here marks a row whose verdict is the result of the creation.
    void (*set)(Tmpl&);     // then set, when given
    uint32_t rv;
  };
  const Case cases[] = {
      {"neither encrypt nor verify", [](Tmpl& t) { t.Bool(CKA_ENCRYPT, false).Bool(CKA_VERIFY, false); }, nullptr,
       CKR_TEMPLATE_INCONSISTENT},
      {"wrap without encrypt", [](Tmpl& t) { t.Bool(CKA_ENCRYPT, false).Bool(CKA_WRAP, true); }, nullptr,
       CKR_TEMPLATE_INCONSISTENT},
      {"sign-recover", [](Tmpl& t) { t.Bool(CKA_SIGN_RECOVER, true); }, nullptr, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a value length on create", [](Tmpl& t) { t.U32(CKA_VALUE_LEN, 16); }, nullptr, CKR_TEMPLATE_INCONSISTENT},
      {"never-extractable on create", [](Tmpl& t) { t.Bool(CKA_NEVER_EXTRACTABLE, true); }, nullptr,
       CKR_TEMPLATE_INCONSISTENT},
      {"set the value", [](Tmpl&) {}, [](Tmpl& t) { t.Raw(CKA_VALUE, Bytes(16, 1)); }, CKR_ATTRIBUTE_READ_ONLY},
      {"extractable again", [](Tmpl& t) { t.Bool(CKA_EXTRACTABLE, false); },
       [](Tmpl& t) { t.Bool(CKA_EXTRACTABLE, true); }, CKR_ATTRIBUTE_READ_ONLY},
      {"not sensitive again", [](Tmpl& t) { t.Bool(CKA_SENSITIVE, true); },
       [](Tmpl& t) { t.Bool(CKA_SENSITIVE, false); }, CKR_ATTRIBUTE_READ_ONLY},
      {"a label", [](Tmpl&) {}, [](Tmpl& t) { t.Text(CKA_LABEL, "renamed"); }, CKR_OK},
  };
  for (const Case& c : cases) {
    Tmpl t;
    Secret(t, CKK_AES).Raw(CKA_VALUE, Bytes(16, 7));
    // The row's attributes come after a template that is complete by itself, so a refusal is due
    // to what the row added.
    c.create(t);
    uint32_t rv = 0;
    ObjectPtr key = Make(t, false, &rv);
    if (c.set == nullptr) {
      EXPECT_EQ(rv, c.rv) << c.what;
      continue;
    }
    // In rows with a second step the creation must succeed, and the expected code applies to
    // SetAttributeValue alone.
    ASSERT_EQ(rv, CKR_OK) << c.what;
    Tmpl s;
    c.set(s);
    EXPECT_EQ(key->SetAttributeValue(s.Data(), s.Count()), c.rv) << c.what;
  }
}

TEST_F(SecretKeyObjTest, ACopyHasItsOwnEngineWithTheSameKey) {
  Tmpl t;
  Secret(t, CKK_AES).U32(CKA_VALUE_LEN, 16);
  uint32_t rv = 0;
  ObjectPtr source = Make(t, true, &rv);
  ASSERT_EQ(rv, CKR_OK);
  // Saved now because the source is destroyed before the copy is checked. It can be read because
  // the template did not make the key sensitive.
  const Bytes value = Read(*source, CKA_VALUE);
  ASSERT_EQ(value.size(), 16u);

  Tmpl copyTemplate;
  copyTemplate.Text(CKA_LABEL, "copy");
  IObject* pCopy = nullptr;
  ASSERT_EQ(source->Copy(copyTemplate.Data(), copyTemplate.Count(), &pCopy), CKR_OK);
  ObjectPtr copy(pCopy);
  IKey* pSourceKey = nullptr;
  IKey* pCopyKey = nullptr;
  uint32_t bRelease = 0;
  ASSERT_EQ(source->GetIKey(&pSourceKey, &bRelease), CKR_OK);
  ASSERT_EQ(copy->GetIKey(&pCopyKey, &bRelease), CKR_OK);
  // Compared while both objects exist, since pSourceKey no longer points to a valid engine once
  // the source is destroyed.
  EXPECT_NE(pSourceKey, pCopyKey);
  // The source gone, the copy still holds the key (a shared engine would
  // be freed under it here).
  source.reset();
  EXPECT_EQ(Read(*copy, CKA_VALUE), value);
  // Compares the first four characters, so whatever may follow the label text in the stored value
  // does not matter.
  EXPECT_EQ(objtest::ReadText(*copy, CKA_LABEL).substr(0, 4), "copy");
}

}  // namespace
