#pragma once
// A change notifier that records what the library announces, in place of
// the built-in one for as long as it lives.
//
//   qvtest::RecordingNotifier notifier;
//   ... the call under test ...
//   EXPECT_EQ(notifier.Count(), 1u);

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ChangeNotifier.h"

namespace qvtest {

class RecordingNotifier final : public plat::IChangeNotifier {
 public:
  struct SPost {
    std::string message;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const SPost&) const = default;
  };

  RecordingNotifier() : m_pPrevious(plat::SetChangeNotifier(this)) {}
  ~RecordingNotifier() { plat::SetChangeNotifier(m_pPrevious); }
  RecordingNotifier(const RecordingNotifier&) = delete;
  RecordingNotifier& operator=(const RecordingNotifier&) = delete;

  void Post(const char* szMessage, uintptr_t wParam, intptr_t lParam) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_posts.push_back({szMessage != nullptr ? szMessage : "", wParam, lParam});
  }

  std::vector<SPost> Posts() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_posts;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_posts.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_posts.clear();
  }

 private:
  plat::IChangeNotifier* const m_pPrevious;
  std::mutex m_lock;
  std::vector<SPost> m_posts;
};

}  // namespace qvtest
