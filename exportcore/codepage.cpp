#include "codepage.h"

namespace vellumar {

namespace {

// Bytes 0x80 to 0x9F; only this row differs from Latin-1. Neither toolkit has a converter for
// this code page that behaves the same on every system (Windows' own maps the unassigned bytes
// to control characters), so both windows and the glTF names use this table.
constexpr char16_t kRow8And9[32] = {
    u'\u20AC', u'\uFFFD', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\uFFFD', u'\u017D', u'\uFFFD',
    u'\uFFFD', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\uFFFD', u'\u017E', u'\u0178',
};

}  // namespace

std::u16string Windows1252Text(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  char16_t* out = text.data();
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *out++ = b >= 0x80 && b < 0xA0 ? kRow8And9[b - 0x80] : char16_t(b);
  }
  return text;
}

std::string Windows1252Utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  // Every character of the table lies below U+10000: three bytes at most.
  for (const char16_t c : Windows1252Text(bytes)) {
    if (c < 0x80) {
      text += char(c);
    } else if (c < 0x800) {
      text += char(0xC0 | c >> 6);
      text += char(0x80 | (c & 0x3F));
    } else {
      text += char(0xE0 | c >> 12);
      text += char(0x80 | (c >> 6 & 0x3F));
      text += char(0x80 | (c & 0x3F));
    }
  }
  return text;
}

}  // namespace vellumar
