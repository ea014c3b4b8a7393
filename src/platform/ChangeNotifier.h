#pragma once
// The desktop-wide announcement that a token's certificates or containers
// changed, so that certificate viewers and tray tools of any program re-read
// what they show.
//
// On Windows it is a registered window message posted to every top-level
// window (wParam and lParam as given; the message carries no data). The
// Linux desktop has no such broadcast, so the system's announcement there
// does nothing.
// A process may put a notifier of its own in place, as tests do to see every
// announcement; the notifier must outlive its use, and the previous one is
// put back before it goes.
//
// The notifier in place is one atomic pointer: announcing takes no lock.

#include <cstdint>

namespace plat {

class IChangeNotifier {
 public:
  // szMessage: the registered message's name. Results are not reported: an
  // announcement nobody hears is no failure.
  virtual void Post(const char* szMessage, uintptr_t wParam, intptr_t lParam) = 0;

 protected:
  ~IChangeNotifier() = default;
};

// Posts through the notifier in place.
void PostChangeNotification(const char* szMessage, uintptr_t wParam, intptr_t lParam);

// Puts pNotifier in place (null: the system's announcement) and answers the
// one it replaced (null when that was the system's).
IChangeNotifier* SetChangeNotifier(IChangeNotifier* pNotifier);

// The system's announcement, made while no notifier of the process's own
// is in place (posix/ and win32/ChangeNotifier.cpp).
void PostSystemChangeNotification(const char* szMessage, uintptr_t wParam, intptr_t lParam);

}  // namespace plat
