// Files for tests and tools: whole files read and written in one call, and a fresh folder that a
// test removes with all it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The bytes of the file at path, empty when it cannot be read.
std::string Contents(const std::filesystem::path& path);

// Creates or replaces the file at path with bytes; throws std::runtime_error("cannot write PATH")
// when that fails.
void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

// The names of what the folder holds (not below it), sorted.
std::vector<std::string> Listing(const std::filesystem::path& folder);

// A folder of its own under the system's temporary folder, removed with all it holds when the
// object ends, so that tests run side by side never meet each other's files.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
