// vellumar-convert: converts structure BSP tags to OBJ files from the command line, with the same
// core, and so the same bytes, as the window.
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "objexport.h"
#include "platform.h"

#ifndef VELLUMAR_VERSION
#define VELLUMAR_VERSION "unknown"
#endif

namespace {

struct ConvertOptions {
  vellumar::ObjOptions obj;
  std::filesystem::path output;  // empty: beside each tag; "-": standard output
  bool list = false;
  bool mtl = false;
  std::vector<std::filesystem::path> tags;
};

constexpr const char* kUsage =
    "Usage: vellumar-convert [options] TAG...\n"
    "Converts each scenario_structure_bsp tag to a Wavefront OBJ file, by default beside the tag\n"
    "with its extension replaced by \".obj\".\n"
    "\n"
    "Options:\n"
    "  -o PATH, --output PATH\n"
    "                   write the OBJ to PATH (one tag only; \".obj\" is appended unless PATH\n"
    "                   ends in it); -o - writes to standard output\n"
    "  --no-normals     leave out the vertex normal (vn) lines\n"
    "  --no-texcoords   leave out the texture coordinate (vt) lines\n"
    "  --mtl            also write the materials: a .mtl file beside the OBJ with its base name\n"
    "                   (spaces and backslashes as \"_\"), named by a mtllib line, and a usemtl\n"
    "                   line after each group line; not with -o -\n"
    "  --list           print each tag's material names, one a line, and convert nothing\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "  --               take every later argument as a tag, also one beginning with -\n"
    "\n"
    "Into Blender (File > Import > Wavefront (.obj)): set Forward Axis Y and Up Axis Z. With\n"
    "--mtl the level comes in as one object with a material slot per material; without it,\n"
    "tick Vertex Groups to keep each material's faces as a vertex group.\n"
    "\n"
    "Exit status: 0 when every tag converted, 1 when any failed, 2 for bad usage.\n";

int Usage(const std::string& problem) {
  vellumar::WriteStandardError("vellumar-convert: " + problem +
                               "\nTry 'vellumar-convert --help'.\n");
  return 2;
}

// The tag's path with the extension of its last component replaced by ".obj"; a name without
// one, or one that only starts with a dot, gets ".obj" appended.
std::filesystem::path BesideTag(std::filesystem::path tag) {
  return tag.replace_extension(".obj");
}

void Convert(const std::filesystem::path& tag, const ConvertOptions& options) {
  vellumar::LoadedBsp bsp = vellumar::LoadBspFile(tag);
  if (options.list) {
    std::string names;
    for (const std::string& name : bsp.MaterialName) names += name + "\n";
    const std::string_view piece = names;
    vellumar::WritePieces(vellumar::kStandardOutput, {&piece, 1}, "standard output");
    return;
  }
  if (options.output == "-") {
    const vellumar::ObjText text = vellumar::BuildObjText(bsp, options.obj);
    vellumar::WriteObjToFd(vellumar::kStandardOutput, text, "standard output");
    return;
  }
  const std::filesystem::path out =
      options.output.empty() ? BesideTag(tag) : vellumar::ObjFileName(options.output);
  vellumar::ObjOptions obj = options.obj;
  std::vector<std::filesystem::path> written = {out};
  if (options.mtl) {
    obj.MaterialLibrary = vellumar::MtlFileName(out);
    written.push_back(out.parent_path() / obj.MaterialLibrary);
  }
  // A tag named *.obj or *.mtl would otherwise be replaced by what is made of it.
  for (const std::filesystem::path& file : written)
    if (vellumar::SameFile(tag, file))
      throw vellumar::TagError(
          vellumar::kErrFileAccess,
          "Cannot write " + vellumar::PathText(file) + ": it is the tag being converted");
  // Written as it is built: nothing waits for the whole text, and it is never all in memory.
  vellumar::ExportObjFile(bsp, obj, out);
}

int Run(const std::vector<std::filesystem::path>& args) {
  ConvertOptions options;
  bool output_set = false;
  bool only_tags = false;
  const size_t argc = args.size();
  for (size_t i = 1; i < argc; ++i) {
    const std::string arg = vellumar::PathText(args[i]);
    if (only_tags || arg == "-" || arg.empty() || arg[0] != '-') {
      options.tags.push_back(args[i]);
    } else if (arg == "--") {
      only_tags = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return Usage("option -o needs a path");
      if (output_set) return Usage("option -o given twice");
      options.output = args[++i];
      output_set = true;
      if (options.output.empty()) return Usage("option -o needs a non-empty path");
    } else if (arg == "--no-normals") {
      options.obj.Normals = false;
    } else if (arg == "--no-texcoords") {
      options.obj.TexCoords = false;
    } else if (arg == "--mtl") {
      options.mtl = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("vellumar-convert %s\n", VELLUMAR_VERSION);
      return 0;
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  if (options.tags.empty()) return Usage("no tag given");
  if (output_set && options.tags.size() > 1) return Usage("-o takes one tag only");
  if (output_set && options.list) return Usage("--list writes no OBJ, so -o has no use");
  if (options.mtl && options.output == "-")
    return Usage("--mtl writes a second file, which standard output cannot carry");

  int status = 0;
  for (const std::filesystem::path& tag : options.tags) {
    auto report = [&](const vellumar::TagError& e) {
      vellumar::WriteStandardError("vellumar-convert: " + vellumar::PathText(tag) + ": error " +
                                   std::to_string(e.Number()) + ": " + e.what() + "\n");
      status = 1;
    };
    try {
      Convert(tag, options);
    } catch (const vellumar::TagError& e) {
      report(e);
    } catch (const std::bad_alloc&) {
      // What the core does not foresee, such as the names of a --list, can still run out.
      report(vellumar::TagError(vellumar::kErrOutOfMemory, "Out of memory"));
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vellumar::UseBinaryStandardStreams();
  const int status = Run(vellumar::ProgramArguments(argc, argv));
  // A tag dropped on the program in Explorer gets a console window that closes at the exit.
  if (status != 0) vellumar::HoldOwnConsole("Press any key to close this window.\n");
  return status;
}
