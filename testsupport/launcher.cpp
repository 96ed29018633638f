/*
 * Starts a program, waits for its end and hands back its exit status with what it wrote to two
 * files. Both public calls go through Launch, which differs for them only in whether the output
 * file is emptied or added to. Launch relies on one of two Start functions, chosen at compile
 * time, one for Windows and one for POSIX. Start opens the streams, runs the child and blocks
 * until it ends, so the files are read only after that.
 */
#include "launcher.h"

#include "testfiles.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the child our own
// environment.
extern char** environ;
#endif

namespace launcher {

namespace {

#ifdef _WIN32

// Converts in two calls, the first only to learn the length. The length is passed explicitly, so
// no closing NUL is counted, and an empty text stays empty.
std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's parser (and CommandLineToArgvW) splits it back out: quoted,
// with backslashes doubled only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // Quoted even without need, so that an empty argument or one with spaces stays one argument.
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes wait until the next character is known. One before a quote becomes three, two
    // for itself and one to escape the quote; one before a letter stays one.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

HANDLE Inheritable(const std::filesystem::path& p, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int Start(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& out_file, const std::filesystem::path& err_file,
          bool append) {
  // CreateProcessW may write into its command line, so it gets this buffer of our own.
  std::wstring line;
  AppendQuoted(line, program.native());
  for (const std::string& a : args) {
    line += L' ';
    AppendQuoted(line, Wide(a));
  }
  const HANDLE in = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  // Append access without the right to write data puts each write at the file's end. OPEN_ALWAYS
  // keeps what is there, CREATE_ALWAYS empties it.
  const HANDLE out = append ? Inheritable(out_file, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS)
                            : Inheritable(out_file, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = Inheritable(err_file, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION child{};
  // Detached, as from a prompt whose console it need not wait on: with a console of its own it
  // would wait for a key after a failure.
  const bool started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS, nullptr, nullptr, &start, &child);
  // The child holds its own inherited copies, so ours are closed whether or not it started.
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!started) return -2;
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = DWORD(-1);
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return int(code);
}

#else

int Start(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& out_file, const std::filesystem::path& err_file,
          bool append) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these opens before the program runs, each on the descriptor number given:
  // 0, 1 and 2.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The pointers lead into program and args, which outlive the call; the list must end in a null
  // pointer.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, zero for success; -2 tells Launch that there is
  // no child to wait for.
  if (spawned != 0) return -2;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

#endif

Outcome Launch(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& out_file, const std::filesystem::path& err_file,
               bool append) {
  Outcome r;
  r.status = Start(program, args, out_file, err_file, append);
  // A failed start is reported as -1 like an abnormal end, but with a message in err; the files
  // are not read, as no program wrote to them.
  if (r.status == -2) {
    r.status = -1;
    r.err = "cannot start " + program.string();
    return r;
  }
  r.out = testsupport::Contents(out_file);
  r.err = testsupport::Contents(err_file);
  return r;
}

}  // namespace

Outcome Run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
  return Launch(program, args, out_file, err_file, false);
}

Outcome RunAppending(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
  return Launch(program, args, out_file, err_file, true);
}

}  // namespace launcher
