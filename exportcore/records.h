// What every export format reads and names alike: the vertex and face records of a loaded tag read
// through their checks, their descriptions in messages, and the materials' names and colours.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bsp.h"
#include "options.h"

namespace vellumar {

// ---- Material names (records.cpp).

// The name a material goes by in both formats' material lists (the OBJ's "usemtl" and "newmtl",
// the GLB's materials): the group's own name, or "_" for an empty one, which OBJ readers take for
// no material at all.
std::string_view MtlName(const std::string& group);

// ---- Records (records.cpp). The record sizes and field offsets are the tag's own, in bsp.h.

// What both formats make of the stored values, each fact named once.
// Positions are stored in the game's units, a hundredth of what modelling tools expect.
inline constexpr float kPositionScale = 100.0f;
// The corners of a face in the order both formats write them: the reverse of the stored order,
// which turns the game's winding into the one readers take for the front.
inline constexpr int64_t kCornerOrder[3] = {kFaceIndexAt[2], kFaceIndexAt[1], kFaceIndexAt[0]};
// Z up turned into Y up, for the formats whose readers expect it: (x, y, z) to (x, z, -y).
inline std::array<float, 3> YUp(const std::array<float, 3>& v) {
  return {v[0], v[2], -v[1]};
}

// One material of the tag: its section, its number there, and its place in the running order.
struct MaterialRef {
  int32_t section;
  int32_t k;
  size_t running;
};

// A material with its records: how many, and where the first of each kind lies in the file.
struct Material {
  MaterialRef m;
  int64_t vertices;
  int64_t faces;
  int64_t vertex_at;
  int64_t face_at;
};

// Calls begin_section(s) as each section begins and visit(material) for each of its materials:
// every material in the running order, section 0's first. The one loop over them.
template <typename BeginSection, typename Visit>
void ForEachMaterial(const LoadedBsp& bsp, BeginSection&& begin_section, Visit&& visit) {
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    begin_section(s);
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running)
      visit(Material{{s, k, running},
                     bsp.VertexCount[size_t(s)][size_t(k)],
                     bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize,
                     bsp.VertexDataOffset[size_t(s)][size_t(k)],
                     bsp.FaceDataOffset[size_t(s)][size_t(k)]});
  }
}

template <typename Visit>
void ForEachMaterial(const LoadedBsp& bsp, Visit&& visit) {
  ForEachMaterial(
      bsp, [](int32_t) {}, visit);
}

// "material 3 "name" (number 1 of section 2)", the name shown printable.
std::string DescribeMaterial(const LoadedBsp& bsp, const MaterialRef& m);
// "the position x of vertex 7 of material ...".
std::string DescribeVertex(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                           const char* field);

// One float field of a vertex record, in the order the exports read them.
struct VertexField {
  int offset;
  const char* name;
};
inline constexpr VertexField kPositionFields[] = {
    {kPositionXAt, "position x"}, {kPositionYAt, "position y"}, {kPositionZAt, "position z"}};
inline constexpr VertexField kNormalFields[] = {
    {kNormalXAt, "normal x"}, {kNormalYAt, "normal y"}, {kNormalZAt, "normal z"}};
inline constexpr VertexField kTexFields[] = {{kTexCoordUAt, "texture u"},
                                             {kTexCoordVAt, "texture v"}};

// Throws the error of the first vertex or face read of the material that would leave the file,
// when reading the position always and the normal and texture coordinates as the options ask,
// so that an export can read every record unchecked.
void CheckMaterialInFile(const LoadedBsp& bsp, const Material& mat, const ExportOptions& options);

// Throws the overflow error of a position, read at `at`, that cannot be scaled as a single.
[[noreturn]] void ThrowScaleOverflow(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                     int64_t at, const char* field);
// Throws the error of a stored infinity or NaN: it has no number form.
[[noreturn]] void ThrowNoNumber(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                int64_t at, const char* field, uint32_t bits);

// One vertex record of a material that lies in the file, read through the checks every output
// makes of it: a stored value without a number form, then for a position its product with
// kPositionScale, field by field in the order the fields are listed. Both formats meet the same
// error first.
class VertexRecord {
 public:
  VertexRecord(const LoadedBsp& bsp, const Material& mat, int64_t index)
      : bsp_(bsp),
        m_(mat.m),
        index_(index),
        at_(mat.vertex_at + kVertexRecordSize * index),
        p_(bsp.Bytes.data() + at_) {}

  float Value(const VertexField& f) const {
    return DecodeFloat(p_ + f.offset, [&](uint32_t bits) {
      ThrowNoNumber(bsp_, m_, index_, at_ + f.offset, f.name, bits);
    });
  }
  // Scaled; the product is rounded to single as the stored values are.
  std::array<float, 3> Position() const {
    std::array<float, 3> v;
    for (size_t i = 0; i < 3; ++i) {
      const VertexField& f = kPositionFields[i];
      v[i] = Value(f) * kPositionScale;
      if (std::isinf(v[i])) ThrowScaleOverflow(bsp_, m_, index_, at_ + f.offset, f.name);
    }
    return v;
  }
  std::array<float, 3> Normal() const {
    return {Value(kNormalFields[0]), Value(kNormalFields[1]), Value(kNormalFields[2])};
  }
  std::array<float, 2> TexCoords() const { return {Value(kTexFields[0]), Value(kTexFields[1])}; }
  // Reads what the options ask for as both formats do, and so throws the error they meet.
  void Check(const ExportOptions& options) const {
    Position();
    if (options.Normals) Normal();
    if (options.TexCoords) TexCoords();
  }

 private:
  const LoadedBsp& bsp_;
  MaterialRef m_;
  int64_t index_;
  int64_t at_;
  const uint8_t* p_;
};

// The values of a record at p that has passed its checks, read without them again.
inline float StoredValue(const uint8_t* p, const VertexField& f) {
  return BitCast<float>(LoadU32LE(p + f.offset));
}
inline std::array<float, 3> CheckedPosition(const uint8_t* p) {
  return {StoredValue(p, kPositionFields[0]) * kPositionScale,
          StoredValue(p, kPositionFields[1]) * kPositionScale,
          StoredValue(p, kPositionFields[2]) * kPositionScale};
}

// The vertex numbers of a face record at f, within its material, in kCornerOrder.
inline std::array<uint32_t, 3> FaceCorners(const uint8_t* f) {
  return {DecodeU16BE(f + kCornerOrder[0]), DecodeU16BE(f + kCornerOrder[1]),
          DecodeU16BE(f + kCornerOrder[2])};
}

// Throws the error that reading every vertex record as the options ask, material by material in
// the running order and with begin_section(s) called as each section begins, would meet first.
// Records that several materials share are read once. For an output that must not begin when
// it cannot end; the records must have passed CheckMaterialInFile.
void CheckVertexValues(const LoadedBsp& bsp, const ExportOptions& options,
                       const std::function<void(int32_t section)>& begin_section = {});

// ---- Materials (colour.cpp).

// The colour of a material name as red, green and blue in thousandths: the same name gives the
// same colour in every file and format, and names a byte apart land far apart on the colour wheel
// and in brightness, so that neighbours in the list are told apart. Integers only, so every build
// gives the same numbers.
std::array<int, 3> MaterialColour(std::string_view name);

}  // namespace vellumar
