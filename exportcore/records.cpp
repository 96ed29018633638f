// The records every export reads: their checks against the file and their descriptions in messages.
#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "exportcore.h"

namespace vellumar {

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

}  // namespace

bool EndsInExtension(const std::filesystem::path::string_type& name, std::string_view extension) {
  using Char = std::filesystem::path::value_type;
  if (name.size() < extension.size()) return false;
  auto c = name.end() - std::ptrdiff_t(extension.size());
  for (const char e : extension) {
    Char n = *c++;
    if (n >= 'A' && n <= 'Z') n = Char(n - 'A' + 'a');
    if (n != Char(e)) return false;
  }
  return true;
}

std::string DescribeMaterial(const LoadedBsp& bsp, const MaterialRef& m) {
  return "material " + std::to_string(m.running) + " \"" + Printable(bsp.MaterialName[m.running]) +
         "\" (number " + std::to_string(m.k) + " of section " + std::to_string(m.section) + ")";
}

std::string DescribeVertex(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                           const char* field) {
  return std::string("the ") + field + " of vertex " + std::to_string(record) + " of " +
         DescribeMaterial(bsp, m);
}

std::vector<VertexField> FieldsRead(bool normals, bool texcoords) {
  std::vector<VertexField> f(std::begin(kPositionFields), std::end(kPositionFields));
  if (normals) f.insert(f.end(), std::begin(kNormalFields), std::end(kNormalFields));
  if (texcoords) f.insert(f.end(), std::begin(kTexFields), std::end(kTexFields));
  return f;
}

void CheckMaterialInFile(const LoadedBsp& bsp, const MaterialRef& m,
                         std::span<const VertexField> fields) {
  const TagBytes& b = bsp.Bytes;
  const int64_t last = int64_t(b.size()) - 1;
  const size_t s = size_t(m.section), k = size_t(m.k);

  const int64_t vertices = bsp.VertexCount[s][k];
  const int64_t vo = bsp.VertexDataOffset[s][k];
  const int64_t reach = fields.back().offset + 3;  // last byte a record's reads touch
  if (vertices > 0 && vo + kVertexRecordSize * (vertices - 1) + reach > last) {
    const int64_t first_bad = vo + reach > last ? 0 : (last - vo - reach) / kVertexRecordSize + 1;
    for (const VertexField& f : fields) {
      const int64_t at = vo + kVertexRecordSize * first_bad + f.offset;
      CheckReadable(b, at, 4, DescribeVertex(bsp, m, first_bad, f.name).c_str());
    }
  }

  const int64_t faces = bsp.FaceDataBytes[s][k] / kFaceRecordSize;
  const int64_t fo = bsp.FaceDataOffset[s][k];
  // Corners are read from the last index down to the first, so the last is the first to leave
  // the file.
  const int64_t corner = kFaceIndexAt[2], face_reach = corner + 1;
  if (faces > 0 && fo + kFaceRecordSize * (faces - 1) + face_reach > last) {
    const int64_t first_bad =
        fo + face_reach > last ? 0 : (last - fo - face_reach) / kFaceRecordSize + 1;
    std::string what = "face " + std::to_string(first_bad) + " of " + DescribeMaterial(bsp, m);
    CheckReadable(b, fo + kFaceRecordSize * first_bad + corner, 2, what.c_str());
  }
}

void ThrowScaleOverflow(const LoadedBsp& bsp, const MaterialRef& m, int64_t record, int64_t at,
                        const char* field) {
  throw TagError(kErrOverflow,
                 "Overflow: " + DescribeVertex(bsp, m, record, field) + " at " + OffsetText(at) +
                     " is too large to be scaled by 100 as a single",
                 at);
}

namespace {

bool IsPosition(const VertexField& f) {
  return std::any_of(std::begin(kPositionFields), std::end(kPositionFields),
                     [&](const VertexField& p) { return p.offset == f.offset; });
}

// Whether reading the record's fields would fail; the same tests as the reads below.
bool BadRecord(const uint8_t* p, std::span<const VertexField> fields) {
  for (const VertexField& f : fields) {
    const uint32_t bits = LoadU32LE(p + f.offset);
    if ((bits & 0x7F800000u) == 0x7F800000u) return true;
    if (IsPosition(f) && std::isinf(BitCast<float>(bits) * 100.0f)) return true;
  }
  return false;
}

// Reads the record's fields as an export does, and so throws its error.
void ReadRecord(const LoadedBsp& bsp, const MaterialRef& m, int64_t record, int64_t at,
                std::span<const VertexField> fields) {
  for (const VertexField& f : fields) {
    const int64_t field_at = at + f.offset;
    const float v = DecodeFloat(bsp.Bytes.data() + field_at, [&](uint32_t bits) {
      ThrowFloatOverflow(bits, field_at, DescribeVertex(bsp, m, record, f.name).c_str());
    });
    if (IsPosition(f)) ScaledPosition(bsp, m, record, field_at, f.name, v);
  }
}

}  // namespace

void CheckVertexValues(const LoadedBsp& bsp, std::span<const VertexField> fields) {
  // Each material's records as a stretch of record starts; stretches that begin at the same
  // place within a record are the same records where they overlap, so they are merged and read
  // once, however many materials alias them.
  struct Stretch {
    int64_t phase, from, to;  // record starts from <= at < to, at % kVertexRecordSize == phase
  };
  std::vector<Stretch> stretches;
  for (int32_t s = 0; s < bsp.SectionCount; ++s)
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k) {
      const int64_t count = bsp.VertexCount[size_t(s)][size_t(k)];
      const int64_t vo = bsp.VertexDataOffset[size_t(s)][size_t(k)];
      if (count > 0)
        stretches.push_back({vo % kVertexRecordSize, vo, vo + kVertexRecordSize * count});
    }
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) {
    return std::tie(a.phase, a.from) < std::tie(b.phase, b.from);
  });
  // The starts of the records that fail, ordered by phase, then place.
  std::vector<std::pair<int64_t, int64_t>> bad;
  const uint8_t* const data = bsp.Bytes.data();
  int64_t phase = -1, done = 0;  // records before `done` of this phase are read
  for (const Stretch& st : stretches) {
    if (st.phase != phase) phase = st.phase, done = st.from;
    for (int64_t at = std::max(st.from, done); at < st.to; at += kVertexRecordSize)
      if (BadRecord(data + at, fields)) bad.emplace_back(st.phase, at);
    done = std::max(done, st.to);
  }
  if (bad.empty()) return;

  // The first material, in the running order, whose records hold a bad one, at its first.
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s)
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const int64_t count = bsp.VertexCount[size_t(s)][size_t(k)];
      const int64_t vo = bsp.VertexDataOffset[size_t(s)][size_t(k)];
      if (count <= 0) continue;
      const auto it = std::lower_bound(bad.begin(), bad.end(),
                                       std::pair<int64_t, int64_t>(vo % kVertexRecordSize, vo));
      if (it == bad.end() || it->first != vo % kVertexRecordSize ||
          it->second >= vo + kVertexRecordSize * count)
        continue;
      ReadRecord(bsp, {s, k, running}, (it->second - vo) / kVertexRecordSize, it->second, fields);
    }
}

unsigned WriterThreads(unsigned requested, uint64_t bound) {
  if (bound < kParallelFrom) return 1;
  const unsigned n = requested ? requested : UsableCpus();
  return std::clamp(n, 1u, 64u);
}

}  // namespace vellumar
