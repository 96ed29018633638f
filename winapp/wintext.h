// Texts as the W functions of Windows take them.
#pragma once

#include <string>
#include <string_view>

namespace vellumar {

// UTF-16 of UTF-8 text: messages, and paths as PathText writes them. A byte that is not UTF-8
// becomes U+FFFD.
std::wstring WideText(std::string_view utf8);

// A material name's raw bytes as List1 shows them: through code page 1252, as the Qt window does.
std::wstring ListText(std::string_view bytes);

}  // namespace vellumar
