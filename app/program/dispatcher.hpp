#pragma once
// The command dispatcher: the shell's one handler of the pages' own commands. Each command is
// registered once, by name, with the list of its arguments and a body; a call is answered by
// name, its arguments read strictly before the body runs.
//
// Arguments are read from the invoke message's text, not from the parsed value the shell hands
// over (that one keeps the last of two equal keys): a key given twice, at the top of the
// arguments or anywhere inside one argument's value, is that argument's error. Integers are
// accepted only as written without fraction or exponent, and only within their type's range.
// The arguments are extracted in their registration order; the first that fails answers the
// call with
//   "invalid args `{key}` for command `{name}`: command {name} missing required key {key}"
//   "invalid args `{key}` for command `{name}`: " + the JSON reader's text
// and the body does not run. A state argument (a value of the shell's state registry, not sent
// by the page) fails when no value of its type is registered. An unknown name is answered
// "Command {name} not found".
//
// Each call runs as its own task on the runtime's executor, never awaited or cancelled; a command
// marked `on_calling_thread` (only `greet`) runs at once on the thread that delivered the call.
// The body's value is the call's answer; its error text the rejection.
//
// Registering, e.g. in a module's `register_<area>_commands(Dispatcher&)`:
//   d.add({"set_dock_width", {arg::u32("width"), arg::state<SharedAppBar>("appbarState")},
//          sync_body([](const CommandCall& c) {
//            return set_dock_width(c.args(), c.state<SharedAppBar>());
//          })});
//   d.add({"toggle_dock", {arg::optional_text("side"), arg::state<SharedAppBar>("appbarState")},
//          async_body([](CommandCall c) -> boost::asio::awaitable<CommandResult> {
//            co_return co_await toggle_dock(c.args(), c.state<SharedAppBar>());
//          })});
//
// Thread-safety: register every command before the first call; after that the dispatcher is
// immutable and calls may arrive on any thread, any number at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/core/app_handle.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

using CommandResult = Result<json::Value, std::string>;

// How one argument is read.
enum class ArgKind {
  Text,           // a JSON string
  OptionalText,   // a string; null or a missing key: absent
  I32,            // an integer written without fraction or exponent, -2147483648..2147483647
  U32,            // the same, 0..4294967295
  OptionalU32,    // as U32; null or a missing key: absent
  Bool,           // true or false only
  DockEdge,       // exactly "none", "left", "right" or "top"
  Record,         // an object (or array) read by `check`, the record's own reader
  Channel,        // "__CHANNEL__:" and a channel id of the calling page
  State,          // not sent: a value of the state registry, of type `state_type`
};

struct ArgSpec {
  std::string key;
  ArgKind kind = ArgKind::Text;
  // Record: reads the value, giving the reader's failure text or nothing.
  std::function<std::optional<std::string>(const json::Value&)> check;
  // State: the registry's type, and whether the registry holds one.
  std::type_index state_type = typeid(void);
  std::function<bool(const shell::StateRegistry&)> state_present;
};

namespace arg {
ArgSpec text(std::string key);
ArgSpec optional_text(std::string key);
ArgSpec i32(std::string key);
ArgSpec u32(std::string key);
ArgSpec optional_u32(std::string key);
ArgSpec boolean(std::string key);
ArgSpec dock_edge(std::string key);
ArgSpec channel(std::string key);

// An object argument read as record R (any type json::from_value reads).
template <class R>
ArgSpec record(std::string key) {
  ArgSpec a{std::move(key), ArgKind::Record, {}, typeid(void), {}};
  a.check = [](const json::Value& v) -> std::optional<std::string> {
    auto read = json::from_value<R>(v);
    if (!read) return read.error().text();
    return std::nullopt;
  };
  return a;
}

// A state argument: the registry's value of type T, reached in the body as c.state<T>().
template <class T>
ArgSpec state(std::string key) {
  ArgSpec a{std::move(key), ArgKind::State, {}, typeid(T), {}};
  a.state_present = [](const shell::StateRegistry& r) { return r.try_get<T>() != nullptr; };
  return a;
}
}  // namespace arg

// One call as a command body sees it, its arguments already checked.
class CommandCall {
 public:
  CommandCall(std::string name, json::Value args, std::string window, std::weak_ptr<shell::PageSink> page,
              shell::AppHandle& shell, std::shared_ptr<AppHandle> app)
      : name_(std::move(name)), args_(std::move(args)), window_(std::move(window)), page_(std::move(page)),
        shell_(&shell), app_(std::move(app)) {}

  const std::string& name() const { return name_; }
  // The arguments object as read (each key once).
  const json::Value& args() const { return args_; }
  // The calling window's label.
  const std::string& window() const { return window_; }
  // The shell's handle: windows, events to one window, plug-ins, the state registry.
  shell::AppHandle& shell() const { return *shell_; }
  // The application's handle (page events, the shared editor state).
  const std::shared_ptr<AppHandle>& app() const { return app_; }
  // A state argument; REQUIRES: registered as arg::state<T>.
  template <class T>
  T& state() const {
    return shell_->state().get<T>();
  }
  // A channel argument; REQUIRES: registered as arg::channel(key).
  shell::Channel channel(std::string_view key) const;

 private:
  std::string name_;
  json::Value args_;
  std::string window_;
  std::weak_ptr<shell::PageSink> page_;
  shell::AppHandle* shell_;
  std::shared_ptr<AppHandle> app_;
};

using SyncBody = std::function<CommandResult(const CommandCall&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CommandCall)>;
using CommandBody = std::variant<SyncBody, AsyncBody>;

inline CommandBody sync_body(SyncBody f) { return CommandBody(std::in_place_index<0>, std::move(f)); }
inline CommandBody async_body(AsyncBody f) { return CommandBody(std::in_place_index<1>, std::move(f)); }

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;  // in extraction order
  CommandBody body;
  bool on_calling_thread = false;
};

// "Command {name} not found"
std::string command_not_found(std::string_view name);

// What the extraction of one call gives: the arguments object (each key once), or the first
// argument's failure text.
Result<json::Value, std::string> extract_arguments(const CommandSpec& spec, const shell::Invocation& call,
                                                   const shell::StateRegistry& registry);

class Dispatcher {
 public:
  // Calls run on `runtime`; the bodies reach the application through `shell` and `app`, which
  // must outlive every call.
  Dispatcher(shell::AppHandle& shell, std::shared_ptr<AppHandle> app, boost::asio::any_io_executor runtime);

  // Adds a command; false (and nothing changed) when the name is taken.
  bool add(CommandSpec spec);
  bool contains(std::string_view name) const;
  // Registered names, sorted.
  std::vector<std::string> names() const;

  // Answers one call (now or from its task). False when the name is unknown: the call is then
  // answered "Command {name} not found".
  bool dispatch(shell::Invocation call, shell::Reply reply) const;

  // The handler to give the shell; the dispatcher must outlive it.
  shell::CommandHandler handler() const;

 private:
  shell::AppHandle& shell_;
  std::shared_ptr<AppHandle> app_;
  boost::asio::any_io_executor runtime_;
  std::unordered_map<std::string, std::shared_ptr<const CommandSpec>> commands_;
};

}  // namespace drovelith::app
