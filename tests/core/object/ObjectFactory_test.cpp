/*
 * Checks how IObject::CreateIObject chooses an object class from a template. CKA_CLASS decides
 * first; certificates and keys also need their type attribute. The object comes back without the
 * template applied, so the caller has to follow with Create. On a refused template the output
 * pointer is set to null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ObjectTestFixture.h"
#include "support/LogCapture.h"

namespace {

using objtest::ObjectPtr;
using objtest::Read;
using objtest::Tmpl;

class ObjectFactoryTest : public objtest::ObjectTest {};

TEST_F(ObjectFactoryTest, TheTemplatePicksTheClass) {
  struct Case {
    const char* what;
    void (*make)(Tmpl&);
    uint32_t rv;
    uint32_t ulClass;  // of the object made
  };
  // A missing key type gives CKR_TEMPLATE_INCOMPLETE, but a missing certificate type gives the
  // same code as a wrong one. When the class appears twice the later record wins, so a template
  // that starts as a public key, and would have needed a key type, makes a data object.
  const Case cases[] = {
      {"a data object", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_DATA); }, CKR_OK, CKO_DATA},
      {"no class", [](Tmpl& t) { t.Text(CKA_LABEL, "x"); }, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"an empty class", [](Tmpl& t) { t.Empty(CKA_CLASS); }, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"a vendor class", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_VENDOR_DEFINED); }, CKR_ATTRIBUTE_TYPE_INVALID, 0},
      {"a certificate without its type", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_CERTIFICATE); },
       CKR_ATTRIBUTE_TYPE_INVALID, 0},
      {"a certificate of another type",
       [](Tmpl& t) { t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, 2); }, CKR_ATTRIBUTE_TYPE_INVALID,
       0},
      {"an X.509 certificate",
       [](Tmpl& t) { t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509); }, CKR_OK,
       CKO_CERTIFICATE},
      {"an attribute certificate",
       [](Tmpl& t) { t.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT); }, CKR_OK,
       CKO_CERTIFICATE},
      {"a public key without its type", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_PUBLIC_KEY); }, CKR_TEMPLATE_INCOMPLETE,
       0},
      {"an SM2 public key", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_QV_SM2); },
       CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"an RSA private key", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA); }, CKR_OK,
       CKO_PRIVATE_KEY},
      {"the last class counts",
       [](Tmpl& t) { t.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_CLASS, CKO_DATA); }, CKR_OK, CKO_DATA},
      {"a secret key without its type", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_SECRET_KEY); }, CKR_TEMPLATE_INCOMPLETE,
       0},
      {"a two-key triple-DES key", [](Tmpl& t) { t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_DES2); },
       CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"the second SM1 key type",
       [](Tmpl& t) { t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_QV_SM1_B); }, CKR_ATTRIBUTE_VALUE_INVALID,
       0},
  };
  for (const Case& c : cases) {
    Tmpl t;
    c.make(t);
    // Starting from a pointer that is neither null nor usable shows that CreateIObject itself
    // writes null on refusal.
    IObject* pObject = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(IObject::CreateIObject(m_pToken, t.Data(), t.Count(), &pObject), c.rv) << c.what;
    // Taking ownership before the checks releases the object on each way out of the round;
    // SObjectRelease skips null.
    ObjectPtr object(pObject);
    if (c.rv != CKR_OK) {
      EXPECT_EQ(pObject, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(pObject, nullptr) << c.what;
    // The template is not applied: the class is known only after Create.
    EXPECT_EQ(Read(*object, CKA_CLASS), objtest::Bytes({0xFF, 0xFF, 0xFF, 0xFF})) << c.what;
    Tmpl cls;
    cls.U32(CKA_CLASS, c.ulClass);
    // Each class accepts its own class in a create template.
    EXPECT_NE(object->Create(cls.Data(), cls.Count()), CKR_ATTRIBUTE_TYPE_INVALID) << c.what;
  }
  Tmpl data;
  data.U32(CKA_CLASS, CKO_DATA);
  IObject* pObject = nullptr;
  EXPECT_EQ(IObject::CreateIObject(nullptr, data.Data(), data.Count(), &pObject), CKR_ARGUMENTS_BAD);
  // A count of 0 is refused as a bad argument, not as a template without a class.
  EXPECT_EQ(IObject::CreateIObject(m_pToken, data.Data(), 0, &pObject), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(IObject::CreateIObject(m_pToken, data.Data(), data.Count(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectFactoryTest, AnUnknownClassIsLogged) {
  qvtest::LogCapture log;
  Tmpl t;
  t.U32(CKA_CLASS, 9);
  IObject* pObject = nullptr;
  EXPECT_EQ(IObject::CreateIObject(m_pToken, t.Data(), t.Count(), &pObject), CKR_ATTRIBUTE_TYPE_INVALID);
  // The class is logged as eight hex digits, so 9 appears as 0x00000009, and a change to the
  // message text breaks this check.
  EXPECT_TRUE(log.Contains("obj class is invalid. *pobjClass = 0x00000009")) << log.Text();
}

}  // namespace
