#include "numtext.h"

#include <charconv>
#include <cstring>

namespace vellumar {

char* WriteFloatTextReference(char* out, float v) {
  if (v == 0.0f) {
    *out = '0';
    return out + 1;
  }
  char* end = std::to_chars(out, out + kMaxFloatText, v, std::chars_format::general, 7).ptr;
  for (char* p = out; p != end; ++p)
    if (*p == 'e') *p = 'E';
  return end;
}

char* WriteFloatText(char* out, float v) { return WriteFloatTextReference(out, v); }

char* WriteUInt(char* out, uint32_t v) {
  return std::to_chars(out, out + kMaxUIntText, v).ptr;
}

}  // namespace vellumar
