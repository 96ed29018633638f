// The data of one chunk, from records the pass before has read and found writable.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace vellumar::gltf {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the BIN chunk is little-endian, and its values are stored as they are in memory");

template <typename T>
char* Store(char* out, T v) {
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

char* StoreVec3(char* out, const std::array<float, 3>& v) {
  std::memcpy(out, v.data(), 12);
  return out + 12;
}

// One loop per part, each over locals: the stores through `out` may alias anything reached
// through a reference, so a test of the part or the width inside the loop is read again from
// memory on every record.
char* WriteIndices(const uint8_t* f, int64_t count, bool wide, char* out) {
  for (const uint8_t* const end = f + kFaceRecordSize * count; f != end; f += kFaceRecordSize) {
    for (const uint32_t n : FaceCorners(f)) out = wide ? Store(out, n) : Store(out, uint16_t(n));
  }
  return out;
}

char* WritePositions(const uint8_t* r, int64_t count, char* out) {
  for (const uint8_t* const end = r + kVertexRecordSize * count; r != end; r += kVertexRecordSize)
    out = StoreVec3(out, YUp(CheckedPosition(r)));
  return out;
}

char* WriteNormals(const uint8_t* r, int64_t count, char* out) {
  for (const uint8_t* const end = r + kVertexRecordSize * count; r != end; r += kVertexRecordSize) {
    const float x = StoredValue(r, kNormalFields[0]), y = StoredValue(r, kNormalFields[1]),
                z = StoredValue(r, kNormalFields[2]);
    // In double, so that the unit vector is the correctly rounded one on every system.
    const double length = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
    out = StoreVec3(out, YUp({float(x / length), float(y / length), float(z / length)}));
  }
  return out;
}

char* WriteTexCoords(const uint8_t* r, int64_t count, char* out) {
  for (const uint8_t* const end = r + kVertexRecordSize * count; r != end; r += kVertexRecordSize) {
    // Flipped as an OBJ reader flips "vt": glTF's v runs down the image.
    out = Store(out, StoredValue(r, kTexFields[0]));
    out = Store(out, 1.0f - StoredValue(r, kTexFields[1]));
  }
  return out;
}

}  // namespace

char* WriteChunk(const LoadedBsp& bsp, const Layout& layout, const Chunk& c, char* out) {
  const Primitive& p = layout.primitives[c.item];
  const uint8_t* const data = bsp.Bytes.data();
  if (c.part == Part::kFaces) {
    out = WriteIndices(data + p.mat.face_at + kFaceRecordSize * c.first, c.count, p.wide, out);
    if (c.first + c.count == p.mat.faces && !p.wide && p.mat.faces % 2)
      out = Store(out, uint16_t(0));
    return out;
  }
  // The pass before has read every value and found it writable.
  const uint8_t* const r = data + p.mat.vertex_at + kVertexRecordSize * c.first;
  switch (c.part) {
    case Part::kPositions:
      return WritePositions(r, c.count, out);
    case Part::kNormals:
      return WriteNormals(r, c.count, out);
    case Part::kTexCoords:
      return WriteTexCoords(r, c.count, out);
    case Part::kVertices:
    case Part::kFaces:
      break;
  }
  return out;
}

}  // namespace vellumar::gltf
