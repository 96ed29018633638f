// Runs the chunks of a plan on threads, section after section; within a section, chunks go to
// the threads in order. A failing chunk is left empty and the earliest failure is the one
// reported: the error a single thread would have met first.
//
// Into a buffer, each chunk is written straight into its own room (Chunk::at), and the text is
// the chunks' pieces in order: nothing is copied and no thread waits for another. Into a file,
// each thread writes a chunk into one of its scratch blocks and hands it over, and chunks go to
// their places in chunk order, so that the file needs no room for the gaps.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "internal.h"

namespace vellumar::detail {

namespace {

// The chunks of one export, handed out in order, and the earliest failure among them.
class Chunks {
 public:
  Chunks(const LoadedBsp& bsp, const ObjOptions& options, const Plan& plan)
      : bsp_(bsp), options_(options), plan_(plan) {}

  const Plan& plan() const { return plan_; }

  // The section's chunks are the next to hand out.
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
      return size_t(WriteChunk(bsp_, options_, plan_.chunks[i], to) - to);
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
  const LoadedBsp& bsp_;
  const ObjOptions& options_;
  const Plan& plan_;
  std::atomic<size_t> next_{0};
  size_t end_ = 0;
  std::atomic<size_t> first_failed_{SIZE_MAX};
  std::mutex mutex_;
  std::exception_ptr error_;  // of first_failed_
};

// The threads beside the calling one. Each batch runs drain(self) on every thread, the calling
// thread being self 0, and ends when all have returned.
class Crew {
 public:
  Crew(unsigned threads, std::function<void(unsigned self)> drain) : drain_(std::move(drain)) {
    try {
      for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this, t] { Work(t); });
    } catch (const std::exception&) {
      Stop();
      throw TagError(kErrOutOfMemory, "Out of memory: no room to start writing the OBJ text");
    }
  }
  ~Crew() { Stop(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  unsigned Workers() const { return unsigned(workers_.size()); }

  void RunBatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      busy_ = Workers();
    }
    wake_.notify_all();
    drain_(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void Work(unsigned self) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
      }
      drain_(self);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::function<void(unsigned)> drain_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool quit_ = false;
};

// The text held whole in one buffer: chunk after chunk, or each in its own room.
class BufferDestination {
 public:
  BufferDestination(Chunks& chunks, char* out, bool side_by_side)
      : chunks_(chunks), out_(out), side_by_side_(side_by_side) {
    if (side_by_side_) pieces_.resize(chunks.plan().chunks.size());
  }

  // Only side by side do threads share the buffer.
  void Drain(unsigned) {
    for (size_t i; (i = chunks_.Take()) < chunks_.BatchEnd();) WriteInRoom(i);
  }

  void DrainAlone() {
    for (size_t i = chunks_.BatchBegin(); i < chunks_.BatchEnd(); ++i) {
      if (side_by_side_)
        WriteInRoom(i);
      else
        size_ += chunks_.Write(i, out_ + size_);
    }
  }

  ObjText TakeText(PageBuffer storage) {
    ObjText text;
    if (side_by_side_) {
      std::erase_if(pieces_, [](std::string_view p) { return p.empty(); });
      text.Pieces = std::move(pieces_);
    } else {
      text.Pieces.emplace_back(out_, size_);
    }
    text.Storage.push_back(std::move(storage));
    return text;
  }

 private:
  // Each piece is written by its own thread alone.
  void WriteInRoom(size_t i) {
    char* to = out_ + chunks_.plan().chunks[i].at;
    pieces_[i] = std::string_view(to, chunks_.Write(i, to));
  }

  Chunks& chunks_;
  char* out_;
  bool side_by_side_;
  std::vector<std::string_view> pieces_;  // side by side: per chunk
  size_t size_ = 0;                       // one after another: the text so far
};

// The text placed in a file chunk by chunk from scratch blocks.
class FileDestination {
 public:
  FileDestination(Chunks& chunks, SafeSave& file, unsigned threads, size_t block_size)
      : chunks_(chunks),
        file_(file),
        handed_(chunks.plan().chunks.size()),
        blocks_(threads),
        placing_(threads) {
    // Allocated here, on the calling thread: a failed allocation on a worker could not be
    // reported. Per thread, room for every chunk it may place at once (each holds a block).
    for (unsigned t = 0; t < threads; ++t) {
      placing_[t].reserve(threads * kBlocksPerThread);
      for (unsigned b = 0; b < kBlocksPerThread; ++b) {
        storage_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
        blocks_[t].push_back(storage_.back().get());
      }
    }
  }

  void Drain(unsigned self) {
    for (;;) {
      char* block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return !blocks_[self].empty(); });
        block = blocks_[self].back();
        blocks_[self].pop_back();
      }
      const size_t i = chunks_.Take();
      if (i >= chunks_.BatchEnd()) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_[self].push_back(block);
        return;
      }
      HandOver(i, block, chunks_.Write(i, block), self);
    }
  }

  // The calling thread alone: each chunk goes straight to its place.
  void DrainAlone() {
    char* block = blocks_[0].back();
    for (size_t i = chunks_.BatchBegin(); i < chunks_.BatchEnd(); ++i) {
      const size_t size = chunks_.Write(i, block);
      Place(i, cursor_, block, size);
      cursor_ += size;
      ++placed_;
    }
  }

 private:
  struct Handed {
    char* text = nullptr;  // null: not handed over yet
    size_t size = 0;
    unsigned owner = 0;
  };
  struct Placing {
    Handed h;
    size_t index;
    uint64_t at;
  };

  void Place(size_t i, uint64_t at, const char* text, size_t size) {
    try {
      file_.WriteAt(at, std::string_view(text, size));
    } catch (...) {
      chunks_.Fail(i, std::current_exception());
    }
  }

  // Hands chunk i over. Whoever hands over the chunk that is next in order places it, and with it
  // every chunk behind it that was handed over already, until none is left to place: a chunk that
  // came early waits without holding up its thread. One thread places at a time, since writes to
  // one file queue on its lock in the kernel, where waiting threads spin instead of writing text.
  void HandOver(size_t i, char* text, size_t size, unsigned owner) {
    std::vector<Placing>& todo = placing_[owner];
    std::unique_lock<std::mutex> lock(mutex_);
    handed_[i] = {text, size, owner};
    if (placing_now_) return;  // the thread placing takes it in turn
    placing_now_ = true;
    for (;;) {
      todo.clear();
      for (; placed_ < handed_.size() && handed_[placed_].text; ++placed_) {
        todo.push_back({handed_[placed_], placed_, cursor_});
        cursor_ += handed_[placed_].size;
      }
      if (todo.empty()) break;
      lock.unlock();
      for (const Placing& p : todo) Place(p.index, p.at, p.h.text, p.h.size);
      lock.lock();
      for (const Placing& p : todo) blocks_[p.h.owner].push_back(p.h.text);
      freed_.notify_all();
    }
    placing_now_ = false;
  }

  Chunks& chunks_;
  SafeSave& file_;
  std::vector<std::unique_ptr<char[]>> storage_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::vector<Handed> handed_;              // per chunk
  std::vector<std::vector<char*>> blocks_;  // free scratch blocks per thread
  size_t placed_ = 0;                       // chunks placed, in order
  bool placing_now_ = false;                // a thread is placing chunks
  uint64_t cursor_ = 0;                     // end of the placed text
  std::condition_variable freed_;

  std::vector<std::vector<Placing>> placing_;  // per thread
};

// Runs every section's chunks into the destination, the workers helping with any section worth
// it; the workers end with the export, also when the progress callback throws.
template <typename Destination>
void Run(const LoadedBsp& bsp, const ObjProgress& progress, Chunks& chunks, Destination& dest,
         unsigned threads) {
  const Plan& plan = chunks.plan();
  Crew crew(threads, [&dest](unsigned self) { dest.Drain(self); });
  for (int32_t s = 0; s < bsp.SectionCount && !chunks.Error(); ++s) {
    if (progress) progress(s);
    const size_t from = plan.section_first[size_t(s)], to = plan.section_first[size_t(s) + 1];
    uint64_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += plan.chunks[i].bound;
    chunks.StartBatch(from, to);
    if (crew.Workers() == 0 || bytes < kParallelFrom)
      dest.DrainAlone();
    else
      crew.RunBatch();
  }
  if (chunks.Error()) std::rethrow_exception(chunks.Error());
}

}  // namespace

ObjText WriteToBuffer(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress,
                      const CheckedPlan& checked) {
  const Plan plan = MakePlan(bsp, options, checked);
  PageBuffer storage = AllocatePages(size_t(checked.text_room), "the OBJ text");
  Chunks chunks(bsp, options, plan);
  BufferDestination dest(chunks, reinterpret_cast<char*>(storage.get()), checked.side_by_side);
  Run(bsp, progress, chunks, dest, checked.threads);
  return dest.TakeText(std::move(storage));
}

void WriteToFile(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress,
                 const CheckedPlan& checked, SafeSave& file) {
  const Plan plan = MakePlan(bsp, options, checked);
  Chunks chunks(bsp, options, plan);
  FileDestination dest(chunks, file, checked.threads,
                       size_t(checked.size.max_chunk_bound + kStoreSlack));
  Run(bsp, progress, chunks, dest, checked.threads);
}

}  // namespace vellumar::detail
