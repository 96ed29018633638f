// What every export format shares: the options a user chooses, the vertex and face records of a
// loaded tag read through their checks, their descriptions in messages, and the writer that runs
// an export's chunks on threads into a buffer, a file or a stream.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "platform.h"

namespace vellumar {

// ---- What a user chooses.

// kGltf is the GLB's glTF as text: its JSON in one file and its data in a .bin beside it.
enum class ExportFormat { kObj, kGlb, kGltf };

struct ExportOptions {
  bool Normals = true;    // OBJ "vn" lines; GLB NORMAL, for each material whose normals all have
                          // a length
  bool TexCoords = true;  // OBJ "vt" lines; GLB TEXCOORD_0
  unsigned Threads = 0;   // threads that write the output; 0: one per core. The bytes are the same.
  ExportFormat Format = ExportFormat::kObj;  // for the calls that take either format
  // OBJ only. When set, the OBJ names a material library: the text begins "mtllib" with this
  // file name, and each group line is followed by "usemtl" and the group's MtlName. The file
  // export writes the library (BuildMtlText) beside the OBJ; MtlFileName gives the name for an OBJ.
  std::filesystem::path MaterialLibrary = {};
};

// ---- Output names (records.cpp).

// Whether a file name ends in `extension` (lower case ASCII, such as ".obj") in any mix of cases.
// Compared in the system's own characters, so that no name is changed by a conversion.
bool EndsInExtension(const std::filesystem::path::string_type& name, std::string_view extension);

// The output name for a chosen name: `extension` appended unless the name already ends in it.
std::filesystem::path WithExtension(const std::filesystem::path& chosen,
                                    std::string_view extension);

// The name a material goes by in both formats' material lists (the OBJ's "usemtl" and "newmtl",
// the GLB's materials): the group's own name, or "_" for an empty one, which OBJ readers take for
// no material at all.
std::string_view MtlName(const std::string& group);

// ---- Records (records.cpp). The record sizes and field offsets are the tag's own, in bsp.h.

// What both formats make of the stored values, each fact named once.
// Positions are stored in the game's units, a hundredth of what modelling tools expect.
inline constexpr float kPositionScale = 100.0f;
// The corners of a face in the order both formats write them: the reverse of the stored order,
// which turns the game's winding into the one readers take for the front.
inline constexpr int64_t kCornerOrder[3] = {kFaceIndexAt[2], kFaceIndexAt[1], kFaceIndexAt[0]};
// Z up turned into Y up, for the formats whose readers expect it: (x, y, z) to (x, z, -y).
inline std::array<float, 3> YUp(const std::array<float, 3>& v) {
  return {v[0], v[2], -v[1]};
}

// One material of the tag: its section, its number there, and its place in the running order.
struct MaterialRef {
  int32_t section;
  int32_t k;
  size_t running;
};

// A material with its records: how many, and where the first of each kind lies in the file.
struct Material {
  MaterialRef m;
  int64_t vertices;
  int64_t faces;
  int64_t vertex_at;
  int64_t face_at;
};

// Calls begin_section(s) as each section begins and visit(material) for each of its materials:
// every material in the running order, section 0's first. The one loop over them.
template <typename BeginSection, typename Visit>
void ForEachMaterial(const LoadedBsp& bsp, BeginSection&& begin_section, Visit&& visit) {
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    begin_section(s);
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running)
      visit(Material{{s, k, running},
                     bsp.VertexCount[size_t(s)][size_t(k)],
                     bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize,
                     bsp.VertexDataOffset[size_t(s)][size_t(k)],
                     bsp.FaceDataOffset[size_t(s)][size_t(k)]});
  }
}

template <typename Visit>
void ForEachMaterial(const LoadedBsp& bsp, Visit&& visit) {
  ForEachMaterial(
      bsp, [](int32_t) {}, visit);
}

// "material 3 "name" (number 1 of section 2)", the name shown printable.
std::string DescribeMaterial(const LoadedBsp& bsp, const MaterialRef& m);
// "the position x of vertex 7 of material ...".
std::string DescribeVertex(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                           const char* field);

// One float field of a vertex record, in the order the exports read them.
struct VertexField {
  int offset;
  const char* name;
};
inline constexpr VertexField kPositionFields[] = {
    {kPositionXAt, "position x"}, {kPositionYAt, "position y"}, {kPositionZAt, "position z"}};
inline constexpr VertexField kNormalFields[] = {
    {kNormalXAt, "normal x"}, {kNormalYAt, "normal y"}, {kNormalZAt, "normal z"}};
inline constexpr VertexField kTexFields[] = {{kTexCoordUAt, "texture u"},
                                             {kTexCoordVAt, "texture v"}};

// Throws the error of the first vertex or face read of the material that would leave the file,
// when reading the position always and the normal and texture coordinates as the options ask,
// so that an export can read every record unchecked.
void CheckMaterialInFile(const LoadedBsp& bsp, const Material& mat, const ExportOptions& options);

// Throws the overflow error of a position, read at `at`, that cannot be scaled as a single.
[[noreturn]] void ThrowScaleOverflow(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                     int64_t at, const char* field);
// Throws the error of a stored infinity or NaN: it has no number form.
[[noreturn]] void ThrowNoNumber(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                int64_t at, const char* field, uint32_t bits);

// One vertex record of a material that lies in the file, read through the checks every output
// makes of it: a stored value without a number form, then for a position its product with
// kPositionScale, field by field in the order the fields are listed. Both formats meet the same
// error first.
class VertexRecord {
 public:
  VertexRecord(const LoadedBsp& bsp, const Material& mat, int64_t index)
      : bsp_(bsp),
        m_(mat.m),
        index_(index),
        at_(mat.vertex_at + kVertexRecordSize * index),
        p_(bsp.Bytes.data() + at_) {}

  float Value(const VertexField& f) const {
    return DecodeFloat(p_ + f.offset, [&](uint32_t bits) {
      ThrowNoNumber(bsp_, m_, index_, at_ + f.offset, f.name, bits);
    });
  }
  // Scaled; the product is rounded to single as the stored values are.
  std::array<float, 3> Position() const {
    std::array<float, 3> v;
    for (size_t i = 0; i < 3; ++i) {
      const VertexField& f = kPositionFields[i];
      v[i] = Value(f) * kPositionScale;
      if (std::isinf(v[i])) ThrowScaleOverflow(bsp_, m_, index_, at_ + f.offset, f.name);
    }
    return v;
  }
  std::array<float, 3> Normal() const {
    return {Value(kNormalFields[0]), Value(kNormalFields[1]), Value(kNormalFields[2])};
  }
  std::array<float, 2> TexCoords() const { return {Value(kTexFields[0]), Value(kTexFields[1])}; }
  // Reads what the options ask for as both formats do, and so throws the error they meet.
  void Check(const ExportOptions& options) const {
    Position();
    if (options.Normals) Normal();
    if (options.TexCoords) TexCoords();
  }

 private:
  const LoadedBsp& bsp_;
  MaterialRef m_;
  int64_t index_;
  int64_t at_;
  const uint8_t* p_;
};

// The values of a record at p that has passed its checks, read without them again.
inline float StoredValue(const uint8_t* p, const VertexField& f) {
  return BitCast<float>(LoadU32LE(p + f.offset));
}
inline std::array<float, 3> CheckedPosition(const uint8_t* p) {
  return {StoredValue(p, kPositionFields[0]) * kPositionScale,
          StoredValue(p, kPositionFields[1]) * kPositionScale,
          StoredValue(p, kPositionFields[2]) * kPositionScale};
}

// The vertex numbers of a face record at f, within its material, in kCornerOrder.
inline std::array<uint32_t, 3> FaceCorners(const uint8_t* f) {
  return {DecodeU16BE(f + kCornerOrder[0]), DecodeU16BE(f + kCornerOrder[1]),
          DecodeU16BE(f + kCornerOrder[2])};
}

// Throws the error that reading every vertex record as the options ask, material by material in
// the running order and with begin_section(s) called as each section begins, would meet first.
// Records that several materials share are read once. For an output that must not begin when
// it cannot end; the records must have passed CheckMaterialInFile.
void CheckVertexValues(const LoadedBsp& bsp, const ExportOptions& options,
                       const std::function<void(int32_t section)>& begin_section = {});

// ---- Materials (colour.cpp).

// The colour of a material name as red, green and blue in thousandths: the same name gives the
// same colour in every file and format, and names a byte apart land far apart on the colour wheel
// and in brightness, so that neighbours in the list are told apart. Integers only, so every build
// gives the same numbers.
std::array<int, 3> MaterialColour(std::string_view name);

// ---- The writer (writer.cpp).

// Spare bytes behind any chunk for the fixed-width stores that write numbers.
constexpr uint64_t kStoreSlack = 16;

// Below this much output a section is written by the calling thread alone: waking the others
// would cost more than it saves.
constexpr uint64_t kParallelFrom = uint64_t(1) << 20;

// Scratch blocks per thread when writing to a file: a thread whose chunk waits for an earlier one
// to be placed goes on with the next chunk in another block instead of waiting.
constexpr unsigned kBlocksPerThread = 3;

// What the writer keeps per chunk besides the plan: where its finished bytes wait.
constexpr uint64_t kWriterBytesPerChunk = sizeof(char*) + 2 * sizeof(size_t);

// One thread per core the process may run on unless `requested` says otherwise (0: all), and
// one alone for an output too small to share.
unsigned WriterThreads(unsigned requested, uint64_t bound);

// Where an export goes; each holds a different part of it in memory at once.
enum class Destination {
  kBuffer,  // the whole output, held until it is written
  kFile,    // a few chunks per thread, each placed in the file when its turn comes
  kStream,  // the same, in order to a descriptor, device or FIFO, which cannot take back a byte
};

// What a chunk's records are written as; each format uses the parts it writes.
enum class Part : uint8_t {
  kVertices,  // every field asked for of each record, one record after another
  kPositions,
  kNormals,
  kTexCoords,
  kFaces,
};

// A stretch of output that one thread writes in one go: records of one item of the format's
// (an OBJ material, a GLB primitive).
struct Chunk {
  uint32_t item;
  Part part;
  bool leads;      // the item's first chunk, which carries what goes before its records
  int64_t first;   // first record
  int64_t count;   // records
  uint64_t bound;  // most bytes it can take
  uint64_t at;     // where its slot begins when chunks are written side by side
};

// The chunks of an export in output order, grouped by section.
struct Plan {
  std::vector<Chunk> chunks;
  std::vector<size_t> section_first;  // first chunk of each section, plus the end
  uint64_t max_chunk = 0;             // the largest bound
};

// Writes chunk c into out, which has space for its bound + kStoreSlack bytes, and returns the
// end. Called on any thread; a throw fails the export, the earliest chunk's error being the one
// reported.
using ChunkWriter = std::function<char*(const Chunk& c, char* out)>;

// Called with the section number (from 0) as each section begins, on the calling thread.
using SectionProgress = std::function<void(int32_t section)>;

// The error of an export that could not get the memory it was checked for: `need` bytes, or 0
// when it failed before its plan was sized. `what` names the output ("the OBJ text").
[[noreturn]] void ThrowOutOfMemory(uint64_t need, const char* what);

// Runs an export, export_(need), which sets need once it knows what it holds; a failed
// allocation anywhere in it is the out-of-memory error naming `what`.
template <typename Export>
auto GuardMemory(const char* what, const Export& export_) {
  uint64_t need = 0;
  try {
    return export_(need);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need, what);
  }
}

// Refuses, before a byte is built, an export that may need more memory than the process can
// still take: "Out of memory: WHAT may need up to N MB, but only M MB are available".
void CheckMemory(uint64_t need, const char* what);

// The threads an export runs its chunks on, started once for every pass it makes: the calling
// thread and threads - 1 workers. `what` names the output in messages ("the GLB").
class Workers {
 public:
  // A failure to start them is kErrOutOfMemory "no room to start writing WHAT".
  Workers(unsigned threads, const char* what);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned Threads() const;
  const char* What() const;
  // Runs process(self) on every thread, the calling one being 0, and returns once all have.
  void RunBatch(const std::function<void(unsigned self)>& process);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The output held whole: pieces in output order pointing into storage.
struct HeldOutput {
  std::vector<std::string_view> pieces;
  PageBuffer storage;
};

// Writes every chunk into one buffer of `size` bytes. Side by side, each chunk goes to its own
// slot (Chunk::at) and threads share the buffer; otherwise chunks follow one another.
HeldOutput WriteChunksToBuffer(const Plan& plan, const ChunkWriter& write,
                               const SectionProgress& progress, Workers& workers, bool side_by_side,
                               uint64_t size);

// Runs every chunk as the writers do, with out null and no output: a pass that reads. Each
// chunk's bound is what it reads, which decides whether its section is worth the threads.
void RunChunks(const Plan& plan, const ChunkWriter& read, Workers& workers);

// Writes every chunk straight into a file that is not written in place, one after another from
// offset `start`, each through a scratch block of plan.max_chunk + kStoreSlack bytes.
void WriteChunksToFile(const Plan& plan, const ChunkWriter& write, const SectionProgress& progress,
                       Workers& workers, SafeSave& file, uint64_t start);

// Takes the output in order, one piece at a time, on whichever thread's turn it is (one at a
// time); a throw fails the export. Called with standard output, a device or a FIFO behind it.
using StreamSink = std::function<void(std::string_view bytes)>;

// Writes every chunk to sink in order, as into a file: a few scratch blocks per thread in flight,
// never the whole output. A stream cannot take back what it was given, so every value the chunks
// read must be checked before.
void WriteChunksToStream(const Plan& plan, const ChunkWriter& write,
                         const SectionProgress& progress, Workers& workers, const StreamSink& sink);

// What a format makes of a tag on its way to one kind of destination, worked out before a byte of
// it is written, and nothing about files: the head, the chunks and their writer on the threads
// that will run them, their size, and the companion file's text, if any. Whoever owns the
// destination writes it.
struct OutputDescription {
  const char* what = "";   // "the OBJ text", in messages
  const char* needs = "";  // "the OBJ text needs at least", before a size in messages
  std::string head;        // the bytes before the chunks
  // The head alone is the output and the chunks are its companion (a .gltf and its .bin).
  bool chunks_apart = false;
  // The companion's whole text (an OBJ's material library); empty when the chunks are the
  // companion or there is none.
  std::string companion_text;
  Plan plan;
  ChunkWriter write;
  std::unique_ptr<Workers> workers;
  uint64_t chunk_bytes = 0;  // what the chunks take: to the byte, or the least
  uint64_t need = 0;         // memory the export holds at most
  // Into a buffer (Destination::kBuffer): whether the chunks lie side by side at Chunk::at, and
  // the buffer's size.
  bool side_by_side = false;
  uint64_t buffer_size = 0;
  std::shared_ptr<const void> keep;  // what plan and write refer to
};

// The memory of the scratch blocks that writing a plan's chunks in order holds at once.
inline uint64_t ScratchBytes(unsigned threads, uint64_t max_chunk) {
  return uint64_t(threads) * kBlocksPerThread * (max_chunk + kStoreSlack);
}

}  // namespace vellumar
