/*
 * Converts UTF-8 or code page 1252 bytes to UTF-16 in a std::wstring.
 */
#include "wintext.h"

#include <windows.h>

#include "codepage.h"

namespace vellumar {

std::wstring WideText(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of zero.
  if (utf8.empty()) return {};
  const int in = int(utf8.size());  // messages and paths, far below 2 GB
  // Measures only; in counts no terminator, so neither does n.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  std::wstring text(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, text.data(), n);
  return text;
}

std::wstring ListText(std::string_view bytes) {
  const std::u16string text = Windows1252Text(bytes);
  // wchar_t is 16 bits on Windows, so units copy unchanged.
  return std::wstring(text.begin(), text.end());
}

}  // namespace vellumar
