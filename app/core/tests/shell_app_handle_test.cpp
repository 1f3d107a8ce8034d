// The program's application handle on the shell: events reach the listening pages, and the shared
// state is the one in the shell's registry.
#include <gtest/gtest.h>

#include "app/core/shell_app_handle.hpp"
#include "shell/sim/sim_backend.hpp"

namespace drovelith::app {
namespace {

TEST(ShellAppHandle, EmitsToListeningPagesAndSharesTheRegisteredState) {
  shell::AssetTable assets;
  shell::sim::SimBackend backend;
  shell::Shell shell(shell::build_app_context(assets), backend, {});
  auto page = std::make_shared<shell::sim::SimPage>();
  const auto id = shell.attach_page("sidebar", shell::PageContext::Local, page);
  shell.receive(id, R"({"kind":"invoke","id":1,"cmd":"plugin:event|listen","args":{"event":"ue-connection-changed"}})");

  const SharedState first = SharedState::create("shell_app_handle_test_a");
  ShellAppHandle handle(shell, first);
  ShellAppHandle again(shell, SharedState::create("shell_app_handle_test_b"));
  EXPECT_EQ(handle.state().server, first.server);
  EXPECT_EQ(again.state().server, first.server);  // the first registered state is kept
  EXPECT_EQ(shell.state().get<SharedState>().server, first.server);

  ASSERT_TRUE(handle.emit("ue-connection-changed", json::Value{{"connected", true}}));
  ASSERT_TRUE(handle.emit("other-event", 1));
  const auto events = page->messages_of("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"], (json::Value{{"connected", true}}));
  EXPECT_EQ(&handle.shell(), &shell);
}

}  // namespace
}  // namespace drovelith::app
