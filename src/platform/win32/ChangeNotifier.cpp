#include "platform/ChangeNotifier.h"

#include <windows.h>

#include <cstring>

namespace plat {
namespace {

// Registered message names are short; a longer one is no message of ours.
constexpr size_t kMaxMessageName = 255;

}  // namespace

void PostSystemChangeNotification(const char* szMessage, uintptr_t wParam, intptr_t lParam) {
  if (szMessage == nullptr || strnlen(szMessage, kMaxMessageName + 1) > kMaxMessageName) return;
  const UINT uMessage = RegisterWindowMessageA(szMessage);
  if (uMessage != 0) PostMessageA(HWND_BROADCAST, uMessage, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

}  // namespace plat
