// The plan of an export: its records checked against the file, its chunks, and whether what it
// holds on its way to the destination fits in memory.
#include <algorithm>
#include <string_view>

#include "internal.h"
#include "numtext.h"

namespace vellumar::detail {

namespace {

// The longest lines a vertex record and a face record can give.
constexpr uint64_t kMaxPositionLine = 2 + 3 * kMaxFloatText + 2 + 2;  // "v x y z\r\n"
constexpr uint64_t kMaxNormalLine = 3 + 3 * kMaxFloatText + 2 + 2;    // "vn x y z\r\n"
constexpr uint64_t kMaxTexLine = 3 + 2 * kMaxFloatText + 1 + 2;       // "vt u v\r\n"
// And the shortest, every number "0".
constexpr uint64_t kMinPositionLine = 9;  // "v 0 0 0\r\n"
constexpr uint64_t kMinNormalLine = 10;   // "vn 0 0 0\r\n"
constexpr uint64_t kMinTexLine = 8;       // "vt 0 0\r\n"

uint64_t Digits(uint64_t n) {
  uint64_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

// "f a/a/a b/b/b c/c/c\r\n" with numbers of `digits` digits.
uint64_t FaceLine(uint64_t digits) {
  return 2 + 3 * (3 * digits + 2) + 2 + 2;
}

uint64_t VertexBound(const ObjOptions& options) {
  return kMaxPositionLine + (options.Normals ? kMaxNormalLine : 0) +
         (options.TexCoords ? kMaxTexLine : 0);
}

uint64_t VertexLeast(const ObjOptions& options) {
  return kMinPositionLine + (options.Normals ? kMinNormalLine : 0) +
         (options.TexCoords ? kMinTexLine : 0);
}

// The lines before a material's records, to the byte: "g NAME\r\n" and, with the materials,
// "usemtl NAME\r\n", the first material's led by "mtllib FILE\r\n".
uint64_t GroupBound(const LoadedBsp& bsp, const ObjOptions& options, size_t running) {
  const std::string& name = bsp.MaterialName[running];
  uint64_t bound = 4 + name.size();
  if (!options.MaterialLibrary.empty()) {
    bound += 9 + MtlName(name).size();
    if (running == 0) bound += 9 + PathText(options.MaterialLibrary).size();
  }
  return bound;
}

PlanSize SizePlan(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress) {
  const std::vector<VertexField> fields = FieldsRead(options.Normals, options.TexCoords);
  const uint64_t vertex_bound = VertexBound(options);
  const uint64_t vertex_least = VertexLeast(options);
  PlanSize size;
  int64_t vertex_base = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    if (progress) progress(s);
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const MaterialRef m{s, k, running};
      CheckMaterialInFile(bsp, m, fields);
      const auto vertices = uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      const auto faces = uint64_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize);
      if (uint64_t(vertex_base) + vertices > INT32_MAX)
        throw TagError(kErrOverflow, "Overflow: up to " + DescribeMaterial(bsp, m) +
                                         " the tag holds more than 2147483647 vertices, more "
                                         "than an OBJ file can number");
      const uint64_t face_bound = FaceLine(Digits(uint64_t(vertex_base) + 65536));
      const uint64_t face_least = FaceLine(Digits(uint64_t(vertex_base) + 1));
      const uint64_t group_bound = GroupBound(bsp, options, running);
      const uint64_t vertex_chunks = (vertices + kVerticesPerChunk - 1) / kVerticesPerChunk;
      const uint64_t face_chunks = (faces + kFacesPerChunk - 1) / kFacesPerChunk;
      size.chunks += std::max<uint64_t>(1, vertex_chunks + face_chunks);
      size.bound += group_bound + vertices * vertex_bound + faces * face_bound;
      size.least += group_bound + vertices * vertex_least + faces * face_least;
      // The material's first chunk carries its group line.
      size.max_chunk_bound = std::max(
          {size.max_chunk_bound,
           group_bound + std::min<uint64_t>(vertices, kVerticesPerChunk) * vertex_bound,
           (vertices ? 0 : group_bound) + std::min<uint64_t>(faces, kFacesPerChunk) * face_bound});
      vertex_base += int64_t(vertices);
    }
  }
  return size;
}

}  // namespace

CheckedPlan CheckPlan(const LoadedBsp& bsp, const ObjOptions& options, Destination destination,
                      const ObjProgress& progress) {
  CheckedPlan c{SizePlan(bsp, options, progress), destination, 1, false, 0, 0};
  c.threads = WriterThreads(options.Threads, c.size.bound);
  const uint64_t per_chunk = sizeof(Chunk) + sizeof(ChunkSlot) + kWriterBytesPerChunk;
  if (destination == Destination::kBuffer) {
    c.side_by_side = c.threads > 1;
    c.buffer_size = c.size.bound + (c.side_by_side ? c.size.chunks : 1) * kStoreSlack;
    c.need = c.buffer_size + c.size.chunks * (per_chunk + sizeof(std::string_view));
  } else {
    // A file or stream holds only the scratch blocks in flight; the text itself goes on.
    c.need = c.threads * kBlocksPerThread * (c.size.max_chunk_bound + kStoreSlack) +
             c.size.chunks * per_chunk;
  }
  CheckMemory(c.need, "the OBJ text");
  if (destination == Destination::kStream)
    CheckVertexValues(bsp, FieldsRead(options.Normals, options.TexCoords));
  return c;
}

Plan MakePlan(const LoadedBsp& bsp, const ObjOptions& options, const CheckedPlan& checked) {
  const uint64_t vertex_bound = VertexBound(options);
  Plan plan;
  plan.chunks.reserve(size_t(checked.size.chunks));
  plan.layout.chunks.reserve(size_t(checked.size.chunks));
  plan.layout.section_first.reserve(size_t(bsp.SectionCount) + 1);
  int64_t vertex_base = 0;
  uint64_t at = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    plan.layout.section_first.push_back(plan.chunks.size());
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const MaterialRef m{s, k, running};
      const int64_t vertices = bsp.VertexCount[size_t(s)][size_t(k)];
      const int64_t faces = bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize;
      const uint64_t face_bound = FaceLine(Digits(uint64_t(vertex_base) + 65536));
      const uint64_t group_bound = GroupBound(bsp, options, running);
      bool group = true;
      auto add = [&](bool is_faces, int64_t first, int64_t count) {
        const uint64_t bound =
            (group ? group_bound : 0) + uint64_t(count) * (is_faces ? face_bound : vertex_bound);
        plan.chunks.push_back({m, group, is_faces, first, count, vertex_base});
        plan.layout.chunks.push_back({bound, at});
        at += bound + kStoreSlack;
        group = false;
      };
      for (int64_t i = 0; i < vertices; i += kVerticesPerChunk)
        add(false, i, std::min(kVerticesPerChunk, vertices - i));
      for (int64_t i = 0; i < faces; i += kFacesPerChunk)
        add(true, i, std::min(kFacesPerChunk, faces - i));
      if (group) add(false, 0, 0);  // a material without records still has its group line
      vertex_base += vertices;
    }
  }
  plan.layout.section_first.push_back(plan.chunks.size());
  return plan;
}

}  // namespace vellumar::detail
