// The writer that runs an export's chunks on threads into a buffer, a file or a stream, and what a
// format gives the destination layer of itself: its head, its plan of chunks and their writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace vellumar {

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
