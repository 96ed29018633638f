// Where an export's bytes go, for every format and every front end: the one table of formats
// that names the files, and the one export call that the converter, both windows and the page
// reach each format through, into files, a descriptor or memory.
#pragma once

#include <filesystem>
#include <list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "objexport.h"
#include "options.h"

namespace vellumar {

// ---- The formats and their files' names.

// One format as its files are named and as the dialogs and the page offer it.
struct FormatRow {
  ExportFormat format;
  std::string_view id;         // the page's and the web module's name: "obj"
  std::string_view extension;  // ".obj"
  // The file beside the output, if any: the OBJ's material library when one is asked for, the
  // .gltf's buffer always. Empty for none.
  std::string_view companion;
  std::string_view label;    // "Wavefront Object"
  std::string_view pattern;  // the save dialog's, "*.obj*"
};

// Every format, in the order the dialogs and the page list them.
std::span<const FormatRow> Formats();
const FormatRow& RowOf(ExportFormat format);

// The format a name's extension picks (".obj", ".glb", ".gltf", in any mix of cases), if any.
std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name);

// The output name for a chosen name: the format's extension appended unless the name already
// ends in it, in any mix of cases.
std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format);

// The output beside a tag, or in a folder under the tag's name: the extension of the tag's last
// component replaced by the format's; a name without one, or one that only starts with a dot,
// gets it appended.
std::filesystem::path OutputBesideTag(std::filesystem::path tag, ExportFormat format);

// The material library's file name for an OBJ path: the OBJ's file name with its extension (in
// any mix of cases) replaced by the companion's, ".mtl", and spaces, control bytes and
// backslashes as "_", because no one way of writing them in a "mtllib" line is read alike by all
// OBJ readers. Other bytes, 128 to 255 too, are kept.
std::filesystem::path MtlFileName(const std::filesystem::path& obj);

// The buffer file beside a glTF: its name with ".gltf" (in any mix of cases) replaced by ".bin".
std::filesystem::path GltfBinFileName(const std::filesystem::path& gltf);

// The file the output names beside itself, in its folder: the OBJ's library (MtlFileName) when
// `mtl` asks for one, the .gltf's .bin (GltfBinFileName); empty for none.
std::filesystem::path CompanionFileName(const std::filesystem::path& output, ExportFormat format,
                                        bool mtl);

// ---- The one export call.

// An export held in memory: the output's pieces in file order and the companion's, empty when it
// has none, both pointing into storage, and their names as files beside the tag.
struct HeldExport {
  std::filesystem::path output_name, companion_name;
  std::vector<std::string_view> output;
  std::vector<std::string_view> companion;
  bool has_companion = false;
  std::list<std::string> texts;
  std::vector<PageBuffer> storage;
};

// Where an export goes. A file's companion goes beside it under CompanionFileName.
struct ExportTarget {
  enum class Kind { kFile, kDescriptor, kMemory };
  Kind kind;
  std::filesystem::path path;  // kFile
  int fd = -1;                 // kDescriptor, named `name` in messages
  std::string name;
  HeldExport* held = nullptr;  // kMemory

  static ExportTarget File(const std::filesystem::path& path) {
    return {Kind::kFile, path, -1, {}, nullptr};
  }
  static ExportTarget Descriptor(int fd, const std::string& name) {
    return {Kind::kDescriptor, {}, fd, name, nullptr};
  }
  static ExportTarget Memory(HeldExport& held) { return {Kind::kMemory, {}, -1, {}, &held}; }
};

// Writes options.Format's output of the tag, with its material library when `mtl` asks for one
// (an OBJ only), to the target:
//  - a file as it is built, replaced whole or not at all, and its companion with it as one;
//  - a descriptor in order, every tag error coming before the first byte; a format with a
//    companion is refused before anything is read, since the companion has no place beside it;
//  - memory, whole, the companion named from the tag's name (bsp.Path) as a file beside the tag
//    would be.
// `threads` write it, 0 for one per core: the bytes are the same on any number.
void Export(const LoadedBsp& bsp, const ExportOptions& options, bool mtl,
            const ExportTarget& target, const SectionProgress& progress = {}, unsigned threads = 0);

// Writes a text held whole to a temporary file beside path and renames it over path, so that an
// existing file is either wholly replaced or left as it was (SafeSave). Failures are
// kErrFileAccess with the system's reason.
void WriteObjFile(const std::filesystem::path& path, const ObjText& text);

// The refusal of a target that is one of the run's tags, by the files' identity, as for the
// tags of one run of the converter: a named output or its companion, or the file behind a
// descriptor (a shell's "> tag" or "1<> tag"). `own` is the identity of the job's own tag, when
// known, which the message tells from another tag of the run. Asked before the tag is read.
std::optional<TagError> RefuseRunsTags(const ExportTarget& target, ExportFormat format, bool mtl,
                                       const std::set<FileIdentity>& tags,
                                       const std::optional<FileIdentity>& own);

// Throws the first error that every format meets alike in the tag's records, as the options ask
// for them: a record that would leave the file, a value without a number form, in the order the
// exports read them, with progress called as each section's values are read. What a window checks
// before it asks where to save; what only one format refuses comes after, when the format is
// known, and still before any file is touched.
void CheckRecords(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress = {});

}  // namespace vellumar
