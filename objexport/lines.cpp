// The lines of one chunk: its group line (with its material and the library when asked), then its
// vertex or face records as OBJ text.
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal.h"
#include "numtext.h"

namespace vellumar::detail {

namespace {

char* Put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* PutLineEnd(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// ---- One function per kind of line: each writes its line at out and returns its end.

// "mtllib FILE": the library the text's materials are in, before the first group.
char* WriteLibraryLine(char* out, const std::filesystem::path& library) {
  out = Put(out, "mtllib ");
  out = Put(out, PathText(library));
  return PutLineEnd(out);
}

// "g NAME": a material's group.
char* WriteGroupLine(char* out, const std::string& name) {
  out = Put(out, "g ");
  out = Put(out, name);
  return PutLineEnd(out);
}

// "usemtl NAME": the group's material in the library.
char* WriteUseMtlLine(char* out, const std::string& name) {
  out = Put(out, "usemtl ");
  out = Put(out, MtlName(name));
  return PutLineEnd(out);
}

// "v X Y Z": the position, scaled.
char* WritePositionLine(char* out, const VertexRecord& v) {
  out = Put(out, "v");
  for (const float x : v.Position()) {
    *out++ = ' ';
    out = WriteFloatText(out, x);
  }
  return PutLineEnd(out);
}

// A line of the given values as stored, after its keyword.
template <size_t N>
char* WriteValuesLine(char* out, std::string_view keyword, const std::array<float, N>& values) {
  out = Put(out, keyword);
  for (const float x : values) {
    *out++ = ' ';
    out = WriteFloatText(out, x);
  }
  return PutLineEnd(out);
}

// "vn X Y Z": the normal.
char* WriteNormalLine(char* out, const VertexRecord& v) {
  return WriteValuesLine(out, "vn", v.Normal());
}

// "vt U V": the texture coordinates.
char* WriteTexCoordLine(char* out, const VertexRecord& v) {
  return WriteValuesLine(out, "vt", v.TexCoords());
}

// "f a/a/a b/b/b c/c/c": the corners in kCornerOrder, each index counted from 1 past the vertices
// of the materials before.
char* WriteFaceLine(char* out, const uint8_t* f, int64_t vertex_base) {
  *out++ = 'f';
  for (const uint32_t corner : FaceCorners(f)) {
    *out++ = ' ';
    out = WriteUIntTriple(out, uint32_t(corner + 1 + vertex_base));
  }
  return PutLineEnd(out);
}

// ---- The lines of a chunk.

// The lines before a material's records: its group line and, with a library, its material,
// the first group led by the library's name.
char* WriteGroupLines(char* out, const LoadedBsp& bsp, const ExportOptions& options,
                      const MaterialRef& m) {
  const std::string& name = bsp.MaterialName[m.running];
  const bool materials = !options.MaterialLibrary.empty();
  if (materials && m.running == 0) out = WriteLibraryLine(out, options.MaterialLibrary);
  out = WriteGroupLine(out, name);
  if (materials) out = WriteUseMtlLine(out, name);
  return out;
}

// Each vertex record's position line, then its normal and texture lines when they are asked for.
char* WriteVertexLines(char* out, const LoadedBsp& bsp, const ExportOptions& options,
                       const Material& mat, const Chunk& c) {
  for (int64_t r = c.first; r < c.first + c.count; ++r) {
    const VertexRecord v(bsp, mat, r);
    out = WritePositionLine(out, v);
    if (options.Normals) out = WriteNormalLine(out, v);
    if (options.TexCoords) out = WriteTexCoordLine(out, v);
  }
  return out;
}

char* WriteFaceLines(char* out, const LoadedBsp& bsp, const Material& mat, int64_t vertex_base,
                     const Chunk& c) {
  const uint8_t* f = bsp.Bytes.data() + mat.face_at + kFaceRecordSize * c.first;
  for (int64_t i = 0; i < c.count; ++i, f += kFaceRecordSize)
    out = WriteFaceLine(out, f, vertex_base);
  return out;
}

}  // namespace

char* WriteChunk(const LoadedBsp& bsp, const ExportOptions& options, const PlanItems& items,
                 const Chunk& c, char* out) {
  const Material& mat = items.materials[c.item];
  if (c.leads) out = WriteGroupLines(out, bsp, options, mat.m);
  return c.part == Part::kFaces ? WriteFaceLines(out, bsp, mat, items.vertex_base[c.item], c)
                                : WriteVertexLines(out, bsp, options, mat, c);
}

}  // namespace vellumar::detail
