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

uint64_t VertexBound(const ExportOptions& options) {
  return kMaxPositionLine + (options.Normals ? kMaxNormalLine : 0) +
         (options.TexCoords ? kMaxTexLine : 0);
}

uint64_t VertexLeast(const ExportOptions& options) {
  return kMinPositionLine + (options.Normals ? kMinNormalLine : 0) +
         (options.TexCoords ? kMinTexLine : 0);
}

// The lines before a material's records, to the byte: "g NAME\r\n" and, with the materials,
// "usemtl NAME\r\n", the first material's led by "mtllib FILE\r\n".
uint64_t GroupBound(const LoadedBsp& bsp, const ExportOptions& options, size_t running) {
  const std::string& name = bsp.MaterialName[running];
  uint64_t bound = 4 + name.size();
  if (!options.MaterialLibrary.empty()) {
    bound += 9 + MtlName(name).size();
    if (running == 0) bound += 9 + PathText(options.MaterialLibrary).size();
  }
  return bound;
}

PlanSize SizePlan(const LoadedBsp& bsp, const ExportOptions& options) {
  const uint64_t vertex_bound = VertexBound(options);
  const uint64_t vertex_least = VertexLeast(options);
  PlanSize size;
  uint64_t vertex_base = 0;
  ForEachMaterial(bsp, [&](const Material& mat) {
    CheckMaterialInFile(bsp, mat, options);
    const auto vertices = uint64_t(mat.vertices);
    const auto faces = uint64_t(mat.faces);
    if (vertex_base + vertices > INT32_MAX)
      throw TagError(kErrOverflow, "Overflow: up to " + DescribeMaterial(bsp, mat.m) +
                                       " the tag holds more than 2147483647 vertices, more "
                                       "than an OBJ file can number");
    const uint64_t face_bound = FaceLine(Digits(vertex_base + 65536));
    const uint64_t face_least = FaceLine(Digits(vertex_base + 1));
    const uint64_t group_bound = GroupBound(bsp, options, mat.m.running);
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
    vertex_base += vertices;
  });
  return size;
}

}  // namespace

CheckedPlan CheckPlan(const LoadedBsp& bsp, const ExportOptions& options, Destination destination,
                      const SectionProgress& progress, unsigned threads) {
  CheckedPlan c{SizePlan(bsp, options), destination, 1, false, 0, 0};
  c.threads = WriterThreads(threads, c.size.bound);
  const uint64_t materials = bsp.MaterialName.size() * (sizeof(Material) + sizeof(int64_t));
  const uint64_t per_chunk = sizeof(Chunk) + kWriterBytesPerChunk;
  if (destination == Destination::kBuffer) {
    c.side_by_side = c.threads > 1;
    c.buffer_size = c.size.bound + (c.side_by_side ? c.size.chunks : 1) * kStoreSlack;
    c.need = c.buffer_size + c.size.chunks * (per_chunk + sizeof(std::string_view)) + materials;
  } else {
    // A file or stream holds only the scratch blocks in flight; the text itself goes on.
    c.need =
        ScratchBytes(c.threads, c.size.max_chunk_bound) + c.size.chunks * per_chunk + materials;
  }
  CheckMemory(c.need, "the OBJ text");
  if (destination == Destination::kStream) CheckVertexValues(bsp, options, progress);
  return c;
}

Plan MakePlan(const LoadedBsp& bsp, const ExportOptions& options, const CheckedPlan& checked,
              PlanItems& items) {
  const uint64_t vertex_bound = VertexBound(options);
  Plan plan;
  plan.chunks.reserve(size_t(checked.size.chunks));
  plan.section_first.reserve(size_t(bsp.SectionCount) + 1);
  items.materials.reserve(bsp.MaterialName.size());
  items.vertex_base.reserve(bsp.MaterialName.size());
  int64_t vertex_base = 0;
  uint64_t at = 0;
  ForEachMaterial(
      bsp, [&](int32_t) { plan.section_first.push_back(plan.chunks.size()); },
      [&](const Material& mat) {
        const auto item = uint32_t(items.materials.size());
        items.materials.push_back(mat);
        items.vertex_base.push_back(vertex_base);
        const uint64_t face_bound = FaceLine(Digits(uint64_t(vertex_base) + 65536));
        const uint64_t group_bound = GroupBound(bsp, options, mat.m.running);
        bool leads = true;
        auto add = [&](Part part, int64_t first, int64_t count) {
          const uint64_t bound =
              (leads ? group_bound : 0) +
              uint64_t(count) * (part == Part::kFaces ? face_bound : vertex_bound);
          plan.chunks.push_back({item, part, leads, first, count, bound, at});
          plan.max_chunk = std::max(plan.max_chunk, bound);
          at += bound + kStoreSlack;
          leads = false;
        };
        for (int64_t i = 0; i < mat.vertices; i += kVerticesPerChunk)
          add(Part::kVertices, i, std::min(kVerticesPerChunk, mat.vertices - i));
        for (int64_t i = 0; i < mat.faces; i += kFacesPerChunk)
          add(Part::kFaces, i, std::min(kFacesPerChunk, mat.faces - i));
        // A material without records still has its group line.
        if (leads) add(Part::kVertices, 0, 0);
        vertex_base += mat.vertices;
      });
  plan.section_first.push_back(plan.chunks.size());
  return plan;
}

}  // namespace vellumar::detail
