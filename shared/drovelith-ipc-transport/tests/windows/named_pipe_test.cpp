// The editor pipe on Windows, through the real named pipe: the listener and a client in one
// process, on one io_context. Runs on Windows and under wine; what wine cannot show is skipped
// with the reason.
#include <gtest/gtest.h>

// Asio before windows.h: it needs winsock2.h ahead of the older winsock.h that windows.h brings.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovelith/ipc/framed_stream.hpp"
#include "drovelith/ipc/pipe_listener.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/ipc/windows_pipe.hpp"
#include "drovelith/support/random.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace asio = boost::asio;
using namespace drovelith::ipc;
using drovelith::Err;
using drovelith::ManualSteadyClock;
using drovelith::Result;

namespace {

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string unique_pipe_name() {
  std::uint8_t rnd[6];
  drovelith::fill_random_bytes(rnd);
  std::string name = "drovelith_test_";
  static constexpr char hex[] = "0123456789abcdef";
  for (std::uint8_t b : rnd) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 0x0F]);
  }
  return name;
}

std::wstring wide_path(const std::string& name) {
  const std::string path = pipe_full_path(name);
  return std::wstring(path.begin(), path.end());  // test names are ASCII
}

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
std::shared_ptr<Outcome<T>> spawn(asio::io_context& ctx, asio::awaitable<T> a) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](asio::awaitable<T> a, std::shared_ptr<Outcome<T>> out) -> asio::awaitable<void> {
    out->value.emplace(co_await std::move(a));
  };
  asio::co_spawn(ctx, body(std::move(a), out), [out](std::exception_ptr e) {
    out->error = e;
    out->done = true;
  });
  return out;
}

// Runs `ctx` until `pred()` holds; false after `limit` of real time (a guard against a hang, not
// a timing check).
bool run_until(asio::io_context& ctx, const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

// Sends each payload as a frame; true when all went out. (Free functions rather than lambdas:
// a coroutine lambda's captures die with the lambda object.)
asio::awaitable<bool> send_frames(FramedWriter& writer, std::vector<const std::vector<std::uint8_t>*> payloads) {
  for (const auto* p : payloads) {
    auto sent = co_await writer.send(*p, std::chrono::seconds(10));
    if (!sent) co_return false;
  }
  co_return true;
}

// Receives up to `count` frames, stopping at the first failure.
asio::awaitable<std::vector<Frame>> receive_frames(FramedReader& reader, int count) {
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) {
    auto f = co_await reader.receive(std::nullopt);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  co_return frames;
}

using Accepted = Result<std::shared_ptr<PipeConnection>, ListenerError>;
using Read = Result<StreamOutcome, IoError>;

class WindowsNamedPipe : public ::testing::Test {
 protected:
  PipeOptions options() { return PipeOptions{ctx_.get_executor(), clock_}; }

  std::unique_ptr<PipeListener> started_listener() {
    auto listener = make_pipe_listener(options());
    auto started = listener->start(name_);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    return listener;
  }

  // Starts an accept, connects a client and gives both ends. REQUIRES: `listener` started.
  std::pair<std::shared_ptr<PipeConnection>, std::shared_ptr<PipeConnection>> connect_pair(PipeListener& listener) {
    auto accepted = spawn(ctx_, listener.accept());
    auto client = connect_pipe(options(), name_);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().debug());
    EXPECT_TRUE(run_until(ctx_, [&] { return accepted->done; }));
    if (!accepted->value || !accepted->value->ok() || !client.ok()) return {};
    return {**accepted->value, *client};
  }

  Read read_once(PipeReader& reader, std::vector<std::uint8_t>& buffer, Deadline deadline = std::nullopt) {
    auto r = spawn(ctx_, reader.read_some(buffer, deadline));
    EXPECT_TRUE(run_until(ctx_, [&] { return r->done; }));
    if (!r->value) return Err{IoError::custom(IoErrorKind::Other, "the read did not finish")};
    return std::move(*r->value);
  }

  Read write_once(PipeWriter& writer, const std::vector<std::uint8_t>& bytes) {
    const asio::const_buffer buffers[] = {asio::buffer(bytes)};
    auto w = spawn(ctx_, writer.write_all(buffers, std::nullopt));
    EXPECT_TRUE(run_until(ctx_, [&] { return w->done; }));
    if (!w->value) return Err{IoError::custom(IoErrorKind::Other, "the write did not finish")};
    return std::move(*w->value);
  }

  asio::io_context ctx_;
  const drovelith::SteadyClock* clock_ = &drovelith::system_steady_clock();
  const std::string name_ = unique_pipe_name();
};

TEST(WindowsPipeSecurity, TheDescriptorGivesTheUserFullAccessAndNoOneElseAny) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid.ok()) << sid.error().debug();
  EXPECT_EQ(sid->rfind(L"S-1-", 0), 0u);
  EXPECT_EQ(pipe_sddl_for_account(*sid), L"D:P(A;;GA;;;" + *sid + L")");

  auto built = make_platform_security_source()->build();
  ASSERT_TRUE(built.ok()) << built.error().debug();
  const auto* security = dynamic_cast<const WindowsPipeSecurity*>(built->get());
  ASSERT_NE(security, nullptr);
  auto* descriptor = const_cast<void*>(security->descriptor());

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries must not widen the access";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a NULL DACL would let everyone in";
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
  PSID expected = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(sid->c_str(), &expected));
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), expected));
  ::LocalFree(expected);
}

TEST_F(WindowsNamedPipe, AFaultySecurityTextFailsTheStartAndCreatesNoPipe) {
  SecurePipeListener listener(make_platform_pipe_binder(options()),
                              make_sddl_security_source(L"D:P(A;;GA;;;S-1-not-a-sid)"));
  auto started = listener.start(name_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ListenerError::Kind::SecurityUnavailable);
  EXPECT_EQ(started.error().message().rfind(
                "Failed to create listener: the pipe's security descriptor could not be built: ", 0),
            0u)
      << started.error().message();
  EXPECT_FALSE(listener.is_started());
  // Nothing was created under the name, with default security or any other.
  HANDLE h = ::CreateFileW(wide_path(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

TEST_F(WindowsNamedPipe, ThePipeHasTheAgreedSettingsAndAccessRule) {
  auto listener = started_listener();
  HANDLE client = ::CreateFileW(wide_path(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();

  DWORD flags = 0, out_size = 0, in_size = 0, max_instances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(client, &flags, &out_size, &in_size, &max_instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u) << "byte stream";
  EXPECT_EQ(flags & PIPE_SERVER_END, 0u);
  EXPECT_EQ(out_size, kPipeBufferBytes);
  EXPECT_EQ(in_size, kPipeBufferBytes);
  // Windows answers the unlimited count as 255, wine as 0xFFFFFFFF.
  EXPECT_TRUE(max_instances == PIPE_UNLIMITED_INSTANCES || (running_under_wine() && max_instances == 0xFFFFFFFFu))
      << max_instances;
  DWORD state = 0;
  ASSERT_TRUE(::GetNamedPipeHandleStateW(client, &state, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(state & (PIPE_READMODE_MESSAGE | PIPE_NOWAIT), 0u) << "byte read mode, blocking";

  // The pipe carries the descriptor: read back, its DACL has the one entry for this user.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor);
  ::CloseHandle(client);
  ASSERT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ::LocalFree(descriptor);
}

TEST_F(WindowsNamedPipe, FramesTravelBothWaysThroughTheRealPipe) {
  auto listener = started_listener();
  auto [server, client] = connect_pair(*listener);
  ASSERT_TRUE(server && client);

  // Frames far larger than the 512-byte pipe buffers, in both directions at once.
  const std::vector<std::uint8_t> big = pattern(1 << 20, 7);
  const std::vector<std::uint8_t> small = pattern(3, 1);
  FramedWriter client_out(client->writer(), *clock_);
  FramedReader server_in(server->reader(), *clock_);
  FramedWriter server_out(server->writer(), *clock_);
  FramedReader client_in(client->reader(), *clock_);

  auto send_up = spawn(ctx_, send_frames(client_out, {&big, &small}));
  auto send_down = spawn(ctx_, send_frames(server_out, {&small, &big}));
  auto up = spawn(ctx_, receive_frames(server_in, 2));
  auto down = spawn(ctx_, receive_frames(client_in, 2));
  ASSERT_TRUE(run_until(ctx_, [&] { return send_up->done && send_down->done && up->done && down->done; }));
  EXPECT_TRUE(send_up->value.value_or(false));
  EXPECT_TRUE(send_down->value.value_or(false));
  ASSERT_EQ(up->value->size(), 2u);
  EXPECT_EQ((*up->value)[0], big);
  EXPECT_EQ((*up->value)[1], small);
  ASSERT_EQ(down->value->size(), 2u);
  EXPECT_EQ((*down->value)[0], small);
  EXPECT_EQ((*down->value)[1], big);
}

TEST_F(WindowsNamedPipe, EachSideSeesTheOthersEnd) {
  auto listener = started_listener();
  std::vector<std::uint8_t> buffer(64);
  {
    // The client goes: the server reads its last bytes, then the end of the stream.
    auto [server, client] = connect_pair(*listener);
    ASSERT_TRUE(server && client);
    ASSERT_TRUE(write_once(*client->writer(), {1, 2, 3}).ok());
    client->close();
    auto first = read_once(*server->reader(), buffer);
    ASSERT_TRUE(first.ok()) << first.error().debug();
    EXPECT_EQ(*first, (StreamOutcome{StreamStatus::Done, 3}));
    auto end = read_once(*server->reader(), buffer);
    ASSERT_TRUE(end.ok()) << end.error().debug();
    EXPECT_EQ(end->status, StreamStatus::EndOfStream);
    FramedReader framed(server->reader(), *clock_);
    auto closed = spawn(ctx_, framed.receive(std::nullopt));
    ASSERT_TRUE(run_until(ctx_, [&] { return closed->done; }));
    ASSERT_FALSE(closed->value->ok());
    EXPECT_EQ(closed->value->error().message(), "Connection closed");
  }
  {
    // The server goes: the client reads the end; a write then fails with the system's error.
    auto [server, client] = connect_pair(*listener);
    ASSERT_TRUE(server && client);
    server->close();
    auto end = read_once(*client->reader(), buffer);
    ASSERT_TRUE(end.ok()) << end.error().debug();
    EXPECT_EQ(end->status, StreamStatus::EndOfStream);
    auto write = write_once(*client->writer(), {9});
    ASSERT_FALSE(write.ok());
    EXPECT_TRUE(write.error().is_os_error()) << write.error().debug();
    EXPECT_TRUE(write.error().kind() == IoErrorKind::BrokenPipe || write.error().kind() == IoErrorKind::NotConnected)
        << write.error().debug();
    EXPECT_NE(write.error().message().find(" (os error "), std::string::npos);
  }
  {
    // Closing one's own end ends one's own pending read with an error.
    auto [server, client] = connect_pair(*listener);
    ASSERT_TRUE(server && client);
    auto pending = spawn(ctx_, server->reader()->read_some(buffer, std::nullopt));
    run_until(ctx_, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(pending->done);
    server->close();
    ASSERT_TRUE(run_until(ctx_, [&] { return pending->done; }));
    ASSERT_TRUE(pending->value.has_value());
    ASSERT_FALSE(pending->value->ok()) << static_cast<int>((*pending->value)->status) << " " << (*pending->value)->bytes;
    EXPECT_EQ(pending->value->error().os_code().value(), ERROR_OPERATION_ABORTED) << pending->value->error().debug();
  }
}

TEST_F(WindowsNamedPipe, AReadDeadlineEndsTheWaitAndTheConnectionGoesOn) {
  ManualSteadyClock manual;
  clock_ = &manual;
  auto listener = started_listener();
  auto [server, client] = connect_pair(*listener);
  ASSERT_TRUE(server && client);
  std::vector<std::uint8_t> buffer(16);
  auto waiting = spawn(ctx_, server->reader()->read_some(buffer, manual.deadline_after(std::chrono::milliseconds(100))));
  run_until(ctx_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(waiting->done);
  manual.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(run_until(ctx_, [&] { return waiting->done; }));
  ASSERT_TRUE(waiting->value->ok()) << waiting->value->error().debug();
  EXPECT_EQ(**waiting->value, (StreamOutcome{StreamStatus::Deadline, 0}));

  ASSERT_TRUE(write_once(*client->writer(), {5, 6}).ok());
  auto after = read_once(*server->reader(), buffer);
  ASSERT_TRUE(after.ok()) << after.error().debug();
  EXPECT_EQ(*after, (StreamOutcome{StreamStatus::Done, 2}));
}

TEST_F(WindowsNamedPipe, TheNextInstanceWaitsAssoonAsAClientIsAccepted) {
  auto listener = started_listener();
  auto [server1, client1] = connect_pair(*listener);
  ASSERT_TRUE(server1 && client1);
  // The second client connects before the second accept begins: an instance already waits.
  auto client2 = connect_pipe(options(), name_);
  ASSERT_TRUE(client2.ok()) << client2.error().debug();
  auto accepted = spawn(ctx_, listener->accept());
  ASSERT_TRUE(run_until(ctx_, [&] { return accepted->done; }));
  ASSERT_TRUE(accepted->value->ok()) << accepted->value->error().message();
  auto server2 = **accepted->value;

  ASSERT_TRUE(write_once(*client1->writer(), {1}).ok());
  ASSERT_TRUE(write_once(*(*client2)->writer(), {2, 2}).ok());
  std::vector<std::uint8_t> buffer(8);
  auto from1 = read_once(*server1->reader(), buffer);
  ASSERT_TRUE(from1.ok());
  EXPECT_EQ(from1->bytes, 1u);
  EXPECT_EQ(buffer[0], 1);
  auto from2 = read_once(*server2->reader(), buffer);
  ASSERT_TRUE(from2.ok());
  EXPECT_EQ(from2->bytes, 2u);
  EXPECT_EQ(buffer[0], 2);
}

TEST_F(WindowsNamedPipe, AClientThatLeftBeforeTheAcceptIsPassedOver) {
  auto listener = started_listener();
  HANDLE gone = ::CreateFileW(wide_path(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(gone, INVALID_HANDLE_VALUE) << ::GetLastError();
  ::CloseHandle(gone);

  auto accepted = spawn(ctx_, listener->accept());
  run_until(ctx_, [] { return false; }, std::chrono::milliseconds(50));
  auto client = connect_pipe(options(), name_);
  ASSERT_TRUE(client.ok()) << client.error().debug();
  ASSERT_TRUE(run_until(ctx_, [&] { return accepted->done; }));
  ASSERT_TRUE(accepted->value->ok()) << accepted->value->error().message();
  ASSERT_TRUE(write_once(*(*client)->writer(), {4, 2}).ok());
  std::vector<std::uint8_t> buffer(8);
  auto got = read_once(*(**accepted->value)->reader(), buffer);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(*got, (StreamOutcome{StreamStatus::Done, 2})) << "the accepted connection is the live client's";
}

TEST_F(WindowsNamedPipe, StopEndsAPendingAcceptAndFreesTheNameAtOnce) {
  auto listener = started_listener();
  auto accepted = spawn(ctx_, listener->accept());
  run_until(ctx_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(accepted->done);
  listener->stop();
  // Before the cancelled accept has even run again, the name is free for a new first instance.
  auto again = make_pipe_listener(options());
  auto restarted = again->start(name_);
  EXPECT_TRUE(restarted.ok()) << restarted.error().message();

  ASSERT_TRUE(run_until(ctx_, [&] { return accepted->done; }));
  ASSERT_TRUE(accepted->value.has_value());
  ASSERT_FALSE(accepted->value->ok());
  EXPECT_EQ(accepted->value->error().kind(), ListenerError::Kind::AcceptFailed);
  EXPECT_EQ(accepted->value->error().message().rfind("Accept failed: ", 0), 0u);

  again->stop();
  auto nobody = connect_pipe(options(), name_);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().kind(), IoErrorKind::NotFound) << nobody.error().debug();
}

TEST_F(WindowsNamedPipe, ASecondListenerOfTheSameNameIsRefused) {
  auto first = started_listener();
  auto second = make_pipe_listener(options());
  auto started = second->start(name_);
  if (started.ok() && running_under_wine()) {
    GTEST_SKIP() << "wine creates a first pipe instance of a name that is taken (the first-instance flag is not "
                    "enforced), so the refusal can only be seen on Windows";
  }
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), ListenerError::Kind::CreateFailed);
  EXPECT_EQ(started.error().message().rfind("Failed to create listener: ", 0), 0u);
  EXPECT_EQ(started.error().io_error().kind(), IoErrorKind::PermissionDenied) << started.error().io_error().debug();
}

TEST_F(WindowsNamedPipe, AnotherAccountIsRefusedByTheAccessRule) {
  auto listener = started_listener();
  // The anonymous account stands in for another user: the DACL names only this one.
  if (!::ImpersonateAnonymousToken(::GetCurrentThread())) {
    const DWORD error = ::GetLastError();
    if (running_under_wine()) {
      GTEST_SKIP() << "wine runs every process as one account and cannot act as another one "
                      "(ImpersonateAnonymousToken fails), so the DACL's refusal can only be seen on Windows";
    }
    FAIL() << "ImpersonateAnonymousToken failed: " << error;
  }
  HANDLE h = ::CreateFileW(wide_path(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  const DWORD error = ::GetLastError();
  ::RevertToSelf();
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (h != INVALID_HANDLE_VALUE && running_under_wine()) {
    GTEST_SKIP() << "wine runs every process as one account and does not check a pipe's DACL against another "
                    "account, so the refusal can only be seen on Windows";
  }
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(WindowsNamedPipeLimits, RemoteClientsAreRejected) {
  GTEST_SKIP() << "a remote client needs a second machine (and wine has no network named pipes); the pipe is "
                  "created with PIPE_REJECT_REMOTE_CLIENTS";
}

}  // namespace
