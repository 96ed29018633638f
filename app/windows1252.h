// Material names are raw bytes of the tag; the list shows them as the Western single-byte code
// page the tags are written in.
#pragma once

#include <QString>
#include <string_view>

namespace vellumar {

// The text of bytes in Windows-1252: 0x80 to 0x9F as that code page's letters and punctuation,
// its five unassigned bytes there as U+FFFD, every other byte as the Latin-1 character of its
// value.
QString FromWindows1252(std::string_view bytes);

}  // namespace vellumar
