// gen_bigtag: writes a large synthetic structure BSP tag for benchmarking the converter.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "bigtag.h"

namespace {

// The defaults in this text are written by hand, while main starts from a default-constructed
// bigtag::Shape, so a change to either must be matched in the other.
constexpr const char* kUsage =
    "Usage: gen_bigtag [--seed N] [--vertices N] [--faces N] [--sections N] [--materials N] OUT\n"
    "Writes a structure BSP tag of level-like geometry drawn from the seed; the same arguments\n"
    "always give the same bytes. Defaults: seed 1, 1000000 vertices, 2000000 faces, 8 sections,\n"
    "64 materials.\n";

// Returns the exit status so that main can report and leave in one statement: 2 for bad arguments,
// against 1 for a file that can't be written.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "gen_bigtag: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  // Both tests are needed: a number too large for T sets ec, while "12k" parses as 12 without an
  // error and is caught only because end stops at the k.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  bigtag::Shape shape;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return Usage("option " + std::string(arg) + " needs a number");
      // Advancing i here keeps the loop from seeing the value as an argument of its own. The value
      // is taken whatever it looks like, so "--seed --faces" complains about '--faces'.
      const std::string_view value = argv[++i];
      // The && lets only the entry whose name matches parse the value, so the other fields of
      // shape stay as they were. False alone can't tell a foreign option from a bad number, hence
      // the search by name below.
      const std::pair<std::string_view, bool> parsed[] = {
          {"--seed", arg == "--seed" && ParseNumber(value, shape.seed)},
          {"--vertices", arg == "--vertices" && ParseNumber(value, shape.vertices)},
          {"--faces", arg == "--faces" && ParseNumber(value, shape.faces)},
          {"--sections", arg == "--sections" && ParseNumber(value, shape.sections)},
          {"--materials", arg == "--materials" && ParseNumber(value, shape.materials)},
      };
      auto it = std::find_if(std::begin(parsed), std::end(parsed),
                             [&](const auto& p) { return p.first == arg; });
      if (it == std::end(parsed)) return Usage("unknown option " + std::string(arg));
      if (!it->second)
        return Usage("option " + std::string(arg) + " needs a whole number, not '" +
                     std::string(value) + "'");
    } else if (out.empty()) {
      out = arg;
    } else {
      return Usage("only one output file may be given");
    }
  }
  if (out.empty()) return Usage("no output file given");

  std::vector<uint8_t> bytes;
  // The tag is built before the output is opened, so a rejected shape leaves an existing file
  // untouched.
  try {
    bytes = bigtag::Write(shape);
  } catch (const std::invalid_argument& e) {
    return Usage(e.what());
  }

  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) {
    std::perror(("gen_bigtag: " + out).c_str());
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write; it can also fail
  // itself when flushing buffered bytes. Either way the partial file is removed.
  if (std::fclose(f) != 0 || !written) {
    std::perror(("gen_bigtag: " + out).c_str());
    std::remove(out.c_str());
    return 1;
  }
  std::printf("%s: %zu bytes, %u vertices, %u faces, %u sections, %u materials, seed %llu\n",
              out.c_str(), bytes.size(), shape.vertices, shape.faces, shape.sections,
              shape.materials, static_cast<unsigned long long>(shape.seed));
  return 0;
}
