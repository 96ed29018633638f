// window_probe.exe: what the wine tests ask of the running Vellumar window from outside, as
// Windows itself would. `window_probe list` prints the material list's items, one a line in
// UTF-8; `window_probe drop FILE...` drops the files on the window with a WM_DROPFILES as
// Explorer posts it to a window that accepts files, which no drag under Xvfb can carry.
#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int Fail(const wchar_t* what) {
  std::fwprintf(stderr, L"window_probe: %ls (system error %lu)\n", what, GetLastError());
  return 1;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

int List(HWND window) {
  HWND panel = FindWindowExW(window, nullptr, L"Frame1", nullptr);
  HWND list = panel ? FindWindowExW(panel, nullptr, L"ListBox", nullptr) : nullptr;
  if (!list) return Fail(L"the window has no material list");
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    std::wstring item(size_t(SendMessageW(list, LB_GETTEXTLEN, WPARAM(i), 0)) + 1, L'\0');
    item.resize(size_t(SendMessageW(list, LB_GETTEXT, WPARAM(i), LPARAM(item.data()))));
    const std::string line = Utf8(item) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

// Windows copies the memory of a drop posted from another process into the window's; wine does
// not. So the block is written into the window's process itself, where a fixed global block's
// handle is its address and DragQueryFile finds it as in a drop of Explorer's.
int Drop(HWND window, int count, wchar_t** files) {
  // The names follow the header, each ended by a NUL and the list by one more.
  std::wstring names;
  for (int i = 0; i < count; ++i) names.append(files[i]).push_back(L'\0');
  names.push_back(L'\0');
  std::string block(sizeof(DROPFILES) + names.size() * sizeof(wchar_t), '\0');
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(block.data(), &header, sizeof header);
  std::memcpy(block.data() + sizeof header, names.data(), names.size() * sizeof(wchar_t));

  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, id);
  if (!process) return Fail(L"OpenProcess failed");
  void* remote =
      VirtualAllocEx(process, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  const bool written =
      remote && WriteProcessMemory(process, remote, block.data(), block.size(), nullptr);
  CloseHandle(process);
  if (!written) return Fail(L"the drop could not be written into the window's process");
  if (!PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0))
    return Fail(L"PostMessage failed");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view command = argc > 1 ? argv[1] : L"";
  if (command != L"list" && !(command == L"drop" && argc > 2)) {
    std::fputws(L"usage: window_probe list | window_probe drop FILE...\n", stderr);
    return 2;
  }
  HWND window = FindWindowW(L"frmMain", L"Vellumar");
  if (!window) return Fail(L"no Vellumar window");
  return command == L"list" ? List(window) : Drop(window, argc - 2, argv + 2);
}
