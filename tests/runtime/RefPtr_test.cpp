/*
 * Checks CRefPtr's counting through copies, moves, assignments and a Detach followed by Adopt, on
 * an object that exposes its count and flags its own destruction.
 */
#include "runtime/RefPtr.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

struct CCounted {
  int nRefs = 1;
  // Must be set before the last Release, as the destructor writes through it.
  bool* pbDeleted = nullptr;
  virtual ~CCounted() { *pbDeleted = true; }
  void AddRef() { ++nRefs; }
  void Release() {
    if (--nRefs == 0) delete this;
  }
};
struct CDerived : CCounted {};

TEST(CRefPtr, CountsEveryHolderAndFreesWithTheLast) {
  bool bDeleted = false;
  auto p = MakeRef<CDerived>();
  p->pbDeleted = &bDeleted;
  EXPECT_EQ(p->nRefs, 1) << "MakeRef adopts the first reference";
  {
    CRefPtr<CCounted> copy(p);  // converting copy
    EXPECT_EQ(p->nRefs, 2);
    CRefPtr<CCounted> moved(std::move(copy));
    EXPECT_EQ(p->nRefs, 2);
    EXPECT_FALSE(copy);
    CRefPtr<CCounted> fromRaw(p.Get());
    EXPECT_EQ(p->nRefs, 3);
    fromRaw = moved;
    EXPECT_EQ(p->nRefs, 3) << "assigning the same object keeps the count";
    // Drops one of three holders; p and fromRaw remain.
    moved = nullptr;
    EXPECT_EQ(p->nRefs, 2);
  }
  EXPECT_EQ(p->nRefs, 1);

  // Detach leaves the count at 1, and Adopt takes that reference over without adding another.
  CCounted* pRaw = p.Detach();
  EXPECT_FALSE(p);
  EXPECT_EQ(pRaw->nRefs, 1);
  auto adopted = CRefPtr<CCounted>::Adopt(pRaw);
  EXPECT_EQ(pRaw->nRefs, 1);
  adopted = adopted;  // self-assignment
  EXPECT_EQ(pRaw->nRefs, 1);
  EXPECT_FALSE(bDeleted);
  adopted.Reset();
  EXPECT_TRUE(bDeleted);
}

}  // namespace
