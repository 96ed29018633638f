// The lines of one chunk: its group line (with its material and the library when asked), then its
// vertex or face records as OBJ text.
#include <cmath>
#include <cstring>
#include <string_view>

#include "internal.h"
#include "numtext.h"

namespace vellumar::detail {

namespace {

// A name as it may stand in a message: bytes outside printable ASCII are shown as \xHH.
std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 32 && c < 127) {
      out += char(c);
    } else {
      out += "\\x" + HexText(0x100u | c).substr(3);  // "0x1HH": always two digits
    }
  }
  return out;
}

// Throws the overflow error of a position that cannot be scaled by 100 as a single.
[[noreturn]] void ThrowScaleOverflow(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                     int64_t at, const char* field) {
  throw TagError(kErrOverflow,
                 "Overflow: " + VertexWords(bsp, m, record, field) + " at " + OffsetText(at) +
                     " is too large to be scaled by 100 as a single",
                 at);
}

char* Put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* PutLineEnd(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

}  // namespace

std::string MaterialWords(const LoadedBsp& bsp, const MaterialRef& m) {
  return "material " + std::to_string(m.running) + " \"" + Printable(bsp.MaterialName[m.running]) +
         "\" (number " + std::to_string(m.k) + " of section " + std::to_string(m.section) + ")";
}

std::string VertexWords(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                        const char* field) {
  return std::string("the ") + field + " of vertex " + std::to_string(record) + " of " +
         MaterialWords(bsp, m);
}

char* WriteChunk(const LoadedBsp& bsp, const ObjOptions& options, const Chunk& c, char* out) {
  const size_t s = size_t(c.m.section), k = size_t(c.m.k);
  if (c.group) {
    const std::string& name = bsp.MaterialName[c.m.running];
    const bool materials = !options.MaterialLibrary.empty();
    if (materials && c.m.running == 0) {
      out = Put(out, "mtllib ");
      out = Put(out, PathText(options.MaterialLibrary));
      out = PutLineEnd(out);
    }
    out = Put(out, "g ");
    out = Put(out, name);
    out = PutLineEnd(out);
    if (materials) {
      out = Put(out, "usemtl ");
      out = Put(out, MtlName(name));
      out = PutLineEnd(out);
    }
  }
  const uint8_t* const data = bsp.Bytes.data();
  if (!c.faces) {
    const int64_t base = bsp.VertexDataOffset[s][k];
    for (int64_t r = c.first; r < c.first + c.count; ++r) {
      const int64_t at = base + kVertexRecordSize * r;
      const uint8_t* p = data + at;
      auto value = [&](const VertexField& f) {
        return DecodeFloat(p + f.offset, [&](uint32_t bits) {
          ThrowFloatOverflow(bits, at + f.offset, VertexWords(bsp, c.m, r, f.name).c_str());
        });
      };
      out = Put(out, "v");
      for (const VertexField& f : kPositionFields) {
        const float v = value(f) * 100.0f;  // the product rounded to single, as stored values are
        if (std::isinf(v)) ThrowScaleOverflow(bsp, c.m, r, at + f.offset, f.name);
        *out++ = ' ';
        out = WriteFloatText(out, v);
      }
      out = PutLineEnd(out);
      if (options.Normals) {
        out = Put(out, "vn");
        for (const VertexField& f : kNormalFields) {
          *out++ = ' ';
          out = WriteFloatText(out, value(f));
        }
        out = PutLineEnd(out);
      }
      if (options.TexCoords) {
        out = Put(out, "vt");
        for (const VertexField& f : kTexFields) {
          *out++ = ' ';
          out = WriteFloatText(out, value(f));
        }
        out = PutLineEnd(out);
      }
    }
  } else {
    const uint8_t* f = data + bsp.FaceDataOffset[s][k] + kFaceRecordSize * c.first;
    for (int64_t i = 0; i < c.count; ++i, f += kFaceRecordSize) {
      *out++ = 'f';
      // Corners in reverse of the stored order; each number is written once and copied twice.
      for (int64_t corner : {kFaceIndexAt[2], kFaceIndexAt[1], kFaceIndexAt[0]}) {
        const auto n = uint32_t(DecodeU16BE(f + corner) + 1 + c.vertex_base);
        char* digits = out + 1;
        out[0] = ' ';
        const size_t len = size_t(WriteUInt(digits, n) - digits);
        // Copied as two fixed 8-byte words (at most 10 digits count): the bytes behind the
        // number are overwritten by what follows, and the buffers keep room for the overhang.
        uint64_t word[2];
        std::memcpy(word, digits, sizeof word);
        out = digits + len;
        *out++ = '/';
        std::memcpy(out, word, sizeof word);
        out += len;
        *out++ = '/';
        std::memcpy(out, word, sizeof word);
        out += len;
      }
      out = PutLineEnd(out);
    }
  }
  return out;
}

}  // namespace vellumar::detail
