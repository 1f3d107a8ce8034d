// The Linux editor pipe on real Unix-domain sockets in a private runtime folder per test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "tests/support/pipe_test_support.hpp"

using namespace drovelith;
using namespace drovelith::ipc;
using drovelith::testing::RawClient;
using drovelith::testing::run_until;
using drovelith::testing::spawn;
using drovelith::testing::TempRuntimeDir;
namespace fs = std::filesystem;

namespace {

std::string os_text(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A plain listening socket at `path`, as a process that does not take our lock would make.
int raw_listener(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

class UnixPipe : public ::testing::Test {
 protected:
  TempRuntimeDir dir;
  boost::asio::io_context ctx;
  PipeOptions options{ctx.get_executor()};
  fs::path socket_path() const { return dir.runtime() / "drovelith_bridge"; }

  // Accepts one client on `listener` while `connect` runs; the accepted connection or null.
  std::shared_ptr<PipeConnection> accept_one(PipeListener& listener, const std::function<void()>& connect) {
    auto out = spawn(ctx, listener.accept());
    connect();
    EXPECT_TRUE(run_until(ctx, [&] { return out->done; }));
    if (!out->value || !out->value->ok()) {
      ADD_FAILURE() << (out->value ? out->value->error().message() : "exception");
      return nullptr;
    }
    return **out->value;
  }
};

}  // namespace

TEST_F(UnixPipe, StartMakesAPrivateFolderAndSocketAndStopRemovesTheSocket) {
  EXPECT_EQ(pipe_os_address(kBridgePipeName), socket_path().string());
  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());

  EXPECT_TRUE(S_ISDIR(mode_of(dir.runtime())));
  EXPECT_EQ(mode_of(dir.runtime()) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
  EXPECT_EQ(mode_of(socket_path()) & 07777, 0600u);

  listener->stop();
  EXPECT_FALSE(fs::exists(socket_path()));
  RawClient late(socket_path());
  EXPECT_FALSE(late.connected());
}

TEST_F(UnixPipe, AnUnsafeRuntimeFolderIsRefused) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string text;
  };
  const std::string folder = dir.runtime().string();
  std::vector<Case> cases = {
      {"open to others", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); },
       "runtime folder " + folder + " is open to other users (mode 0755)"},
      {"group access", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0710); },
       "runtime folder " + folder + " is open to other users (mode 0710)"},
      {"symbolic link",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "real");
         ::chmod((p.parent_path() / "real").c_str(), 0700);
         fs::create_directory_symlink(p.parent_path() / "real", p);
       },
       "runtime folder " + folder + " is a symbolic link"},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "runtime folder " + folder + " is not a directory"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another owner",
                     [](const fs::path& p) {
                       fs::create_directory(p);
                       ::chmod(p.c_str(), 0700);
                       EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     "runtime folder " + folder + " is owned by uid 65534, not 0"});
  }
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(dir.runtime(), ignored);
    fs::remove_all(dir.root() / "real", ignored);
    c.make(dir.runtime());
    auto listener = make_pipe_listener(options);
    auto started = listener->start(kBridgePipeName);
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(started.error().kind(), ListenerError::Kind::CreateFailed) << c.what;
    EXPECT_EQ(started.error().message(), "Failed to create listener: " + c.text) << c.what;
    EXPECT_FALSE(fs::exists(dir.root() / "real" / "drovelith_bridge")) << c.what;
    EXPECT_FALSE(fs::exists(dir.runtime() / "drovelith_bridge", ignored)) << c.what;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the other-owner case needs root to chown the folder";
}

TEST_F(UnixPipe, TheFolderFallsBackToTmpWithoutAnAbsoluteRuntimeDir) {
  const std::string fallback = "/tmp/drovelith-" + std::to_string(::geteuid()) + "/drovelith_bridge";
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(pipe_os_address(kBridgePipeName), fallback);
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(pipe_os_address(kBridgePipeName), fallback);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(pipe_os_address(kBridgePipeName), fallback);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7//", 1);
  EXPECT_EQ(pipe_os_address(kBridgePipeName), "/run/user/7/drovelith_bridge");
}

TEST_F(UnixPipe, ASocketPathTooLongForTheAddressIsRefused) {
  const fs::path deep = dir.root() / std::string(120, 'd');
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto listener = make_pipe_listener(options);
  auto started = listener->start(kBridgePipeName);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "Failed to create listener: socket path longer than 107 bytes: " + (deep / "drovelith_bridge").string());
}

TEST_F(UnixPipe, ASecondListenerIsRefusedWhileTheFirstLives) {
  auto first = make_pipe_listener(options);
  ASSERT_TRUE(first->start(kBridgePipeName).ok());
  const ino_t inode = inode_of(socket_path());

  auto second = make_pipe_listener(options);
  auto refused = second->start(kBridgePipeName);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to create listener: " + os_text(EADDRINUSE));
  EXPECT_EQ(inode_of(socket_path()), inode) << "the first listener's socket stays in place";

  // The refusal reached nobody: the first listener has no client queued, and still serves one.
  auto accepted = spawn(ctx, first->accept());
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(accepted->done);
  RawClient client(socket_path());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(run_until(ctx, [&] { return accepted->done; }));
  EXPECT_TRUE(accepted->value && accepted->value->ok());
  first->stop();
  ASSERT_TRUE(second->start(kBridgePipeName).ok()) << "the name is free once the first has stopped";
}

TEST_F(UnixPipe, ASocketThatStillAnswersIsALiveOwner) {
  fs::create_directory(dir.runtime());
  ::chmod(dir.runtime().c_str(), 0700);
  const int foreign = raw_listener(socket_path());
  const ino_t inode = inode_of(socket_path());

  auto listener = make_pipe_listener(options);
  auto refused = listener->start(kBridgePipeName);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to create listener: " + os_text(EADDRINUSE));
  EXPECT_EQ(inode_of(socket_path()), inode);
  ::close(foreign);
}

TEST_F(UnixPipe, AStaleSocketFileIsReplaced) {
  fs::create_directory(dir.runtime());
  ::chmod(dir.runtime().c_str(), 0700);
  ::close(raw_listener(socket_path()));  // its owner died without removing the file
  ASSERT_TRUE(fs::exists(socket_path()));
  RawClient refused(socket_path());
  ASSERT_EQ(refused.connect_error(), ECONNREFUSED);

  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  std::unique_ptr<RawClient> client;
  auto conn = accept_one(*listener, [&] { client = std::make_unique<RawClient>(socket_path()); });
  ASSERT_TRUE(client->connected());
  EXPECT_NE(conn, nullptr);
}

TEST_F(UnixPipe, AFileThatIsNotASocketIsLeftAlone) {
  fs::create_directory(dir.runtime());
  ::chmod(dir.runtime().c_str(), 0700);
  std::ofstream(socket_path()) << "keep me";
  auto listener = make_pipe_listener(options);
  auto refused = listener->start(kBridgePipeName);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Failed to create listener: " + socket_path().string() + " exists and is not a socket");
  std::ifstream in(socket_path());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(UnixPipe, StopEndsAPendingAccept) {
  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  auto out = spawn(ctx, listener->accept());
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(out->done);
  listener->stop();
  ASSERT_TRUE(run_until(ctx, [&] { return out->done; }));
  ASSERT_TRUE(out->value && !out->value->ok());
  EXPECT_EQ(out->value->error().kind(), ListenerError::Kind::AcceptFailed);
  EXPECT_EQ(out->value->error().message(), "Accept failed: " + os_text(ECANCELED));
}

TEST_F(UnixPipe, AcceptedConnectionCarriesBytesBothWaysUntilThePeerEnds) {
  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  std::unique_ptr<RawClient> client;
  auto conn = accept_one(*listener, [&] { client = std::make_unique<RawClient>(socket_path()); });
  ASSERT_NE(conn, nullptr);

  const std::array<std::uint8_t, 3> head{1, 2, 3};
  const std::array<std::uint8_t, 2> tail{4, 5};
  const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(head), boost::asio::buffer(tail)};
  auto wrote = spawn(ctx, conn->writer()->write_all(pieces, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return wrote->done; }));
  ASSERT_TRUE(wrote->value && wrote->value->ok());
  EXPECT_EQ((*wrote->value)->bytes, 5u);
  EXPECT_EQ(client->recv_exact(5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  ASSERT_TRUE(client->send_all({9, 8}));
  std::array<std::uint8_t, 16> buf{};
  auto read = spawn(ctx, conn->reader()->read_some(buf, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return read->done; }));
  ASSERT_TRUE(read->value && read->value->ok());
  EXPECT_EQ(**read->value, (StreamOutcome{StreamStatus::Done, 2}));
  EXPECT_EQ(buf[0], 9);

  client->close();
  auto end = spawn(ctx, conn->reader()->read_some(buf, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return end->done; }));
  ASSERT_TRUE(end->value && end->value->ok());
  EXPECT_EQ((*end->value)->status, StreamStatus::EndOfStream);
}

TEST_F(UnixPipe, ClosingTheConnectionEndsAPendingRead) {
  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  std::unique_ptr<RawClient> client;
  auto conn = accept_one(*listener, [&] { client = std::make_unique<RawClient>(socket_path()); });
  ASSERT_NE(conn, nullptr);
  std::array<std::uint8_t, 16> buf{};
  auto read = spawn(ctx, conn->reader()->read_some(buf, std::nullopt));
  drovelith::testing::drain(ctx);
  conn->close();
  ASSERT_TRUE(run_until(ctx, [&] { return read->done; }));
  ASSERT_TRUE(read->value && !read->value->ok());
  EXPECT_EQ(read->value->error().message(), os_text(ECANCELED));
  EXPECT_TRUE(client->recv_exact(1).empty()) << "the client sees the end of the stream";
}

// Reads are persistent: a read whose deadline passes leaves its OS read in progress, the bytes it
// brings wait for the next read, and one alarm serves every deadline of the half without firing
// a later read early.
TEST_F(UnixPipe, AReadWhoseDeadlinePassesLosesNoByteAndEachReadEndsAtItsOwnDeadline) {
  using namespace std::chrono_literals;
  ManualSteadyClock manual;
  PipeOptions timed{ctx.get_executor(), &manual};
  auto listener = make_pipe_listener(timed);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  std::unique_ptr<RawClient> client;
  auto conn = accept_one(*listener, [&] { client = std::make_unique<RawClient>(socket_path()); });
  ASSERT_NE(conn, nullptr);
  auto reader = conn->reader();

  // The first read ends early; its deadline's alarm is left armed.
  ASSERT_TRUE(client->send_all({1}));
  auto first = spawn(ctx, reader->read_held(16, manual.deadline_after(100ms)));
  ASSERT_TRUE(run_until(ctx, [&] { return first->done; }));
  ASSERT_TRUE(first->value && first->value->ok());
  EXPECT_EQ(std::vector<std::uint8_t>((*first->value)->bytes.begin(), (*first->value)->bytes.end()),
            std::vector<std::uint8_t>{1});

  // The second waits past the first's deadline and ends at its own.
  manual.advance(60ms);
  auto second = spawn(ctx, reader->read_held(16, manual.deadline_after(100ms)));
  drovelith::testing::drain(ctx);
  manual.advance(50ms);  // the alarm of the first deadline goes off
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(second->done) << "a later read does not end at an earlier read's deadline";
  manual.advance(49ms);
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(second->done);
  manual.advance(1ms);
  ASSERT_TRUE(run_until(ctx, [&] { return second->done; }));
  ASSERT_TRUE(second->value && second->value->ok());
  EXPECT_EQ((*second->value)->status, StreamStatus::Deadline);

  // The OS read went on: bytes sent now reach the next reads, copied or held, none lost.
  ASSERT_TRUE(client->send_all({7, 8, 9}));
  std::array<std::uint8_t, 1> one{};
  auto copied = spawn(ctx, reader->read_some(one, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return copied->done; }));
  ASSERT_TRUE(copied->value && copied->value->ok());
  EXPECT_EQ(**copied->value, (StreamOutcome{StreamStatus::Done, 1}));
  EXPECT_EQ(one[0], 7);
  auto rest = spawn(ctx, reader->read_held(16, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return rest->done; }));
  ASSERT_TRUE(rest->value && rest->value->ok());
  EXPECT_EQ(std::vector<std::uint8_t>((*rest->value)->bytes.begin(), (*rest->value)->bytes.end()),
            (std::vector<std::uint8_t>{8, 9}));

  // Closing while a read that gave up still has its OS read in progress ends that read, and
  // the next read reports the close instead of waiting.
  auto gave_up = spawn(ctx, reader->read_held(16, manual.deadline_after(100ms)));
  drovelith::testing::drain(ctx);
  manual.advance(100ms);
  ASSERT_TRUE(run_until(ctx, [&] { return gave_up->done; }));
  EXPECT_EQ((*gave_up->value)->status, StreamStatus::Deadline);
  conn->close();
  auto after = spawn(ctx, reader->read_held(16, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return after->done; }));
  ASSERT_TRUE(after->value && !after->value->ok());
  EXPECT_EQ(after->value->error().message(), os_text(ECANCELED));
  EXPECT_EQ(manual.pending_alarms(), 0u) << "a closed connection times nothing";
}

TEST_F(UnixPipe, ConnectPipeReachesTheListener) {
  auto missing = connect_pipe(options, kBridgePipeName);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);

  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  std::shared_ptr<PipeConnection> client;
  auto server = accept_one(*listener, [&] {
    auto c = connect_pipe(options, kBridgePipeName);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = *c;
  });
  ASSERT_NE(server, nullptr);
  const std::array<std::uint8_t, 1> byte{42};
  const std::array<boost::asio::const_buffer, 1> piece{boost::asio::buffer(byte)};
  auto wrote = spawn(ctx, client->writer()->write_all(piece, std::nullopt));
  std::array<std::uint8_t, 4> buf{};
  auto read = spawn(ctx, server->reader()->read_some(buf, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return wrote->done && read->done; }));
  ASSERT_TRUE(read->value && read->value->ok());
  EXPECT_EQ(buf[0], 42);
}

TEST_F(UnixPipe, APeerOfAnotherUserIsClosedAndAcceptingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the foreign client is a child that switches to uid 65534";
  auto listener = make_pipe_listener(options);
  ASSERT_TRUE(listener->start(kBridgePipeName).ok());
  // Loosen the modes after the start, so that the foreign client gets as far as the peer check.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.runtime().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);

  auto accepted = spawn(ctx, listener->accept());
  const std::string path = socket_path().string();
  const pid_t child = drovelith::testing::connect_as_other_user(path);
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_TRUE(run_until(ctx, [&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign client must be closed at once";
  drovelith::testing::drain(ctx);
  EXPECT_FALSE(accepted->done) << "the foreign client is not handed over";

  RawClient own(socket_path());
  ASSERT_TRUE(own.connected());
  ASSERT_TRUE(run_until(ctx, [&] { return accepted->done; }));
  ASSERT_TRUE(accepted->value && accepted->value->ok()) << "accepting goes on after the refusal";
}
