// The pass over the records before a byte of the file is written: every record read checked
// against the file, every value read once, and from them every offset, bound and index width.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "internal.h"

namespace vellumar::gltf {

namespace {

uint64_t PadTo4(uint64_t n) {
  return (n + 3) & ~uint64_t(3);
}

uint64_t IndexBytes(int64_t faces, bool wide) {
  return uint64_t(faces) * 3 * (wide ? 4 : 2);
}

uint64_t ChunksOf(int64_t records, int64_t per_chunk) {
  return uint64_t((records + per_chunk - 1) / per_chunk);
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Records read per chunk of the pass.
constexpr int64_t kReadPerChunk = 16384;

// What one chunk of the pass has seen of its records.
struct Seen {
  // Of the positions as written; a stretch has at least one.
  std::array<float, 3> min = {kInfinity, kInfinity, kInfinity};
  std::array<float, 3> max = {-kInfinity, -kInfinity, -kInfinity};
  bool zero_normal = false;
  uint32_t largest = 0;  // index
};

// Reads vertices as the file will hold them: a value without a number form, or a position too
// large to scale, is the error the OBJ gives for it too.
void ReadVertices(const LoadedBsp& bsp, const ExportOptions& options, const Primitive& p,
                  const Chunk& c, Seen& seen) {
  for (int64_t r = c.first; r < c.first + c.count; ++r) {
    const VertexRecord v(bsp, p.mat, r);
    const std::array<float, 3> t = YUp(v.Position());
    for (size_t i = 0; i < 3; ++i) {
      seen.min[i] = std::min(seen.min[i], t[i]);
      seen.max[i] = std::max(seen.max[i], t[i]);
    }
    if (options.Normals) {
      const std::array<float, 3> n = v.Normal();
      if (n[0] == 0 && n[1] == 0 && n[2] == 0) seen.zero_normal = true;
    }
    if (options.TexCoords) v.TexCoords();
  }
}

// Every corner must name one of the material's own vertices, since a glTF primitive indexes its
// own vertex data only.
void ReadFaces(const LoadedBsp& bsp, const Primitive& p, const Chunk& c, Seen& seen) {
  const uint8_t* const faces = bsp.Bytes.data() + p.mat.face_at;
  uint32_t largest = 0;
  for (int64_t i = c.first; i < c.first + c.count; ++i) {
    const std::array<uint32_t, 3> n = FaceCorners(faces + kFaceRecordSize * i);
    largest = std::max({largest, n[0], n[1], n[2]});
  }
  seen.largest = largest;
  if (largest < uint64_t(p.mat.vertices)) return;
  // Then the first corner, in the order they are written, that names no vertex of the material.
  for (int64_t i = c.first; i < c.first + c.count; ++i) {
    const std::array<uint32_t, 3> n = FaceCorners(faces + kFaceRecordSize * i);
    for (size_t corner = 0; corner < 3; ++corner) {
      if (n[corner] < uint64_t(p.mat.vertices)) continue;
      const int64_t at = p.mat.face_at + kFaceRecordSize * i + kCornerOrder[corner];
      throw TagError(kErrOutOfRange,
                     "Out of range: face " + std::to_string(i) + " of " +
                         DescribeMaterial(bsp, p.mat.m) + " names vertex " +
                         std::to_string(n[corner]) + " at " + OffsetText(at) +
                         ", but the material has " + std::to_string(p.mat.vertices) +
                         " vertices; a glTF file can only name the material's own",
                     at);
    }
  }
}

}  // namespace

void CheckGlbSize(uint64_t size, bool exact) {
  if (size > UINT32_MAX)
    throw TagError(kErrOverflow, std::string("Overflow: the GLB would take ") +
                                     (exact ? "" : "at least ") + MegabytesText(size) +
                                     ", but a GLB file must stay below 4 GiB (its length field "
                                     "holds at most 4294967295 bytes)");
}

uint64_t CheckCounts(const LoadedBsp& bsp, const ExportOptions& options) {
  uint64_t least = 0, reads = 0;
  ForEachMaterial(bsp, [&](const Material& mat) {
    CheckMaterialInFile(bsp, mat, options);
    if (mat.faces == 0) return;
    const auto vertices = uint64_t(mat.vertices);
    least += vertices * (12 + (options.TexCoords ? 8 : 0)) + PadTo4(IndexBytes(mat.faces, false));
    reads += vertices * kVertexRecordSize + uint64_t(mat.faces) * kFaceRecordSize;
  });
  CheckGlbSize(least, false);
  return reads;
}

namespace {

// The primitives, and what the pass saw of each chunk of their records.
struct Reading {
  std::vector<Primitive> primitives;
  Plan reads;              // Chunk::item is the primitive; kVertices or kFaces
  std::vector<Seen> seen;  // per chunk
};

// Every record that goes into the file is read once, on threads: the primitives' bounds, normals
// and index widths come from what was read.
Reading ReadRecords(const LoadedBsp& bsp, const ExportOptions& options, Workers& workers) {
  Reading r;
  ForEachMaterial(
      bsp, [&](int32_t) { r.reads.section_first.push_back(r.reads.chunks.size()); },
      [&](const Material& mat) {
        if (mat.faces == 0) return;
        Primitive p{};
        p.mat = mat;
        auto add = [&](Part part, int64_t records, uint64_t record_size) {
          for (int64_t first = 0; first < records; first += kReadPerChunk) {
            const int64_t count = std::min(kReadPerChunk, records - first);
            r.reads.chunks.push_back({uint32_t(r.primitives.size()), part, first == 0, first, count,
                                      uint64_t(count) * record_size, 0});
          }
        };
        add(Part::kVertices, mat.vertices, uint64_t(kVertexRecordSize));
        add(Part::kFaces, mat.faces, uint64_t(kFaceRecordSize));
        r.primitives.push_back(p);
      });
  r.reads.section_first.push_back(r.reads.chunks.size());
  r.seen.resize(r.reads.chunks.size());
  const Chunk* const first = r.reads.chunks.data();
  RunChunks(
      r.reads,
      [&](const Chunk& c, char* out) {
        Seen& seen = r.seen[size_t(&c - first)];
        if (c.part == Part::kFaces)
          ReadFaces(bsp, r.primitives[c.item], c, seen);
        else
          ReadVertices(bsp, options, r.primitives[c.item], c, seen);
        return out;
      },
      workers);
  return r;
}

// Each primitive's parts, one after another in the BIN data, from what the pass saw of them.
Layout PlaceParts(const LoadedBsp& bsp, const ExportOptions& options, Reading& r) {
  Layout layout;
  std::unordered_map<std::string_view, size_t> material_of;
  uint64_t at = 0;
  size_t chunk = 0;
  const std::vector<Chunk>& chunks = r.reads.chunks;
  for (size_t i = 0; i < r.primitives.size(); ++i) {
    Primitive& p = r.primitives[i];
    bool zero_normal = false, first_vertices = true;
    uint32_t largest = 0;
    for (; chunk < chunks.size() && chunks[chunk].item == i; ++chunk) {
      const Seen& v = r.seen[chunk];
      if (chunks[chunk].part == Part::kFaces) {
        largest = std::max(largest, v.largest);
        continue;
      }
      for (size_t i = 0; i < 3; ++i) {
        p.min[i] = first_vertices ? v.min[i] : std::min(p.min[i], v.min[i]);
        p.max[i] = first_vertices ? v.max[i] : std::max(p.max[i], v.max[i]);
      }
      first_vertices = false;
      zero_normal = zero_normal || v.zero_normal;
    }
    p.normals = options.Normals && !zero_normal;
    p.texcoords = options.TexCoords;
    // 65535 is the primitive restart value of 16-bit indices.
    p.wide = largest >= 65535;
    const std::string_view name = MtlName(bsp.MaterialName[p.mat.m.running]);
    const auto [it, added] = material_of.try_emplace(name, layout.materials.size());
    if (added) layout.materials.emplace_back(name);
    p.material = it->second;
    p.positions_at = at;
    at += uint64_t(p.mat.vertices) * 12;
    p.normals_at = at;
    if (p.normals) at += uint64_t(p.mat.vertices) * 12;
    p.texcoords_at = at;
    if (p.texcoords) at += uint64_t(p.mat.vertices) * 8;
    p.indices_at = at;
    at = PadTo4(at + IndexBytes(p.mat.faces, p.wide));
    p.end = at;
  }
  layout.primitives = std::move(r.primitives);
  layout.bin_size = at;
  return layout;
}

}  // namespace

Layout MakeLayout(const LoadedBsp& bsp, const ExportOptions& options, Workers& workers) {
  Reading r = ReadRecords(bsp, options, workers);
  return PlaceParts(bsp, options, r);
}

Plan MakePlan(const LoadedBsp& bsp, const Layout& layout) {
  Plan plan;
  size_t next = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    plan.section_first.push_back(plan.chunks.size());
    for (; next < layout.primitives.size() && layout.primitives[next].mat.m.section == s; ++next) {
      const Primitive& p = layout.primitives[next];
      auto add = [&](Part part, int64_t per_chunk, int64_t records, uint64_t at,
                     uint64_t record_size, uint64_t end) {
        for (int64_t first = 0; first < records; first += per_chunk) {
          const int64_t count = std::min(per_chunk, records - first);
          const uint64_t from = at + uint64_t(first) * record_size;
          // The last chunk of a part takes the padding behind it.
          const uint64_t to = first + count == records ? end : from + uint64_t(count) * record_size;
          plan.chunks.push_back({uint32_t(next), part, first == 0, first, count, to - from, from});
          plan.max_chunk = std::max(plan.max_chunk, to - from);
        }
      };
      const int64_t vertices = p.mat.vertices;
      add(Part::kPositions, kVerticesPerChunk, vertices, p.positions_at, 12, p.normals_at);
      if (p.normals)
        add(Part::kNormals, kVerticesPerChunk, vertices, p.normals_at, 12, p.texcoords_at);
      if (p.texcoords)
        add(Part::kTexCoords, kVerticesPerChunk, vertices, p.texcoords_at, 8, p.indices_at);
      add(Part::kFaces, kFacesPerChunk, p.mat.faces, p.indices_at, p.wide ? 12 : 6, p.end);
    }
  }
  plan.section_first.push_back(plan.chunks.size());
  return plan;
}

PlanSize SizePlan(const Layout& layout) {
  PlanSize size;
  for (const Primitive& p : layout.primitives) {
    const int64_t vertices = p.mat.vertices, faces = p.mat.faces;
    const uint64_t vertex_parts = 1 + (p.normals ? 1 : 0) + (p.texcoords ? 1 : 0);
    size.chunks +=
        vertex_parts * ChunksOf(vertices, kVerticesPerChunk) + ChunksOf(faces, kFacesPerChunk);
    // With the padding the last chunk of each part may take.
    size.max_chunk = std::max({size.max_chunk, uint64_t(std::min(vertices, kVerticesPerChunk)) * 12,
                               PadTo4(IndexBytes(std::min(faces, kFacesPerChunk), p.wide))});
  }
  return size;
}

}  // namespace vellumar::gltf
