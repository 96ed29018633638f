#include "bsp.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace vellumar {

namespace {

// A stored count, size or index: a 4-byte value that must fit a signed 32-bit integer.
int32_t Value(const TagBytes& bytes, int64_t offset, const std::string& what) {
  uint32_t v = ReadU32BE(bytes, offset, what.c_str());
  if (v > uint32_t(INT32_MAX))
    throw TagError(kErrOverflow,
                   "Overflow: " + what + " at " + OffsetText(offset) + " is " + std::to_string(v) +
                       ", more than the largest count a tag may hold (2147483647)",
                   offset);
  return int32_t(v);
}

// Checked 32-bit arithmetic; `offset` is where the value that overflows was read.
int32_t Mul32(int32_t factor, int32_t v, const std::string& what, int64_t offset) {
  int64_t r = int64_t(factor) * v;
  if (r > INT32_MAX)
    throw TagError(kErrOverflow,
                   "Overflow: " + std::to_string(factor) + " times " + what + " (" +
                       std::to_string(v) + ", read at " + OffsetText(offset) +
                       ") exceeds the largest size a tag may hold (2147483647)",
                   offset);
  return int32_t(r);
}

int32_t Add32(int32_t a, int32_t b, const std::string& what, int64_t offset) {
  int64_t r = int64_t(a) + b;
  if (r > INT32_MAX)
    throw TagError(kErrOverflow,
                   "Overflow: " + what + " (read at " + OffsetText(offset) +
                       ") exceeds the largest size a tag may hold (2147483647)",
                   offset);
  return int32_t(r);
}

// What the first pass reads from a material element, kept for the second pass.
struct MaterialElement {
  int32_t NameSize;  // name text bytes with the terminator
  int32_t FirstFace;
  int32_t FaceCount;
  int32_t VertexBytes;
  int32_t ExtraBytes;
  int64_t Element;  // offset of the element, for messages
};

// Room for at most as many elements as the rest of the file could hold, so that a huge stored
// count reserves nothing the file does not back.
size_t ReserveFor(int64_t count, const TagBytes& bytes, int64_t from, int64_t element_size) {
  int64_t fit = (int64_t(bytes.size()) - std::min<int64_t>(from, bytes.size())) / element_size;
  return size_t(std::max<int64_t>(0, std::min(count, fit)));
}

}  // namespace

std::string ExtractMaterialName(const std::string& name_text, int64_t offset) {
  if (name_text.empty())
    throw TagError(kErrOutOfRange,
                   "Out of range: the material name at " + OffsetText(offset) +
                       " is empty (its stored length is 0), so it has no name to list",
                   offset);
  size_t start = name_text.rfind('\\');
  start = start == std::string::npos ? 0 : start + 1;
  std::string name = name_text.substr(start);
  // Spaces, tabs, line breaks and NULs would split or end the OBJ group line.
  for (char& c : name)
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  return name;
}

static LoadedBsp Walk(TagBytes bytes) {
  const TagBytes& b = bytes;

  const int32_t lead_path_length = Value(b, kLeadPathLengthAt, "the lead path length");
  const int32_t ref_count = Value(b, kRefCountAt, "the reference count");
  const int32_t run_a = Value(b, kRunACountAt, "the count of run A");
  const int32_t run_b = Value(b, kRunBCountAt, "the count of run B");
  const int32_t run_c = Value(b, kRunCCountAt, "the count of run C");
  const int32_t face_record_count = Value(b, kFaceRecordCountAt, "the face record count");
  const int32_t section_count = Value(b, kSectionCountAt, "the section count");

  const int32_t lead_path_size =
      Add32(lead_path_length, 1, "the lead path length plus its terminator", kLeadPathLengthAt);
  const int32_t ref_base =
      Add32(kVariablePartAt, lead_path_size, "the end of the lead path", kLeadPathLengthAt);

  // Reference path lengths are summed as stored: only the sum's position matters.
  int64_t ref_path_bytes = 0;
  for (int32_t r = 0; r < ref_count; ++r) {
    int64_t at = ref_base + kRefElementSize * r + kRefPathLengthAt;
    ref_path_bytes +=
        int64_t(ReadU32BE(b, at, ("the path length of reference " + std::to_string(r)).c_str())) +
        1;
  }

  const int64_t child_tables_offset =
      ref_base + int64_t(Mul32(kRefElementSize, ref_count, "the reference count", kRefCountAt)) +
      ref_path_bytes;
  int32_t child_count[kChildTableCount];
  for (int i = 0; i < kChildTableCount; ++i)
    child_count[i] = Value(b, child_tables_offset + kChildTableHeaderSize * i,
                           "the element count of child table " + std::to_string(i + 1));
  int32_t child_tables_bytes = kChildTablesElementSize;
  for (int i = 0; i < kChildTableCount; ++i) {
    std::string what = "the element count of child table " + std::to_string(i + 1);
    int64_t at = child_tables_offset + kChildTableHeaderSize * i;
    child_tables_bytes =
        Add32(child_tables_bytes, Mul32(kChildElementSize[i], child_count[i], what, at),
              "the size of the child tables", at);
  }

  // One statement each, so that of several overflowing runs the first is the one reported.
  const int32_t run_a_bytes = Mul32(kRunAElementSize, run_a, "the count of run A", kRunACountAt);
  const int32_t run_b_bytes = Mul32(kRunBElementSize, run_b, "the count of run B", kRunBCountAt);
  const int32_t run_c_bytes = Mul32(kRunCElementSize, run_c, "the count of run C", kRunCCountAt);
  const int64_t face_base =
      child_tables_offset + child_tables_bytes + run_a_bytes + run_b_bytes + run_c_bytes;
  const int64_t section_base = face_base + Mul32(kFaceRecordSize, face_record_count,
                                                 "the face record count", kFaceRecordCountAt);

  if (section_count == 0)
    throw TagError(kErrOutOfRange,
                   "Out of range: the section count at " + OffsetText(kSectionCountAt) +
                       " is 0, so the tag holds no geometry",
                   kSectionCountAt);

  LoadedBsp bsp;
  bsp.SectionCount = section_count;
  bsp.SectionMaterialCount.reserve(ReserveFor(section_count, b, section_base, kSectionElementSize));
  int32_t material_total = 0;
  for (int32_t s = 0; s < section_count; ++s) {
    int64_t at = section_base + kSectionElementSize * s + kSectionMaterialCountAt;
    std::string what = "the material count of section " + std::to_string(s);
    int32_t count = Value(b, at, what);
    material_total = Add32(material_total, count, "the material total", at);
    bsp.SectionMaterialCount.push_back(count);
  }
  if (material_total == 0)
    throw TagError(kErrOutOfRange,
                   "Out of range: none of the " + std::to_string(section_count) +
                       " sections has a material, so the tag holds no geometry",
                   section_base);

  // First pass: the material elements of each section, then the section's data behind them.
  std::vector<MaterialElement> materials;
  std::vector<int64_t> section_data_offset(size_t(section_count), 0);
  bsp.VertexCount.resize(size_t(section_count));
  int64_t material_cursor = section_base + Mul32(kSectionElementSize, section_count,
                                                 "the section count", kSectionCountAt);
  materials.reserve(ReserveFor(material_total, b, material_cursor, kMaterialElementSize));
  for (int32_t s = 0; s < section_count; ++s) {
    const int32_t count = bsp.SectionMaterialCount[size_t(s)];
    if (count == 0) continue;
    int64_t section_name_bytes = 0, section_run_bytes = 0;
    bsp.VertexCount[size_t(s)].reserve(ReserveFor(count, b, material_cursor, kMaterialElementSize));
    for (int32_t k = 0; k < count; ++k) {
      const int64_t e = material_cursor + kMaterialElementSize * k;
      const std::string of =
          " of material " + std::to_string(k) + " in section " + std::to_string(s);
      MaterialElement m{};
      m.Element = e;
      m.NameSize =
          Add32(Value(b, e + kMaterialNameLengthAt, "the name length" + of), 1,
                "the name length" + of + " plus its terminator", e + kMaterialNameLengthAt);
      section_name_bytes += m.NameSize;
      m.FirstFace = Value(b, e + kMaterialFirstFaceAt, "the first face" + of);
      m.FaceCount = Value(b, e + kMaterialFaceCountAt, "the face count" + of);
      m.VertexBytes = Value(b, e + kMaterialVertexBytesAt, "the vertex run size" + of);
      m.ExtraBytes = Value(b, e + kMaterialExtraBytesAt, "the extra run size" + of);
      section_run_bytes += int64_t(m.VertexBytes) + m.ExtraBytes;
      bsp.VertexCount[size_t(s)].push_back(Value(b, e + kVertexCountAt, "the vertex count" + of));
      materials.push_back(m);
    }
    section_data_offset[size_t(s)] =
        material_cursor + Mul32(int32_t(kMaterialElementSize), count,
                                "the material count of section " + std::to_string(s),
                                section_base + kSectionElementSize * s + kSectionMaterialCountAt);
    material_cursor = section_data_offset[size_t(s)] + section_name_bytes + section_run_bytes;
  }

  // Second pass: face locations, names and vertex runs, now that every section's data is known.
  bsp.VertexDataOffset.resize(size_t(section_count));
  bsp.FaceDataOffset.resize(size_t(section_count));
  bsp.FaceDataBytes.resize(size_t(section_count));
  bsp.MaterialName.reserve(materials.size());
  size_t m_index = 0;
  for (int32_t s = 0; s < section_count; ++s) {
    const auto count = size_t(bsp.SectionMaterialCount[size_t(s)]);
    int64_t section_cursor = 0;
    bsp.VertexDataOffset[size_t(s)].reserve(count);
    bsp.FaceDataOffset[size_t(s)].reserve(count);
    bsp.FaceDataBytes[size_t(s)].reserve(count);
    for (size_t k = 0; k < count; ++k, ++m_index) {
      const MaterialElement& m = materials[m_index];
      const std::string of =
          " of material " + std::to_string(k) + " in section " + std::to_string(s);
      bsp.FaceDataOffset[size_t(s)].push_back(face_base + Mul32(kFaceRecordSize, m.FirstFace,
                                                                "the first face" + of,
                                                                m.Element + kMaterialFirstFaceAt));
      bsp.FaceDataBytes[size_t(s)].push_back(Mul32(
          kFaceRecordSize, m.FaceCount, "the face count" + of, m.Element + kMaterialFaceCountAt));
      const int64_t name_at = section_data_offset[size_t(s)] + section_cursor;
      std::string text = ReadAnsiString(b, name_at, m.NameSize - 2, ("the name" + of).c_str());
      bsp.MaterialName.push_back(ExtractMaterialName(text, name_at));
      section_cursor += m.NameSize;
      bsp.VertexDataOffset[size_t(s)].push_back(section_data_offset[size_t(s)] + section_cursor);
      section_cursor += int64_t(m.VertexBytes) + m.ExtraBytes;
    }
  }

  bsp.Bytes = std::move(bytes);
  return bsp;
}

LoadedBsp LoadBsp(TagBytes bytes) {
  // The tables are sized from what the file backs, but under an address-space limit even a small
  // one can fail; that is the out-of-memory error like any other.
  try {
    return Walk(std::move(bytes));
  } catch (const std::bad_alloc&) {
    throw TagError(kErrOutOfMemory, "Out of memory: no room for the tables of the tag");
  }
}

LoadedBsp LoadBspFile(const std::filesystem::path& path) {
  return LoadBsp(ReadTagFile(path));
}

}  // namespace vellumar
