// The material library that goes with an OBJ: its text.
#include <unordered_set>

#include "internal.h"
#include "numtext.h"

namespace vellumar {

namespace {

// A colour channel in thousandths, written as the OBJ writes its numbers.
void PutChannel(std::string& text, int thousandths) {
  char buf[kMaxFloatText + 8];
  text.append(buf, WriteFloatText(buf, float(thousandths) / 1000.0f));
}

void PutDiffuse(std::string& text, std::string_view name) {
  text += "Kd";
  for (const int channel : MaterialColour(name)) {
    text += ' ';
    PutChannel(text, channel);
  }
  text += "\r\n";
}

}  // namespace

std::string BuildMtlText(const LoadedBsp& bsp) {
  std::string text;
  std::unordered_set<std::string_view> seen;
  for (const std::string& group : bsp.MaterialName) {
    const std::string_view name = MtlName(group);
    if (!seen.insert(name).second) continue;
    text += "newmtl ";
    text += name;
    text += "\r\nKa 0 0 0\r\n";
    PutDiffuse(text, name);
    // Diffuse alone: no highlight, fully opaque.
    text += "Ks 0 0 0\r\nd 1\r\nillum 1\r\n";
  }
  return text;
}

}  // namespace vellumar
