// version_probe.exe FILE: the version strings of a program as Explorer's Properties reads them,
// through Windows' own version functions, one `Name=Value` a line in UTF-8, for the checks
// windows.resources.* (tests/windows/resources.sh). Only the names a finished program carries
// are asked for.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
  utf8.resize(utf8.size() - 1);
  return utf8;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: version_probe FILE\n", stderr);
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::vector<char> block(size);
  if (!size || !GetFileVersionInfoW(argv[1], 0, size, block.data())) {
    std::fprintf(stderr, "version_probe: no version resource (system error %lu)\n", GetLastError());
    return 1;
  }
  // The first language and code page the file lists is the one Properties shows.
  struct Translation {
    WORD Language, CodePage;
  }* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation) {
    std::fputs("version_probe: no translation\n", stderr);
    return 1;
  }
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"LegalCopyright",
                              L"ProductName", L"ProductVersion", L"Comments"}) {
    wchar_t key[64];
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translation->Language,
             translation->CodePage, name);
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::string line =
        Utf8(name) + "=" +
        (VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &chars) && chars
             ? Utf8(value)
             : std::string()) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
