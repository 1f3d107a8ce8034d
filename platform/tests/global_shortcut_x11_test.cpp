// The X11 facility against a real X server. Run through scripts/run-with-display.sh (ctest does),
// which gives the program a private Xvfb display; key presses come from xdotool, through the
// XTEST extension, exactly as the server would deliver real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/global_shortcut_x11.hpp"

using namespace drovelith::platform;
using namespace std::chrono_literals;

namespace {

// Every wait is bounded: a missing key event fails the test after this long, it never hangs.
constexpr auto kEventWait = 5s;

// Key events seen by handlers, in order, as "Ctrl+Alt+K down" / "Ctrl+Alt+K up".
class Recorder {
 public:
  ShortcutHandler handler() {
    return [this](const Shortcut& s, ShortcutState state) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(shortcut_text(s) + (state == ShortcutState::Pressed ? " down" : " up"));
      changed_.notify_all();
    };
  }
  // Waits until `count` events arrived; gives all events seen by then.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kEventWait, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

Shortcut parse(const char* text) {
  auto s = parse_shortcut(text);
  EXPECT_TRUE(s.ok()) << text;
  return s.ok() ? *s : Shortcut{};
}

// Presses and releases the keys with xdotool ("ctrl+alt+k"); bounded by `timeout`.
void press(const std::string& keys) {
  const std::string command = "timeout 10 xdotool key " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class X11ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display != nullptr && *display != '\0')
        << "needs an X display: run through scripts/run-with-display.sh (ctest does)";
    auto opened = open_x11_global_shortcuts();
    ASSERT_TRUE(opened.ok()) << opened.error();
    facility = std::move(*opened);
  }

  std::unique_ptr<GlobalShortcuts> facility;
  Recorder recorder;
};

TEST_F(X11ShortcutTest, PressAndReleaseReachTheHandler) {
  ASSERT_TRUE(facility->register_shortcut(parse("CmdOrCtrl+Alt+K"), recorder.handler()).ok());
  press("ctrl+alt+k");
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Ctrl+Alt+K down", "Ctrl+Alt+K up"}));
}

TEST_F(X11ShortcutTest, WorksWithNumLockAndCapsLockOn) {
  ASSERT_TRUE(facility->register_shortcut(parse("Ctrl+Shift+F5"), recorder.handler()).ok());
  press("Num_Lock Caps_Lock");
  press("ctrl+shift+F5");
  press("Num_Lock Caps_Lock");  // back off for the other tests
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Ctrl+Shift+F5 down", "Ctrl+Shift+F5 up"}));
}

TEST_F(X11ShortcutTest, ACombinationHeldByAnotherClientIsRefusedClearly) {
  ASSERT_TRUE(facility->register_shortcut(parse("CmdOrCtrl+Shift+S"), recorder.handler()).ok());
  auto other = open_x11_global_shortcuts();
  ASSERT_TRUE(other.ok()) << other.error();

  auto refused = (*other)->register_shortcut(parse("Ctrl+Shift+S"), recorder.handler());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the key combination Ctrl+Shift+S is already grabbed by another X client");

  // The refused client kept nothing: once the first lets go, the second gets the combination and
  // the presses.
  ASSERT_TRUE(facility->unregister_shortcut(parse("Ctrl+Shift+S")).ok());
  ASSERT_TRUE((*other)->register_shortcut(parse("Ctrl+Shift+S"), recorder.handler()).ok());
  press("ctrl+shift+s");
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Ctrl+Shift+S down", "Ctrl+Shift+S up"}));
}

TEST_F(X11ShortcutTest, UnregisteredShortcutNoLongerReachesTheHandler) {
  ASSERT_TRUE(facility->register_shortcut(parse("Ctrl+Alt+J"), recorder.handler()).ok());
  ASSERT_TRUE(facility->register_shortcut(parse("Ctrl+Alt+L"), recorder.handler()).ok());
  ASSERT_TRUE(facility->unregister_shortcut(parse("Ctrl+Alt+J")).ok());
  // The server handles the presses in order, so once L has arrived, J would have arrived too.
  press("ctrl+alt+j");
  press("ctrl+alt+l");
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Ctrl+Alt+L down", "Ctrl+Alt+L up"}));

  auto again = facility->unregister_shortcut(parse("Ctrl+Alt+J"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Ctrl+Alt+J is not registered");
}

TEST_F(X11ShortcutTest, RefusesDoubleRegistrationAndKeysTheKeyboardLacks) {
  ASSERT_TRUE(facility->register_shortcut(parse("Super+F9"), recorder.handler()).ok());
  auto twice = facility->register_shortcut(parse("Meta+F9"), recorder.handler());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Super+F9 is already registered");

  auto missing = facility->register_shortcut(parse("Ctrl+中"), recorder.handler());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the key 中 of Ctrl+中 is not on this keyboard");

  // The facility still works after both refusals.
  press("super+F9");
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Super+F9 down", "Super+F9 up"}));
}

TEST_F(X11ShortcutTest, AHandlerMayReplaceItsOwnShortcut) {
  std::mutex mutex;
  std::condition_variable done;
  bool replaced = false;
  ASSERT_TRUE(facility
                  ->register_shortcut(parse("Ctrl+Alt+U"),
                                      [&](const Shortcut& s, ShortcutState state) {
                                        if (state != ShortcutState::Pressed) return;
                                        EXPECT_TRUE(facility->unregister_shortcut(s).ok());
                                        EXPECT_TRUE(facility->register_shortcut(parse("Ctrl+Alt+I"), recorder.handler()).ok());
                                        std::lock_guard<std::mutex> lock(mutex);
                                        replaced = true;
                                        done.notify_all();
                                      })
                  .ok());
  press("ctrl+alt+u");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kEventWait, [&] { return replaced; }));
  }
  press("ctrl+alt+i");
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Ctrl+Alt+I down", "Ctrl+Alt+I up"}));
}

TEST(X11ShortcutOpen, FailsClearlyWithoutADisplay) {
  auto opened = open_x11_global_shortcuts(":987");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "cannot open the X display :987");
}

}  // namespace
