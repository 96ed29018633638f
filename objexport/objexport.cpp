#include "objexport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "numtext.h"

namespace vellumar {

namespace {

constexpr int64_t kVertexRecordSize = 56;
constexpr int64_t kFaceRecordSize = 6;

// The longest lines a vertex record and a face record can give.
constexpr uint64_t kMaxPositionLine = 2 + 3 * kMaxFloatText + 2 + 2;  // "v x y z\r\n"
constexpr uint64_t kMaxNormalLine = 3 + 3 * kMaxFloatText + 2 + 2;    // "vn x y z\r\n"
constexpr uint64_t kMaxTexLine = 3 + 2 * kMaxFloatText + 1 + 2;       // "vt u v\r\n"

uint64_t MaxFaceLine(uint64_t max_number) {
  uint64_t digits = 1;
  while (max_number >= 10) max_number /= 10, ++digits;
  return 2 + 3 * (3 * digits + 2) + 2 + 2;  // "f a/a/a b/b/b c/c/c\r\n"
}

// A name as it may stand in a message: bytes outside printable ASCII are shown as \xHH.
std::string Printable(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c >= 32 && c < 127) {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct MaterialRef {
  int32_t section;
  int32_t k;
  size_t running;
};

std::string MaterialWords(const LoadedBsp& bsp, const MaterialRef& m) {
  return "material " + std::to_string(m.running) + " \"" + Printable(bsp.MaterialName[m.running]) +
         "\" (number " + std::to_string(m.k) + " of section " + std::to_string(m.section) + ")";
}

// One float field of a vertex record, in the order the export reads them.
struct VertexField {
  int offset;
  const char* name;
};
constexpr VertexField kPositionFields[] = {{0, "position x"}, {4, "position y"}, {8, "position z"}};
constexpr VertexField kNormalFields[] = {{12, "normal x"}, {16, "normal y"}, {20, "normal z"}};
constexpr VertexField kTexFields[] = {{48, "texture u"}, {52, "texture v"}};

std::vector<VertexField> FieldsRead(const ObjOptions& options) {
  std::vector<VertexField> f(std::begin(kPositionFields), std::end(kPositionFields));
  if (options.Normals) f.insert(f.end(), std::begin(kNormalFields), std::end(kNormalFields));
  if (options.TexCoords) f.insert(f.end(), std::begin(kTexFields), std::end(kTexFields));
  return f;
}

// Throws the error of the first vertex or face read of the material that would leave the file,
// so that building can read every record unchecked.
void CheckMaterialInFile(const LoadedBsp& bsp, const MaterialRef& m,
                         const std::vector<VertexField>& fields) {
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
      std::string what = std::string("the ") + f.name + " of vertex " + std::to_string(first_bad) +
                         " of " + MaterialWords(bsp, m);
      CheckReadable(b, at, 4, what.c_str());
    }
  }

  const int64_t faces = bsp.FaceDataBytes[s][k] / kFaceRecordSize;
  const int64_t fo = bsp.FaceDataOffset[s][k];
  // Corners are read from record offset 4 down to 0, so offset 4 is the first to leave the file.
  if (faces > 0 && fo + kFaceRecordSize * (faces - 1) + 5 > last) {
    const int64_t first_bad = fo + 5 > last ? 0 : (last - fo - 5) / kFaceRecordSize + 1;
    std::string what = "face " + std::to_string(first_bad) + " of " + MaterialWords(bsp, m);
    CheckReadable(b, fo + kFaceRecordSize * first_bad + 4, 2, what.c_str());
  }
}

// The memory the process can still take: what the system has available and, under an
// address-space limit, what is left of it.
uint64_t AvailableMemory() {
  uint64_t available = UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb;
  while (meminfo >> key >> kb) {
    if (key == "MemAvailable:") {
      available = kb * 1024;
      break;
    }
    meminfo.ignore(INT_MAX, '\n');
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    uint64_t used = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    uint64_t left = lim.rlim_cur > used ? lim.rlim_cur - used : 0;
    available = std::min(available, left);
  }
  return available;
}

std::string Megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

char* Put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Throws the overflow error of a position that cannot be scaled by 100 as a single.
[[noreturn]] void ThrowScaleOverflow(const LoadedBsp& bsp, const MaterialRef& m, int64_t record,
                                     int64_t at, const char* field) {
  std::string what = std::string("the ") + field + " of vertex " + std::to_string(record) + " of " +
                     MaterialWords(bsp, m);
  throw TagError(kErrOverflow,
                 "Overflow: " + what + " at offset " + std::to_string(at) +
                     " is too large to be scaled by 100 as a single",
                 at);
}

// A stretch of one material's lines that one thread writes in one go: its group line (for the
// material's first chunk), then either vertex records or face records.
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

// Records per chunk: small enough that a chunk's text stays in a core's cache before it is
// copied to its place, large enough that handing chunks out costs nothing.
constexpr int64_t kVerticesPerChunk = 2048;
constexpr int64_t kFacesPerChunk = 4096;

// Room behind any text for the fixed-width stores that write numbers.
constexpr uint64_t kStoreSlack = 16;

struct Plan {
  std::vector<Chunk> chunks;
  std::vector<size_t> section_first;  // first chunk of each section, plus the end
};

uint64_t VertexBound(const ObjOptions& options) {
  return kMaxPositionLine + (options.Normals ? kMaxNormalLine : 0) +
         (options.TexCoords ? kMaxTexLine : 0);
}

// What the plan of an export will hold, worked out without building it: its chunk count follows
// the described output rather than the file (many materials may share one face run), so the
// plan itself must pass the memory check before it is built.
struct PlanSize {
  uint64_t bound = 0;
  uint64_t max_chunk_bound = 0;
  uint64_t chunks = 0;
};

// Also throws the error of the first record read that would leave the file, and the overflow of
// a vertex count no OBJ file can number.
PlanSize SizePlan(const LoadedBsp& bsp, const ObjOptions& options) {
  const std::vector<VertexField> fields = FieldsRead(options);
  const uint64_t vertex_bound = VertexBound(options);
  PlanSize size;
  int64_t vertex_base = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const MaterialRef m{s, k, running};
      CheckMaterialInFile(bsp, m, fields);
      const auto vertices = uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      const auto faces = uint64_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize);
      if (uint64_t(vertex_base) + vertices > INT32_MAX)
        throw TagError(kErrOverflow, "Overflow: up to " + MaterialWords(bsp, m) +
                                         " the tag holds more than 2147483647 vertices, more "
                                         "than an OBJ file can number");
      const uint64_t face_bound = MaxFaceLine(uint64_t(vertex_base) + 65536);
      const uint64_t group_bound = 4 + bsp.MaterialName[running].size();
      const uint64_t vertex_chunks = (vertices + kVerticesPerChunk - 1) / kVerticesPerChunk;
      const uint64_t face_chunks = (faces + kFacesPerChunk - 1) / kFacesPerChunk;
      size.chunks += std::max<uint64_t>(1, vertex_chunks + face_chunks);
      size.bound += group_bound + vertices * vertex_bound + faces * face_bound;
      // The material's first chunk carries its group line.
      size.max_chunk_bound = std::max(
          {size.max_chunk_bound,
           group_bound + std::min<uint64_t>(vertices, kVerticesPerChunk) * vertex_bound,
           (vertices ? 0 : group_bound) + std::min<uint64_t>(faces, kFacesPerChunk) * face_bound});
      vertex_base += int64_t(vertices);
    }
  }
  return size;
}

// The chunks of an export whose records SizePlan has checked.
Plan MakePlan(const LoadedBsp& bsp, const ObjOptions& options, const PlanSize& size) {
  const uint64_t vertex_bound = VertexBound(options);
  Plan plan;
  plan.chunks.reserve(size_t(size.chunks));
  plan.section_first.reserve(size_t(bsp.SectionCount) + 1);
  int64_t vertex_base = 0;
  uint64_t at = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    plan.section_first.push_back(plan.chunks.size());
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const MaterialRef m{s, k, running};
      const int64_t vertices = bsp.VertexCount[size_t(s)][size_t(k)];
      const int64_t faces = bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize;
      const uint64_t face_bound = MaxFaceLine(uint64_t(vertex_base) + 65536);
      const uint64_t group_bound = 4 + bsp.MaterialName[running].size();
      bool group = true;
      auto add = [&](bool is_faces, int64_t first, int64_t count) {
        const uint64_t bound =
            (group ? group_bound : 0) + uint64_t(count) * (is_faces ? face_bound : vertex_bound);
        plan.chunks.push_back({m, group, is_faces, first, count, vertex_base, bound, at});
        at += bound + kStoreSlack;
        group = false;
      };
      for (int64_t i = 0; i < vertices; i += kVerticesPerChunk)
        add(false, i, std::min(kVerticesPerChunk, vertices - i));
      for (int64_t i = 0; i < faces; i += kFacesPerChunk)
        add(true, i, std::min(kFacesPerChunk, faces - i));
      if (group) add(false, 0, 0);  // a material without records still has its group line
      vertex_base += vertices;
    }
  }
  plan.section_first.push_back(plan.chunks.size());
  return plan;
}

char* PutLineEnd(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// Writes one chunk's lines and returns their end.
char* WriteChunk(const LoadedBsp& bsp, const ObjOptions& options, const Chunk& c, char* out) {
  const size_t s = size_t(c.m.section), k = size_t(c.m.k);
  if (c.group) {
    out = Put(out, "g ");
    out = Put(out, bsp.MaterialName[c.m.running]);
    out = PutLineEnd(out);
  }
  const uint8_t* const data = bsp.Bytes.data();
  if (!c.faces) {
    const int64_t base = bsp.VertexDataOffset[s][k];
    for (int64_t r = c.first; r < c.first + c.count; ++r) {
      const int64_t at = base + kVertexRecordSize * r;
      const uint8_t* p = data + at;
      auto value = [&](const VertexField& f) {
        const uint32_t bits = LoadU32LE(p + f.offset);
        if ((bits & 0x7F800000u) == 0x7F800000u) {
          std::string what = std::string("the ") + f.name + " of vertex " + std::to_string(r) +
                             " of " + MaterialWords(bsp, c.m);
          ThrowFloatOverflow(bits, at + f.offset, what.c_str());
        }
        return std::bit_cast<float>(bits);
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
      for (int corner : {4, 2, 0}) {
        const auto n = uint32_t((f[corner] << 8 | f[corner + 1]) + 1 + c.vertex_base);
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

// Below this much text a section is written by the calling thread alone: waking the others would
// cost more than it saves.
constexpr uint64_t kParallelFrom = uint64_t(1) << 20;

// Scratch blocks per thread: a thread whose chunk waits for an earlier one to be placed goes on
// with the next chunk in another block instead of waiting.
constexpr unsigned kBlocksPerThread = 3;

// Runs the chunks of one section after another; within a section, chunks go to the threads in
// order. Into a buffer, each chunk is written straight into its own room (Chunk::at), and the
// text is the chunks' pieces in order: nothing is copied and no thread waits for another. Into a
// file, each thread writes a chunk into one of its scratch blocks and hands it over, and chunks
// go to their places in chunk order, so that the file needs no room for the gaps. A failing
// chunk is left empty and the earliest failure is the one reported: the error a single thread
// would have met first.
struct Writer {
  const LoadedBsp& bsp;
  const ObjOptions& options;
  const Plan& plan;
  char* out;              // the text, or null when it goes to the file
  bool side_by_side;      // each chunk in its own room of out
  int fd;                 // the file the text goes to, or -1
  std::string file_name;  // for messages

  struct Handed {
    char* text = nullptr;  // null: not handed over yet
    size_t size = 0;
    unsigned owner = 0;
  };

  std::atomic<size_t> next{0};
  size_t batch_end = 0;
  std::atomic<size_t> first_failed{SIZE_MAX};
  std::exception_ptr error;  // of first_failed

  // Guarded by mutex.
  std::mutex mutex;
  std::vector<Handed> handed;              // per chunk; side by side, written by its thread alone
  std::vector<std::vector<char*>> blocks;  // free scratch blocks per thread
  size_t placed = 0;                       // chunks placed, in order
  bool placing_now = false;                // a thread is placing chunks
  int64_t cursor = 0;                      // end of the placed text
  std::condition_variable freed;

  std::condition_variable wake, done;
  uint64_t generation = 0;
  unsigned busy = 0;
  bool quit = false;

  // Per thread, room for every chunk it may place at once (each holds a block), so that no worker
  // allocates: a failed allocation there could not be reported.
  struct Placing {
    Handed h;
    size_t index;
    int64_t at;
  };
  std::vector<std::vector<Placing>> placing;

  Writer(const LoadedBsp& b, const ObjOptions& o, const Plan& p, char* text, bool beside, int file,
         std::string name, unsigned threads)
      : bsp(b),
        options(o),
        plan(p),
        out(text),
        side_by_side(beside),
        fd(file),
        file_name(std::move(name)),
        handed(p.chunks.size()),
        blocks(threads),
        placing(threads) {
    for (std::vector<Placing>& v : placing) v.reserve(threads * kBlocksPerThread);
  }

  // Writes chunk i into `to`; a failure leaves no text and is kept if it is the earliest.
  size_t Write(size_t i, char* to) {
    if (i > first_failed.load(std::memory_order_relaxed)) return 0;
    try {
      return size_t(WriteChunk(bsp, options, plan.chunks[i], to) - to);
    } catch (...) {
      Fail(i, std::current_exception());
      return 0;
    }
  }

  void Fail(size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (i < first_failed.load()) {
      first_failed.store(i);
      error = std::move(e);
    }
  }

  // Puts chunk i's text at its place: in the buffer, or in the file at the same offset.
  void Place(size_t i, int64_t at, const char* text, size_t size) {
    if (fd < 0) {
      std::memcpy(out + at, text, size);
      return;
    }
    while (size > 0) {
      const ssize_t n = ::pwrite(fd, text, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        try {
          throw TagError(kErrFileAccess, "Cannot write " + file_name + ": " + std::strerror(err));
        } catch (...) {
          Fail(i, std::current_exception());
        }
        return;
      }
      text += n;
      at += n;
      size -= size_t(n);
    }
  }

  // Hands chunk i over. Whoever hands over the chunk that is next in order places it, and with it
  // every chunk behind it that was handed over already, until none is left to place: a chunk that
  // came early waits without holding up its thread. One thread places at a time, since writes to
  // one file queue on its lock in the kernel, where waiting threads spin instead of writing text.
  void HandOver(size_t i, char* text, size_t size, unsigned owner) {
    std::vector<Placing>& todo = placing[owner];
    std::unique_lock<std::mutex> lock(mutex);
    handed[i] = {text, size, owner};
    if (placing_now) return;  // the thread placing takes it in turn
    placing_now = true;
    for (;;) {
      todo.clear();
      for (; placed < handed.size() && handed[placed].text; ++placed) {
        todo.push_back({handed[placed], placed, cursor});
        cursor += int64_t(handed[placed].size);
      }
      if (todo.empty()) break;
      lock.unlock();
      for (const Placing& p : todo) Place(p.index, p.at, p.h.text, p.h.size);
      lock.lock();
      for (const Placing& p : todo) blocks[p.h.owner].push_back(p.h.text);
      freed.notify_all();
    }
    placing_now = false;
  }

  // Writes chunk i into its own room.
  void WriteBesideOthers(size_t i) {
    char* to = out + plan.chunks[i].at;
    handed[i] = {to, Write(i, to)};
  }

  // The calling thread alone: each chunk goes straight to its place.
  void DrainAlone() {
    for (size_t i = next.load(); i < batch_end; ++i) {
      if (side_by_side) {
        WriteBesideOthers(i);
        continue;
      }
      size_t size;
      if (fd < 0) {
        size = Write(i, out + cursor);
      } else {
        char* block = blocks[0].back();
        size = Write(i, block);
        Place(i, cursor, block, size);
      }
      cursor += int64_t(size);
      ++placed;
    }
  }

  void Drain(unsigned self) {
    if (side_by_side) {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < batch_end;)
        WriteBesideOthers(i);
      return;
    }
    for (;;) {
      char* block;
      {
        std::unique_lock<std::mutex> lock(mutex);
        freed.wait(lock, [&] { return !blocks[self].empty(); });
        block = blocks[self].back();
        blocks[self].pop_back();
      }
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= batch_end) {
        std::lock_guard<std::mutex> lock(mutex);
        blocks[self].push_back(block);
        return;
      }
      HandOver(i, block, Write(i, block), self);
    }
  }

  void Worker(unsigned self) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return quit || generation != seen; });
        if (quit) return;
        seen = generation;
      }
      Drain(self);
      std::lock_guard<std::mutex> lock(mutex);
      if (--busy == 0) done.notify_one();
    }
  }

  // Writes chunks [from, to), with the workers when there are any and the batch is worth it.
  void Batch(size_t from, size_t to, unsigned workers) {
    uint64_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += plan.chunks[i].bound;
    next.store(from);
    batch_end = to;
    if (workers == 0 || bytes < kParallelFrom) {
      DrainAlone();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
      busy = workers;
    }
    wake.notify_all();
    Drain(0);
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return busy == 0; });
  }

  void Stop(std::vector<std::thread>& threads) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

// One thread per core the process may run on, unless the options say otherwise.
unsigned ThreadsFor(const ObjOptions& options, uint64_t bound) {
  if (bound < kParallelFrom) return 1;
  unsigned n = options.Threads;
  if (n == 0) {
    cpu_set_t set;
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set))
                                                    : std::thread::hardware_concurrency();
  }
  return std::clamp(n, 1u, 64u);
}

}  // namespace

size_t ObjText::Size() const {
  size_t n = 0;
  for (std::string_view p : Pieces) n += p.size();
  return n;
}

std::string ObjText::ToString() const {
  std::string s;
  s.reserve(Size());
  for (std::string_view p : Pieces) s += p;
  return s;
}

// A plan whose records lie in the file and whose export fits in memory.
struct CheckedPlan {
  PlanSize size;
  unsigned threads;
  bool side_by_side;   // each chunk written into its own room of the buffer
  uint64_t text_room;  // the buffer the text is written into
  uint64_t need;       // bytes the export holds at most
};

static CheckedPlan CheckPlan(const LoadedBsp& bsp, const ObjOptions& options, bool to_file) {
  // Every record read must lie in the file, and what the export holds must fit in memory, before
  // a byte of it is built.
  CheckedPlan c{SizePlan(bsp, options), 1, false, 0, 0};
  c.threads = ThreadsFor(options, c.size.bound);
  c.side_by_side = !to_file && c.threads > 1;
  c.text_room = c.size.bound + (c.side_by_side ? c.size.chunks : 1) * kStoreSlack;
  // Written to a file, the text is not held whole; it must fit all the same, so that a tag that
  // describes more text than memory holds fails in the converter just as in the window.
  c.need = c.text_room +
           (to_file ? c.threads * kBlocksPerThread * (c.size.max_chunk_bound + kStoreSlack) : 0) +
           c.size.chunks * (sizeof(Chunk) + sizeof(Writer::Handed) + sizeof(std::string_view));
  const uint64_t available = AvailableMemory();
  if (c.need > available)
    throw TagError(kErrOutOfMemory, "Out of memory: the OBJ text may need up to " +
                                        Megabytes(c.need) + ", but only " + Megabytes(available) +
                                        " are available");
  return c;
}

[[noreturn]] static void ThrowOutOfMemory(uint64_t need) {
  throw TagError(kErrOutOfMemory, need
                                      ? "Out of memory: the OBJ text may need up to " +
                                            Megabytes(need) + ", which could not be allocated"
                                      : std::string("Out of memory: no room to plan the OBJ text"));
}

// Writes the text of a plan that has passed the memory check into a buffer or, with fd >= 0,
// straight into that file; returns the buffer (empty for a file). The buffers are sized from
// the checked plan, so that what is allocated is what was checked.
static ObjText WriteText(const LoadedBsp& bsp, const ObjOptions& options,
                         const ObjProgress& progress, const CheckedPlan& checked, int fd = -1,
                         const std::string& file_name = {}) {
  const unsigned threads = checked.threads;
  const Plan plan = MakePlan(bsp, options, checked.size);
  ObjText text;
  char* begin = nullptr;
  if (fd < 0) {
    text.Storage.push_back(AllocatePages(size_t(checked.text_room), "the OBJ text"));
    begin = reinterpret_cast<char*>(text.Storage.back().get());
    if (checked.side_by_side) text.Pieces.reserve(plan.chunks.size());
  }

  Writer writer(bsp, options, plan, begin, checked.side_by_side, fd, file_name, threads);
  std::vector<std::unique_ptr<char[]>> scratch;
  std::vector<std::thread> workers;
  // Scratch blocks are allocated here: a failed allocation on a worker could not be reported.
  if (fd >= 0) {
    for (unsigned t = 0; t < threads; ++t)
      for (unsigned b = 0; b < kBlocksPerThread; ++b) {
        scratch.push_back(
            std::make_unique_for_overwrite<char[]>(checked.size.max_chunk_bound + kStoreSlack));
        writer.blocks[t].push_back(scratch.back().get());
      }
  }
  try {
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back([&writer, t] { writer.Worker(t); });
  } catch (const std::exception&) {
    writer.Stop(workers);
    throw TagError(kErrOutOfMemory, "Out of memory: no room to start writing the OBJ text");
  }
  {
    // The workers end with the build, also when the progress callback throws.
    struct StopWorkers {
      Writer& writer;
      std::vector<std::thread>& threads;
      ~StopWorkers() { writer.Stop(threads); }
    } stop{writer, workers};
    for (int32_t s = 0; s < bsp.SectionCount && !writer.error; ++s) {
      if (progress) progress(s);
      writer.Batch(plan.section_first[size_t(s)], plan.section_first[size_t(s) + 1],
                   unsigned(workers.size()));
    }
  }
  if (writer.error) std::rethrow_exception(writer.error);
  if (checked.side_by_side) {
    for (const Writer::Handed& h : writer.handed)
      if (h.size > 0) text.Pieces.emplace_back(h.text, h.size);
  } else if (fd < 0) {
    text.Pieces.emplace_back(begin, size_t(writer.cursor));
  }
  return text;
}

ObjText BuildObjText(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress) {
  uint64_t need = 0;
  try {
    const CheckedPlan checked = CheckPlan(bsp, options, false);
    need = checked.need;
    return WriteText(bsp, options, progress, checked);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need);
  }
}

std::string ObjFileName(std::string_view chosen) {
  std::string name(chosen);
  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (tail != ".obj") name += ".obj";
  return name;
}

static TagError WriteError(const std::string& path, int err) {
  return TagError(kErrFileAccess, "Cannot write " + path + ": " + std::strerror(err));
}

// The pieces go out many to a call: a text written by several threads has one piece per chunk.
static void WriteAll(int fd, const ObjText& text, const std::string& name) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(text.Pieces.size(), IOV_MAX));
  for (size_t next = 0; next < text.Pieces.size();) {
    iov.clear();
    for (; next < text.Pieces.size() && iov.size() < IOV_MAX; ++next)
      if (!text.Pieces[next].empty())
        iov.push_back({const_cast<char*>(text.Pieces[next].data()), text.Pieces[next].size()});
    for (size_t first = 0; first < iov.size();) {
      const ssize_t n = ::writev(fd, iov.data() + first, int(iov.size() - first));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw WriteError(name, errno);
      if (n == 0) throw WriteError(name, EIO);
      // After a short write, the rest of the batch goes in the next call.
      size_t done = size_t(n);
      while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (done > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
}

void WriteObjToFd(int fd, const ObjText& text, const std::string& name) {
  WriteAll(fd, text, name);
}

static void WriteInPlace(const std::string& path, const ObjText& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw WriteError(path, errno);
  try {
    WriteAll(fd, text, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw WriteError(path, errno);
}

// A link is followed, as an ordinary write would follow it: the file it points at is replaced and
// the link stays a link.
static std::string FollowLinks(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

// Creates or replaces the file at path with what fill writes to a descriptor: into a temporary
// file beside it, renamed over it when complete. A device or FIFO is handed to special instead.
static void ReplaceFile(const std::string& path, const std::function<void(int)>& fill,
                        const std::function<void(const std::string&)>& special) {
  const std::string target = FollowLinks(path);
  // An existing target keeps its permission bits; one that forbids writing is refused as an
  // ordinary write would refuse it, also for root, since the rename would not ask.
  struct stat st {};
  mode_t mode = 0666;
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) throw WriteError(path, EISDIR);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw WriteError(path, EACCES);
    if (::access(target.c_str(), W_OK) != 0) throw WriteError(path, errno);
    // A device or a FIFO takes the text itself: a rename would put a plain file in its place.
    if (!S_ISREG(st.st_mode)) return special(target);
    mode = st.st_mode & 07777;
  }

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + "." +
          std::to_string(rd()) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw WriteError(path, errno);
  }
  if (fd < 0) throw WriteError(path, EEXIST);

  try {
    fill(fd);
    if (!exists) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) throw WriteError(path, errno);
    if (::close(fd) != 0) {
      fd = -1;
      throw WriteError(path, errno);
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw WriteError(path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

void WriteObjFile(const std::string& path, const ObjText& text) {
  ReplaceFile(
      path, [&](int fd) { WriteAll(fd, text, path); },
      [&](const std::string& target) { WriteInPlace(target, text); });
}

void ExportObjFile(const LoadedBsp& bsp, const ObjOptions& options, const std::string& path,
                   const ObjProgress& progress) {
  uint64_t need = 0;
  try {
    const CheckedPlan checked = CheckPlan(bsp, options, true);
    need = checked.need;
    ReplaceFile(
        path, [&](int fd) { WriteText(bsp, options, progress, checked, fd, path); },
        [&](const std::string& target) {
          WriteInPlace(target, BuildObjText(bsp, options, progress));
        });
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need);
  }
}

}  // namespace vellumar
