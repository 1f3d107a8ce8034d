#pragma once
// A program as a child process for the suites that drive editor-sim or the application itself:
// its standard input takes command lines, its standard output is read as JSON lines. On Windows
// the child is made with CreateProcessW over anonymous pipes; signal() there ends the process
// (TerminateProcess), as Windows has no signals to send.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drovelith/support/json_reader.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace drovelith::testing {

class ChildProcess {
 public:
  // What standard output holds: JSON lines only (any other line is a test failure), or JSON lines
  // among lines of plain text (which are skipped).
  enum class Output { JsonLines, JsonAmongText };

  // Starts `program` with `args`; with `env`, the child gets exactly that environment, else ours.
  // `stderr_file`, when given, receives the child's standard error (created or truncated).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               std::optional<std::vector<std::string>> env = std::nullopt, Output output = Output::JsonLines,
               const std::string& stderr_file = {})
      : output_kind_(output) {
#ifdef _WIN32
    start_windows(program, args, env, stderr_file);
#else
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (auto& e : *env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env ? envp.data() : environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
#endif
  }
  ~ChildProcess() {
#ifdef _WIN32
    if (process_ != nullptr) {
      if (poll_exit() < 0) {
        ::TerminateProcess(process_, 137);
        ::WaitForSingleObject(process_, 10000);
      }
      ::CloseHandle(process_);
    }
    if (stdin_ != nullptr) ::CloseHandle(stdin_);
    if (stdout_ != nullptr) ::CloseHandle(stdout_);
#else
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
#endif
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends one line on standard input.
  void send_line(const std::string& line) {
    const std::string l = line + "\n";
#ifdef _WIN32
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(stdin_, l.data(), static_cast<DWORD>(l.size()), &written, nullptr));
    EXPECT_EQ(written, l.size());
#else
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
#endif
  }

#ifdef _WIN32
  // Ends the process with exit code 128 + `sig`.
  bool signal(int sig) { return ::TerminateProcess(process_, static_cast<UINT>(128 + sig)) != 0; }
  // The process's id, by which its windows are found.
  DWORD id() const { return ::GetProcessId(process_); }
#else
  bool signal(int sig) { return ::kill(pid_, sig) == 0; }
#endif

  // Waits for an output line that `pred` accepts, reading the lines before it; false when none
  // comes within `limit`. Lines already accepted are not looked at again.
  bool wait_line(const std::function<bool(const json::Value&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; checked_ < lines_.size(); ++checked_) {
        if (pred(lines_[checked_])) {
          ++checked_;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
#ifdef _WIN32
      // Anonymous pipes cannot be waited on: look, and read only what is there.
      DWORD available = 0;
      if (!::PeekNamedPipe(stdout_, nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available == 0) {
        ::Sleep(5);
        continue;
      }
#else
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
#endif
      if (!read_some()) return false;
    }
  }

  // The exit code (128 + the signal for a killed process), waiting up to `limit`; -1 while it runs.
  int exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (poll_exit() < 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code_;
  }

  // The exit code once the process has ended, or -1 while it runs.
  int poll_exit() {
    if (exited_) return code_;
#ifdef _WIN32
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    exited_ = true;
    code_ = static_cast<int>(code);
    return code_;
#else
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
#endif
  }

  // Every JSON output line from the start, read to the end of the output. REQUIRES: the process
  // has ended (or closed its output).
  const std::vector<json::Value>& output() {
    while (read_some()) {
    }
    return lines_;
  }

 private:
  // Reads what is there (waiting for it); false at the end of the output.
  bool read_some() {
    char buf[4096];
#ifdef _WIN32
    DWORD n = 0;
    if (!::ReadFile(stdout_, buf, sizeof(buf), &n, nullptr) || n == 0) return false;
#else
    const ssize_t n = ::read(stdout_, buf, sizeof(buf));
    if (n <= 0) return false;
#endif
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (output_kind_ == Output::JsonAmongText && (line.empty() || line.front() != '{')) continue;
      auto v = json::parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v) lines_.push_back(std::move(*v));
    }
    return true;
  }

#ifdef _WIN32
  static std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
  }
  // A path from the build (the host's /work/...) reaches the program through wine's Z: drive.
  static std::string windows_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return path;
    std::string out = "Z:" + path;
    for (char& c : out) c = c == '/' ? '\\' : c;
    return out;
  }
  // One argument as CommandLineToArgvW reads it back: quoted, with the backslashes before a quote
  // doubled.
  static void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line.push_back(L' ');
    line.push_back(L'"');
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      line.push_back(c);
    }
    line.append(slashes * 2, L'\\');
    line.push_back(L'"');
  }

  void start_windows(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::vector<std::string>>& env, const std::string& stderr_file) {
    // Every child inherits every inheritable handle there is at the moment it starts: the child
    // ends of the pipes exist, inheritable, only while this lock is held, so that no other child
    // keeps them (and with them the pipes) open.
    static std::mutex starting;
    std::lock_guard lock(starting);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    HANDLE child_err = nullptr;
    // A Linux pipe's capacity, so that a child writing a long line waits for its reader at the
    // same point on both systems (a default pipe here holds a few KiB).
    constexpr DWORD kPipeBytes = 64 * 1024;
    EXPECT_TRUE(::CreatePipe(&child_in, &stdin_, &inherit, kPipeBytes));
    EXPECT_TRUE(::CreatePipe(&stdout_, &child_out, &inherit, kPipeBytes));
    ::SetHandleInformation(stdin_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(stdout_, HANDLE_FLAG_INHERIT, 0);
    child_err = ::CreateFileW(stderr_file.empty() ? L"NUL" : widen(stderr_file).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              stderr_file.empty() ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_err;
    const std::wstring exe = widen(windows_path(program));
    std::wstring line;
    append_argument(line, exe);
    for (const auto& a : args) append_argument(line, widen(a));
    std::wstring block;
    if (env) {
      for (const auto& e : *env) {
        block += widen(e);
        block.push_back(L'\0');
      }
      block.push_back(L'\0');
    }
    PROCESS_INFORMATION info{};
    const BOOL made = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                       env ? block.data() : nullptr, nullptr, &startup, &info);
    EXPECT_TRUE(made) << "CreateProcessW " << program << ": error " << ::GetLastError();
    if (made) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    if (child_err != INVALID_HANDLE_VALUE) ::CloseHandle(child_err);
  }

  HANDLE process_ = nullptr;
  HANDLE stdin_ = nullptr;
  HANDLE stdout_ = nullptr;
#else
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
#endif
  const Output output_kind_;
  bool exited_ = false;
  int code_ = -1;
  std::string pending_;
  std::vector<json::Value> lines_;
  std::size_t checked_ = 0;
};

#ifdef DROVELITH_EDITOR_SIM
// The editor-sim program with `args`, in this process's environment.
class SimProcess : public ChildProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) : ChildProcess(DROVELITH_EDITOR_SIM, args) {}
  // One command line (see tools/editor-sim/README.md).
  void command(const std::string& line) { send_line(line); }
};
#endif

}  // namespace drovelith::testing
