// The glTF export's public calls: the pass over the records fixes the layout, the memory check
// sizes what the destination holds, then the shared writer puts the BIN chunk's data in place.
#include "gltfexport.h"

#include <memory>

#include "internal.h"

namespace vellumar {

namespace {

using gltf::Layout;

// What the GLB knows before a byte of its data is written, with the threads that read it and will
// write it: one set for both passes, so that what the first leaves behind (stacks, allocator
// arenas) serves the second instead of taking its room.
struct Checked {
  std::unique_ptr<Workers> workers;
  Layout layout;
  std::string head;
  uint64_t need = 0;  // bytes the export holds at most
};

// With a bin_name the head is a glTF's JSON, whose buffer is that file; without, the GLB's head.
Checked Check(const LoadedBsp& bsp, const ExportOptions& options, Destination destination,
              const std::filesystem::path& bin_name, unsigned threads) {
  const char* what = bin_name.empty() ? "the GLB" : "the glTF";
  Checked c;
  const uint64_t reads = gltf::CheckCounts(bsp, options);
  c.workers = std::make_unique<Workers>(WriterThreads(threads, reads), what);
  c.layout = gltf::MakeLayout(bsp, options, *c.workers);
  c.head =
      bin_name.empty() ? gltf::MakeHead(bsp, c.layout) : gltf::MakeJson(bsp, c.layout, bin_name);
  const gltf::PlanSize size = gltf::SizePlan(c.layout);
  c.need = c.head.size() + size.chunks * (sizeof(Chunk) + kWriterBytesPerChunk);
  if (destination == Destination::kBuffer)
    c.need += c.layout.bin_size + kStoreSlack + size.chunks * sizeof(std::string_view);
  else
    c.need += ScratchBytes(c.workers->Threads(), size.max_chunk);
  CheckMemory(c.need, what);
  return c;
}

ChunkWriter Writer(const LoadedBsp& bsp, const Layout& layout) {
  return [&](const Chunk& chunk, char* out) { return gltf::WriteChunk(bsp, layout, chunk, out); };
}

GlbBytes Build(const LoadedBsp& bsp, const SectionProgress& progress, Checked& c) {
  const Plan plan = gltf::MakePlan(bsp, c.layout);
  GlbBytes glb;
  glb.Head = c.head;
  // The chunks lie side by side at their exact offsets, so one buffer of the data's size holds
  // them on any number of threads.
  glb.Bin = WriteChunksToBuffer(plan, Writer(bsp, c.layout), progress, *c.workers,
                                c.workers->Threads() > 1, c.layout.bin_size + kStoreSlack);
  return glb;
}

}  // namespace

std::vector<std::string_view> GlbBytes::Pieces() const {
  std::vector<std::string_view> pieces = {Head};
  pieces.insert(pieces.end(), Bin.pieces.begin(), Bin.pieces.end());
  return pieces;
}

std::string GlbBytes::ToString() const {
  std::string s;
  for (std::string_view p : Pieces()) s += p;
  return s;
}

GlbBytes BuildGlb(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress, unsigned threads) {
  return GuardMemory("the GLB", [&](uint64_t& need) {
    Checked c = Check(bsp, options, Destination::kBuffer, {}, threads);
    need = c.need;
    return Build(bsp, progress, c);
  });
}

OutputDescription DescribeGlb(const LoadedBsp& bsp, const ExportOptions& options,
                              Destination destination, const std::filesystem::path& bin_name,
                              unsigned threads) {
  const char* what = bin_name.empty() ? "the GLB" : "the glTF";
  return GuardMemory(what, [&](uint64_t& need) {
    Checked c = Check(bsp, options, destination, bin_name, threads);
    need = c.need;
    auto layout = std::make_shared<const Layout>(std::move(c.layout));
    OutputDescription d;
    d.what = what;
    d.needs = bin_name.empty() ? "the GLB needs" : "the glTF needs";
    d.head = std::move(c.head);
    d.chunks_apart = !bin_name.empty();
    d.plan = gltf::MakePlan(bsp, *layout);
    d.write = Writer(bsp, *layout);
    d.chunk_bytes = layout->bin_size;
    d.need = c.need;
    // The chunks lie side by side at their exact offsets, so one buffer of the data's size holds
    // them on any number of threads.
    d.side_by_side = c.workers->Threads() > 1;
    d.buffer_size = layout->bin_size + kStoreSlack;
    d.workers = std::move(c.workers);
    d.keep = std::move(layout);
    return d;
  });
}

}  // namespace vellumar
