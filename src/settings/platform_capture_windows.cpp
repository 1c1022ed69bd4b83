#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/logger.h"
#include "settings/platform_capture.h"

namespace kv {

namespace {

// Without administrator rights the program asks the shell for an elevated copy of itself.
// That request is made once per process: init runs again at every opening of the settings
// dialog, and asking each time would start one more elevated copy per opening.
std::once_flag g_elevation_once;

void ask_elevation_once() {
  std::call_once(g_elevation_once, [] {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    if (n == 0 || n == MAX_PATH) {
      KV_LOG_ERROR("GetModuleFileNameW failed: {}", GetLastError());
      return;
    }
    HINSTANCE r = ShellExecuteW(nullptr, L"runas", exe, L"", nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(r) <= 32) {
      KV_LOG_ERROR("ShellExecuteW failed: {}", reinterpret_cast<INT_PTR>(r));
    }
  });
}

}  // namespace

std::optional<std::string> platform_capture_backend() {
  if (IsUserAnAdmin()) {
    std::fputs("ADMIN\n", stdout);
    std::fflush(stdout);
  } else {
    ask_elevation_once();
  }
  if (!SetProcessDPIAware()) KV_LOG_ERROR("SetProcessDPIAware failed: {}", GetLastError());
  return "fullscreen";
}

}  // namespace kv
