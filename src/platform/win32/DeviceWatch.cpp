#include "platform/DeviceWatch.h"

#include <windows.h>
#include <dbt.h>

#include <cstdio>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

// The HID device-interface class.
constexpr GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr UINT_PTR kTimerId = 1010;
// How long Stop waits for the thread to leave its loop. A thread that has
// not done so by then is held by the loader lock of a detach (it has not
// started, or a system call of its window set-up waits for the lock) and is
// ended, so that it never runs on code that is about to go.
constexpr DWORD kStopWaitMs = 1000;
// After the loop the thread only returns: a short wait lets it leave our
// code even when the loader lock holds it back from ending.
constexpr DWORD kExitWaitMs = 50;

}  // namespace

struct CDeviceWatch::SSources {
  CDeviceWatch* pWatch = nullptr;
  IHandler* pHandler = nullptr;
  std::wstring className;
  std::wstring threadName;
  HANDLE hThread = nullptr;
  HANDLE hStopEvent = nullptr;   // set by Stop
  HANDLE hLoopEnded = nullptr;   // set by the thread when it no longer calls the handler
  HWND hWnd = nullptr;           // the thread's own
  HDEVNOTIFY hNotify = nullptr;  // the thread's own

  ~SSources() {
    if (hThread != nullptr) CloseHandle(hThread);
    if (hStopEvent != nullptr) CloseHandle(hStopEvent);
    if (hLoopEnded != nullptr) CloseHandle(hLoopEnded);
  }

  static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<SSources*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
      case WM_DEVICECHANGE:
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
          self->pHandler->OnDeviceEvent(static_cast<uint32_t>(wParam));
        }
        return TRUE;
      case WM_TIMER:
        if (wParam == kTimerId && !self->pWatch->StopRequested()) self->pHandler->OnTimer();
        return 0;
      default:
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
  }

  void Run() {
    pHandler->OnWatchStart();
    // The class belongs to this module, whose window procedure it names.
    HINSTANCE hInstance = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SSources::WndProc), &hInstance);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &SSources::WndProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = className.c_str();
    const ATOM atom = RegisterClassExW(&wc);
    // A message-only window: never shown, never enumerated, but it gets the
    // device broadcasts it registers for.
    hWnd = CreateWindowExW(0, className.c_str(), threadName.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, hInstance,
                           nullptr);
    if (hWnd != nullptr) {
      SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = kHidInterfaceClass;
      hNotify = RegisterDeviceNotificationW(hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    // The stop event ends the loop even before the window exists or when
    // it could not be made.
    while (!pWatch->StopRequested()) {
      const DWORD rc = MsgWaitForMultipleObjects(1, &hStopEvent, FALSE, INFINITE, QS_ALLINPUT);
      if (rc == WAIT_OBJECT_0) break;
      if (rc != WAIT_OBJECT_0 + 1) break;
      MSG msg;
      while (!pWatch->StopRequested() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (hNotify != nullptr) UnregisterDeviceNotification(hNotify);
    hNotify = nullptr;
    if (hWnd != nullptr) {
      KillTimer(hWnd, kTimerId);
      DestroyWindow(hWnd);
    }
    hWnd = nullptr;
    if (atom != 0) UnregisterClassW(className.c_str(), hInstance);
    pHandler->OnWatchEnd();
    pWatch->m_bRunning.store(false, std::memory_order_release);
  }

  static DWORD WINAPI ThreadMain(void* pParam) {
    auto* self = static_cast<SSources*>(pParam);
    self->Run();
    SetEvent(self->hLoopEnded);
    return 0;
  }
};

CDeviceWatch::CDeviceWatch() = default;

CDeviceWatch::~CDeviceWatch() { Stop(); }

bool CDeviceWatch::Start(const char* szName, IHandler* pHandler, uint32_t* pdwError, std::string* pstrWhat) {
  Stop();
  auto fail = [&](const char* szWhat) {
    if (pdwError != nullptr) *pdwError = GetLastError();
    if (pstrWhat != nullptr) *pstrWhat = szWhat;
    m_pSources.reset();
    return false;
  };
  m_pSources = std::make_unique<SSources>();
  SSources& src = *m_pSources;
  src.pWatch = this;
  src.pHandler = pHandler;
  const std::string name = szName != nullptr ? szName : "";
  char className[128];
  std::snprintf(className, sizeof className, "QVNT09F13C65-F418-4954-%.40s-%04lx", name.c_str(),
                static_cast<unsigned long>(GetCurrentProcessId()));
  src.className = win32::ToWide(className);
  src.threadName = win32::ToWide(name);
  src.hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  src.hLoopEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (src.hStopEvent == nullptr || src.hLoopEnded == nullptr) return fail("Event sources");
  m_bStop.store(false);
  m_bRunning.store(true, std::memory_order_release);
  // The thread is not waited for here: under the loader lock it starts only
  // once the lock is free.
  src.hThread = CreateThread(nullptr, 0, &SSources::ThreadMain, &src, 0, nullptr);
  if (src.hThread == nullptr) {
    m_bRunning.store(false, std::memory_order_release);
    return fail("CreateThread");
  }
  if (!name.empty()) {
    using PFN_SetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto pfn = reinterpret_cast<PFN_SetThreadDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (pfn != nullptr) pfn(src.hThread, src.threadName.c_str());
  }
  return true;
}

void CDeviceWatch::Stop() {
  if (!m_pSources) return;
  SSources& src = *m_pSources;
  if (src.hThread != nullptr) {
    m_bStop.store(true, std::memory_order_release);
    SetEvent(src.hStopEvent);
    // The thread's end needs the loader lock, which a detach holds: wait
    // for the loop to be over (or the thread to be gone), not for the end.
    HANDLE waits[] = {src.hLoopEnded, src.hThread};
    const DWORD rc = WaitForMultipleObjects(2, waits, FALSE, kStopWaitMs);
    if (rc == WAIT_TIMEOUT) {
      TerminateThread(src.hThread, 0);
      WaitForSingleObject(src.hThread, kExitWaitMs);
    } else if (rc == WAIT_OBJECT_0) {
      WaitForSingleObject(src.hThread, kExitWaitMs);
    }
  }
  m_bRunning.store(false, std::memory_order_release);
  m_pSources.reset();
}

void CDeviceWatch::SetTimer(uint32_t dwPeriodMs) {
  if (m_pSources && m_pSources->hWnd != nullptr) ::SetTimer(m_pSources->hWnd, kTimerId, dwPeriodMs, nullptr);
}

void CDeviceWatch::StopTimer() {
  if (m_pSources && m_pSources->hWnd != nullptr) KillTimer(m_pSources->hWnd, kTimerId);
}

void CDeviceWatch::SleepUnlessStopped(uint32_t dwMilliseconds) {
  if (m_pSources) WaitForSingleObject(m_pSources->hStopEvent, dwMilliseconds);
}

}  // namespace plat
