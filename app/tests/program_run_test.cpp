// The program as a user starts it: in private configuration and runtime folders it opens the
// editor pipe, serves an editor-sim that connects (its page events appear on standard output as
// JSON lines), and on SIGTERM stops the session, removes the pipe and exits 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/editor_sim_process.hpp"
#include "drovelith/support/json_reader.hpp"

namespace fs = std::filesystem;
using drovelith::app::testing::SimProcess;
using namespace std::chrono_literals;

namespace {

// Each test gets its own temporary folder and at most one child process. start_program fills pid_
// and out_, next_line cuts the child's output into lines through buffer_, and events_until picks
// the page events out of those lines.
class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/drovelith-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    // Also reached after a failed ASSERT, so a program still running is killed and reaped here.
    // The test for a positive value matters: kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start_program() {
    int out[2];
    // Both pipe ends close in the child at exec, while the copy made on descriptor 1 does not
    // carry the flag and stays open. The parent closes its own write end after the spawn,
    // otherwise reading would never see the end of output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child's complete environment: nothing else of the test's own environment reaches it, so
    // the user's real home and configuration stay out of the run.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + root_.string(), "HOME=" + (root_ / "home").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(), "PATH=/usr/bin:/bin"};
    if (const char* o = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + o);
    if (const char* o = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + o);
    std::vector<char*> envp;
    // envp holds pointers into these strings, so env must not grow or go away before posix_spawn
    // has returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = DROVELITH_PROGRAM;
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }

  // The next line of the program's output, waiting up to `limit`; empty at the end or time-out.
  std::string next_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered text is used before the clock or the pipe is looked at. A read that brings
      // "a\nb\nc" answers "a" and then "b" without another read, and "c" waits for its newline.
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero is the end of the output, reached once the write ends are closed; an unfinished last
      // line stays in buffer_ and is not returned.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The page events (lines that are JSON objects with "event"), until one named `name` arrives.
  std::vector<drovelith::json::Value> events_until(const std::string& name, std::chrono::milliseconds limit) {
    std::vector<drovelith::json::Value> seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (line.empty()) break;
      if (line.front() != '{') continue;
      auto v = drovelith::json::Value::parse(line, nullptr, false);
      if (!v.is_object() || !v.contains("event")) continue;
      seen.push_back(v);
      // The named event is stored before the return, so callers find it with back(). After a
      // time-out the list may hold other events, but the failure is already recorded.
      if (v["event"] == name) return seen;
    }
    ADD_FAILURE() << "no \"" << name << "\" event within " << limit.count() << " ms";
    return seen;
  }

  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST_F(ProgramRun, ServesAnEditorAndStopsCleanlyOnSigterm) {
  start_program();
  auto first = events_until("ipc-server-status", 20s);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back()["payload"], (drovelith::json::Value{{"started", true}, {"error", nullptr}}));
  const fs::path socket = root_ / "drovelith_bridge";
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the socket's place fails the type check.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    SimProcess sim({});
    // Marked connected at once, then with the version and project the editor reported.
    auto events = events_until("ue-connection-changed", 10s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["payload"]["connected"], true);
    drovelith::json::Value with_version;
    // Connection changes without a version are passed over, up to four in all. An event whose
    // version is null leaves with_version null and the loop waits again; one with "5.4.4" ends it.
    for (int i = 0; i < 4 && with_version.is_null(); ++i) {
      auto more = events_until("ue-connection-changed", 10s);
      if (more.empty()) break;
      if (more.back()["payload"]["version"].is_string()) with_version = more.back()["payload"];
    }
    EXPECT_EQ(with_version, (drovelith::json::Value{{"connected", true},
                                                    {"version", "5.4.4"},
                                                    {"projectName", "SimProject"}}));
  }

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  pid_t done = 0;
  // With WNOHANG, waitpid answers 0 while the program runs and its pid once it has ended, so the
  // wait can be given up after 10 s.
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(done, pid_) << "the program did not end within 10 s of SIGTERM";
  // The process is reaped and its number may be given to another one, so TearDown must not signal
  // it.
  pid_ = -1;
  // A program that SIGTERM kills by default action fails here; only a normal exit passes.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the pipe is left behind";
}

}  // namespace
