// Material names are raw bytes of the tag, written in the Western single-byte code page; the
// windows show them in it, and the glTF names carry the same text.
#pragma once

#include <string>
#include <string_view>

namespace vellumar {

// The UTF-16 text of bytes in Windows-1252: 0x80 to 0x9F as that code page's letters and
// punctuation, its five unassigned bytes there as U+FFFD, every other byte as the Latin-1
// character of its value.
std::u16string Windows1252Text(std::string_view bytes);

// The same text in UTF-8, for formats whose names are UTF-8.
std::string Windows1252Utf8(std::string_view bytes);

}  // namespace vellumar
