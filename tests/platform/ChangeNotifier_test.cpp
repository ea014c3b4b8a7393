// The change notifier: nothing is heard without a notifier of one's own, and
// one put in place hears every post until the one it replaced is back.

#include <gtest/gtest.h>

#include "platform/ChangeNotifier.h"
#include "support/RecordingNotifier.h"

namespace {

using Post = qvtest::RecordingNotifier::SPost;

TEST(ChangeNotifierTest, APlacedNotifierHearsEachPostUntilTheOneBeforeIsBack) {
  plat::PostChangeNotification("unheard", 1, 0);  // the built-in notifier: nothing to see, nothing fails
  {
    qvtest::RecordingNotifier outer;
    plat::PostChangeNotification("first", 1, 0);
    {
      qvtest::RecordingNotifier inner;
      plat::PostChangeNotification("second", 2, -1);
      EXPECT_EQ(inner.Posts(), (std::vector<Post>{{"second", 2, -1}}));
    }
    plat::PostChangeNotification("third", 1, 0);
    EXPECT_EQ(outer.Posts(), (std::vector<Post>{{"first", 1, 0}, {"third", 1, 0}}));
  }
  EXPECT_EQ(plat::SetChangeNotifier(nullptr), nullptr);
}

}  // namespace
