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
// Each call runs as its own task, never awaited or cancelled: a coroutine body on the runtime's
// executor, a plain body on the blocking pool (`drovelith/support/blocking_work.hpp`), since plain
// bodies read and write the settings, key and store files or wait for the main thread, and no
// runtime thread may wait for those. A command marked `on_calling_thread` (only `greet`) runs at
// once on the thread that delivered the call.
// The body's value is the call's answer; its error text the rejection.
//
// The dispatcher is the one reader of a command's inputs: a body is a plain function (or a
// coroutine giving boost::asio::awaitable<CommandResult>) whose parameters are, in order, the
// values of the arguments it is registered with: the page's values already read into their C++
// types, the state arguments as the registry holds them, and what the call itself gives (the
// shell's handle, the calling window, the application's handle, a state the registry may hold).
// Registering, e.g. in a module's `register_<area>_commands(Dispatcher&)`:
//   d.add(command("set_dock_width", set_dock_width, arg::u32("width"),
//                 arg::state<SharedAppBar>("appbarState"), arg::registered<ProgrammaticResizeFlag>()));
// with
//   boost::asio::awaitable<CommandResult> set_dock_width(std::uint32_t width, SharedAppBar appbar,
//                                                        const ProgrammaticResizeFlag* flag);
// A coroutine body takes its parameters by value: the dispatcher's copies live as long as the call.
//
// Thread-safety: register every command before the first call; after that the dispatcher is
// immutable and calls may arrive on any thread, any number at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/app_handle.hpp"
#include "app/core/command_result.hpp"
#include "app/desktop/dock_edge.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::app {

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
  Call,           // not sent, no key: taken from the call; fails only with `missing` (a state
                  // without a key that the registry does not hold)
};

struct ArgSpec {
  std::string key;
  ArgKind kind = ArgKind::Text;
  // Record: reads the value, giving the reader's failure text or nothing.
  std::function<std::optional<std::string>(const json::Value&)> check;
  // State: the registry's type, and whether the registry holds one.
  std::type_index state_type = typeid(void);
  std::function<bool(const shell::StateRegistry&)> state_present;
  // Call: the whole failure text when `state_present` says no; unused when there is no such check.
  std::string missing;
};

class CommandCall;

// A typed argument: how the dispatcher reads and checks it, and the value of type T that the body
// then receives (taking it cannot fail once the check has passed).
template <class T>
struct Arg {
  ArgSpec spec;
  std::function<T(const CommandCall&)> take;
};

namespace arg {
Arg<std::string> text(std::string key);
Arg<std::optional<std::string>> optional_text(std::string key);
Arg<std::int32_t> i32(std::string key);
Arg<std::uint32_t> u32(std::string key);
Arg<std::optional<std::uint32_t>> optional_u32(std::string key);
Arg<bool> boolean(std::string key);
Arg<DockEdge> dock_edge(std::string key);
// A sender to the calling page's channel.
Arg<shell::Channel> channel(std::string key);

// An object argument read as record R (any type json::from_value reads).
template <class R>
Arg<R> record(std::string key);

// A state argument: a copy of the registry's value of type T.
template <class T>
Arg<T> state(std::string key);
// A state argument holding a shared pointer: the object it points at.
template <class P>
Arg<typename P::element_type&> state_object(std::string key);

// What the call gives, never failing: the shell's handle, the calling window's label, the
// application's handle, and a state the registry may hold (null when it does not).
Arg<shell::AppHandle&> shell();
Arg<std::string> window();
Arg<std::shared_ptr<AppHandle>> app();
template <class T>
Arg<const T*> registered();
// A value fixed when the command is registered.
template <class T>
Arg<T> fixed(T value);
// A state without a key that the registry must hold; the call fails with `missing` otherwise.
template <class T>
Arg<T> required(std::string missing);
}  // namespace arg

// One call after its arguments were checked: what the typed arguments are taken from.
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
  // A state the registry may hold; null when it does not.
  template <class T>
  const T* registered() const {
    return shell_->state().try_get<T>();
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

// The body as the dispatcher keeps it: `command` builds it from the typed body and its arguments.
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

// The command `name` whose body `f` takes the values of `args`, in their order.
template <class F, class... T>
CommandSpec command(std::string name, F f, Arg<T>... args);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

// What the extraction of one call gives: the arguments object (each key once), or the first
// argument's failure text.
Result<json::Value, std::string> extract_arguments(const CommandSpec& spec, const shell::Invocation& call,
                                                   const shell::StateRegistry& registry);

class Dispatcher {
 public:
  // Coroutine bodies run on `runtime`, plain ones on the blocking pool; the bodies reach the
  // application through `shell` and `app`, which must outlive every call.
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
  boost::asio::any_io_executor blocking_;
  std::unordered_map<std::string, std::shared_ptr<const CommandSpec>> commands_;
};

// ---- the templates above

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The value of a key that the check found readable as T.
template <class T>
T read_checked(const CommandCall& c, const std::string& key) {
  auto it = c.args().find(key);
  if constexpr (is_optional<T>::value) {
    if (it == c.args().end() || it->is_null()) return std::nullopt;
    return T(std::move(*json::from_value<typename T::value_type>(*it)));
  } else {
    return std::move(*json::from_value<T>(*it));
  }
}

template <class F, class... T>
boost::asio::awaitable<CommandResult> run_task(F f, CommandCall c, Arg<T>... args) {
  // Braced: taken in order, and kept in this frame for as long as the body runs.
  std::tuple<T...> values{args.take(c)...};
  co_return co_await std::apply(f, std::move(values));
}
}  // namespace detail

template <class R>
Arg<R> arg::record(std::string key) {
  ArgSpec a{key, ArgKind::Record, {}, typeid(void), {}, {}};
  a.check = [](const json::Value& v) -> std::optional<std::string> {
    auto read = json::from_value<R>(v);
    if (!read) return read.error().text();
    return std::nullopt;
  };
  return {std::move(a), [key](const CommandCall& c) { return detail::read_checked<R>(c, key); }};
}

template <class T>
Arg<T> arg::state(std::string key) {
  ArgSpec a{std::move(key), ArgKind::State, {}, typeid(T), {}, {}};
  a.state_present = [](const shell::StateRegistry& r) { return r.try_get<T>() != nullptr; };
  return {std::move(a), [](const CommandCall& c) { return c.state<T>(); }};
}

template <class P>
Arg<typename P::element_type&> arg::state_object(std::string key) {
  Arg<P> shared = state<P>(std::move(key));
  return {std::move(shared.spec),
          [](const CommandCall& c) -> typename P::element_type& { return *c.state<P>(); }};
}

template <class T>
Arg<const T*> arg::registered() {
  return {ArgSpec{{}, ArgKind::Call, {}, typeid(void), {}, {}},
          [](const CommandCall& c) { return c.registered<T>(); }};
}

template <class T>
Arg<T> arg::fixed(T value) {
  return {ArgSpec{{}, ArgKind::Call, {}, typeid(void), {}, {}}, [value](const CommandCall&) { return value; }};
}

template <class T>
Arg<T> arg::required(std::string missing) {
  ArgSpec a{{}, ArgKind::Call, {}, typeid(T), {}, std::move(missing)};
  a.state_present = [](const shell::StateRegistry& r) { return r.try_get<T>() != nullptr; };
  return {std::move(a), [](const CommandCall& c) { return c.state<T>(); }};
}

template <class F, class... T>
CommandSpec command(std::string name, F f, Arg<T>... args) {
  using Answer = std::invoke_result_t<F&, T...>;
  std::vector<ArgSpec> specs{args.spec...};
  if constexpr (std::is_same_v<Answer, CommandResult>) {
    return {std::move(name), std::move(specs), sync_body([f, args...](const CommandCall& c) {
              std::tuple<T...> values{args.take(c)...};
              return std::apply(f, std::move(values));
            })};
  } else {
    static_assert(std::is_same_v<Answer, boost::asio::awaitable<CommandResult>>,
                  "a command body gives CommandResult or boost::asio::awaitable<CommandResult>");
    return {std::move(name), std::move(specs), async_body([f, args...](CommandCall c) {
              return detail::run_task<F, T...>(f, std::move(c), args...);
            })};
  }
}

}  // namespace drovelith::app
