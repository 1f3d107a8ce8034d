#pragma once
// A program as a child process for the suites that drive editor-sim or the application itself:
// its standard input takes command lines, its standard output is read as JSON lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drovelith/support/json_reader.hpp"

extern char** environ;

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
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends one line on standard input.
  void send_line(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  bool signal(int sig) { return ::kill(pid_, sig) == 0; }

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
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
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
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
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
    const ssize_t n = ::read(stdout_, buf, sizeof(buf));
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      if (output_kind_ == Output::JsonAmongText && (line.empty() || line.front() != '{')) continue;
      auto v = json::parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v) lines_.push_back(std::move(*v));
    }
    return true;
  }

  const Output output_kind_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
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
