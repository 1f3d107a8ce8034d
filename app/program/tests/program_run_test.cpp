// The program as a user starts it: in private configuration and runtime folders it opens the
// editor pipe, serves an editor-sim that connects (its page events appear on standard output as
// JSON lines), and on SIGTERM stops the session, removes the pipe and exits 0.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_environment.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
using drovelith::testing::ChildProcess;
using drovelith::testing::SimProcess;
using namespace std::chrono_literals;

namespace {

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("drovelith-run");
    root_ = env_->root();
    fs::create_directories(root_ / "home");
    // editor-sim runs in this process's environment and looks for the pipe here.
    env_->set("XDG_RUNTIME_DIR", root_.string());
  }
  void TearDown() override {
    program_.reset();
    env_.reset();
  }

  void start_program() {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + root_.string(), "HOME=" + (root_ / "home").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(), "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    program_.emplace(DROVELITH_PROGRAM, std::vector<std::string>{}, std::move(env),
                     ChildProcess::Output::JsonAmongText);
  }

  // Waits for the next page event named `name`; its payload, or null when none came.
  json::Value next_event(const std::string& name, std::chrono::milliseconds limit = 20s) {
    json::Value payload;
    const bool seen = program_->wait_line(
        [&](const json::Value& line) {
          if (line.value("event", "") != name) return false;
          payload = line.value("payload", json::Value());
          return true;
        },
        limit);
    EXPECT_TRUE(seen) << "no \"" << name << "\" event within " << limit.count() << " ms";
    return payload;
  }

  std::optional<drovelith::testing::TempEnvironment> env_;
  fs::path root_;
  std::optional<ChildProcess> program_;
};

TEST_F(ProgramRun, ServesAnEditorAndStopsCleanlyOnSigterm) {
  start_program();
  EXPECT_EQ(next_event("ipc-server-status"), (json::Value{{"started", true}, {"error", nullptr}}));
  const fs::path socket = root_ / "drovelith_bridge";
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    SimProcess sim({});
    // Marked connected at once, then with the version and project the editor reported.
    EXPECT_EQ(next_event("ue-connection-changed"),
              (json::Value{{"connected", true}, {"version", nullptr}, {"projectName", nullptr}}));
    EXPECT_EQ(next_event("ue-connection-changed"),
              (json::Value{{"connected", true}, {"version", "5.4.4"}, {"projectName", "SimProject"}}));
  }

  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(program_->exit_code(10s), 0) << "the program did not end cleanly within 10 s of SIGTERM";
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the pipe is left behind";
}

}  // namespace
