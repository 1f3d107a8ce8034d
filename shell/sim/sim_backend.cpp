/*
 * Keeps simulated windows and plug-in facilities in memory, so a test can drive a shell and then
 * read back what it asked for. A window command locks the window and passes through record(),
 * which may refuse it; state changes only after record() succeeds. Commands and user_ methods that
 * report an event change the state under the lock, release it, and then call the handler. The
 * plug-in classes follow the same pattern: each guards its records with its own mutex, hands out
 * copies, and runs stored callbacks unlocked. The mutexes are not recursive, so a callback run
 * under a lock would deadlock on calling back into its object.
 */
#include "shell/sim/sim_backend.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace drovelith::shell::sim {

SimMonitors::SimMonitors(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {}

void SimMonitors::set(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

std::vector<Monitor> SimMonitors::all() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::optional<Monitor> SimMonitors::at(PhysicalPosition p) const {
  std::lock_guard lock(mu_);
  // Edges are half-open: a 1920 wide monitor at x 0 holds 0 to 1919, and 1920 belongs to a
  // neighbour placed there. Where monitors overlap, the first in the list wins.
  for (const auto& m : monitors_) {
    const std::int64_t right = std::int64_t{m.position.x} + m.size.width;
    const std::int64_t bottom = std::int64_t{m.position.y} + m.size.height;
    if (p.x >= m.position.x && p.x < right && p.y >= m.position.y && p.y < bottom) return m;
  }
  return std::nullopt;
}

std::optional<Monitor> SimMonitors::nearest(std::int64_t x, std::int64_t y) const {
  std::lock_guard lock(mu_);
  std::optional<Monitor> best;
  double best_distance = 0;
  for (const auto& m : monitors_) {
    // The distance from the point to the monitor's rectangle: 0 inside it.
    const std::int64_t left = m.position.x, top = m.position.y;
    const std::int64_t right = left + m.size.width, bottom = top + m.size.height;
    // The + 1 measures to the last pixel inside, so both sides count alike: for a monitor spanning
    // 0 to 1919, x = -1 and x = 1920 are both 1 away.
    const double dx = static_cast<double>(x < left ? left - x : (x >= right ? x - right + 1 : 0));
    const double dy = static_cast<double>(y < top ? top - y : (y >= bottom ? y - bottom + 1 : 0));
    // The squared distance is enough for comparing. For a 1920x1080 monitor at the origin, the
    // point (2000, 1100) gives dx 81 and dy 21, so 6561 + 441 = 7002.
    const double distance = dx * dx + dy * dy;
    // The strict comparison keeps the earlier monitor on a tie, so the primary one wins when it is
    // equally near.
    if (!best || distance < best_distance) {
      best = m;
      best_distance = distance;
    }
  }
  return best;
}

// Sets the initial state directly, so creation leaves the log empty and reports no event. The
// handle is the label's hash with the lowest bit set: never zero, and the same for the same label
// within one run.
SimWindow::SimWindow(const WindowConfig& config, std::shared_ptr<SimMonitors> monitors, WindowEventHandler events)
    : label_(config.label),
      handle_(std::hash<std::string>{}(config.label) | 1),
      monitors_(std::move(monitors)),
      events_(std::move(events)) {
  const auto all = monitors_->all();
  // The configured size is logical and the stored one physical: a width of 400 at scale 1.5
  // becomes 600. The first monitor gives the scale, wherever the window ends up; without monitors
  // it is 1.
  const double scale = all.empty() ? 1.0 : all.front().scale_factor;
  state_.size = {static_cast<std::uint32_t>(std::lround(config.width * scale)),
                 static_cast<std::uint32_t>(std::lround(config.height * scale))};
  // Sizes are made signed before subtracting, so a window larger than the monitor overhangs both
  // sides instead of wrapping: 2000 on 1920 gives an offset of -40. Without centring or monitors
  // the position keeps its default.
  if (config.center && !all.empty()) {
    const auto& m = all.front();
    state_.position = {m.position.x + (static_cast<std::int32_t>(m.size.width) - static_cast<std::int32_t>(state_.size.width)) / 2,
                       m.position.y + (static_cast<std::int32_t>(m.size.height) - static_cast<std::int32_t>(state_.size.height)) / 2};
  }
  state_.visible = config.visible;
  state_.focused = config.visible && config.focus;
  state_.always_on_top = config.always_on_top;
  state_.resizable = config.resizable;
  state_.url = config.url;
}

// The gate for every window command; the caller must hold mu_ and change state only when this
// succeeds. The closed check comes first, so a command on a closed window is neither logged nor
// uses up an armed failure.
WindowResult SimWindow::record(std::string op) {
  if (state_.closed) return Err{"Window operation failed: the window is closed"};
  if (fail_next_) {
    // Taking the error out disarms it, so exactly one command fails. That command still appears in
    // the log, for example as "show (failed)".
    auto error = std::move(*fail_next_);
    fail_next_.reset();
    log_.push_back(op + " (failed)");
    return Err{"Window operation failed: " + error};
  }
  log_.push_back(std::move(op));
  return {};
}

WindowResult SimWindow::show() {
  std::lock_guard lock(mu_);
  auto r = record("show");
  if (r) state_.visible = true;
  return r;
}

WindowResult SimWindow::hide() {
  std::lock_guard lock(mu_);
  auto r = record("hide");
  // Hiding also takes the focus away, and a later show() does not give it back.
  if (r) state_.visible = false, state_.focused = false;
  return r;
}

WindowResult SimWindow::set_focus() {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto r = record("set_focus");
    if (!r) return r;
    // Each successful call is logged, but the event goes out only when the window did not have the
    // focus before.
    changed = !state_.focused;
    state_.focused = true;
  }
  if (changed && events_) events_(WindowEvent{label_, WindowFocusChanged{true}});
  return {};
}

// Queries such as this one read the state without record(): they are not logged, leave an armed
// failure in place and still answer after close().
Result<bool, std::string> SimWindow::is_visible() const {
  std::lock_guard lock(mu_);
  return state_.visible;
}

Result<PhysicalPosition, std::string> SimWindow::outer_position() const {
  std::lock_guard lock(mu_);
  return state_.position;
}

WindowResult SimWindow::set_position(PhysicalPosition position) {
  {
    std::lock_guard lock(mu_);
    auto r = record("set_position " + std::to_string(position.x) + "," + std::to_string(position.y));
    if (!r) return r;
    state_.position = position;
  }
  // Sent once the lock is released, so the handler may call outer_position() or move the window
  // again. Unlike set_focus(), this reports even when the value is unchanged.
  if (events_) events_(WindowEvent{label_, WindowMoved{position}});
  return {};
}

Result<PhysicalSize, std::string> SimWindow::outer_size() const {
  std::lock_guard lock(mu_);
  return state_.size;
}

WindowResult SimWindow::set_size(PhysicalSize size) {
  {
    std::lock_guard lock(mu_);
    auto r = record("set_size " + std::to_string(size.width) + "x" + std::to_string(size.height));
    if (!r) return r;
    state_.size = size;
  }
  if (events_) events_(WindowEvent{label_, WindowResized{size}});
  return {};
}

Result<std::optional<Monitor>, std::string> SimWindow::current_monitor() const {
  // The monitor nearest the window's centre, as a desktop reports it: a ball tucked half off the
  // screen's edge is still on the monitor it is tucked to. In 64 bits: near the coordinate limits
  // the centre lies beyond them.
  std::int64_t cx = 0, cy = 0;
  {
    std::lock_guard lock(mu_);
    cx = std::int64_t{state_.position.x} + state_.size.width / 2;
    cy = std::int64_t{state_.position.y} + state_.size.height / 2;
  }
  // The window's lock is already released here, so it is never held together with the monitors'
  // own. An empty monitor list gives a successful result holding no monitor.
  return monitors_->nearest(cx, cy);
}

WindowResult SimWindow::set_always_on_top(bool on_top) {
  std::lock_guard lock(mu_);
  auto r = record(std::string("set_always_on_top ") + (on_top ? "true" : "false"));
  if (r) state_.always_on_top = on_top;
  return r;
}

Result<bool, std::string> SimWindow::is_always_on_top() const {
  std::lock_guard lock(mu_);
  return state_.always_on_top;
}

// Only logs the request; the position stays put until user_moves() plays the drag.
WindowResult SimWindow::start_dragging() {
  std::lock_guard lock(mu_);
  return record("start_dragging");
}

std::string SimWindow::url() const {
  std::lock_guard lock(mu_);
  return state_.url;
}

Result<std::uint64_t, std::string> SimWindow::native_handle() {
  std::lock_guard lock(mu_);
  // A refusal by record() carries no handle type, so its error is wrapped again for this method's
  // result.
  if (auto r = record("native_handle"); !r) return Err{std::move(r).error()};
  return handle_;
}

WindowResult SimWindow::set_resizable(bool resizable) {
  std::lock_guard lock(mu_);
  auto r = record(std::string("set_resizable ") + (resizable ? "true" : "false"));
  if (r) state_.resizable = resizable;
  return r;
}

WindowResult SimWindow::navigate(std::string_view url) {
  std::lock_guard lock(mu_);
  auto r = record("navigate " + std::string(url));
  if (r) state_.url = std::string(url);
  return r;
}

// Closing is final, as nothing clears the flag: a second close() is refused. The object stays
// readable through log() and snapshot().
WindowResult SimWindow::close() {
  std::lock_guard lock(mu_);
  auto r = record("close");
  if (r) state_.closed = true, state_.visible = false;
  return r;
}

std::vector<std::string> SimWindow::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

SimWindowState SimWindow::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Stays armed until the next command reaches record(). A second call replaces the first error.
void SimWindow::fail_next(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  fail_next_ = std::move(error);
}

// Plays the user rather than the program, so it bypasses record(): no log entry is made, and an
// armed failure waits for the next command.
void SimWindow::user_moves(PhysicalPosition position) {
  {
    std::lock_guard lock(mu_);
    state_.position = position;
  }
  if (events_) events_(WindowEvent{label_, WindowMoved{position}});
}

void SimWindow::user_resizes(PhysicalSize size) {
  {
    std::lock_guard lock(mu_);
    state_.size = size;
  }
  if (events_) events_(WindowEvent{label_, WindowResized{size}});
}

void SimWindow::user_focuses(bool focused) {
  {
    std::lock_guard lock(mu_);
    state_.focused = focused;
  }
  if (events_) events_(WindowEvent{label_, WindowFocusChanged{focused}});
}

// Changes no state: the window stays open unless the handler, or someone else, calls close().
void SimWindow::user_requests_close() {
  if (events_) events_(WindowEvent{label_, WindowCloseRequested{}});
}

SimBackend::SimBackend(std::shared_ptr<SimMonitors> monitors) : monitors_(std::move(monitors)) {}

std::shared_ptr<Window> SimBackend::create_window(const WindowConfig& config, WindowEventHandler events) {
  auto window = std::make_shared<SimWindow>(config, monitors_, std::move(events));
  std::lock_guard lock(mu_);
  // A repeated label replaces the earlier entry, while holders of the old window keep it alive.
  // Closed windows stay in the map, so a test can still inspect them.
  windows_[config.label] = window;
  return window;
}

std::shared_ptr<SimWindow> SimBackend::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void SimPage::post(std::string message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

std::vector<json::Value> SimPage::messages() const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  for (const auto& m : messages_) out.push_back(json::Value::parse(m));
  return out;
}

// Takes no lock of its own, because messages() locks mu_ and a second lock on the same thread
// would deadlock. A message without a kind counts as having an empty one.
std::vector<json::Value> SimPage::messages_of(std::string_view kind) const {
  std::vector<json::Value> out;
  for (auto& m : messages()) {
    if (m.value("kind", "") == kind) out.push_back(std::move(m));
  }
  return out;
}

void SimPage::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

// Unlike a real exit this returns, so the caller's code after it still runs.
void SimProcess::exit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back("exit " + std::to_string(code));
}

void SimProcess::restart() {
  std::lock_guard lock(mu_);
  calls_.push_back("restart");
}

std::vector<std::string> SimProcess::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<void, std::string> SimOpener::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void SimDialogs::set_answer(bool answer) {
  std::lock_guard lock(mu_);
  answer_ = answer;
}

void SimDialogs::confirm(ConfirmRequest request, std::function<void(bool)> answer) {
  bool yes;
  {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(request));
    yes = answer_;
  }
  // Answers before confirm() returns, on the caller's thread. With the lock released, the callback
  // may ask the next question or call set_answer().
  answer(yes);
}

std::vector<ConfirmRequest> SimDialogs::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

Result<void, std::string> SimNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  shown_.emplace_back(title, body);
  return {};
}

std::vector<std::pair<std::string, std::string>> SimNotifier::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

namespace {

class MemoryStore final : public KeyValueStore {
 public:
  std::optional<json::Value> get(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return *it;
  }
  void set(std::string_view key, json::Value value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::move(value);
  }
  bool remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    return values_.erase(std::string(key)) > 0;
  }
  // Nothing is written anywhere: values last as long as the store object, and set() takes effect
  // without a save.
  Result<void, std::string> save() override { return {}; }

 private:
  mutable std::mutex mu_;
  json::Value values_ = json::Value::object();  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<KeyValueStore>, std::string> SimStoreFiles::open(std::string_view name) {
  std::lock_guard lock(mu_);
  // The lookup inserts an empty pointer for a new name, which the next line fills. Opening a name
  // again returns the same store, so all its holders see each other's changes.
  auto& store = stores_[std::string(name)];
  if (!store) store = std::make_shared<MemoryStore>();
  return store;
}

Result<bool, std::string> SimSingleInstance::acquire(SecondStart on_second_start) {
  std::lock_guard lock(mu_);
  // The stored callback is itself the mark of ownership, so it must not be empty. Being second is
  // a successful result of false, not an error, and nothing here releases the instance.
  if (owner_) return false;
  owner_ = std::move(on_second_start);
  return true;
}

bool SimSingleInstance::second_start(std::vector<std::string> args, std::string cwd) {
  SecondStart owner;
  {
    std::lock_guard lock(mu_);
    // Copied so that it can run after the lock is released; the callback may then use this object
    // itself.
    owner = owner_;
  }
  if (!owner) return false;
  owner(std::move(args), std::move(cwd));
  return true;
}

Result<void, std::string> SimTray::create(TraySpec spec, std::function<void(TrayClick)> on_icon,
                                          std::function<void(std::string_view)> on_menu) {
  std::lock_guard lock(mu_);
  // A refusal is used up by one call and leaves an earlier tray and its handlers as they were.
  if (refuse_) {
    auto error = std::move(*refuse_);
    refuse_.reset();
    return Err{std::move(error)};
  }
  spec_ = std::move(spec);
  on_icon_ = std::move(on_icon);
  on_menu_ = std::move(on_menu);
  return {};
}

std::optional<TraySpec> SimTray::shown() const {
  std::lock_guard lock(mu_);
  return spec_;
}

void SimTray::refuse_next(std::string error) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(error);
}

void SimTray::click(TrayClick click) {
  std::function<void(TrayClick)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_icon_;
  }
  if (handler) handler(click);
}

// The id goes to the handler as given, without a check against the menu in the spec. Before a
// successful create() there is no handler and the call does nothing.
void SimTray::choose(std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_menu_;
  }
  if (handler) handler(item_id);
}

// Copies the pointers, not the objects, so what the shell does through the result shows up in this
// struct's members.
Plugins SimPlugins::plugins() const {
  Plugins p;
  p.single_instance = single_instance;
  p.tray = tray;
  p.process = process;
  p.opener = opener;
  p.dialogs = dialogs;
  p.notifier = notifier;
  p.store = store;
  return p;
}

}  // namespace drovelith::shell::sim
