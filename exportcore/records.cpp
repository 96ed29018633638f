// The records every export reads: their checks against the file and their descriptions in messages.
#include <algorithm>
#include <iterator>
#include <map>

#include "records.h"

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

std::string DescribeMaterial(const LoadedBsp& bsp, const MaterialRef& m) {
  return "material " + std::to_string(m.running) + " \"" + Printable(bsp.MaterialName[m.running]) +
         "\" (number " + std::to_string(m.k) + " of section " + std::to_string(m.section) + ")";
}

std::string DescribeVertex(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                           const char* field) {
  return std::string("the ") + field + " of vertex " + std::to_string(record) + " of " +
         DescribeMaterial(bsp, m);
}

namespace {

// The fields an export reads, in the order it reads them.
std::vector<VertexField> FieldsRead(const ExportOptions& options) {
  std::vector<VertexField> f(std::begin(kPositionFields), std::end(kPositionFields));
  if (options.Normals) f.insert(f.end(), std::begin(kNormalFields), std::end(kNormalFields));
  if (options.TexCoords) f.insert(f.end(), std::begin(kTexFields), std::end(kTexFields));
  return f;
}

}  // namespace

std::string_view MtlName(const std::string& group) {
  // An empty "newmtl" name is dropped by tinyobjloader, whose next statements then change the
  // material before it, and assimp passes over an empty "usemtl".
  return group.empty() ? std::string_view("_") : std::string_view(group);
}

void CheckMaterialInFile(const LoadedBsp& bsp, const Material& mat, const ExportOptions& options) {
  const TagBytes& b = bsp.Bytes;
  const int64_t last = int64_t(b.size()) - 1;
  const std::vector<VertexField> fields = FieldsRead(options);

  const int64_t vo = mat.vertex_at;
  const int64_t reach = fields.back().offset + 3;  // last byte a record's reads touch
  if (mat.vertices > 0 && vo + kVertexRecordSize * (mat.vertices - 1) + reach > last) {
    const int64_t first_bad = vo + reach > last ? 0 : (last - vo - reach) / kVertexRecordSize + 1;
    for (const VertexField& f : fields) {
      const int64_t at = vo + kVertexRecordSize * first_bad + f.offset;
      CheckReadable(b, at, 4, DescribeVertex(bsp, mat.m, first_bad, f.name).c_str());
    }
  }

  const int64_t fo = mat.face_at;
  // Corners are read in kCornerOrder, so the first of them is the first to leave the file.
  const int64_t corner = kCornerOrder[0], face_reach = corner + 1;
  static_assert(kCornerOrder[0] == kFaceRecordSize - 2, "the first corner read is the last stored");
  if (mat.faces > 0 && fo + kFaceRecordSize * (mat.faces - 1) + face_reach > last) {
    const int64_t first_bad =
        fo + face_reach > last ? 0 : (last - fo - face_reach) / kFaceRecordSize + 1;
    std::string what = "face " + std::to_string(first_bad) + " of " + DescribeMaterial(bsp, mat.m);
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

void ThrowNoNumber(const LoadedBsp& bsp, const MaterialRef& m, int64_t record, int64_t at,
                   const char* field, uint32_t bits) {
  ThrowFloatOverflow(bits, at, DescribeVertex(bsp, m, record, field).c_str());
}

void CheckVertexValues(const LoadedBsp& bsp, const ExportOptions& options,
                       const std::function<void(int32_t section)>& begin_section) {
  // Material by material in the running order, each reads only its records that no material
  // before it has read: those read clean, or the check would have ended there. So a material's
  // first bad record is the first among those it reads, and records that many materials alias
  // are read once. Record starts are kept as stretches per place within a record (its phase),
  // since only stretches of one phase hold the same records.
  std::map<int64_t, int64_t> read[kVertexRecordSize];  // per phase: from -> to, disjoint
  ForEachMaterial(
      bsp,
      [&](int32_t s) {
        if (begin_section) begin_section(s);
      },
      [&](const Material& mat) {
        if (mat.vertices <= 0) return;
        std::map<int64_t, int64_t>& done = read[mat.vertex_at % kVertexRecordSize];
        const int64_t from = mat.vertex_at, to = from + kVertexRecordSize * mat.vertices;
        auto check = [&](int64_t a, int64_t b) {
          for (int64_t at = a; at < b; at += kVertexRecordSize)
            VertexRecord(bsp, mat, (at - from) / kVertexRecordSize).Check(options);
        };
        // The stretches read before that touch [from, to), merged with it.
        auto it = done.upper_bound(from);
        if (it != done.begin() && std::prev(it)->second >= from) --it;
        int64_t at = from, lo = from, hi = to;
        while (it != done.end() && it->first <= to) {
          if (it->first > at) check(at, it->first);
          at = std::max(at, it->second);
          lo = std::min(lo, it->first);
          hi = std::max(hi, it->second);
          it = done.erase(it);
        }
        if (at < to) check(at, to);
        done.emplace(lo, hi);
      });
}

}  // namespace vellumar
