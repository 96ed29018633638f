// Runs the chunks of an export on threads, section after section; within a section, chunks go to
// the threads in order. A failing chunk is left empty and the earliest failure is the one
// reported: the error a single thread would have met first.
//
// Into a buffer, each chunk is written straight into its own slot (ChunkSlot::at), and the output
// is the chunks' pieces in order: nothing is copied and no thread waits for another. Into a file
// or a stream, each thread writes a chunk into one of its scratch blocks and marks it ready, and
// ready chunks are written out in chunk order, so that the file has no gaps to fill and a stream
// gets its bytes in order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "compat.h"
#include "writer.h"

namespace vellumar {

namespace {

// The chunks of one export, taken by the threads in order, and the earliest failure among them.
class Chunks {
 public:
  Chunks(const Plan& plan, const ChunkWriter& write) : plan_(plan), write_(write) {}

  const Plan& plan() const { return plan_; }

  // The section's chunks are the next to be taken.
  void StartBatch(size_t from, size_t to) {
    next_.store(from);
    end_ = to;
  }
  size_t BatchBegin() const { return next_.load(); }
  size_t BatchEnd() const { return end_; }
  // The next chunk to write, or BatchEnd() when none is left.
  size_t Take() { return std::min(next_.fetch_add(1, std::memory_order_relaxed), end_); }

  // Writes chunk i into `to` and returns its size; a failure leaves no text and is kept if it is
  // the earliest.
  size_t Write(size_t i, char* to) {
    if (i > first_failed_.load(std::memory_order_relaxed)) return 0;
    try {
      return size_t(write_(plan_.chunks[i], to) - to);
    } catch (...) {
      Fail(i, std::current_exception());
      return 0;
    }
  }

  void Fail(size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i < first_failed_.load()) {
      first_failed_.store(i);
      error_ = std::move(e);
    }
  }

  // Read only while no thread writes.
  const std::exception_ptr& Error() const { return error_; }

 private:
  const Plan& plan_;
  const ChunkWriter& write_;
  std::atomic<size_t> next_{0};
  size_t end_ = 0;
  std::atomic<size_t> first_failed_{SIZE_MAX};
  std::mutex mutex_;
  std::exception_ptr error_;  // of first_failed_
};

}  // namespace

// The worker threads beside the calling one, waiting between batches.
struct Workers::State {
  const char* what;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake, done;
  const std::function<void(unsigned)>* process = nullptr;  // of the batch running
  uint64_t generation = 0;
  unsigned busy = 0;
  bool quit = false;

  void Loop(unsigned self) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(unsigned)>* batch;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return quit || generation != seen; });
        if (quit) return;
        seen = generation;
        batch = process;
      }
      (*batch)(self);
      std::lock_guard<std::mutex> lock(mutex);
      if (--busy == 0) done.notify_one();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

Workers::Workers(unsigned threads, const char* what) : state_(std::make_unique<State>()) {
  state_->what = what;
  const int here = CurrentCpu();
  try {
    for (unsigned t = 1; t < threads; ++t)
      state_->threads.emplace_back([s = state_.get(), t, here] {
        SpreadOut(here, t - 1);
        s->Loop(t);
      });
  } catch (const std::exception&) {
    state_->Stop();
    throw TagError(kErrOutOfMemory, std::string("Out of memory: no room to start writing ") + what);
  }
}

Workers::~Workers() {
  state_->Stop();
}

unsigned Workers::Threads() const {
  return unsigned(state_->threads.size()) + 1;
}

const char* Workers::What() const {
  return state_->what;
}

void Workers::RunBatch(const std::function<void(unsigned)>& process) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.generation;
    s.busy = unsigned(s.threads.size());
    s.process = &process;
  }
  s.wake.notify_all();
  process(0);
  std::unique_lock<std::mutex> lock(s.mutex);
  s.done.wait(lock, [&] { return s.busy == 0; });
}

namespace {

// No output at all: the chunks only read, for a pass that must see every record before a byte is
// written.
class NoDestination {
 public:
  explicit NoDestination(Chunks& chunks) : chunks_(chunks) {}

  void ProcessChunks(unsigned) {
    for (size_t i; (i = chunks_.Take()) < chunks_.BatchEnd();) chunks_.Write(i, nullptr);
  }

  void ProcessChunksAlone() {
    for (size_t i = chunks_.BatchBegin(); i < chunks_.BatchEnd(); ++i) chunks_.Write(i, nullptr);
  }

 private:
  Chunks& chunks_;
};

// The text held whole in one buffer: chunk after chunk, or each in its own slot.
class BufferDestination {
 public:
  BufferDestination(Chunks& chunks, char* out, bool side_by_side)
      : chunks_(chunks), out_(out), side_by_side_(side_by_side) {
    if (side_by_side_) pieces_.resize(chunks.plan().chunks.size());
  }

  // Only side by side do threads share the buffer.
  void ProcessChunks(unsigned) {
    for (size_t i; (i = chunks_.Take()) < chunks_.BatchEnd();) WriteInSlot(i);
  }

  void ProcessChunksAlone() {
    for (size_t i = chunks_.BatchBegin(); i < chunks_.BatchEnd(); ++i) {
      if (side_by_side_)
        WriteInSlot(i);
      else
        size_ += chunks_.Write(i, out_ + size_);
    }
  }

  HeldOutput Take(PageBuffer storage) {
    HeldOutput held;
    if (side_by_side_) {
      std::erase_if(pieces_, [](std::string_view p) { return p.empty(); });
      held.pieces = std::move(pieces_);
    } else {
      held.pieces.emplace_back(out_, size_);
    }
    held.storage = std::move(storage);
    return held;
  }

 private:
  // Each piece is written by its own thread alone.
  void WriteInSlot(size_t i) {
    char* to = out_ + chunks_.plan().chunks[i].at;
    pieces_[i] = std::string_view(to, chunks_.Write(i, to));
  }

  Chunks& chunks_;
  char* out_;
  bool side_by_side_;
  std::vector<std::string_view> pieces_;  // side by side: per chunk
  size_t size_ = 0;                       // one after another: the text so far
};

// The output placed chunk by chunk from scratch blocks, in chunk order: at its offset in a file,
// or next on a stream.
class OrderedDestination {
 public:
  // Places pieces that follow one another, from `at` on.
  using Placer = std::function<void(uint64_t at, std::span<const std::string_view> pieces)>;

  OrderedDestination(Chunks& chunks, Placer place, unsigned threads, size_t block_size,
                     uint64_t start)
      : chunks_(chunks),
        place_(std::move(place)),
        ready_(chunks.plan().chunks.size()),
        blocks_(threads),
        cursor_(start),
        freed_(threads),
        placing_(threads),
        pieces_(threads) {
    // Allocated here, on the calling thread: a failed allocation on a worker could not be
    // reported. Per thread, space for every chunk it may place at once (each holds a block).
    for (unsigned t = 0; t < threads; ++t) {
      placing_[t].reserve(threads * kBlocksPerThread);
      pieces_[t].reserve(threads * kBlocksPerThread);
      for (unsigned b = 0; b < kBlocksPerThread; ++b) {
        storage_.push_back(MakeUniqueForOverwrite<char[]>(block_size));
        blocks_[t].push_back(storage_.back().get());
      }
    }
  }

  void ProcessChunks(unsigned self) {
    for (;;) {
      char* block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_[self].wait(lock, [&] { return !blocks_[self].empty(); });
        block = blocks_[self].back();
        blocks_[self].pop_back();
      }
      const size_t i = chunks_.Take();
      if (i >= chunks_.BatchEnd()) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_[self].push_back(block);
        return;
      }
      MarkReady(i, block, chunks_.Write(i, block), self);
    }
  }

  // The calling thread alone: each chunk goes straight to its place.
  void ProcessChunksAlone() {
    char* block = blocks_[0].back();
    for (size_t i = chunks_.BatchBegin(); i < chunks_.BatchEnd(); ++i) {
      const size_t size = chunks_.Write(i, block);
      const std::string_view text(block, size);
      Place(i, cursor_, {&text, 1});
      cursor_ += size;
      ++placed_;
    }
  }

 private:
  // A finished chunk waiting to be placed.
  struct Ready {
    char* text = nullptr;  // null: not written yet
    size_t size = 0;
    unsigned owner = 0;
  };
  struct Placing {
    Ready r;
    size_t index;
    uint64_t at;
  };

  // A failure is that of the first chunk among the pieces: the earliest one it may be.
  void Place(size_t i, uint64_t at, std::span<const std::string_view> pieces) {
    try {
      place_(at, pieces);
    } catch (...) {
      chunks_.Fail(i, std::current_exception());
    }
  }

  // Marks chunk i ready. Whoever marks the chunk that is next in order ready places it, and with it
  // every ready chunk behind it, until none is left to place: a chunk that is ready early waits
  // without holding up its thread. One thread places at a time, since writes to
  // one file queue on its lock in the kernel, where waiting threads spin instead of writing text;
  // a stream must take its bytes in order anyway. The chunks ready at once go in one call: the
  // system writes a file in a few large writes for much less than in many small ones.
  void MarkReady(size_t i, char* text, size_t size, unsigned owner) {
    std::vector<Placing>& todo = placing_[owner];
    std::vector<std::string_view>& pieces = pieces_[owner];
    std::unique_lock<std::mutex> lock(mutex_);
    ready_[i] = {text, size, owner};
    if (placing_now_) return;  // the thread placing takes it in turn
    placing_now_ = true;
    for (;;) {
      todo.clear();
      for (; placed_ < ready_.size() && ready_[placed_].text; ++placed_) {
        todo.push_back({ready_[placed_], placed_, cursor_});
        cursor_ += ready_[placed_].size;
      }
      if (todo.empty()) break;
      lock.unlock();
      pieces.clear();
      for (const Placing& p : todo) pieces.emplace_back(p.r.text, p.r.size);
      Place(todo.front().index, todo.front().at, pieces);
      lock.lock();
      // Only the threads whose blocks came back are woken, each once: waking every waiting
      // thread for each batch placed would have them fight the placing thread for the lock.
      for (const Placing& p : todo) {
        std::vector<char*>& free = blocks_[p.r.owner];
        free.push_back(p.r.text);
        if (free.size() == 1) freed_[p.r.owner].notify_one();
      }
    }
    placing_now_ = false;
  }

  Chunks& chunks_;
  Placer place_;
  std::vector<std::unique_ptr<char[]>> storage_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::vector<Ready> ready_;                    // per chunk
  std::vector<std::vector<char*>> blocks_;      // free scratch blocks per thread
  size_t placed_ = 0;                           // chunks placed, in order
  bool placing_now_ = false;                    // a thread is placing chunks
  uint64_t cursor_;                             // end of the placed text
  std::vector<std::condition_variable> freed_;  // per thread: a block of its came back

  std::vector<std::vector<Placing>> placing_;          // per thread
  std::vector<std::vector<std::string_view>> pieces_;  // per thread: the texts of placing_
};

// Runs every section's chunks into the destination, the worker threads helping with any section
// worth it, and reports each section as it begins.
template <typename Destination>
void Run(const SectionProgress& progress, Chunks& chunks, Destination& dest, Workers& workers) {
  const Plan& plan = chunks.plan();
  // With no progress to report, the sections run as one batch: the threads meet once instead of
  // at the end of each section, where all but the one finishing it wait.
  const std::vector<size_t> whole = {0, plan.chunks.size()};
  const std::vector<size_t>& batches = progress ? plan.section_first : whole;
  const auto sections = int32_t(batches.size() - 1);
  const std::function<void(unsigned)> process = [&dest](unsigned self) {
    dest.ProcessChunks(self);
  };
  for (int32_t s = 0; s < sections && !chunks.Error(); ++s) {
    if (progress) progress(s);
    const size_t from = batches[size_t(s)], to = batches[size_t(s) + 1];
    uint64_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += plan.chunks[i].bound;
    chunks.StartBatch(from, to);
    if (workers.Threads() == 1 || bytes < kParallelFrom)
      dest.ProcessChunksAlone();
    else
      workers.RunBatch(process);
  }
  if (chunks.Error()) std::rethrow_exception(chunks.Error());
}

}  // namespace

void ThrowOutOfMemory(uint64_t need, const char* what) {
  throw TagError(kErrOutOfMemory, need
                                      ? "Out of memory: " + std::string(what) + " may need up to " +
                                            MegabytesText(need) + ", which could not be allocated"
                                      : "Out of memory: no room to plan " + std::string(what));
}

// The need is rounded up and what is left down, so that the two figures never read alike.
unsigned WriterThreads(unsigned requested, uint64_t bound) {
  if (bound < kParallelFrom) return 1;
  const unsigned n = requested ? requested : UsableCpus();
  return std::clamp(n, 1u, 64u);
}

void CheckMemory(uint64_t need, const char* what) {
  const uint64_t available = AvailableMemory();
  if (need > available)
    throw TagError(kErrOutOfMemory, "Out of memory: " + std::string(what) + " may need up to " +
                                        NeedBesideAtHand(need, available) + " are available");
}

void RunChunks(const Plan& plan, const ChunkWriter& read, Workers& workers) {
  Chunks chunks(plan, read);
  NoDestination dest(chunks);
  Run({}, chunks, dest, workers);
}

HeldOutput WriteChunksToBuffer(const Plan& plan, const ChunkWriter& write,
                               const SectionProgress& progress, Workers& workers, bool side_by_side,
                               uint64_t size) {
  PageBuffer storage = AllocatePages(size_t(size), workers.What());
  Chunks chunks(plan, write);
  BufferDestination dest(chunks, reinterpret_cast<char*>(storage.get()), side_by_side);
  Run(progress, chunks, dest, workers);
  return dest.Take(std::move(storage));
}

void WriteChunksToFile(const Plan& plan, const ChunkWriter& write, const SectionProgress& progress,
                       Workers& workers, SafeSave& file, uint64_t start) {
  Chunks chunks(plan, write);
  OrderedDestination dest(
      chunks,
      [&file](uint64_t at, std::span<const std::string_view> pieces) { file.WriteAt(at, pieces); },
      workers.Threads(), size_t(plan.max_chunk + kStoreSlack), start);
  Run(progress, chunks, dest, workers);
}

void WriteChunksToStream(const Plan& plan, const ChunkWriter& write,
                         const SectionProgress& progress, Workers& workers,
                         const StreamSink& sink) {
  Chunks chunks(plan, write);
  OrderedDestination dest(
      chunks,
      [&sink](uint64_t, std::span<const std::string_view> pieces) {
        for (const std::string_view bytes : pieces) sink(bytes);
      },
      workers.Threads(), size_t(plan.max_chunk + kStoreSlack), 0);
  Run(progress, chunks, dest, workers);
}

}  // namespace vellumar
