// Starts a program of ours as a separate process, as a user's shell would, on Linux and on
// Windows alike, so that the tests see what the user sees: its files, its output, its exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace launcher {

struct Outcome {
  int status = -1;  // the exit status, -1 when the program did not exit normally
  std::string out, err;
};

// Runs program with args (UTF-8), its standard input empty and its standard output and error
// caught in the files out_file and err_file, which are read back once it has exited.
Outcome Run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& out_file, const std::filesystem::path& err_file);

// The same with standard output appended to out_file, as a shell's ">>" opens it: on Windows
// with the right to append and no other, as the strictest program that starts ours may give it.
Outcome RunAppending(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& out_file, const std::filesystem::path& err_file);

}  // namespace launcher
