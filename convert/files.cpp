// The export's file and descriptor targets: all of convert/ that needs the system's files.
#include <system_error>
#include <utility>

#include "internal.h"

namespace vellumar {

bool IsDeviceOrFifo(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
         !std::filesystem::is_directory(st);
}

namespace {

// A format's pair in messages.
std::string PairText(ExportFormat format) {
  return format == ExportFormat::kGltf ? "a glTF and its buffer file"
                                       : "an OBJ and its material library";
}

// The output in order to sink: the head, then the chunks. Every value was read by the
// description, so nothing but the sink fails once the first byte is out. The head goes with the
// first chunk, once the writer has started, so that a writer that cannot start leaves the stream
// untouched; the sink is called one turn at a time.
void Stream(OutputDescription& d, const SectionProgress& progress, const StreamSink& sink) {
  bool head_out = d.head.empty();
  const auto after_head = [&](std::string_view bytes) {
    if (!head_out) sink(d.head);
    head_out = true;
    sink(bytes);
  };
  WriteChunksToStream(d.plan, d.write, progress, *d.workers, after_head);
  if (!head_out) sink(d.head);  // an output without chunks
}

// Refuses, before a byte is written, files that their disk cannot hold: "Cannot write NAME:
// NEEDS N MB, but only M MB are free on its disk", where `needs` says how sure the figure is
// ("the OBJ text needs at least").
void CheckFreeSpace(const SafeSave& file, uint64_t need, const char* needs) {
  const uint64_t free = file.FreeSpace();
  if (need > free)
    throw TagError(kErrFileAccess, "Cannot write " + file.Name() + ": " + needs + " " +
                                       NeedBesideAtHand(need, free) + " are free on its disk");
}

void ExportToFile(const LoadedBsp& bsp, const ExportOptions& options,
                  const std::filesystem::path& path, const std::filesystem::path& companion,
                  const SectionProgress& progress, unsigned threads) {
  // Every refusal that the names give comes before the tag is read and before a file is opened,
  // which for a FIFO would wait for a reader.
  const bool pair = !companion.empty();
  const auto refuse_pair = [&](const std::filesystem::path& file) {
    return TagError(kErrFileAccess, "Cannot write " + PathText(file) + ": " +
                                        PairText(options.Format) +
                                        " go side by side as files, and this is a device or FIFO");
  };
  if (pair)
    for (const std::filesystem::path& file : {path, companion})
      if (IsDeviceOrFifo(file)) throw refuse_pair(file);
  const bool in_place = !pair && IsDeviceOrFifo(path);
  if (!in_place)
    for (const std::filesystem::path& file : {path, companion}) {
      if (file.empty()) continue;
      const std::string why = UnwritableFolderReason(file);
      if (!why.empty())
        throw TagError(kErrFileAccess, "Cannot write " + PathText(file) + ": " + why +
                                           ", so no file can be put in place there");
    }
  // Every check of the format comes before a file is touched.
  OutputDescription d = Describe(bsp, options, in_place ? Destination::kStream : Destination::kFile,
                                 companion, threads);
  GuardMemory(d.what, [&](uint64_t& need) {
    need = d.need;
    // The output's temporary file comes first: a target that cannot be written is refused before
    // the companion is touched.
    SafeSave out(path);
    std::optional<SafeSave> beside;
    if (pair) beside.emplace(companion);
    // Either became a device or FIFO since it was looked at.
    if (pair && out.InPlace()) throw refuse_pair(path);
    if (pair && beside->InPlace()) throw refuse_pair(companion);
    if (out.InPlace()) {
      // A stream needs every value read first.
      if (!in_place) {
        d = Describe(bsp, options, Destination::kStream, companion, threads);
        need = d.need;
      }
      Stream(d, progress, [&out](std::string_view bytes) { out.Write({&bytes, 1}); });
    } else {
      SafeSave& chunks = d.chunks_apart ? *beside : out;
      const uint64_t head_there = d.chunks_apart ? 0 : d.head.size();
      // A tag can describe far more than any disk holds; that is known before a byte is
      // written, for all the files of the job, which go on one disk side by side.
      CheckFreeSpace(chunks, d.head.size() + d.chunk_bytes + d.companion_text.size(), d.needs);
      // The least the chunks take, so that none of the room goes unused.
      chunks.Reserve(head_there + d.chunk_bytes);
      if (!d.companion_text.empty()) {
        const std::string_view text = d.companion_text;
        beside->Write({&text, 1});
      }
      const std::string_view head = d.head;
      if (head_there) chunks.WriteAt(0, {&head, 1});
      WriteChunksToFile(d.plan, d.write, progress, *d.workers, chunks, head_there);
      if (d.chunks_apart) out.Write({&head, 1});
    }
    // Nothing made of a tag that changed on disk meanwhile is put in place.
    bsp.Bytes.CheckUnchanged();
    // A file that names its companion goes into place with it as one, the companion first, so
    // that it never names one that is not there.
    if (beside)
      out.CommitWith(*beside);
    else
      out.Commit();
  });
}

void ExportToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd, const std::string& name,
                const SectionProgress& progress, unsigned threads) {
  if (options.Format == ExportFormat::kGltf)
    throw TagError(kErrFileAccess, "Cannot write " + name +
                                       ": a glTF's buffer file goes beside it, which " + name +
                                       " has not");
  if (!options.MaterialLibrary.empty())
    throw TagError(kErrFileAccess, "Cannot write " + name +
                                       ": the material library goes beside the OBJ, which " + name +
                                       " has not");
  OutputDescription d = Describe(bsp, options, Destination::kStream, {}, threads);
  GuardMemory(d.what, [&](uint64_t& need) {
    need = d.need;
    Stream(d, progress, [&](std::string_view bytes) { WritePieces(fd, {&bytes, 1}, name); });
    // Too late to take the bytes back, but not to say they may be wrong.
    bsp.Bytes.CheckUnchanged();
  });
}

void WriteFile(const LoadedBsp& bsp, const ExportOptions& options, const ExportTarget& target,
               bool mtl, const SectionProgress& progress, unsigned threads) {
  ExportToFile(bsp, options, target.path, CompanionFileName(target.path, options.Format, mtl),
               progress, threads);
}

void WriteDescriptor(const LoadedBsp& bsp, const ExportOptions& options, const ExportTarget& target,
                     bool, const SectionProgress& progress, unsigned threads) {
  ExportToFd(bsp, options, target.fd, target.name, progress, threads);
}

}  // namespace

ExportTarget ExportTarget::File(const std::filesystem::path& path) {
  return {Kind::kFile, path, -1, {}, nullptr, WriteFile};
}

ExportTarget ExportTarget::Descriptor(int fd, const std::string& name) {
  return {Kind::kDescriptor, {}, fd, name, nullptr, WriteDescriptor};
}

void WriteObjFile(const std::filesystem::path& path, const ObjText& text) {
  SafeSave file(path);
  file.Write(text.Pieces);
  file.Commit();
}

std::optional<TagError> RefuseRunsTags(const ExportTarget& target, ExportFormat format, bool mtl,
                                       const std::vector<FileIdentity>& tags,
                                       const std::optional<FileIdentity>& own) {
  std::vector<std::pair<std::string, FileIdentity>> outputs;
  FileIdentity id;
  if (target.kind == ExportTarget::Kind::kDescriptor) {
    if (IdentityOfDescriptor(target.fd, id)) outputs.emplace_back(target.name, id);
  } else if (target.kind == ExportTarget::Kind::kFile) {
    for (const std::filesystem::path& file :
         {target.path, CompanionFileName(target.path, format, mtl)})
      if (!file.empty() && IdentityOf(file, id)) outputs.emplace_back(PathText(file), id);
  }
  for (const auto& [name, output] : outputs)
    for (const FileIdentity& tag : tags)
      if (SameFile(tag, output))
        return TagError(kErrFileAccess,
                        "Cannot write " + name + ": " +
                            (own && SameFile(*own, output) ? "it is the tag being converted"
                                                           : "it is another tag being converted"));
  return std::nullopt;
}

}  // namespace vellumar
