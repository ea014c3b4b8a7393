// The session's objects on the virtual token: where created and copied
// objects go, the refusals that leave the card as it was, destroying,
// reading and writing by session state, and the search with its paging and
// private-object filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SessionTestKit.h"
#include "core/object/Data.h"

namespace {

using objtest::ReadText;
using objtest::Tmpl;
using sessiontest::CFakeKeyObject;
using sessiontest::CSession;
using sessiontest::SessionTest;
using tokentest::kUserPIN;

std::string Numbered(const char* szPrefix, int i) {
  std::string s = szPrefix;
  s += std::to_string(i);
  return s;
}

// Tests keep uint32_t handles and turn them into objects only when needed, because a handle can
// still be looked up after its object is destroyed while a kept IObject pointer would dangle.
class SessionObjectsTest : public SessionTest {
 protected:
  // Always states CKA_PRIVATE and CKA_TOKEN, so objects made through Create never depend on a
  // default for either. It fills the caller's template and returns that same reference.
  static Tmpl& DataTemplate(Tmpl& t, const std::string& label, bool bToken, bool bPrivate) {
    return t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, bToken).Bool(CKA_PRIVATE, bPrivate).Text(CKA_LABEL, label);
  }
  // The handle goes through a local that starts at 0, and *ph is written even when the create is
  // refused. A caller's earlier value is therefore always overwritten, with 0 if CreateObject set
  // nothing.
  uint32_t Create(ISession& s, const std::string& label, bool bToken, bool bPrivate, uint32_t* ph = nullptr) {
    Tmpl t;
    DataTemplate(t, label, bToken, bPrivate);
    uint32_t h = 0;
    const uint32_t rv = s.CreateObject(t.Data(), t.Count(), &h);
    if (ph != nullptr) *ph = h;
    return rv;
  }
  // Gives nullptr once the object is destroyed, which the destroy tests use as proof that it is
  // gone. The tests never release the pointer they get here.
  IObject* ObjectOf(uint32_t h) { return CTokenMgr::GetInstance()->GetObject(h); }
  // Compares pointers, so the handle must still resolve: for a dead one this would look for a null
  // entry in the list.
  bool Listed(uint32_t h) {
    const auto& list = m_pToken->GetTokenObjectList(0);
    return std::find(list.begin(), list.end(), ObjectOf(h)) != list.end();
  }
};

TEST_F(SessionObjectsTest, SearchPagesThroughAResultSetFixedAtInit) {
  CSession* p = OpenSession(true);
  std::vector<uint32_t> made(5);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Create(*p, Numbered("d", i), false, false, &made[i]), CKR_OK);
  uint32_t h[8];
  uint32_t n = 99;
  // No search is active for this call or the next, so the pair also fixes the order of the checks:
  // a page size of 0 is refused before the missing init is noticed.
  EXPECT_EQ(p->FindObjects(h, 0, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p->FindObjects(h, 3, &n), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(p->FindObjectsInit(nullptr, 0), CKR_OK);
  // The refused second init must leave the running search intact, since the pages below still come
  // from the first one.
  EXPECT_EQ(p->FindObjectsInit(nullptr, 0), CKR_OPERATION_ACTIVE);
  // Made after the init: not in this search.
  ASSERT_EQ(Create(*p, "late", false, false), CKR_OK);
  std::vector<uint32_t> seen;
  // Five objects in pages of three give 3, then 2, then 0. Running out is CKR_OK with a count of
  // 0, and the search stays active until FindObjectsFinal.
  for (uint32_t expected : {3u, 2u, 0u}) {
    ASSERT_EQ(p->FindObjects(h, 3, &n), CKR_OK);
    EXPECT_EQ(n, expected);
    seen.insert(seen.end(), h, h + n);
  }
  // Compared element by element, so the handles must also come back in the order of creation.
  EXPECT_EQ(seen, made);
  EXPECT_EQ(p->FindObjectsFinal(), CKR_OK);
  EXPECT_EQ(p->FindObjectsFinal(), CKR_OPERATION_NOT_INITIALIZED);
  // A new search sees the five objects and the late one. The exact 6 also relies on the fixture's
  // token starting with nothing that this search would list.
  EXPECT_EQ(Find(*p).size(), 6u);
}

TEST_F(SessionObjectsTest, PrivateObjectsAreFoundOnlyAfterAUserLogin) {
  CSession* pUser = OpenSession(true);
  CSession* pOther = OpenSession(true);
  ASSERT_EQ(pUser->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  uint32_t hPrivate = 0;
  uint32_t hPublic = 0;
  ASSERT_EQ(Create(*pUser, "secret", true, true, &hPrivate), CKR_OK);
  ASSERT_EQ(Create(*pUser, "open", true, false, &hPublic), CKR_OK);
  ASSERT_EQ(pUser->Logout(), CKR_OK);

  std::vector<uint32_t> found = Find(*pOther);
  EXPECT_EQ(std::count(found.begin(), found.end(), hPrivate), 0);
  EXPECT_EQ(std::count(found.begin(), found.end(), hPublic), 1);
  // Nor can a public session read, write or copy it.
  IObject* pPrivate = ObjectOf(hPrivate);
  // This attribute is used again for the read after the second login without resetting its length,
  // so the refused read must not leave a length too short for the six bytes of "secret".
  char label[16] = {};
  CK_ATTRIBUTE get{CKA_LABEL, label, sizeof(label)};
  EXPECT_EQ(pOther->GetAttributeValue(pPrivate, &get, 1), CKR_USER_NOT_LOGGED_IN);
  Tmpl set;
  set.Text(CKA_LABEL, "renamed");
  EXPECT_EQ(pOther->SetAttributeValue(pPrivate, set.Data(), set.Count()), CKR_USER_NOT_LOGGED_IN);
  Tmpl copy;
  // The copy itself would be public, so the refusal can only come from the source being private.
  copy.Bool(CKA_PRIVATE, false);
  uint32_t hCopy = 0;
  EXPECT_EQ(pOther->CopyObject(pPrivate, copy.Data(), copy.Count(), &hCopy), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(hCopy, 0u);

  // A login in another session of the token lets a new search see it.
  ASSERT_EQ(pUser->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  found = Find(*pOther);
  EXPECT_EQ(std::count(found.begin(), found.end(), hPrivate), 1);
  EXPECT_EQ(pOther->GetAttributeValue(pPrivate, &get, 1), CKR_OK);
  // Still "secret" and not "renamed": the refused write changed nothing.
  EXPECT_EQ(std::string(label, get.ulValueLen), "secret");
}

TEST_F(SessionObjectsTest, RefusedCreatesAndCopiesLeaveTheCardImageAsItWas) {
  CSession* pRO = OpenSession(false);
  CSession* pRW = OpenSession(true);
  uint32_t hSession = 0;
  uint32_t hShared = 0;
  ASSERT_EQ(Create(*pRW, "mine", false, false, &hSession), CKR_OK);
  ASSERT_EQ(Create(*pRW, "shared", true, false, &hShared), CKR_OK);
  // Taken after both setup objects exist, so any later difference comes from a refused call.
  const std::string before = Image();
  const size_t nListed = m_pToken->GetTokenObjectList(0).size();
  struct Case {
    const char* what;
    CSession* pSession;
    uint32_t* phSource;  // null: a create
    bool bToken;
    bool bPrivate;
    uint32_t rv;
  };
  // Each row breaks one rule only, so the expected code is unambiguous. The read-only copy starts
  // from the shared token object because a session object of pRW would be refused to pRO as an
  // invalid handle.
  const Case cases[] = {
      {"token object, read-only session", pRO, nullptr, true, false, CKR_SESSION_READ_ONLY},
      {"private token object, public session", pRW, nullptr, true, true, CKR_USER_NOT_LOGGED_IN},
      {"private session object, public session", pRW, nullptr, false, true, CKR_USER_NOT_LOGGED_IN},
      {"copy to the token, read-only session", pRO, &hShared, true, false, CKR_SESSION_READ_ONLY},
      {"private copy, public session", pRW, &hSession, true, true, CKR_USER_NOT_LOGGED_IN},
  };
  for (const Case& c : cases) {
    // A copy passes this 77 straight to CopyObject, so the check for 0 shows that a refused copy
    // clears the handle. For creates, Create's own local already replaces it.
    uint32_t h = 77;
    uint32_t rv = 0;
    if (c.phSource != nullptr) {
      Tmpl t;
      t.Bool(CKA_TOKEN, c.bToken).Bool(CKA_PRIVATE, c.bPrivate);
      rv = c.pSession->CopyObject(ObjectOf(*c.phSource), t.Data(), t.Count(), &h);
    } else {
      rv = Create(*c.pSession, "refused", c.bToken, c.bPrivate, &h);
    }
    EXPECT_EQ(rv, c.rv) << c.what;
    EXPECT_EQ(h, 0u) << c.what;
    EXPECT_EQ(Image(), before) << c.what;
    EXPECT_EQ(m_pToken->GetTokenObjectList(0).size(), nListed) << c.what;
  }
  // The one beyond the token's list is "mine", which lives in the session and not on the card.
  EXPECT_EQ(Find(*pRW).size(), nListed + 1);
  // The read/write session makes and copies token objects.
  uint32_t hToken = 0;
  ASSERT_EQ(Create(*pRW, "kept", true, false, &hToken), CKR_OK);
  EXPECT_TRUE(Listed(hToken));
  EXPECT_NE(Image(), before);
  Tmpl t;
  // The source is a session object; CKA_TOKEN in the template is what sends the copy to the card,
  // and the label given here replaces "mine".
  t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "copied");
  uint32_t hCopy = 0;
  ASSERT_EQ(pRW->CopyObject(ObjectOf(hSession), t.Data(), t.Count(), &hCopy), CKR_OK);
  EXPECT_TRUE(Listed(hCopy));
  EXPECT_EQ(ReadText(*ObjectOf(hCopy), CKA_LABEL), "copied");
}

TEST_F(SessionObjectsTest, DestroyAnswersWhatItDid) {
  CSession* pRW = OpenSession(true);
  uint32_t hPublic = 0;
  uint32_t hPrivate = 0;
  uint32_t hSession = 0;
  ASSERT_EQ(pRW->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  ASSERT_EQ(Create(*pRW, "public", true, false, &hPublic), CKR_OK);
  ASSERT_EQ(Create(*pRW, "private", true, true, &hPrivate), CKR_OK);
  ASSERT_EQ(Create(*pRW, "session", false, false, &hSession), CKR_OK);
  // The private object needed the login to be created; logging out leaves pRW as a public
  // read/write session, so the refusal for hPrivate is about the login and not about write access.
  ASSERT_EQ(pRW->Logout(), CKR_OK);
  CSession* pRO = OpenSession(false);
  const std::string before = Image();

  EXPECT_EQ(pRO->DestroyObject(ObjectOf(hPublic)), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(pRW->DestroyObject(ObjectOf(hPrivate)), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Image(), before);
  EXPECT_TRUE(Listed(hPublic));
  // The token's list keeps private objects after logout; hiding them is left to the search.
  EXPECT_TRUE(Listed(hPrivate));
  // Another session's own object is not this one's.
  EXPECT_EQ(pRO->DestroyObject(ObjectOf(hSession)), CKR_OBJECT_HANDLE_INVALID);
  // ObjectOf gives nullptr for a dead handle, so destroying the same handle twice through it would
  // end in this code, not in CKR_OBJECT_HANDLE_INVALID.
  EXPECT_EQ(pRW->DestroyObject(nullptr), CKR_ARGUMENTS_BAD);

  EXPECT_EQ(pRW->DestroyObject(ObjectOf(hSession)), CKR_OK);
  EXPECT_EQ(ObjectOf(hSession), nullptr);
  EXPECT_EQ(pRW->DestroyObject(ObjectOf(hPublic)), CKR_OK);
  EXPECT_EQ(ObjectOf(hPublic), nullptr);
  EXPECT_NE(Image(), before);
  ASSERT_EQ(pRW->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  EXPECT_EQ(pRW->DestroyObject(ObjectOf(hPrivate)), CKR_OK);
  EXPECT_EQ(ObjectOf(hPrivate), nullptr);
}

TEST_F(SessionObjectsTest, TheObjectOfAWholeContainerNeedsTheUserToGo) {
  CSession* p = OpenSession(true);
  ASSERT_EQ(p->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  Tmpl t;
  // Built by hand because DataTemplate would add CKA_PRIVATE, which is left out here. The label is
  // what sets this object apart from the public one that a session without login may destroy.
  t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, QV_CONTAINER_OBJECT_LABEL).Text(CKA_VALUE, "box");
  uint32_t h = 0;
  ASSERT_EQ(p->CreateObject(t.Data(), t.Count(), &h), CKR_OK);
  ASSERT_EQ(p->Logout(), CKR_OK);
  const std::string before = Image();
  EXPECT_EQ(p->DestroyObject(ObjectOf(h)), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Image(), before);
  ASSERT_EQ(p->Login(CKU_USER, kUserPIN, 8), CKR_OK);
  EXPECT_EQ(p->DestroyObject(ObjectOf(h)), CKR_OK);
  EXPECT_NE(Image(), before);
}

TEST_F(SessionObjectsTest, ObjectsOfNeitherListAreNotTouched) {
  CSession* p = OpenSession(true);
  // The constructor registers the object with the token manager, so it has a real handle but
  // belongs to neither the session's nor the token's list.
  auto* pStray = new CFakeKeyObject;
  pStray->U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false);
  char label[8];
  CK_ATTRIBUTE get{CKA_LABEL, label, sizeof(label)};
  EXPECT_EQ(p->GetAttributeValue(pStray, &get, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(p->SetAttributeValue(pStray, &get, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(p->DestroyObject(pStray), CKR_OBJECT_HANDLE_INVALID);
  uint32_t h = 0;
  EXPECT_EQ(p->CopyObject(pStray, nullptr, 0, &h), CKR_OBJECT_HANDLE_INVALID);
  // The session has to refuse from its lists alone, without asking the object for any attribute.
  EXPECT_EQ(pStray->nGetAttribute, 0u);
  // Drops the only reference, which deletes the object and removes its handle. Had DestroyObject
  // reached the object's own Destroy, that reference would already be gone.
  pStray->Release();
}

TEST_F(SessionObjectsTest, ObjectsDestroyedDuringASearchAreSkipped) {
  CSession* pA = OpenSession(true);
  CSession* pB = OpenSession(true);
  std::vector<uint32_t> made(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Create(*pB, Numbered("t", i), true, false, &made[i]), CKR_OK);
  ASSERT_EQ(pA->FindObjectsInit(nullptr, 0), CKR_OK);
  uint32_t h[8];
  uint32_t n = 0;
  // Taking one of four leaves the search holding three results while the objects behind them
  // change.
  ASSERT_EQ(pA->FindObjects(h, 1, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  // Another session destroys the rest, and another process's change makes
  // the token rebuild its list (the objects it had are dropped).
  for (int i = 1; i < 3; ++i) ASSERT_EQ(pB->DestroyObject(ObjectOf(made[i])), CKR_OK);
  // At this point made[1] and made[2] are destroyed, while made[0] and made[3] are still on the
  // card. Moving the change time on by one makes it differ from the current one, so the list call
  // that follows rebuilds.
  m_pToken->NotifyObjectChanged();
  m_pToken->SetChangeEventTime(m_pToken->GetChangeEventTime() + 1);
  m_pToken->GetTokenObjectList(1);
  ASSERT_EQ(pA->FindObjects(h, 8, &n), CKR_OK);
  // Only what still exists is handed out (ASan: nothing freed is read).
  for (uint32_t i = 0; i < n; ++i) EXPECT_NE(ObjectOf(h[i]), nullptr);
  EXPECT_EQ(pA->FindObjectsFinal(), CKR_OK);
}

}  // namespace
