#include "drovelith/support/stderr_lines.hpp"

#include <gtest/gtest.h>

// The case swaps file descriptor 2 for a POSIX pipe; the Windows build has neither.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace drovelith {
namespace {

// Standard error is a pipe that nobody reads while 300 KB of lines are written, far more than
// the pipe holds: every call returns at once, and once the pipe is read the lines come out whole
// and in order.
TEST(StderrLines, AReaderThatDoesNotReadHoldsUpNoCaller) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  std::fflush(stderr);
  ASSERT_EQ(::dup2(pipe_fds[1], 2), 2);

  std::string expected;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x');
    write_stderr_line(line);
    expected += line + "\n";
  }
  const auto took = std::chrono::steady_clock::now() - started;

  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char chunk[65536];
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  EXPECT_LT(took, std::chrono::seconds(1)) << "a caller waited for the pipe";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "lines lost or out of order";
}

}  // namespace
}  // namespace drovelith
#endif
