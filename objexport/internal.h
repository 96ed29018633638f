// What the stages of the export share and nothing outside it uses: the records, the plan of
// chunks and its memory check, the lines of one chunk, and the writer that runs chunks on threads
// into a buffer or a file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "objexport.h"
#include "platform.h"

namespace vellumar::detail {

// Records per chunk: small enough that a chunk's text stays in a core's cache before it is
// copied to its place, large enough that handing chunks out costs nothing.
constexpr int64_t kVerticesPerChunk = 2048;
constexpr int64_t kFacesPerChunk = 4096;

// Room behind any text for the fixed-width stores that write numbers.
constexpr uint64_t kStoreSlack = 16;

// Below this much text a section is written by the calling thread alone: waking the others would
// cost more than it saves.
constexpr uint64_t kParallelFrom = uint64_t(1) << 20;

// Scratch blocks per thread when writing to a file: a thread whose chunk waits for an earlier one
// to be placed goes on with the next chunk in another block instead of waiting.
constexpr unsigned kBlocksPerThread = 3;

// ---- Output names (objexport.cpp).

// Whether a file name ends in ".obj" in any mix of cases (a name shorter than that is compared
// whole). Compared in the system's own characters, so that no name is changed by a conversion.
bool EndsInDotObj(const std::filesystem::path::string_type& name);

// ---- Records (lines.cpp).

struct MaterialRef {
  int32_t section;
  int32_t k;
  size_t running;
};

// "material 3 "name" (number 1 of section 2)", the name shown printable.
std::string MaterialWords(const LoadedBsp& bsp, const MaterialRef& m);
// "the position x of vertex 7 of material ...".
std::string VertexWords(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                        const char* field);

// One float field of a vertex record, in the order the export reads them.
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

// ---- The plan (plan.cpp).

// A stretch of one material's lines that one thread writes in one go: its group line (for the
// material's first chunk, with the lines that go with it), then either vertex records or face
// records.
struct Chunk {
  MaterialRef m;
  bool group;
  bool faces;
  int64_t first;        // first record
  int64_t count;        // records
  int64_t vertex_base;  // added to the face indices
  uint64_t bound;       // most bytes its text can take
  uint64_t at;          // where its room begins when chunks are written side by side
};

struct Plan {
  std::vector<Chunk> chunks;
  std::vector<size_t> section_first;  // first chunk of each section, plus the end
};

// What the plan of an export will hold, worked out without building it: its chunk count follows
// the described output rather than the file (many materials may share one face run), so the
// plan itself must pass the memory check before it is built.
struct PlanSize {
  uint64_t bound = 0;  // the longest text the records can give
  uint64_t least = 0;  // the shortest
  uint64_t max_chunk_bound = 0;
  uint64_t chunks = 0;
};

// Where the text goes; each holds a different part of it in memory at once.
enum class Destination {
  kBuffer,  // the whole text, held until it is written
  kFile,    // a few chunks per thread, each placed in the file when its turn comes
};

// A plan whose records lie in the file and whose export fits in memory.
struct CheckedPlan {
  PlanSize size;
  Destination destination;
  unsigned threads;
  bool side_by_side;   // into a buffer, each chunk written into its own room
  uint64_t text_room;  // the buffer the text is written into (kBuffer)
  uint64_t need;       // bytes the export holds at most
};

// Every record read must lie in the file, and what the export holds on its way to `destination`
// must fit in memory, before a byte of it is built: throws the error of the first record read
// that would leave the file, the overflow of a vertex count no OBJ file can number, or
// kErrOutOfMemory.
CheckedPlan CheckPlan(const LoadedBsp& bsp, const ObjOptions& options, Destination destination);

// The chunks of a checked plan.
Plan MakePlan(const LoadedBsp& bsp, const ObjOptions& options, const CheckedPlan& checked);

// The error of a plan or its writer that could not get the memory it was checked for.
[[noreturn]] void ThrowOutOfMemory(uint64_t need);

// ---- The lines of one chunk (lines.cpp).

// Writes chunk c's lines to out, which has room for c.bound + kStoreSlack bytes, and returns
// their end. Throws the error of a value that has no text.
char* WriteChunk(const LoadedBsp& bsp, const ObjOptions& options, const Chunk& c, char* out);

// ---- The writer (writer.cpp).

// Writes the text of a checked plan into one buffer sized from it, and returns it.
ObjText WriteToBuffer(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress,
                      const CheckedPlan& checked);

// Writes the text of a checked plan straight into a file that is not written in place.
void WriteToFile(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress,
                 const CheckedPlan& checked, SafeSave& file);

}  // namespace vellumar::detail
