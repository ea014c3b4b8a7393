// The slot numbering on virtual tokens: fixed and dynamic slot lists, their
// reconciliation with the shared slot memory as tokens come and go, the
// mask, name lists and slot status.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "token/TokenTestKit.h"

namespace {

using namespace tokentest;

std::vector<uint32_t> Slots(CTokenMgr& mgr, uint32_t dwMask = QV_TOKEN_MASK_PKCS11) {
  uint32_t ids[8] = {};
  uint32_t ulCount = 8;
  EXPECT_EQ(mgr.GetDevList(dwMask, 1, ids, &ulCount), QVR_OK);
  return std::vector<uint32_t>(ids, ids + std::min<uint32_t>(ulCount, 8));
}

uint32_t SlotOf(const std::string& path) {
  uint32_t ulSlot = 0;
  return CSlotInfoShareMemory::GetInstance()->FindByDevName(path.c_str(), &ulSlot) != 0 ? ulSlot : 0;
}

class TokenSlotsTest : public CoreTokenTest {
 protected:
  // A card formatted for the interfaces of the flags (with GM, so that the
  // first application serves), with one application.
  std::string Plug(uint8_t bSerialTail, uint8_t bFlags = 5, const std::string& label = "QVK5730 Virtual Token") {
    m_cards.push_back(std::make_unique<CCard>(CardOptions(bSerialTail, label)));
    CCard& card = *m_cards.back();
    CreateApp(card, m_cleanup, 0x4F02);
    SetAppEntry(card, 0, AppEntry("A"));
    SetFormat(card, {1, 0, bFlags, 2, 0, ""});
    return BusOf().Plug(card, "vt" + std::to_string(bSerialTail));
  }

  std::vector<std::unique_ptr<CCard>> m_cards;
};

TEST_F(TokenSlotsTest, FixedSlotsAreOneToEightWithoutLookingAtDevices) {
  Plug(1);
  const uint32_t ulBefore = BusOf().Discoveries();
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  uint32_t ids[8] = {};
  uint32_t ulCount = 0;
  EXPECT_EQ(mgr.GetDevList(1, 0, nullptr, &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, 8u);
  ulCount = 7;
  EXPECT_EQ(mgr.GetDevList(1, 0, ids, &ulCount), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulCount, 8u);
  EXPECT_EQ(mgr.GetDevList(1, 0, ids, &ulCount), QVR_OK);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 8), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(BusOf().Discoveries(), ulBefore);
  EXPECT_EQ(CSlotInfoShareMemory::GetInstance()->IsInitialized(), 0u);
}

TEST_F(TokenSlotsTest, SlotsFollowArrivalsAndRemovals) {
  const std::string a = Plug(1), b = Plug(2);
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  uint32_t ulCount = 0;
  EXPECT_EQ(mgr.GetDevList(1, 1, nullptr, &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, 2u);
  uint32_t ids[1] = {};
  ulCount = 1;
  EXPECT_EQ(mgr.GetDevList(1, 1, ids, &ulCount), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulCount, 2u);
  // A fresh memory is filled in the order of the device list.
  EXPECT_EQ(Slots(mgr), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(SlotOf(a), 1u);
  EXPECT_EQ(SlotOf(b), 2u);

  // A removal frees its slot and drops the open token of it, which its
  // holder keeps.
  const uint32_t ulSlot = 1;
  IToken* pToken = nullptr;
  ASSERT_EQ(mgr.GetToken(&ulSlot, QV_TOKEN_ID_SLOT, &pToken), QVR_OK);
  BusOf().Unplug(a);
  EXPECT_EQ(Slots(mgr), (std::vector<uint32_t>{2}));
  EXPECT_EQ(mgr.IsValidToken(pToken), QVR_INVALID_HANDLE);
  EXPECT_EQ(SlotOf(b), 2u);
  EXPECT_EQ(pToken->AddRef(), 3u);  // the holder's and the cache's
  pToken->Release();
  EXPECT_EQ(mgr.ReleaseToken(pToken), QVR_INVALID_HANDLE);

  // A third token takes the lowest free slot.
  const std::string c = Plug(3);
  EXPECT_EQ(Slots(mgr), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(SlotOf(c), 1u);

  // One out and one in between two calls: the free happens now, the add at
  // the next call that finds more devices than records.
  BusOf().Unplug(c);
  const std::string d = Plug(4);
  EXPECT_EQ(Slots(mgr), (std::vector<uint32_t>{2}));
  EXPECT_EQ(SlotOf(d), 0u);
  EXPECT_EQ(Slots(mgr), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(SlotOf(d), 1u);
}

TEST_F(TokenSlotsTest, TheMaskAdmitsTokensByTheirFormatRecord) {
  const std::string p11 = Plug(1, 5), csp = Plug(2, 6), gm = Plug(3, 4);
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  // The CSP token (and the GM one, on the first sync) lose their records.
  EXPECT_EQ(Slots(mgr, QV_TOKEN_MASK_PKCS11), (std::vector<uint32_t>{1}));
  EXPECT_EQ(SlotOf(csp), 0u);
  EXPECT_EQ(SlotOf(gm), 0u);
  EXPECT_EQ(Slots(mgr, QV_TOKEN_MASK_PKCS11 | QV_TOKEN_MASK_CSP), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(SlotOf(csp), 2u);
  // As many records as admitted tokens: the CSP token's record goes.
  EXPECT_EQ(Slots(mgr, QV_TOKEN_MASK_PKCS11), (std::vector<uint32_t>{1}));
  EXPECT_EQ(SlotOf(csp), 0u);
  EXPECT_EQ(SlotOf(p11), 1u);
}

TEST_F(TokenSlotsTest, NameListsAndSlotStatus) {
  const std::string a = Plug(1, 5, "lower Case"), b = Plug(2);
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  char names[2 * QV_NAME_LIST_ENTRY_SIZE] = {};
  uint32_t ulCount = 0;
  EXPECT_EQ(mgr.GetNameList(QV_NAME_LIST_DISPLAY, 1, nullptr, nullptr, &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, 2u);
  ulCount = 1;
  EXPECT_EQ(mgr.GetNameList(QV_NAME_LIST_DISPLAY, 1, nullptr, names, &ulCount), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulCount, 2u);
  EXPECT_EQ(mgr.GetNameList(QV_NAME_LIST_DISPLAY, 1, nullptr, names, &ulCount), QVR_OK);
  EXPECT_EQ(ulCount, 2u);
  EXPECT_EQ(std::string(names), "LOWER CASE(" + SerialText(CardOptions(1)) + ")");
  EXPECT_EQ(std::string(names + QV_NAME_LIST_ENTRY_SIZE), "QVK5730 VIRTUAL TOKEN(" + SerialText(CardOptions(2)) + ")");
  EXPECT_EQ(mgr.GetNameList(QV_NAME_LIST_DEV_PATH, 1, nullptr, names, &ulCount), QVR_OK);
  EXPECT_EQ(std::string(names), a);
  EXPECT_EQ(std::string(names + QV_NAME_LIST_ENTRY_SIZE), b);
  EXPECT_EQ(mgr.GetNameList(4, 1, nullptr, names, &ulCount), QVR_INVALID_PARAM);

  STestTokenMgr freshScope;

  CTokenMgr& fresh = freshScope.mgr;
  const uint32_t ulBefore = BusOf().Discoveries();
  struct SCase {
    uint32_t ulSlot;
    uint32_t dwState;
  };
  for (const SCase& c : {SCase{1, QV_SLOT_PRESENT}, SCase{2, QV_SLOT_PRESENT}, SCase{3, QV_SLOT_EMPTY},
                         SCase{0, QV_SLOT_EMPTY}, SCase{9, QV_SLOT_EMPTY}}) {
    uint32_t dwState = 0;
    EXPECT_EQ(fresh.GetSlotStatus(c.ulSlot, &dwState), QVR_OK);
    EXPECT_EQ(dwState, c.dwState) << c.ulSlot;
  }
  // The list was built once, by the first question.
  EXPECT_EQ(BusOf().Discoveries() - ulBefore, 1u);
}

TEST_F(TokenSlotsTest, ADeviceListTooLongForTheMonitorsBufferIsReported) {
  // Eight names of 259 characters, with their zeros and the final one, need
  // 2081 bytes.
  const std::string prefix = "\\\\?\\hid#vid_5e3a&pid_1011#";
  for (uint8_t i = 1; i <= 8; ++i) {
    m_cards.push_back(std::make_unique<CCard>(CardOptions(i)));
    std::string tail(259 - prefix.size(), 'x');
    tail.back() = static_cast<char>('0' + i);
    BusOf().Plug(*m_cards.back(), tail);
  }
  STestTokenMgr mgrScope;
  CTokenMgr& mgr = mgrScope.mgr;
  uint32_t ulCount = 0;
  EXPECT_EQ(mgr.GetDevList(1, 1, nullptr, &ulCount), QVR_BUFFER_TOO_SMALL);
}

}  // namespace
