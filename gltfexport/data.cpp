// The data of one chunk, from records the pass before has read and found writable.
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

// A value the pass before has decoded already: it has a number form.
float Stored(const uint8_t* p) {
  return BitCast<float>(LoadU32LE(p));
}

}  // namespace

char* WriteChunk(const LoadedBsp& bsp, const Layout& layout, const Chunk& c, char* out) {
  const Primitive& p = layout.primitives[c.primitive];
  const size_t s = size_t(p.m.section), k = size_t(p.m.k);
  const uint8_t* const data = bsp.Bytes.data();
  if (c.part == Part::kIndices) {
    const uint8_t* f = data + bsp.FaceDataOffset[s][k] + kFaceRecordSize * c.first;
    for (int64_t i = 0; i < c.count; ++i, f += kFaceRecordSize) {
      // The corners in the order the OBJ gives them.
      for (const int64_t corner : {kFaceIndexAt[2], kFaceIndexAt[1], kFaceIndexAt[0]}) {
        const uint32_t n = DecodeU16BE(f + corner);
        out = p.wide ? Store(out, n) : Store(out, uint16_t(n));
      }
    }
    if (c.first + c.count == p.faces && !p.wide && p.faces % 2) out = Store(out, uint16_t(0));
    return out;
  }
  const uint8_t* r = data + bsp.VertexDataOffset[s][k] + kVertexRecordSize * c.first;
  for (int64_t i = 0; i < c.count; ++i, r += kVertexRecordSize) {
    switch (c.part) {
      case Part::kPositions: {
        // The same products as the OBJ's, Z up turned into Y up: (x, y, z) to (x, z, -y).
        const float x = Stored(r + kPositionXAt) * 100.0f, y = Stored(r + kPositionYAt) * 100.0f,
                    z = Stored(r + kPositionZAt) * 100.0f;
        out = Store(out, x);
        out = Store(out, z);
        out = Store(out, -y);
        break;
      }
      case Part::kNormals: {
        const float x = Stored(r + kNormalXAt), y = Stored(r + kNormalYAt),
                    z = Stored(r + kNormalZAt);
        // In double, so that the unit vector is the correctly rounded one on every system.
        const double length = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
        out = Store(out, float(x / length));
        out = Store(out, float(z / length));
        out = Store(out, float(-y / length));
        break;
      }
      case Part::kTexCoords:
        // Flipped as an OBJ reader flips "vt": glTF's v runs down the image.
        out = Store(out, Stored(r + kTexCoordUAt));
        out = Store(out, 1.0f - Stored(r + kTexCoordVAt));
        break;
      case Part::kIndices:
        break;
    }
  }
  return out;
}

}  // namespace vellumar::gltf
