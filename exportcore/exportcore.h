// What every export format shares: the vertex and face records of a loaded tag, their checks
// against the file and their descriptions in messages, and the writer that runs an
// export's chunks on threads into a buffer or straight into a file.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "platform.h"

namespace vellumar {

// ---- Output names (records.cpp).

// Whether a file name ends in `extension` (lower case ASCII, such as ".obj") in any mix of cases.
// Compared in the system's own characters, so that no name is changed by a conversion.
bool EndsInExtension(const std::filesystem::path::string_type& name, std::string_view extension);

// ---- Records (records.cpp).

// The record sizes and field offsets are the tag's own, in bsp.h.

// One material of the tag: its section, its number there, and its place in the running order.
struct MaterialRef {
  int32_t section;
  int32_t k;
  size_t running;
};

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

// The fields an export reads: the position always, the normal and texture coordinates if asked.
std::vector<VertexField> FieldsRead(bool normals, bool texcoords);

// Throws the error of the first vertex or face read of the material that would leave the file,
// so that an export can read every record unchecked.
void CheckMaterialInFile(const LoadedBsp& bsp, const MaterialRef& m,
                         std::span<const VertexField> fields);

// Throws the overflow error of a position, read at `at`, that cannot be scaled by 100 as a single.
[[noreturn]] void ThrowScaleOverflow(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                     int64_t at, const char* field);

// Throws the error that reading `fields` of every vertex record, material by material in the
// running order and each record's fields in the order given (positions scaled by 100), would meet
// first: a stored infinity or NaN, or a position too large to scale. Records that several
// materials share are read once. For an output that must not begin when it cannot end; the
// records must have passed CheckMaterialInFile.
void CheckVertexValues(const LoadedBsp& bsp, std::span<const VertexField> fields);

// A stored position scaled by 100, the product rounded to single as stored values are.
inline float ScaledPosition(const LoadedBsp& bsp, const MaterialRef& m, int64_t record, int64_t at,
                            const char* field, float stored) {
  const float v = stored * 100.0f;
  if (std::isinf(v)) ThrowScaleOverflow(bsp, m, record, at, field);
  return v;
}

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

// What the writer keeps per chunk besides the format's own plan: where its finished bytes wait.
constexpr uint64_t kWriterBytesPerChunk = sizeof(char*) + 2 * sizeof(size_t);

// One thread per core the process may run on unless `requested` says otherwise (0: all), and
// one alone for an output too small to share.
unsigned WriterThreads(unsigned requested, uint64_t bound);

// A chunk as the writer sees it: a stretch of output that one thread writes in one go.
struct ChunkSlot {
  uint64_t bound;  // most bytes it can take
  uint64_t at;     // where its slot begins when chunks are written side by side
};

// The chunks of an export in output order, grouped by section.
struct ChunkLayout {
  std::vector<ChunkSlot> chunks;
  std::vector<size_t> section_first;  // first chunk of each section, plus the end
};

// Writes chunk i into out, which has space for its bound + kStoreSlack bytes, and returns the end.
// Called on any thread; a throw fails the export, the earliest chunk's error being the one
// reported.
using ChunkWriter = std::function<char*(size_t chunk, char* out)>;

// Called with the section number (from 0) as each section begins, on the calling thread.
using SectionProgress = std::function<void(int32_t section)>;

// The error of an export that could not get the memory it was checked for: `need` bytes, or 0
// when it failed before its plan was sized. `what` names the output ("the OBJ text").
[[noreturn]] void ThrowOutOfMemory(uint64_t need, const char* what);

// Refuses, before a byte is built, an export that may need more memory than the process can
// still take: "Out of memory: WHAT may need up to N MB, but only M MB are available".
void CheckMemory(uint64_t need, const char* what);

// Refuses, before a byte is written, a file that its disk cannot hold: "Cannot write NAME: NEEDS
// N MB, but only M MB are free on its disk", where `needs` says how sure the figure is ("the OBJ
// text needs at least").
void CheckFreeSpace(const SafeSave& file, uint64_t need, const char* needs);

// How the chunks are run, and what the output is called in messages ("the OBJ text").
struct WriterRun {
  unsigned threads;
  const char* what;
};

// The output held whole: pieces in output order pointing into storage.
struct HeldOutput {
  std::vector<std::string_view> pieces;
  PageBuffer storage;
};

// Writes every chunk into one buffer of `size` bytes. Side by side, each chunk goes to its own
// slot (ChunkSlot::at) and threads share the buffer; otherwise chunks follow one another.
HeldOutput WriteChunksToBuffer(const ChunkLayout& layout, const ChunkWriter& write,
                               const SectionProgress& progress, const WriterRun& run,
                               bool side_by_side, uint64_t size);

// Runs every chunk as the writers do, with out null and no output: a pass that reads. Each slot's
// bound is what its chunk reads, which decides whether its section is worth the threads.
void RunChunks(const ChunkLayout& layout, const ChunkWriter& read, const WriterRun& run);

// Writes every chunk straight into a file that is not written in place, one after another from
// offset `start`, each through a scratch block of block_size bytes.
void WriteChunksToFile(const ChunkLayout& layout, const ChunkWriter& write,
                       const SectionProgress& progress, const WriterRun& run, uint64_t block_size,
                       SafeSave& file, uint64_t start);

// Takes the output in order, one piece at a time, on whichever thread's turn it is (one at a
// time); a throw fails the export. Called with standard output, a device or a FIFO behind it.
using StreamSink = std::function<void(std::string_view bytes)>;

// Writes every chunk to sink in order, as into a file: a few scratch blocks per thread in flight,
// never the whole output. A stream cannot take back what it was given, so every value the chunks
// read must be checked before (CheckVertexValues).
void WriteChunksToStream(const ChunkLayout& layout, const ChunkWriter& write,
                         const SectionProgress& progress, const WriterRun& run, uint64_t block_size,
                         const StreamSink& sink);

}  // namespace vellumar
