// The glTF export's public calls: the pass over the records fixes the layout, the memory check
// sizes what the destination holds, then the shared writer puts the BIN chunk's data in place.
#include "gltfexport.h"

#include <new>

#include "internal.h"

namespace vellumar {

namespace {

using gltf::Layout;
using gltf::Plan;

// Where the data goes; each holds a different part of it in memory at once. A file and a stream
// (standard output, a device, a FIFO) hold the same few chunks per thread.
enum class Destination { kBuffer, kFile };

struct Checked {
  Layout layout;
  std::string head;
  unsigned threads;
  uint64_t block_size;  // a scratch block, for the longest chunk, when writing in chunk order
  uint64_t need;        // bytes the export holds at most
};

// With a bin_name the head is a glTF's JSON, whose buffer is that file; without, the GLB's head.
Checked Check(const LoadedBsp& bsp, const GlbOptions& options, Destination destination,
              const std::filesystem::path& bin_name = {}) {
  Checked c{gltf::MakeLayout(bsp, options), {}, 1, 0, 0};
  c.head =
      bin_name.empty() ? gltf::MakeHead(bsp, c.layout) : gltf::MakeJson(bsp, c.layout, bin_name);
  c.threads = WriterThreads(options.Threads, c.layout.bin_size);
  const gltf::PlanSize size = gltf::SizePlan(c.layout);
  c.block_size = size.max_chunk + kStoreSlack;
  const uint64_t per_chunk = sizeof(gltf::Chunk) + sizeof(ChunkSlot) + kWriterBytesPerChunk;
  c.need = c.head.size() + size.chunks * per_chunk;
  if (destination == Destination::kBuffer)
    c.need += c.layout.bin_size + kStoreSlack + size.chunks * sizeof(std::string_view);
  else
    c.need += c.threads * kBlocksPerThread * c.block_size;
  CheckMemory(c.need, "the GLB");
  return c;
}

ChunkWriter Writer(const LoadedBsp& bsp, const Layout& layout, const Plan& plan) {
  return [&](size_t i, char* out) { return gltf::WriteChunk(bsp, layout, plan.chunks[i], out); };
}

GlbBytes Build(const LoadedBsp& bsp, const SectionProgress& progress, const Checked& c) {
  const Plan plan = gltf::MakePlan(bsp, c.layout);
  GlbBytes glb;
  glb.Head = c.head;
  // The chunks lie side by side at their exact offsets, so one buffer of the data's size holds
  // them on any number of threads.
  glb.Bin =
      WriteChunksToBuffer(plan.layout, Writer(bsp, c.layout, plan), progress,
                          {c.threads, "the GLB"}, c.threads > 1, c.layout.bin_size + kStoreSlack);
  return glb;
}

// The file in order to sink: the head, then the data chunk by chunk. Every value was read by the
// pass that fixed the layout, so nothing but the sink fails once the first byte is out.
void Stream(const LoadedBsp& bsp, const SectionProgress& progress, const Checked& c,
            const StreamSink& sink) {
  const Plan plan = gltf::MakePlan(bsp, c.layout);
  // The head goes out with the first data, once the writer has started: a writer that cannot
  // start leaves the stream untouched. The sink is called one turn at a time.
  bool head_out = false;
  const auto after_head = [&](std::string_view bytes) {
    if (!head_out) sink(c.head);
    head_out = true;
    sink(bytes);
  };
  WriteChunksToStream(plan.layout, Writer(bsp, c.layout, plan), progress, {c.threads, "the GLB"},
                      c.block_size, after_head);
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

GlbBytes BuildGlb(const LoadedBsp& bsp, const GlbOptions& options,
                  const SectionProgress& progress) {
  uint64_t need = 0;
  try {
    const Checked c = Check(bsp, options, Destination::kBuffer);
    need = c.need;
    return Build(bsp, progress, c);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need, "the GLB");
  }
}

bool EndsInDotGlb(const std::filesystem::path& name) {
  return EndsInExtension(name.native(), ".glb");
}

std::filesystem::path GlbFileName(const std::filesystem::path& chosen) {
  if (EndsInDotGlb(chosen)) return chosen;
  std::filesystem::path name = chosen;
  return name += ".glb";
}

void ExportGlbFile(const LoadedBsp& bsp, const GlbOptions& options,
                   const std::filesystem::path& path, const SectionProgress& progress) {
  uint64_t need = 0;
  try {
    const Checked c = Check(bsp, options, Destination::kFile);
    need = c.need;
    SafeSave file(path);
    if (file.InPlace()) {
      // A device or FIFO takes the bytes in order only.
      Stream(bsp, progress, c, [&file](std::string_view bytes) { file.Write({&bytes, 1}); });
    } else {
      const uint64_t size = c.head.size() + c.layout.bin_size;
      CheckFreeSpace(file, size, "the GLB needs");
      file.WriteAt(0, c.head);
      const Plan plan = gltf::MakePlan(bsp, c.layout);
      WriteChunksToFile(plan.layout, Writer(bsp, c.layout, plan), progress, {c.threads, "the GLB"},
                        c.block_size, file, c.head.size());
    }
    file.Commit();
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need, "the GLB");
  }
}

bool EndsInDotGltf(const std::filesystem::path& name) {
  return EndsInExtension(name.native(), ".gltf");
}

std::filesystem::path GltfFileName(const std::filesystem::path& chosen) {
  if (EndsInDotGltf(chosen)) return chosen;
  std::filesystem::path name = chosen;
  return name += ".gltf";
}

std::filesystem::path GltfBinFileName(const std::filesystem::path& gltf) {
  std::filesystem::path::string_type name = gltf.filename().native();
  if (EndsInExtension(name, ".gltf")) name.resize(name.size() - 5);
  return gltf.parent_path() / (std::filesystem::path(name) += ".bin");
}

void ExportGltfFiles(const LoadedBsp& bsp, const GlbOptions& options,
                     const std::filesystem::path& path, const SectionProgress& progress) {
  uint64_t need = 0;
  try {
    const std::filesystem::path bin_path = GltfBinFileName(path);
    RefuseDevice(path);
    RefuseDevice(bin_path);
    const Checked c = Check(bsp, options, Destination::kFile, bin_path.filename());
    need = c.need;
    // The JSON's temporary file comes first: a target that cannot be written is refused before
    // the buffer file is touched.
    SafeSave json(path);
    SafeSave bin(bin_path);
    CheckFreeSpace(bin, c.head.size() + c.layout.bin_size, "the glTF needs");
    const Plan plan = gltf::MakePlan(bsp, c.layout);
    WriteChunksToFile(plan.layout, Writer(bsp, c.layout, plan), progress, {c.threads, "the glTF"},
                      c.block_size, bin, 0);
    const std::string_view text = c.head;
    json.Write({&text, 1});
    // The JSON names its buffer file, so the two go into place as one: both new, or both old.
    json.CommitWith(bin);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need, "the glTF");
  }
}

void ExportGlbToFd(const LoadedBsp& bsp, const GlbOptions& options, int fd, const std::string& name,
                   const SectionProgress& progress) {
  uint64_t need = 0;
  try {
    const Checked c = Check(bsp, options, Destination::kFile);
    need = c.need;
    Stream(bsp, progress, c, [&](std::string_view bytes) { WritePieces(fd, {&bytes, 1}, name); });
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(need, "the GLB");
  }
}

}  // namespace vellumar
