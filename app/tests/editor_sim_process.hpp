#pragma once
// The editor-sim program as a child process for the session suites: its standard input takes
// command lines, its standard output is read as JSON lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drovelith/support/json_reader.hpp"

extern char** environ;

namespace drovelith::app::testing {

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{DROVELITH_EDITOR_SIM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, DROVELITH_EDITOR_SIM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~SimProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Sends one command line (see tools/editor-sim/README.md).
  void command(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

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
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof(buf));
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
        auto v = json::parse(pending_.substr(0, eol));
        EXPECT_TRUE(v.ok()) << pending_.substr(0, eol);
        if (v) lines_.push_back(std::move(*v));
        pending_.erase(0, eol + 1);
      }
    }
  }

  // The exit code, waiting up to `limit`; -1 while it runs.
  int exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string pending_;
  std::vector<json::Value> lines_;
  std::size_t checked_ = 0;
};

}  // namespace drovelith::app::testing
