// The rules every platform's listener shares: name check, access rule before the OS listener,
// and the texts of its failures. Fakes stand in for the platform, plus one case on the real
// Linux binder.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "drovelith/ipc/pipe_listener.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "tests/support/pipe_test_support.hpp"

using namespace drovelith;
using namespace drovelith::ipc;
using drovelith::testing::run_until;
using drovelith::testing::spawn;
using drovelith::testing::TempRuntimeDir;

namespace {

IoError os_error(int e) { return IoError::from_os(std::error_code(e, std::system_category())); }

class FakeSecurity final : public PipeSecurity {};

// Builds a rule, or fails as a Windows descriptor conversion can.
class FakeSecuritySource final : public SecurityDescriptorSource {
 public:
  explicit FakeSecuritySource(bool fail, int* calls) : fail_(fail), calls_(calls) {}
  Result<std::unique_ptr<PipeSecurity>, IoError> build() const override {
    ++*calls_;
    if (fail_) return Err{IoError::custom(IoErrorKind::InvalidData, "the SDDL text does not convert")};
    return std::unique_ptr<PipeSecurity>(std::make_unique<FakeSecurity>());
  }

 private:
  bool fail_;
  int* calls_;
};

struct BinderLog {
  std::vector<std::string> names;
  bool got_fake_security = false;
  int closes = 0;
};

class FakeBoundPipe final : public BoundPipe {
 public:
  explicit FakeBoundPipe(BinderLog* log) : log_(log) {}
  boost::asio::awaitable<Result<std::shared_ptr<PipeConnection>, IoError>> accept() override {
    co_return Err{os_error(ECONNABORTED)};
  }
  void close() override { ++log_->closes; }

 private:
  BinderLog* log_;
};

class FakeBinder final : public PipeBinder {
 public:
  FakeBinder(BinderLog* log, std::optional<IoError> failure) : log_(log), failure_(std::move(failure)) {}
  Result<std::shared_ptr<BoundPipe>, IoError> bind(std::string_view name, const PipeSecurity& security) override {
    log_->names.emplace_back(name);
    log_->got_fake_security = dynamic_cast<const FakeSecurity*>(&security) != nullptr;
    if (failure_) return Err{*failure_};
    return std::shared_ptr<BoundPipe>(std::make_shared<FakeBoundPipe>(log_));
  }

 private:
  BinderLog* log_;
  std::optional<IoError> failure_;
};

struct Fixture {
  BinderLog log;
  int security_calls = 0;
  std::unique_ptr<SecurePipeListener> listener;

  explicit Fixture(bool security_fails = false, std::optional<IoError> bind_failure = std::nullopt) {
    listener = std::make_unique<SecurePipeListener>(std::make_unique<FakeBinder>(&log, std::move(bind_failure)),
                                                    std::make_unique<FakeSecuritySource>(security_fails, &security_calls));
  }
};

std::string accept_error(PipeListener& listener) {
  boost::asio::io_context ctx;
  auto out = spawn(ctx, listener.accept());
  EXPECT_TRUE(run_until(ctx, [&] { return out->done; }));
  if (out->error || !out->value) return "<exception>";
  if (out->value->ok()) return "<connected>";
  return out->value->error().message();
}

}  // namespace

TEST(PipeName, FullPathKeepsTheWindowsForm) {
  EXPECT_EQ(pipe_full_path(kBridgePipeName), R"(\\.\pipe\drovelith_bridge)");
  EXPECT_EQ(kMaxPipeNameLength, 247u);
}

TEST(SecurePipeListener, AFailedSecurityDescriptorFailsTheStartAndCreatesNothing) {
  Fixture f(/*security_fails=*/true);
  auto started = f.listener->start(kBridgePipeName);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ListenerError::Kind::SecurityUnavailable);
  EXPECT_EQ(started.error().message(),
            "Failed to create listener: the pipe's security descriptor could not be built: the SDDL text does not "
            "convert");
  EXPECT_TRUE(f.log.names.empty()) << "the OS listener must not be created without its access rule";
  EXPECT_FALSE(f.listener->is_started());
  EXPECT_EQ(accept_error(*f.listener), "Listener not started");
}

TEST(SecurePipeListener, AFailedSecurityDescriptorStopsTheRealBinderBeforeAnyFile) {
  TempRuntimeDir dir;
  boost::asio::io_context ctx;
  int calls = 0;
  SecurePipeListener listener(make_platform_pipe_binder(PipeOptions{ctx.get_executor()}),
                              std::make_unique<FakeSecuritySource>(true, &calls));
  auto started = listener.start(kBridgePipeName);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ListenerError::Kind::SecurityUnavailable);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.runtime())) << "neither the folder nor the socket may appear";
}

TEST(SecurePipeListener, TheRealBinderRefusesAnAccessRuleOfAnotherPlatform) {
  TempRuntimeDir dir;
  boost::asio::io_context ctx;
  int calls = 0;
  SecurePipeListener listener(make_platform_pipe_binder(PipeOptions{ctx.get_executor()}),
                              std::make_unique<FakeSecuritySource>(false, &calls));
  auto started = listener.start(kBridgePipeName);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "Failed to create listener: the access rule is not one of this platform");
}

TEST(SecurePipeListener, InvalidNamesAreRefusedBeforeAnythingElse) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"", "Invalid name: empty name"},
      {"a/b", "Invalid name: name contains a path separator"},
      {"a\\b", "Invalid name: name contains a path separator"},
      {"..", "Invalid name: name is a relative path component"},
      {".", "Invalid name: name is a relative path component"},
      {std::string("a\x01", 2), "Invalid name: name contains a control character"},
      {std::string("a\0b", 3), "Invalid name: name contains a control character"},
      {std::string(248, 'x'), "Invalid name: name longer than 247 bytes"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto started = f.listener->start(c.name);
    ASSERT_FALSE(started.ok()) << c.text;
    EXPECT_EQ(started.error().kind(), ListenerError::Kind::InvalidName);
    EXPECT_EQ(started.error().message(), c.text);
    EXPECT_EQ(f.security_calls, 0);
    EXPECT_TRUE(f.log.names.empty());
  }
  Fixture longest;
  EXPECT_TRUE(longest.listener->start(std::string(247, 'x')).ok());
}

TEST(SecurePipeListener, StartTwiceCreatesOnceAndStopReleases) {
  Fixture f;
  ASSERT_TRUE(f.listener->start(kBridgePipeName).ok());
  EXPECT_TRUE(f.log.got_fake_security) << "the binder gets the rule the source built";
  ASSERT_TRUE(f.listener->start("another_name").ok());
  EXPECT_EQ(f.log.names, std::vector<std::string>{"drovelith_bridge"});
  EXPECT_EQ(f.security_calls, 1);
  EXPECT_TRUE(f.listener->is_started());

  f.listener->stop();
  f.listener->stop();
  EXPECT_EQ(f.log.closes, 1);
  EXPECT_FALSE(f.listener->is_started());
  EXPECT_EQ(accept_error(*f.listener), "Listener not started");

  ASSERT_TRUE(f.listener->start(kBridgePipeName).ok());
  EXPECT_EQ(f.log.names.size(), 2u);
}

TEST(SecurePipeListener, OsFailuresCarryTheSystemText) {
  const std::string in_use = std::system_category().message(EADDRINUSE) + " (os error " + std::to_string(EADDRINUSE) + ")";
  Fixture refused(false, os_error(EADDRINUSE));
  auto started = refused.listener->start(kBridgePipeName);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ListenerError::Kind::CreateFailed);
  EXPECT_EQ(started.error().message(), "Failed to create listener: " + in_use);
  EXPECT_FALSE(refused.listener->is_started());

  Fixture f;
  ASSERT_TRUE(f.listener->start(kBridgePipeName).ok());
  const std::string aborted =
      std::system_category().message(ECONNABORTED) + " (os error " + std::to_string(ECONNABORTED) + ")";
  EXPECT_EQ(accept_error(*f.listener), "Accept failed: " + aborted);
}
