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
              const std::filesystem::path& bin_name = {}) {
  const char* what = bin_name.empty() ? "the GLB" : "the glTF";
  Checked c;
  const uint64_t reads = gltf::CheckCounts(bsp, options);
  c.workers = std::make_unique<Workers>(WriterThreads(options.Threads, reads), what);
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

// The file in order to sink: the head, then the data chunk by chunk. Every value was read by the
// pass that fixed the layout, so nothing but the sink fails once the first byte is out.
void Stream(const LoadedBsp& bsp, const SectionProgress& progress, Checked& c,
            const StreamSink& sink) {
  const Plan plan = gltf::MakePlan(bsp, c.layout);
  // The head goes out with the first data, once the plan is made: a plan that cannot be made
  // leaves the stream untouched. The sink is called one turn at a time.
  bool head_out = false;
  const auto after_head = [&](std::string_view bytes) {
    if (!head_out) sink(c.head);
    head_out = true;
    sink(bytes);
  };
  WriteChunksToStream(plan, Writer(bsp, c.layout), progress, *c.workers, after_head);
  if (!head_out) sink(c.head);  // a file without data
}

// Opening a FIFO for writing would wait for a reader, so the pair's files are looked at first.
void RefuseDevice(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
      !std::filesystem::is_directory(st))
    throw TagError(kErrFileAccess, "Cannot write " + PathText(path) +
                                       ": a glTF and its buffer file go side by side as files, "
                                       "and this is a device or FIFO");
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
                  const SectionProgress& progress) {
  return GuardMemory("the GLB", [&](uint64_t& need) {
    Checked c = Check(bsp, options, Destination::kBuffer);
    need = c.need;
    return Build(bsp, progress, c);
  });
}

GlbBytes BuildGltf(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& bin_name, const SectionProgress& progress) {
  return GuardMemory("the glTF", [&](uint64_t& need) {
    Checked c = Check(bsp, options, Destination::kBuffer, bin_name);
    need = c.need;
    return Build(bsp, progress, c);
  });
}

bool EndsInDotGlb(const std::filesystem::path& name) {
  return EndsInExtension(name.native(), ".glb");
}

std::filesystem::path GlbFileName(const std::filesystem::path& chosen) {
  return WithExtension(chosen, ".glb");
}

void ExportGlbFile(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& path, const SectionProgress& progress) {
  GuardMemory("the GLB", [&](uint64_t& need) {
    Checked c = Check(bsp, options, Destination::kFile);
    need = c.need;
    SafeSave file(path);
    if (file.InPlace()) {
      // A device or FIFO takes the bytes in order only.
      Stream(bsp, progress, c, [&file](std::string_view bytes) { file.Write({&bytes, 1}); });
    } else {
      const uint64_t size = c.head.size() + c.layout.bin_size;
      CheckFreeSpace(file, size, "the GLB needs");
      file.Reserve(size);
      const std::string_view head = c.head;
      file.WriteAt(0, {&head, 1});
      const Plan plan = gltf::MakePlan(bsp, c.layout);
      WriteChunksToFile(plan, Writer(bsp, c.layout), progress, *c.workers, file, c.head.size());
    }
    // Nothing made of a tag that changed on disk meanwhile is put in place.
    bsp.Bytes.CheckUnchanged();
    file.Commit();
  });
}

bool EndsInDotGltf(const std::filesystem::path& name) {
  return EndsInExtension(name.native(), ".gltf");
}

std::filesystem::path GltfFileName(const std::filesystem::path& chosen) {
  return WithExtension(chosen, ".gltf");
}

std::filesystem::path GltfBinFileName(const std::filesystem::path& gltf) {
  std::filesystem::path::string_type name = gltf.filename().native();
  if (EndsInExtension(name, ".gltf")) name.resize(name.size() - 5);
  return gltf.parent_path() / (std::filesystem::path(name) += ".bin");
}

void ExportGltfFiles(const LoadedBsp& bsp, const ExportOptions& options,
                     const std::filesystem::path& path, const SectionProgress& progress) {
  GuardMemory("the glTF", [&](uint64_t& need) {
    const std::filesystem::path bin_path = GltfBinFileName(path);
    RefuseDevice(path);
    RefuseDevice(bin_path);
    Checked c = Check(bsp, options, Destination::kFile, bin_path.filename());
    need = c.need;
    // The JSON's temporary file comes first: a target that cannot be written is refused before
    // the buffer file is touched.
    SafeSave json(path);
    SafeSave bin(bin_path);
    CheckFreeSpace(bin, c.head.size() + c.layout.bin_size, "the glTF needs");
    bin.Reserve(c.layout.bin_size);
    const Plan plan = gltf::MakePlan(bsp, c.layout);
    WriteChunksToFile(plan, Writer(bsp, c.layout), progress, *c.workers, bin, 0);
    const std::string_view text = c.head;
    json.Write({&text, 1});
    bsp.Bytes.CheckUnchanged();
    // The JSON names its buffer file, so the two go into place as one: both new, or both old.
    json.CommitWith(bin);
  });
}

void ExportGlbToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd,
                   const std::string& name, const SectionProgress& progress) {
  GuardMemory("the GLB", [&](uint64_t& need) {
    Checked c = Check(bsp, options, Destination::kStream);
    need = c.need;
    Stream(bsp, progress, c, [&](std::string_view bytes) { WritePieces(fd, {&bytes, 1}, name); });
    // Too late to take the bytes back, but not to say they may be wrong.
    bsp.Bytes.CheckUnchanged();
  });
}

}  // namespace vellumar
