// The material library that goes with an OBJ: its file name and its text.
#include <algorithm>
#include <cstdint>
#include <type_traits>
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

// The diffuse colour of a material name, in thousandths: the same name gives the same colour in
// every file, and names a byte apart land far apart on the colour wheel and in brightness, so
// that neighbours in the list are told apart. Integers only, so every build gives the same text.
void PutDiffuse(std::string& text, std::string_view name) {
  uint64_t h = 14695981039346656037u;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211u;
  // FNV-1a leaves names that differ only in their last byte with close hashes; this finaliser
  // (splitmix64's) spreads every bit over all of them.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
  h ^= h >> 31;
  const int hue = int((h >> 40) % 6000);         // on a wheel of 6000 steps, red at 0
  const int value = 550 + int((h >> 20) % 401);  // 0.55 to 0.95: never black, never glaring
  const int saturation = 450 + int((h & 0xFFFFF) % 451);  // 0.45 to 0.9: never grey
  const int chroma = value * saturation / 1000;
  text += "Kd";
  // Red, green and blue of the hue, value and saturation, as the usual HSV formula gives them.
  for (int offset : {5000, 3000, 1000}) {
    const int k = (offset + hue) % 6000;
    const int below = std::clamp(std::min(k, 4000 - k), 0, 1000);
    text += ' ';
    PutChannel(text, value - chroma * below / 1000);
  }
  text += "\r\n";
}

}  // namespace

std::filesystem::path MtlFileName(const std::filesystem::path& obj) {
  // Worked in the system's own characters, as ObjFileName does.
  using Char = std::filesystem::path::value_type;
  auto name = obj.filename().native();
  if (EndsInExtension(name, ".obj")) name.resize(name.size() - 4);
  // Blender and assimp take the rest of a mtllib line as one name, tinyobjloader splits it at
  // spaces and takes backslashes as escapes, and a line break would end it.
  for (Char& c : name)
    if (std::make_unsigned_t<Char>(c) <= ' ' || c == '\\') c = '_';
  const Char dot_mtl[] = {'.', 'm', 't', 'l', 0};
  return std::filesystem::path(name + dot_mtl);
}

std::string_view MtlName(const std::string& group) {
  // An empty "newmtl" name is dropped by tinyobjloader, whose next statements then change the
  // material before it, and assimp passes over an empty "usemtl".
  return group.empty() ? std::string_view("_") : std::string_view(group);
}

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
