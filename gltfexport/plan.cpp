// The pass over the records before a byte of the file is written: every record read checked
// against the file, every value read once, and from them every offset, bound and index width.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "internal.h"
#include "objexport.h"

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

// A stretch of one material's vertices or faces that one thread reads in one go.
struct Stretch {
  size_t primitive;
  bool faces;
  int64_t first, count;
};

// Reads vertices as the file will hold them: a value without a number form, or a position too
// large to scale, is the error the OBJ gives for it too.
void ReadVertices(const LoadedBsp& bsp, const GlbOptions& options, const Primitive& p,
                  const Stretch& st, Seen& seen) {
  const uint8_t* const data = bsp.Bytes.data();
  const int64_t base = bsp.VertexDataOffset[size_t(p.m.section)][size_t(p.m.k)];
  for (int64_t r = st.first; r < st.first + st.count; ++r) {
    const int64_t at = base + kVertexRecordSize * r;
    auto value = [&](const VertexField& f) {
      return DecodeFloat(data + at + f.offset, [&](uint32_t bits) {
        ThrowFloatOverflow(bits, at + f.offset, DescribeVertex(bsp, p.m, r, f.name).c_str());
      });
    };
    float v[3];
    for (size_t i = 0; i < 3; ++i) {
      const VertexField& f = kPositionFields[i];
      v[i] = ScaledPosition(bsp, p.m, r, at + f.offset, f.name, value(f));
    }
    // Z up turned into Y up.
    const std::array<float, 3> t = {v[0], v[2], -v[1]};
    for (size_t i = 0; i < 3; ++i) {
      seen.min[i] = std::min(seen.min[i], t[i]);
      seen.max[i] = std::max(seen.max[i], t[i]);
    }
    if (options.Normals) {
      const float x = value(kNormalFields[0]), y = value(kNormalFields[1]),
                  z = value(kNormalFields[2]);
      if (x == 0 && y == 0 && z == 0) seen.zero_normal = true;
    }
    if (options.TexCoords)
      for (const VertexField& f : kTexFields) value(f);
  }
}

// Every corner must name one of the material's own vertices, since a glTF primitive indexes its
// own vertex data only.
void ReadFaces(const LoadedBsp& bsp, const Primitive& p, const Stretch& st, Seen& seen) {
  const uint8_t* const data = bsp.Bytes.data();
  const int64_t base = bsp.FaceDataOffset[size_t(p.m.section)][size_t(p.m.k)];
  uint32_t largest = 0;
  for (int64_t i = st.first; i < st.first + st.count; ++i) {
    const uint8_t* f = data + base + kFaceRecordSize * i;
    largest = std::max({largest, DecodeU16BE(f + kFaceIndexAt[0]), DecodeU16BE(f + kFaceIndexAt[1]),
                        DecodeU16BE(f + kFaceIndexAt[2])});
  }
  seen.largest = largest;
  if (largest < uint64_t(p.vertices)) return;
  // Then the first corner, in the order they are written, that names no vertex of the material.
  for (int64_t i = st.first; i < st.first + st.count; ++i) {
    const int64_t at = base + kFaceRecordSize * i;
    for (const int64_t corner : {kFaceIndexAt[2], kFaceIndexAt[1], kFaceIndexAt[0]}) {
      const uint32_t n = DecodeU16BE(data + at + corner);
      if (n >= uint64_t(p.vertices))
        throw TagError(kErrOutOfRange,
                       "Out of range: face " + std::to_string(i) + " of " +
                           DescribeMaterial(bsp, p.m) + " names vertex " + std::to_string(n) +
                           " at " + OffsetText(at + corner) + ", but the material has " +
                           std::to_string(p.vertices) +
                           " vertices; a glTF file can only name the material's own",
                       at + corner);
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

namespace {

// From the counts alone: every record lies in the file, and even the smallest file the counts
// allow stays below 4 GiB, before any record is read.
void CheckCounts(const LoadedBsp& bsp, const GlbOptions& options,
                 std::span<const VertexField> fields) {
  uint64_t least = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      CheckMaterialInFile(bsp, {s, k, running}, fields);
      const int64_t faces = bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize;
      if (faces == 0) continue;
      const auto vertices = uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      least += vertices * (12 + (options.TexCoords ? 8 : 0)) + PadTo4(IndexBytes(faces, false));
    }
  }
  CheckGlbSize(least, false);
}

// The primitives, and what the pass saw of each stretch of their records.
struct Reading {
  std::vector<Primitive> primitives;
  std::vector<Stretch> stretches;
  std::vector<Seen> seen;  // per stretch
};

// Every record that goes into the file is read once, on threads: the primitives' bounds, normals
// and index widths come from what was read.
Reading ReadRecords(const LoadedBsp& bsp, const GlbOptions& options) {
  Reading r;
  ChunkLayout reads;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    reads.section_first.push_back(r.stretches.size());
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      Primitive p{};
      p.m = {s, k, running};
      p.vertices = bsp.VertexCount[size_t(s)][size_t(k)];
      p.faces = bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize;
      if (p.faces == 0) continue;
      auto add = [&](bool faces, int64_t records, uint64_t record_size) {
        for (int64_t first = 0; first < records; first += kReadPerChunk) {
          const int64_t count = std::min(kReadPerChunk, records - first);
          r.stretches.push_back({r.primitives.size(), faces, first, count});
          reads.chunks.push_back({uint64_t(count) * record_size, 0});
        }
      };
      add(false, p.vertices, uint64_t(kVertexRecordSize));
      add(true, p.faces, uint64_t(kFaceRecordSize));
      r.primitives.push_back(p);
    }
  }
  reads.section_first.push_back(r.stretches.size());
  r.seen.resize(r.stretches.size());
  uint64_t read_bytes = 0;
  for (const ChunkSlot& c : reads.chunks) read_bytes += c.bound;
  RunChunks(reads,
            [&](size_t i, char* out) {
              const Stretch& st = r.stretches[i];
              if (st.faces)
                ReadFaces(bsp, r.primitives[st.primitive], st, r.seen[i]);
              else
                ReadVertices(bsp, options, r.primitives[st.primitive], st, r.seen[i]);
              return out;
            },
            {WriterThreads(options.Threads, read_bytes), "the GLB"});
  return r;
}

// Each primitive's parts, one after another in the BIN data, from what the pass saw of them.
Layout PlaceParts(const LoadedBsp& bsp, const GlbOptions& options, Reading& r) {
  Layout layout;
  std::unordered_map<std::string_view, size_t> material_of;
  uint64_t at = 0;
  size_t stretch = 0;
  for (Primitive& p : r.primitives) {
    bool zero_normal = false, first_vertices = true;
    uint32_t largest = 0;
    for (; stretch < r.stretches.size() && &r.primitives[r.stretches[stretch].primitive] == &p;
         ++stretch) {
      const Seen& v = r.seen[stretch];
      if (r.stretches[stretch].faces) {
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
    const std::string_view name = MtlName(bsp.MaterialName[p.m.running]);
    const auto [it, added] = material_of.try_emplace(name, layout.materials.size());
    if (added) layout.materials.emplace_back(name);
    p.material = it->second;
    p.positions_at = at;
    at += uint64_t(p.vertices) * 12;
    p.normals_at = at;
    if (p.normals) at += uint64_t(p.vertices) * 12;
    p.texcoords_at = at;
    if (p.texcoords) at += uint64_t(p.vertices) * 8;
    p.indices_at = at;
    at = PadTo4(at + IndexBytes(p.faces, p.wide));
    p.end = at;
  }
  layout.primitives = std::move(r.primitives);
  layout.bin_size = at;
  return layout;
}

}  // namespace

Layout MakeLayout(const LoadedBsp& bsp, const GlbOptions& options) {
  CheckCounts(bsp, options, FieldsRead(options.Normals, options.TexCoords));
  Reading r = ReadRecords(bsp, options);
  return PlaceParts(bsp, options, r);
}

Plan MakePlan(const LoadedBsp& bsp, const Layout& layout) {
  Plan plan;
  size_t next = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    plan.layout.section_first.push_back(plan.chunks.size());
    for (; next < layout.primitives.size() && layout.primitives[next].m.section == s; ++next) {
      const Primitive& p = layout.primitives[next];
      auto add = [&](Part part, int64_t per_chunk, int64_t records, uint64_t at,
                     uint64_t record_size, uint64_t end) {
        for (int64_t first = 0; first < records; first += per_chunk) {
          const int64_t count = std::min(per_chunk, records - first);
          const uint64_t from = at + uint64_t(first) * record_size;
          // The last chunk of a part takes the padding behind it.
          const uint64_t to = first + count == records ? end : from + uint64_t(count) * record_size;
          plan.chunks.push_back({uint32_t(next), part, first, count});
          plan.layout.chunks.push_back({to - from, from});
          plan.max_chunk = std::max(plan.max_chunk, to - from);
        }
      };
      add(Part::kPositions, kVerticesPerChunk, p.vertices, p.positions_at, 12, p.normals_at);
      if (p.normals)
        add(Part::kNormals, kVerticesPerChunk, p.vertices, p.normals_at, 12, p.texcoords_at);
      if (p.texcoords)
        add(Part::kTexCoords, kVerticesPerChunk, p.vertices, p.texcoords_at, 8, p.indices_at);
      add(Part::kIndices, kFacesPerChunk, p.faces, p.indices_at, p.wide ? 12 : 6, p.end);
    }
  }
  plan.layout.section_first.push_back(plan.chunks.size());
  return plan;
}

PlanSize SizePlan(const Layout& layout) {
  PlanSize size;
  for (const Primitive& p : layout.primitives) {
    const uint64_t vertex_parts = 1 + (p.normals ? 1 : 0) + (p.texcoords ? 1 : 0);
    size.chunks +=
        vertex_parts * ChunksOf(p.vertices, kVerticesPerChunk) + ChunksOf(p.faces, kFacesPerChunk);
    // With the padding the last chunk of each part may take.
    size.max_chunk =
        std::max({size.max_chunk, uint64_t(std::min(p.vertices, kVerticesPerChunk)) * 12,
                  PadTo4(IndexBytes(std::min(p.faces, kFacesPerChunk), p.wide))});
  }
  return size;
}

}  // namespace vellumar::gltf
