#include "bsp.h"

#include <algorithm>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace vellumar {

namespace {

// ---- Fields and checked sums. A field's name is given as a text or as a callable that makes it,
// so that names built from indices are only put together for a message.

template <typename Name>
std::string NameText(const Name& name) {
  if constexpr (std::is_invocable_v<const Name&>) {
    return name();
  } else {
    return name;
  }
}

// Whether the count bytes from offset on lie in the buffer. Where they do not, CheckReadable
// throws the error that names the field.
bool InBuffer(const TagBytes& bytes, int64_t offset, int64_t count) {
  return offset >= 0 && count <= int64_t(bytes.size()) - offset;
}

// A 4-byte field as stored.
template <typename Name>
uint32_t ReadField(const TagBytes& bytes, int64_t offset, const Name& name) {
  if (!InBuffer(bytes, offset, 4)) CheckReadable(bytes, offset, 4, NameText(name).c_str());
  return DecodeU32BE(bytes.data() + offset);
}

[[noreturn]] void ThrowCountTooLarge(const std::string& name, int64_t offset, uint32_t v) {
  throw TagError(kErrOverflow,
                 "Overflow: " + name + " at " + OffsetText(offset) + " is " + std::to_string(v) +
                     ", more than the largest count a tag may hold (2147483647)",
                 offset);
}

// A stored count, size or index: a 4-byte value that must fit a signed 32-bit integer.
template <typename Name>
int32_t ReadCount(const TagBytes& bytes, int64_t offset, const Name& name) {
  const uint32_t v = ReadField(bytes, offset, name);
  if (v > uint32_t(INT32_MAX)) ThrowCountTooLarge(NameText(name), offset, v);
  return int32_t(v);
}

// The count + 1 bytes of a text from offset on.
template <typename Name>
std::string ReadText(const TagBytes& bytes, int64_t offset, int32_t count, const Name& name) {
  if (count >= 0 && !InBuffer(bytes, offset, int64_t(count) + 1))
    CheckReadable(bytes, offset, int64_t(count) + 1, NameText(name).c_str());
  return ReadAnsiString(bytes, offset, count);
}

// Checked 32-bit arithmetic; `offset` is where the value that overflows was read.
template <typename Name>
int32_t Mul32(int32_t factor, int32_t v, const Name& name, int64_t offset) {
  const int64_t r = int64_t(factor) * v;
  if (r > INT32_MAX)
    throw TagError(kErrOverflow,
                   "Overflow: " + std::to_string(factor) + " times " + NameText(name) + " (" +
                       std::to_string(v) + ", read at " + OffsetText(offset) +
                       ") exceeds the largest size a tag may hold (2147483647)",
                   offset);
  return int32_t(r);
}

template <typename Name>
int32_t Add32(int32_t a, int32_t b, const Name& name, int64_t offset) {
  const int64_t r = int64_t(a) + b;
  if (r > INT32_MAX)
    throw TagError(kErrOverflow,
                   "Overflow: " + NameText(name) + " (read at " + OffsetText(offset) +
                       ") exceeds the largest size a tag may hold (2147483647)",
                   offset);
  return int32_t(r);
}

// Space for at most as many elements as the rest of the file could hold, so that a huge stored
// count reserves nothing the file does not back.
size_t ReserveFor(int64_t count, const TagBytes& bytes, int64_t from, int64_t element_size) {
  int64_t fit = (int64_t(bytes.size()) - std::min<int64_t>(from, bytes.size())) / element_size;
  return size_t(std::max<int64_t>(0, std::min(count, fit)));
}

// "the face count of material 2 in section 0".
std::string MaterialFieldName(const char* field, int32_t k, int32_t s) {
  return std::string(field) + " of material " + std::to_string(k) + " in section " +
         std::to_string(s);
}

auto MaterialCountName(int32_t s) {
  return [s] { return "the material count of section " + std::to_string(s); };
}

// Makes the names of one material's fields.
auto MaterialFields(int32_t k, int32_t s) {
  return [k, s](const char* field) { return [=] { return MaterialFieldName(field, k, s); }; };
}

// ---- The stages of the walk, in file order. Every check keeps its place in the order of the
// reads, so that of several faults a tag has, the first in that order is the one reported.

// The fixed fields, read in file order.
struct HeaderCounts {
  int32_t LeadPathLength;
  int32_t RefCount;
  int32_t RunA, RunB, RunC;
  int32_t FaceRecordCount;
  int32_t SectionCount;
};

HeaderCounts ReadHeaderCounts(const TagBytes& b) {
  HeaderCounts h;
  h.LeadPathLength = ReadCount(b, kLeadPathLengthAt, "the lead path length");
  h.RefCount = ReadCount(b, kRefCountAt, "the reference count");
  h.RunA = ReadCount(b, kRunACountAt, "the count of run A");
  h.RunB = ReadCount(b, kRunBCountAt, "the count of run B");
  h.RunC = ReadCount(b, kRunCCountAt, "the count of run C");
  h.FaceRecordCount = ReadCount(b, kFaceRecordCountAt, "the face record count");
  h.SectionCount = ReadCount(b, kSectionCountAt, "the section count");
  return h;
}

// Passes over the lead path, the reference elements and their path texts, and returns where the
// child-table element begins.
int64_t SkipReferences(const TagBytes& b, const HeaderCounts& h) {
  const int32_t lead_path_size =
      Add32(h.LeadPathLength, 1, "the lead path length plus its terminator", kLeadPathLengthAt);
  const int32_t ref_base =
      Add32(kVariablePartAt, lead_path_size, "the end of the lead path", kLeadPathLengthAt);
  // Reference path lengths are summed as stored: only the sum's position matters.
  int64_t ref_path_bytes = 0;
  for (int32_t r = 0; r < h.RefCount; ++r) {
    const int64_t at = ref_base + kRefElementSize * r + kRefPathLengthAt;
    const auto name = [r] { return "the path length of reference " + std::to_string(r); };
    ref_path_bytes += int64_t(ReadField(b, at, name)) + 1;
  }
  return ref_base +
         int64_t(Mul32(kRefElementSize, h.RefCount, "the reference count", kRefCountAt)) +
         ref_path_bytes;
}

// The bytes of the child-table element and the elements of its eight tables.
int32_t ChildTablesBytes(const TagBytes& b, int64_t child_tables_offset) {
  const auto name = [](int i) {
    return [i] { return "the element count of child table " + std::to_string(i + 1); };
  };
  int32_t child_count[kChildTableCount];
  for (int i = 0; i < kChildTableCount; ++i)
    child_count[i] = ReadCount(b, child_tables_offset + kChildTableHeaderSize * i, name(i));
  int32_t bytes = kChildTablesElementSize;
  for (int i = 0; i < kChildTableCount; ++i) {
    const int64_t at = child_tables_offset + kChildTableHeaderSize * i;
    bytes = Add32(bytes, Mul32(kChildElementSize[i], child_count[i], name(i), at),
                  "the size of the child tables", at);
  }
  return bytes;
}

// Where the face block begins: behind the child tables and the three runs passed over.
int64_t FaceBase(const TagBytes& b, const HeaderCounts& h, int64_t child_tables_offset) {
  const int32_t child_tables_bytes = ChildTablesBytes(b, child_tables_offset);
  // One statement each, so that of several overflowing runs the first is the one reported.
  const int32_t run_a_bytes = Mul32(kRunAElementSize, h.RunA, "the count of run A", kRunACountAt);
  const int32_t run_b_bytes = Mul32(kRunBElementSize, h.RunB, "the count of run B", kRunBCountAt);
  const int32_t run_c_bytes = Mul32(kRunCElementSize, h.RunC, "the count of run C", kRunCCountAt);
  return child_tables_offset + child_tables_bytes + run_a_bytes + run_b_bytes + run_c_bytes;
}

// Fills SectionCount and SectionMaterialCount from the section elements at section_base, and
// returns the material total. A tag without sections or materials holds no geometry.
int32_t ReadSectionCounts(const TagBytes& b, int32_t section_count, int64_t section_base,
                          LoadedBsp& bsp) {
  if (section_count == 0)
    throw TagError(kErrOutOfRange,
                   "Out of range: the section count at " + OffsetText(kSectionCountAt) +
                       " is 0, so the tag holds no geometry",
                   kSectionCountAt);
  bsp.SectionCount = section_count;
  bsp.SectionMaterialCount.reserve(ReserveFor(section_count, b, section_base, kSectionElementSize));
  int32_t material_total = 0;
  for (int32_t s = 0; s < section_count; ++s) {
    const int64_t at = section_base + kSectionElementSize * s + kSectionMaterialCountAt;
    const int32_t count = ReadCount(b, at, MaterialCountName(s));
    material_total = Add32(material_total, count, "the material total", at);
    bsp.SectionMaterialCount.push_back(count);
  }
  if (material_total == 0)
    throw TagError(kErrOutOfRange,
                   "Out of range: none of the " + std::to_string(section_count) +
                       " sections has a material, so the tag holds no geometry",
                   section_base);
  return material_total;
}

// What the first pass reads from a material element, kept for the second pass.
struct MaterialElement {
  int32_t NameSize;  // name text bytes with the terminator
  int32_t FirstFace;
  int32_t FaceCount;
  int32_t VertexBytes;
  int32_t ExtraBytes;
  int32_t VertexCount;
  int64_t Element;  // offset of the element, for messages
};

// The fields of material k of section s, in the order they are read.
MaterialElement ReadMaterialElement(const TagBytes& b, int64_t e, int32_t k, int32_t s) {
  const auto name = MaterialFields(k, s);
  MaterialElement m{};
  m.Element = e;
  m.NameSize = Add32(
      ReadCount(b, e + kMaterialNameLengthAt, name("the name length")), 1,
      [=] { return MaterialFieldName("the name length", k, s) + " plus its terminator"; },
      e + kMaterialNameLengthAt);
  m.FirstFace = ReadCount(b, e + kMaterialFirstFaceAt, name("the first face"));
  m.FaceCount = ReadCount(b, e + kMaterialFaceCountAt, name("the face count"));
  m.VertexBytes = ReadCount(b, e + kMaterialVertexBytesAt, name("the vertex run size"));
  m.ExtraBytes = ReadCount(b, e + kMaterialExtraBytesAt, name("the extra run size"));
  m.VertexCount = ReadCount(b, e + kVertexCountAt, name("the vertex count"));
  return m;
}

// The material elements of every section, in running order, and where each section's data lies.
struct FirstPass {
  std::vector<MaterialElement> Materials;
  std::vector<int64_t> SectionDataOffset;  // 0 for a section without materials
};

// First pass: the material elements of each section, then the section's data behind them. Fills
// VertexCount.
FirstPass ReadMaterialElements(const TagBytes& b, int64_t section_base, int32_t material_total,
                               LoadedBsp& bsp) {
  const int32_t section_count = bsp.SectionCount;
  FirstPass pass;
  pass.SectionDataOffset.assign(size_t(section_count), 0);
  bsp.VertexCount.resize(size_t(section_count));
  int64_t material_cursor = section_base + Mul32(kSectionElementSize, section_count,
                                                 "the section count", kSectionCountAt);
  pass.Materials.reserve(ReserveFor(material_total, b, material_cursor, kMaterialElementSize));
  for (int32_t s = 0; s < section_count; ++s) {
    const int32_t count = bsp.SectionMaterialCount[size_t(s)];
    if (count == 0) continue;
    int64_t section_name_bytes = 0, section_run_bytes = 0;
    bsp.VertexCount[size_t(s)].reserve(ReserveFor(count, b, material_cursor, kMaterialElementSize));
    for (int32_t k = 0; k < count; ++k) {
      const MaterialElement m =
          ReadMaterialElement(b, material_cursor + kMaterialElementSize * k, k, s);
      section_name_bytes += m.NameSize;
      section_run_bytes += int64_t(m.VertexBytes) + m.ExtraBytes;
      bsp.VertexCount[size_t(s)].push_back(m.VertexCount);
      pass.Materials.push_back(m);
    }
    const int64_t count_at = section_base + kSectionElementSize * s + kSectionMaterialCountAt;
    const int64_t data_offset =
        material_cursor + Mul32(kMaterialElementSize, count, MaterialCountName(s), count_at);
    pass.SectionDataOffset[size_t(s)] = data_offset;
    material_cursor = data_offset + section_name_bytes + section_run_bytes;
  }
  return pass;
}

// Second pass, once every section's data is known: face locations, names and vertex runs.
void ReadMaterialData(const TagBytes& b, int64_t face_base, const FirstPass& first,
                      LoadedBsp& bsp) {
  const auto sections = size_t(bsp.SectionCount);
  bsp.VertexDataOffset.resize(sections);
  bsp.FaceDataOffset.resize(sections);
  bsp.FaceDataBytes.resize(sections);
  bsp.MaterialName.reserve(first.Materials.size());
  size_t m_index = 0;
  for (size_t s = 0; s < sections; ++s) {
    const auto count = size_t(bsp.SectionMaterialCount[s]);
    const int64_t data_offset = first.SectionDataOffset[s];
    int64_t section_cursor = 0;
    bsp.VertexDataOffset[s].reserve(count);
    bsp.FaceDataOffset[s].reserve(count);
    bsp.FaceDataBytes[s].reserve(count);
    for (size_t k = 0; k < count; ++k, ++m_index) {
      const MaterialElement& m = first.Materials[m_index];
      const auto name = MaterialFields(int32_t(k), int32_t(s));
      bsp.FaceDataOffset[s].push_back(face_base + Mul32(kFaceRecordSize, m.FirstFace,
                                                        name("the first face"),
                                                        m.Element + kMaterialFirstFaceAt));
      bsp.FaceDataBytes[s].push_back(Mul32(kFaceRecordSize, m.FaceCount, name("the face count"),
                                           m.Element + kMaterialFaceCountAt));
      const int64_t name_at = data_offset + section_cursor;
      const std::string text = ReadText(b, name_at, m.NameSize - 2, name("the name"));
      bsp.MaterialName.push_back(ExtractMaterialName(text, name_at));
      section_cursor += m.NameSize;
      bsp.VertexDataOffset[s].push_back(data_offset + section_cursor);
      section_cursor += int64_t(m.VertexBytes) + m.ExtraBytes;
    }
  }
}

LoadedBsp Walk(TagBytes bytes) {
  const TagBytes& b = bytes;
  const HeaderCounts h = ReadHeaderCounts(b);
  const int64_t child_tables_offset = SkipReferences(b, h);
  const int64_t face_base = FaceBase(b, h, child_tables_offset);
  const int64_t section_base = face_base + Mul32(kFaceRecordSize, h.FaceRecordCount,
                                                 "the face record count", kFaceRecordCountAt);
  LoadedBsp bsp;
  const int32_t material_total = ReadSectionCounts(b, h.SectionCount, section_base, bsp);
  const FirstPass first = ReadMaterialElements(b, section_base, material_total, bsp);
  ReadMaterialData(b, face_base, first, bsp);
  bsp.Bytes = std::move(bytes);
  return bsp;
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

LoadedBsp LoadBsp(TagBytes bytes) {
  // The tables are sized from what the file backs, but under an address-space limit even a small
  // one can fail; that is the out-of-memory error like any other.
  try {
    return Walk(std::move(bytes));
  } catch (const std::bad_alloc&) {
    throw TagError(kErrOutOfMemory, "Out of memory: no room for the tables of the tag");
  }
}

LoadedBsp LoadBspFile(const std::filesystem::path& path, TagAccess access) {
  TagBytes bytes = ReadTagFile(path, access);
  const std::shared_ptr<const FileWatch> watch = bytes.Watch();
  LoadedBsp bsp = WithUnchangedFile(watch, [&] { return LoadBsp(std::move(bytes)); });
  bsp.Bytes.CheckUnchanged();
  bsp.Path = path;
  return bsp;
}

}  // namespace vellumar
