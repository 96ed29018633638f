#include "convert.h"

#include <type_traits>
#include <utility>

#include "gltfexport.h"
#include "objexport.h"
#include "records.h"

namespace vellumar {

namespace {

constexpr FormatRow kFormats[] = {
    {ExportFormat::kObj, "obj", ".obj", ".mtl", "Wavefront Object", "*.obj*"},
    {ExportFormat::kGlb, "glb", ".glb", "", "glTF Binary", "*.glb"},
    {ExportFormat::kGltf, "gltf", ".gltf", ".bin", "glTF", "*.gltf"},
};

// Whether a file name ends in `extension` (lower case ASCII, such as ".obj") in any mix of cases.
// Compared in the system's own characters, so that no name is changed by a conversion.
bool EndsInExtension(const std::filesystem::path::string_type& name, std::string_view extension) {
  using Char = std::filesystem::path::value_type;
  if (name.size() < extension.size()) return false;
  auto c = name.end() - std::ptrdiff_t(extension.size());
  for (const char e : extension) {
    Char n = *c++;
    if (n >= 'A' && n <= 'Z') n = Char(n - 'A' + 'a');
    if (n != Char(e)) return false;
  }
  return true;
}

// The file name of `file` without the format's extension, if it ends in it.
std::filesystem::path::string_type WithoutExtension(const std::filesystem::path& file,
                                                    std::string_view extension) {
  std::filesystem::path::string_type name = file.filename().native();
  if (EndsInExtension(name, extension)) name.resize(name.size() - extension.size());
  return name;
}

}  // namespace

std::span<const FormatRow> Formats() {
  return kFormats;
}

const FormatRow& RowOf(ExportFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return row;
  return kFormats[0];
}

std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name) {
  for (const FormatRow& row : kFormats)
    if (EndsInExtension(name.native(), row.extension)) return row.format;
  return std::nullopt;
}

std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format) {
  const std::string_view extension = RowOf(format).extension;
  if (EndsInExtension(chosen.native(), extension)) return chosen;
  std::filesystem::path name = chosen;
  return name += extension;
}

std::filesystem::path OutputBesideTag(std::filesystem::path tag, ExportFormat format) {
  return tag.replace_extension(std::filesystem::path(RowOf(format).extension));
}

std::filesystem::path MtlFileName(const std::filesystem::path& obj) {
  using Char = std::filesystem::path::value_type;
  const FormatRow& row = RowOf(ExportFormat::kObj);
  std::filesystem::path::string_type name = WithoutExtension(obj, row.extension);
  // Blender and assimp take the rest of a mtllib line as one name, tinyobjloader splits it at
  // spaces and takes backslashes as escapes, and a line break would end it.
  for (Char& c : name)
    if (std::make_unsigned_t<Char>(c) <= ' ' || c == '\\') c = '_';
  return std::filesystem::path(name) += row.companion;
}

std::filesystem::path GltfBinFileName(const std::filesystem::path& gltf) {
  const FormatRow& row = RowOf(ExportFormat::kGltf);
  return gltf.parent_path() /
         (std::filesystem::path(WithoutExtension(gltf, row.extension)) += row.companion);
}

std::filesystem::path CompanionFileName(const std::filesystem::path& output, ExportFormat format,
                                        bool mtl) {
  switch (format) {
    case ExportFormat::kGltf:
      return GltfBinFileName(output);
    case ExportFormat::kObj:
      if (mtl) return output.parent_path() / MtlFileName(output);
      break;
    case ExportFormat::kGlb:
      break;
  }
  return {};
}

namespace {

// Whether the path names an existing file, links followed, that is neither plain nor a folder: a
// device or a FIFO, which takes the bytes in place and in order.
bool IsDeviceOrFifo(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
         !std::filesystem::is_directory(st);
}

// A format's pair in messages.
std::string PairText(ExportFormat format) {
  return format == ExportFormat::kGltf ? "a glTF and its buffer file"
                                       : "an OBJ and its material library";
}

OutputDescription Describe(const LoadedBsp& bsp, const ExportOptions& options,
                           Destination destination, const std::filesystem::path& companion,
                           unsigned threads) {
  switch (options.Format) {
    case ExportFormat::kGlb:
      return DescribeGlb(bsp, options, destination, {}, threads);
    case ExportFormat::kGltf:
      return DescribeGlb(bsp, options, destination, companion.filename(), threads);
    case ExportFormat::kObj:
      break;
  }
  return DescribeObj(bsp, options, destination, {}, threads);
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

void ExportToMemory(const LoadedBsp& bsp, const ExportOptions& options, HeldExport& held,
                    const SectionProgress& progress, unsigned threads) {
  held.output_name = OutputBesideTag(bsp.Path.filename(), options.Format);
  held.companion_name =
      CompanionFileName(held.output_name, options.Format, !options.MaterialLibrary.empty());
  held.has_companion = !held.companion_name.empty();
  OutputDescription d = Describe(bsp, options, Destination::kBuffer, held.companion_name, threads);
  GuardMemory(d.what, [&](uint64_t& need) {
    need = d.need;
    HeldOutput chunks =
        WriteChunksToBuffer(d.plan, d.write, progress, *d.workers, d.side_by_side, d.buffer_size);
    held.storage.push_back(std::move(chunks.storage));
    std::vector<std::string_view>& with_chunks = d.chunks_apart ? held.companion : held.output;
    if (!d.head.empty()) {
      held.texts.push_back(std::move(d.head));
      held.output.push_back(held.texts.back());
    }
    with_chunks.insert(with_chunks.end(), chunks.pieces.begin(), chunks.pieces.end());
    if (held.has_companion && !d.chunks_apart) {
      held.texts.push_back(std::move(d.companion_text));
      held.companion.push_back(held.texts.back());
    }
  });
}

}  // namespace

void Export(const LoadedBsp& bsp, const ExportOptions& options, bool mtl,
            const ExportTarget& target, const SectionProgress& progress, unsigned threads) {
  ExportOptions format = options;
  format.MaterialLibrary.clear();
  if (mtl && options.Format == ExportFormat::kObj)
    format.MaterialLibrary =
        MtlFileName(target.kind == ExportTarget::Kind::kFile
                        ? target.path
                        : OutputBesideTag(bsp.Path.filename(), ExportFormat::kObj));
  switch (target.kind) {
    case ExportTarget::Kind::kFile:
      return ExportToFile(bsp, format, target.path,
                          CompanionFileName(target.path, format.Format, mtl), progress, threads);
    case ExportTarget::Kind::kDescriptor:
      return ExportToFd(bsp, format, target.fd, target.name, progress, threads);
    case ExportTarget::Kind::kMemory:
      return ExportToMemory(bsp, format, *target.held, progress, threads);
  }
}

void WriteObjFile(const std::filesystem::path& path, const ObjText& text) {
  SafeSave file(path);
  file.Write(text.Pieces);
  file.Commit();
}

std::optional<TagError> RefuseRunsTags(const ExportTarget& target, ExportFormat format, bool mtl,
                                       const std::set<FileIdentity>& tags,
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
    if (tags.contains(output))
      return TagError(kErrFileAccess, "Cannot write " + name + ": " +
                                          (own == output ? "it is the tag being converted"
                                                         : "it is another tag being converted"));
  return std::nullopt;
}

void CheckRecords(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress) {
  GuardMemory("the check of the tag's values", [&](uint64_t&) {
    ForEachMaterial(bsp, [&](const Material& mat) { CheckMaterialInFile(bsp, mat, options); });
    CheckVertexValues(bsp, options, progress);
  });
}

}  // namespace vellumar
