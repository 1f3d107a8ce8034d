/*
 * Runs a page's call from its command name to its reply. dispatch finds the spec,
 * extract_arguments checks the arguments against it, and the body's readers then fetch typed
 * values from the resulting CommandCall, relying on those checks. Plain bodies run on the blocking
 * pool or the calling thread, coroutine bodies on the runtime, and both answer through the Reply
 * that travels with the call. The command table is read without a lock, so registration must be
 * over before calls arrive from other threads. Running calls use the Dispatcher's members, so it
 * must outlive them.
 */
#include "app/program/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "drovelith/support/blocking_work.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <utility>

namespace drovelith::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kChannelTag = "__CHANNEL__:";
// Keep in step with read_dock_edge: a word accepted here but unknown there would quietly be read
// as None.
constexpr std::array<std::string_view, 4> kDockEdges = {"none", "left", "right", "top"};

std::string invalid_args(std::string_view name, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(detail);
}

// Builds the message's value from its text and notes, for each member of "args" at the top of the
// message, the first key that was given twice at or below it.
class DuplicateNotingBuilder {
 public:
  using Value = json::Value;

  // The parser calls one of these for each piece of the text; returning true tells it to go on.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(Value(v)); }
  bool string(Value::string_t& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The parser reports a key before its value, so the key waits in the frame until slot() uses it.
  // The duplicate test works because the earlier member is already in the object; the later value
  // then overwrites it.
  bool key(Value::string_t& k) {
    Frame& top = stack_.back();
    if (top.value->contains(k)) note_duplicate(k);
    top.key = std::move(k);
    return true;
  }
  // False makes sax_parse fail, and read_arguments then falls back to the shell's parsed value.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Value root;
  std::map<std::string, std::string, std::less<>> duplicates;  // argument key -> repeated key

 private:
  struct Frame {
    // Points into the tree under `root`. Growing an array can move its elements, but an array
    // grows only while it is the top frame, when no frame points at one of its elements.
    Value* value;
    std::string key;  // of the member being read, for objects
  };

  // Finds where the next value belongs: the root, a new last element of the open array, or the
  // member named by the key just read.
  Value* slot() {
    if (stack_.empty()) return &root;
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(nullptr);
      return &top.value->back();
    }
    return &(*top.value)[top.key];
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    Value* s = slot();
    *s = std::move(v);
    // The frame takes the address inside the tree, not that of `v`, so the members that follow
    // land in the stored container.
    stack_.push_back({s, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Depth 1 is the message object, depth 2 the arguments object.
  void note_duplicate(const std::string& k) {
    // For {"args": {"a": {"x": 1, "x": 2}}} the stack is three deep at the second x, and
    // stack_[1].key is "a", so the note is a -> x. For {"args": {"id": 1, "n": 2, "id": 3}} it is
    // two deep and stack_[1].key still says "n", the member before; that is why the key itself is
    // used at that depth.
    if (stack_.size() < 2 || stack_[0].key != "args" || !stack_[0].value->is_object()) return;
    const std::string& arg = stack_.size() == 2 ? k : stack_[1].key;
    // try_emplace keeps the first repeat found for an argument and ignores later ones.
    duplicates.try_emplace(arg, k);
  }

  std::vector<Frame> stack_;
};

struct ReadArguments {
  json::Value args = json::Value::object();
  std::map<std::string, std::string, std::less<>> duplicates;
};

// The arguments as the message text gives them; the shell's parsed value when the call carries no
// text (an in-process call) or the text does not read.
ReadArguments read_arguments(const shell::Invocation& call) {
  ReadArguments out;
  // Set first so that each early return below leaves a usable object; anything but an object
  // becomes {}.
  out.args = call.args.is_object() ? call.args : json::Value::object();
  if (call.message.empty()) return out;
  DuplicateNotingBuilder builder;
  if (!json::Value::sax_parse(call.message, &builder) || !builder.root.is_object()) return out;
  auto a = builder.root.find("args");
  if (a == builder.root.end() || !a->is_object()) return out;
  out.args = std::move(*a);
  // Repeats are handed over only together with the text's own arguments. If the text did not read,
  // those found so far are dropped.
  out.duplicates = std::move(builder.duplicates);
  return out;
}

// Converts the value only to learn whether it can be done: the result is thrown away and the error
// text kept.
template <class T>
std::optional<std::string> reader_failure(const json::Value& v) {
  auto read = json::from_value<T>(v);
  if (!read) return read.error().text();
  return std::nullopt;
}

// Accepts the tag followed by a whole decimal number that is not negative. "__CHANNEL__:12" gives
// 12; "__CHANNEL__:" has no digits, "__CHANNEL__:12x" leaves text over, and "__CHANNEL__:-1" is
// below zero, so all three are refused. For a text shorter than the tag, substr returns what there
// is and the comparison fails.
bool channel_text(std::string_view text, std::int64_t& id) {
  if (text.substr(0, kChannelTag.size()) != kChannelTag) return false;
  const char* first = text.data() + kChannelTag.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, id);
  return ec == std::errc() && end == last && first != last && id >= 0;
}

// The failure of one present value, or nothing.
std::optional<std::string> check_value(const CommandSpec& spec, const ArgSpec& a, const json::Value& v) {
  auto fail = [&](std::string detail) { return invalid_args(spec.name, a.key, detail); };
  std::optional<std::string> why;
  switch (a.kind) {
    case ArgKind::Text: why = reader_failure<std::string>(v); break;
    // Null stands for an absent optional value, so it passes without being read as a string.
    case ArgKind::OptionalText: why = v.is_null() ? std::nullopt : reader_failure<std::string>(v); break;
    case ArgKind::I32: why = reader_failure<std::int32_t>(v); break;
    case ArgKind::U32: why = reader_failure<std::uint32_t>(v); break;
    case ArgKind::OptionalU32: why = v.is_null() ? std::nullopt : reader_failure<std::uint32_t>(v); break;
    case ArgKind::Bool: why = reader_failure<bool>(v); break;
    case ArgKind::DockEdge:
      if (!v.is_string()) {
        why = json::invalid_type_error(json::describe_found(v), "a dock edge").text();
      } else if (std::find(kDockEdges.begin(), kDockEdges.end(), v.get_ref<const std::string&>()) == kDockEdges.end()) {
        why = json::unknown_variant(v.get_ref<const std::string&>(), {kDockEdges.begin(), kDockEdges.end()}).text();
      }
      break;
    // A record without a check of its own is accepted here as it is.
    case ArgKind::Record: why = a.check ? a.check(v) : std::nullopt; break;
    case ArgKind::Channel: {
      if (auto not_text = reader_failure<std::string>(v)) {
        why = not_text;
        break;
      }
      std::int64_t id = 0;
      if (!channel_text(v.get_ref<const std::string&>(), id)) {
        // Returned directly, without the "invalid args" wrapping that `fail` adds. Only a string
        // in the wrong format gets this message; a value that is no string goes through `fail`
        // like the rest.
        return "invalid channel value `" + v.get<std::string>() + "`, expected a string in the `__CHANNEL__:ID` format";
      }
      break;
    }
    // extract_arguments deals with these two kinds before it calls this function; they are listed
    // to complete the switch.
    case ArgKind::State:
    case ArgKind::Call: break;
  }
  if (why) return fail(*why);
  return std::nullopt;
}

bool optional_kind(ArgKind k) { return k == ArgKind::OptionalText || k == ArgKind::OptionalU32; }

ArgSpec plain(std::string key, ArgKind kind) { return ArgSpec{std::move(key), kind, {}, typeid(void), {}, {}}; }

template <class T>
Arg<T> value(std::string key, ArgKind kind) {
  // The spec takes a copy of the key before the reader's capture moves it away; both need it, one
  // for checking and one for fetching.
  ArgSpec spec = plain(key, kind);
  return {std::move(spec), [key = std::move(key)](const CommandCall& c) { return detail::read_checked<T>(c, key); }};
}

void answer(shell::Reply& reply, CommandResult result) {
  if (result) return reply.ok(std::move(*result));
  reply.fail(std::move(result).error());
}

}  // namespace

namespace arg {
Arg<std::string> text(std::string key) { return value<std::string>(std::move(key), ArgKind::Text); }
Arg<std::optional<std::string>> optional_text(std::string key) {
  return value<std::optional<std::string>>(std::move(key), ArgKind::OptionalText);
}
Arg<std::int32_t> i32(std::string key) { return value<std::int32_t>(std::move(key), ArgKind::I32); }
Arg<std::uint32_t> u32(std::string key) { return value<std::uint32_t>(std::move(key), ArgKind::U32); }
Arg<std::optional<std::uint32_t>> optional_u32(std::string key) {
  return value<std::optional<std::uint32_t>>(std::move(key), ArgKind::OptionalU32);
}
Arg<bool> boolean(std::string key) { return value<bool>(std::move(key), ArgKind::Bool); }
Arg<DockEdge> dock_edge(std::string key) {
  ArgSpec spec = plain(key, ArgKind::DockEdge);
  // The check let only the four words through.
  return {std::move(spec), [key = std::move(key)](const CommandCall& c) {
            return read_dock_edge(c.args().at(key)).value_or(DockEdge::None);
          }};
}
Arg<shell::Channel> channel(std::string key) {
  ArgSpec spec = plain(key, ArgKind::Channel);
  return {std::move(spec), [key = std::move(key)](const CommandCall& c) { return c.channel(key); }};
}
Arg<shell::AppHandle&> shell() {
  // The written return type matters: without it the lambda would return the handle by value
  // instead of a reference.
  return {plain({}, ArgKind::Call), [](const CommandCall& c) -> shell::AppHandle& { return c.shell(); }};
}
Arg<std::string> window() {
  return {plain({}, ArgKind::Call), [](const CommandCall& c) { return c.window(); }};
}
Arg<std::shared_ptr<AppHandle>> app() {
  return {plain({}, ArgKind::Call), [](const CommandCall& c) { return c.app(); }};
}
}  // namespace arg

shell::Channel CommandCall::channel(std::string_view key) const {
  // The -1 remains when the key is absent or holds no string. For a declared channel argument, the
  // earlier check has already refused both cases.
  std::int64_t id = -1;
  if (auto it = args_.find(std::string(key)); it != args_.end() && it->is_string()) {
    channel_text(it->get_ref<const std::string&>(), id);
  }
  return shell::Channel(page_, id);
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Goes through the declared arguments in order and returns the first failure. Keys the spec does
// not declare are not refused but stay in the result, which lets a reader look up an argument that
// takes no part in the checks, as add_llm_model's `apiKeyFrom` does.
Result<json::Value, std::string> extract_arguments(const CommandSpec& spec, const shell::Invocation& call,
                                                   const shell::StateRegistry& registry) {
  ReadArguments read = read_arguments(call);
  for (const ArgSpec& a : spec.args) {
    if (a.kind == ArgKind::Call) {
      // An entry that takes nothing from the page may still need a registered state; it then fails
      // with its own text, without the "invalid args" form.
      if (a.state_present && !a.state_present(registry)) return Err{a.missing};
      continue;
    }
    if (a.kind == ArgKind::State) {
      // A State entry without a probe counts as missing.
      if (!a.state_present || !a.state_present(registry)) {
        return Err{invalid_args(spec.name, a.key, "no shared state of its kind is registered")};
      }
      continue;
    }
    // Tested before the value is looked at, so a repeated key fails the call even if the argument
    // is optional or its last value would be valid.
    if (auto dup = read.duplicates.find(a.key); dup != read.duplicates.end()) {
      return Err{invalid_args(spec.name, a.key, json::duplicate_field(dup->second).text())};
    }
    auto it = read.args.find(a.key);
    if (it == read.args.end()) {
      // Only absence is excused here; a null that was sent goes on to check_value.
      if (optional_kind(a.kind)) continue;
      return Err{invalid_args(spec.name, a.key, "command " + spec.name + " missing required key " + a.key)};
    }
    if (auto failed = check_value(spec, a, *it)) return Err{std::move(*failed)};
  }
  return std::move(read.args);
}

Dispatcher::Dispatcher(shell::AppHandle& shell, std::shared_ptr<AppHandle> app, asio::any_io_executor runtime)
    : shell_(shell), app_(std::move(app)), runtime_(std::move(runtime)), blocking_(blocking_pool().get_executor()) {}

bool Dispatcher::add(CommandSpec spec) {
  // Copied out first because the order in which call arguments are evaluated is not fixed: the
  // spec could be moved from before its name was read.
  std::string name = spec.name;
  return commands_.try_emplace(std::move(name), std::make_shared<const CommandSpec>(std::move(spec))).second;
}

bool Dispatcher::contains(std::string_view name) const { return commands_.count(std::string(name)) != 0; }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, spec] : commands_) out.push_back(name);
  // Sorting makes the result independent of the order in which the table holds its entries.
  std::sort(out.begin(), out.end());
  return out;
}

// The return value says only whether the command exists. Refused arguments and failing bodies also
// return true, and their errors reach the page through the reply.
bool Dispatcher::dispatch(shell::Invocation call, shell::Reply reply) const {
  auto found = commands_.find(call.command);
  if (found == commands_.end()) {
    reply.fail(command_not_found(call.command));
    return false;
  }
  std::shared_ptr<const CommandSpec> spec = found->second;
  // Extraction and the body, on whichever thread runs them; the reply goes with the call.
  auto make_call = [this, spec](const shell::Invocation& c) -> Result<CommandCall, std::string> {
    // Runs where the body will run, so for posted work the shared state is looked up when the work
    // starts, not when the call came in.
    auto args = extract_arguments(*spec, c, shell_.state());
    if (!args) return Err{std::move(args).error()};
    return CommandCall(spec->name, std::move(*args), c.window, c.page, shell_, app_);
  };
  // `sync` points into the spec. The posted work stays valid because make_call, captured beside
  // it, holds a shared pointer to that same spec.
  if (const auto* sync = std::get_if<0>(&spec->body)) {
    auto run = [make_call, sync, call = std::move(call), reply = std::move(reply)]() mutable {
      auto c = make_call(call);
      if (!c) return reply.fail(std::move(c).error());
      answer(reply, (*sync)(*c));
    };
    // Looked at for plain bodies only; a coroutine body goes to the runtime whatever this flag
    // says.
    if (spec->on_calling_thread) {
      run();
    } else {
      // A plain body may read and write files or wait for the main thread: never on the runtime.
      asio::post(blocking_, std::move(run));
    }
    return true;
  }
  // A reference into the spec, which the table keeps: add never replaces an entry.
  const AsyncBody& body = std::get<1>(spec->body);
  asio::co_spawn(
      runtime_,
      [make_call, &body, call = std::move(call), reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        // Moved into the frame: the lambda object itself may be gone once the task suspends.
        auto invocation = std::move(call);
        auto answer_to = std::move(reply);
        auto c = make_call(invocation);
        if (!c) {
          answer_to.fail(std::move(c).error());
          co_return;
        }
        // The arguments move into the body, so `c` must not be used afterwards; the reply stays in
        // this frame until the result arrives.
        answer(answer_to, co_await body(std::move(*c)));
      },
      asio::detached);
  return true;
}

shell::CommandHandler Dispatcher::handler() const {
  // Captures the bare pointer, so the Dispatcher must outlive the handler. The bool can be dropped
  // because dispatch has already answered an unknown name.
  return [this](shell::Invocation call, shell::Reply reply) { dispatch(std::move(call), std::move(reply)); };
}

}  // namespace drovelith::app
