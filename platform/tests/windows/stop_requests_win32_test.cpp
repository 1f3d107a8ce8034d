// The stop requests Windows sends a program's window, sent to the watch's real hidden window
// from this process: which of them ask the program to stop, and that the session's end is held
// until the program has stopped.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/stop_requests.hpp"

namespace drovelith::platform {
namespace {

using namespace std::chrono_literals;

LRESULT send(HWND window, UINT message, WPARAM wparam) {
  DWORD_PTR result = 0;
  EXPECT_NE(::SendMessageTimeoutW(window, message, wparam, 0, SMTO_ABORTIFHUNG, 10000, &result), 0);
  return static_cast<LRESULT>(result);
}

TEST(StopRequestsWin32, OnlyACloseOrTheSessionsEndAsksToStop) {
  std::atomic<int> asked{0};
  StopRequestWatch watch([&] { ++asked; });
  const HWND window = watch.window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow()) << "not a top-level window";

  struct Case {
    const char* name;
    UINT message;
    WPARAM wparam;
    LRESULT answer;
    int asked;  // in all, after this message
  } cases[] = {
      {"the session's end asked about: agreed, no stop yet", WM_QUERYENDSESSION, 0, TRUE, 0},
      {"the session's end cancelled", WM_ENDSESSION, FALSE, 0, 0},
      {"a close, as taskkill posts it", WM_CLOSE, 0, 0, 1},
      {"a second close: the window is still there", WM_CLOSE, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(window, c.message, c.wparam), c.answer);
    EXPECT_EQ(asked.load(), c.asked);
  }
}

TEST(StopRequestsWin32, TheSessionsEndIsHeldUntilTheProgramHasStopped) {
  std::promise<void> asked;
  std::optional<StopRequestWatch> watch;
  watch.emplace([&] { asked.set_value(); });
  const HWND window = watch->window();
  ASSERT_NE(window, nullptr);
  // The system sends WM_ENDSESSION and may end the process once the answer comes.
  auto answered = std::async(std::launch::async, [window] { return send(window, WM_ENDSESSION, TRUE); });
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.wait_for(100ms), std::future_status::timeout) << "answered before the program stopped";
  watch.reset();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 0);
  // By its handle: another process under test may have a window of this class.
  EXPECT_FALSE(::IsWindow(window)) << "the window outlived the watch";
}

TEST(StopRequestsWin32, NoRequestReachesAWatchThatIsGone) {
  std::atomic<int> asked{0};
  std::optional<StopRequestWatch> watch;
  watch.emplace([&] { ++asked; });
  const HWND window = watch->window();
  ASSERT_NE(window, nullptr);
  watch.reset();
  EXPECT_FALSE(::IsWindow(window));
  // A new watch has a window of its own, and only it is asked.
  std::atomic<int> asked_again{0};
  StopRequestWatch again([&] { ++asked_again; });
  ASSERT_NE(again.window(), nullptr);
  send(again.window(), WM_CLOSE, 0);
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(asked_again.load(), 1);
}

}  // namespace
}  // namespace drovelith::platform
