// What the stages of the OBJ export share and nothing outside it uses: the plan of chunks and its
// memory check, and the lines of one chunk. The records and the writer that runs chunks on threads
// are the exports' shared core (records.h, writer.h).
#pragma once

#include <cstdint>
#include <vector>

#include "objexport.h"
#include "records.h"
#include "writer.h"

namespace vellumar::detail {

// Records per chunk: small enough that a chunk's text stays in a core's cache before it is
// copied to its place, large enough that the threads taking chunks cost nothing.
constexpr int64_t kVerticesPerChunk = 2048;
constexpr int64_t kFacesPerChunk = 4096;

// ---- The plan (plan.cpp).

// The materials of a plan, indexed by Chunk::item: a chunk of vertex records (Part::kVertices) or
// face records (Part::kFaces) of one material, its first chunk (Chunk::leads) led by the
// material's group line and the lines that go with it.
struct PlanItems {
  std::vector<Material> materials;   // in the running order
  std::vector<int64_t> vertex_base;  // per material: added to its face indices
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

// A plan whose records lie in the file and whose export fits in memory.
struct CheckedPlan {
  PlanSize size;
  Destination destination;
  unsigned threads;
  bool side_by_side;     // into a buffer, each chunk written into its own slot
  uint64_t buffer_size;  // of the buffer the text is written into (kBuffer)
  uint64_t need;         // bytes the export holds at most
};

// Every record read must lie in the file, and what the export holds on its way to `destination`
// must fit in memory, before a byte of it is built: throws the error of the first record read
// that would leave the file, the overflow of a vertex count no OBJ file can number, or
// kErrOutOfMemory. For a stream every value is read as well, so that a text that would fail
// while it is written fails before: the error of the first value without text; progress is
// called as each section's values are read.
CheckedPlan CheckPlan(const LoadedBsp& bsp, const ExportOptions& options, Destination destination,
                      const SectionProgress& progress = {}, unsigned threads = 0);

// The chunks of a checked plan and the materials they name.
Plan MakePlan(const LoadedBsp& bsp, const ExportOptions& options, const CheckedPlan& checked,
              PlanItems& items);

// ---- The lines of one chunk (lines.cpp).

// Writes chunk c's lines to out, which has space for c.bound + kStoreSlack bytes, and returns
// their end. Throws the error of a value that has no text.
char* WriteChunk(const LoadedBsp& bsp, const ExportOptions& options, const PlanItems& items,
                 const Chunk& c, char* out);

}  // namespace vellumar::detail
