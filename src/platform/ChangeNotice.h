#pragma once
// The notice that tells other programs of the user that a token's
// certificates or containers changed, so that they read them again (on
// Windows the registered window message "QVNT09F13C65_QVMSGTOOL_NOTIFY",
// wParam 1, posted to every top-level window). Nothing on Linux listens for
// it, so it goes nowhere unless a process (a test) hooks it. It carries no
// data and its delivery is never waited for.

namespace plat {

using ChangeNoticeHook = void (*)();

void PostChangeNotice();
// The hook is called for every notice from then on; returns the one it
// replaces (null: none).
ChangeNoticeHook SetChangeNoticeHook(ChangeNoticeHook hook);

}  // namespace plat
