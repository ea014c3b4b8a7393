#include "platform/ChangeNotifier.h"

namespace plat {

// The Linux desktop has no broadcast of this kind.
void PostSystemChangeNotification(const char*, uintptr_t, intptr_t) {}

}  // namespace plat
