// Material names are raw bytes of the tag; the windows show them as the Western single-byte code
// page the tags are written in.
#pragma once

#include <string>
#include <string_view>

namespace vellumar {

// The UTF-16 text of bytes in Windows-1252: 0x80 to 0x9F as that code page's letters and
// punctuation, its five unassigned bytes there as U+FFFD, every other byte as the Latin-1
// character of its value.
std::u16string Windows1252Text(std::string_view bytes);

}  // namespace vellumar
