#pragma once
// The simulated back end: windows as plain records with a log of every operation, on monitors a
// test scripts, and plug-in facilities that record what they were asked. No pages are shown;
// tests attach SimPage sinks to the shell to play a page. The browser back end keeps its windows
// here too.
//
// Thread-safety: every member may be called from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace drovelith::shell::sim {

// The monitors of the simulated desktop; the first is the primary one.
class SimMonitors {
 public:
  explicit SimMonitors(std::vector<Monitor> monitors = {{"primary", {0, 0}, {1920, 1080}, 1.0}});
  void set(std::vector<Monitor> monitors);
  std::vector<Monitor> all() const;
  // The monitor holding `point`, if any.
  std::optional<Monitor> at(PhysicalPosition point) const;
  // The monitor nearest the point (x, y), the one holding it when there is one; none only when
  // there are no monitors.
  std::optional<Monitor> nearest(std::int64_t x, std::int64_t y) const;

 private:
  mutable std::mutex mu_;
  std::vector<Monitor> monitors_;  // guarded by mu_
};

// The state of one simulated window.
struct SimWindowState {
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool closed = false;
  bool resizable = true;
  PhysicalPosition position;
  PhysicalSize size;
  std::string url;
};

class SimWindow final : public Window {
 public:
  SimWindow(const WindowConfig& config, std::shared_ptr<SimMonitors> monitors, WindowEventHandler events);

  const std::string& label() const override { return label_; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  Result<bool, std::string> is_visible() const override;
  Result<PhysicalPosition, std::string> outer_position() const override;
  WindowResult set_position(PhysicalPosition position) override;
  Result<PhysicalSize, std::string> outer_size() const override;
  WindowResult set_size(PhysicalSize size) override;
  Result<std::optional<Monitor>, std::string> current_monitor() const override;
  WindowResult set_always_on_top(bool on_top) override;
  Result<bool, std::string> is_always_on_top() const override;
  WindowResult start_dragging() override;
  std::string url() const override;
  WindowResult navigate(std::string_view url) override;
  WindowResult close() override;
  // A handle of its own per window (logged as "native_handle", so fail_next can refuse it).
  Result<std::uint64_t, std::string> native_handle() override;
  WindowResult set_resizable(bool resizable) override;

  // Every operation so far, oldest first, as "show", "set_position 10,20", "navigate /x.html", ...
  std::vector<std::string> log() const;
  SimWindowState snapshot() const;
  // The next operation fails with `error` (none: operations succeed again).
  void fail_next(std::optional<std::string> error);
  // The user moves, resizes, focuses or asks to close the window: the state changes and the
  // event is reported as a real window would.
  void user_moves(PhysicalPosition position);
  void user_resizes(PhysicalSize size);
  void user_focuses(bool focused);
  void user_requests_close();

 private:
  WindowResult record(std::string op);  // under mu_

  const std::string label_;
  const std::uint64_t handle_;
  const std::shared_ptr<SimMonitors> monitors_;
  const WindowEventHandler events_;
  mutable std::mutex mu_;
  SimWindowState state_;                      // guarded by mu_
  std::vector<std::string> log_;              // guarded by mu_
  std::optional<std::string> fail_next_;      // guarded by mu_
};

class SimBackend final : public WindowBackend {
 public:
  explicit SimBackend(std::shared_ptr<SimMonitors> monitors = std::make_shared<SimMonitors>());
  std::shared_ptr<Window> create_window(const WindowConfig& config, WindowEventHandler events) override;

  // The simulated window `label`, or nullptr.
  std::shared_ptr<SimWindow> window(std::string_view label) const;
  SimMonitors& monitors() { return *monitors_; }

 private:
  const std::shared_ptr<SimMonitors> monitors_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;  // guarded by mu_
};

// A page played by a test: keeps every message the host posted to it.
class SimPage final : public PageSink {
 public:
  void post(std::string message) override;
  std::vector<json::Value> messages() const;
  // Those of `kind` ("reply", "event", "channel").
  std::vector<json::Value> messages_of(std::string_view kind) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// Plug-in facilities that record their calls.
class SimProcess final : public ProcessControl {
 public:
  void exit(int code) override;
  void restart() override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

class SimOpener final : public Opener {
 public:
  Result<void, std::string> open_url(std::string_view url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

class SimDialogs final : public Dialogs {
 public:
  // Every confirmation is answered at once with `answer`.
  void set_answer(bool answer);
  void confirm(ConfirmRequest request, std::function<void(bool)> answer) override;
  std::vector<ConfirmRequest> asked() const;

 private:
  mutable std::mutex mu_;
  bool answer_ = true;                  // guarded by mu_
  std::vector<ConfirmRequest> asked_;   // guarded by mu_
};

class SimNotifier final : public Notifier {
 public:
  Result<void, std::string> notify(std::string_view title, std::string_view body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;  // guarded by mu_
};

// In-memory stores, one per file name.
class SimStoreFiles final : public StoreFiles {
 public:
  Result<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> stores_;  // guarded by mu_
};

// The first acquire owns the instance; second_start() plays a later launch of the program.
class SimSingleInstance final : public SingleInstance {
 public:
  Result<bool, std::string> acquire(SecondStart on_second_start) override;
  // Runs the owner's callback as a second launch would; false when nobody owns the instance.
  bool second_start(std::vector<std::string> args, std::string cwd);

 private:
  std::mutex mu_;
  SecondStart owner_;  // guarded by mu_
};

// Keeps the tray it was asked to show; click() and choose() play the user.
class SimTray final : public Tray {
 public:
  Result<void, std::string> create(TraySpec spec, std::function<void(TrayClick)> on_icon,
                                   std::function<void(std::string_view)> on_menu) override;
  // The tray shown, if any.
  std::optional<TraySpec> shown() const;
  // The next create() fails with `error`.
  void refuse_next(std::string error);
  void click(TrayClick click);
  void choose(std::string_view item_id);

 private:
  mutable std::mutex mu_;
  std::optional<TraySpec> spec_;                     // guarded by mu_
  std::optional<std::string> refuse_;                // guarded by mu_
  std::function<void(TrayClick)> on_icon_;           // guarded by mu_
  std::function<void(std::string_view)> on_menu_;    // guarded by mu_
};

// The whole set, with typed access for tests.
struct SimPlugins {
  std::shared_ptr<SimProcess> process = std::make_shared<SimProcess>();
  std::shared_ptr<SimOpener> opener = std::make_shared<SimOpener>();
  std::shared_ptr<SimDialogs> dialogs = std::make_shared<SimDialogs>();
  std::shared_ptr<SimNotifier> notifier = std::make_shared<SimNotifier>();
  std::shared_ptr<SimStoreFiles> store = std::make_shared<SimStoreFiles>();
  std::shared_ptr<SimSingleInstance> single_instance = std::make_shared<SimSingleInstance>();
  std::shared_ptr<SimTray> tray = std::make_shared<SimTray>();

  Plugins plugins() const;
};

}  // namespace drovelith::shell::sim
