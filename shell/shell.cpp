/*
 * Carries JSON messages between the pages and the application. receive() copies the page's entry
 * and the command handler under mu_, parses the message, then routes "plugin:" names through the
 * access check to run_shell_command() and every other name to the application's handler. A
 * move-only Reply travels along that path and answers at most once. Window events flow the other
 * way, through window_event() to the handler and then, by emit_to(), to the pages that listen. mu_
 * guards the page table and both handlers and is released before handlers, plug-ins or window
 * operations run; the window list is read without it.
 */
#include "shell/shell.hpp"

#include <charconv>
#include <utility>

#include "drovelith/support/overloaded.hpp"

namespace drovelith::shell {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The id goes back exactly as the page sent it, so the page can match the answer to its call.
std::string reply_ok_text(const json::Value& id, json::Value value) {
  json::Value m = json::Value::object();
  m["kind"] = "reply";
  m["id"] = id;
  m["ok"] = true;
  m["value"] = std::move(value);
  return m.dump();
}

std::string reply_error_text(const json::Value& id, std::string error) {
  json::Value m = json::Value::object();
  m["kind"] = "reply";
  m["id"] = id;
  m["ok"] = false;
  m["error"] = std::move(error);
  return m.dump();
}

std::string event_text(std::string_view name, const json::Value& payload) {
  json::Value m = json::Value::object();
  m["kind"] = "event";
  m["event"] = name;
  m["payload"] = payload;
  return m.dump();
}

// A text argument of a shell command.
Result<std::string, std::string> text_arg(const json::Value& args, std::string_view cmd, std::string_view key) {
  // A missing argument and one of the wrong type fail with different reasons. An empty string
  // passes, so callers that need content must test for it.
  auto it = args.find(std::string(key));
  if (it == args.end()) return Err{invalid_argument_error(cmd, key, "missing value")};
  if (!it->is_string()) return Err{invalid_argument_error(cmd, key, "expected a string")};
  return it->get<std::string>();
}

// Missing, null and non-string arguments all become empty text, so the caller cannot tell them
// apart. Use text_arg() where the argument is required.
std::string optional_text_arg(const json::Value& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json::Value position_json(PhysicalPosition p) { return json::Value{{"x", p.x}, {"y", p.y}}; }
json::Value size_json(PhysicalSize s) { return json::Value{{"width", s.width}, {"height", s.height}}; }

// Passes a failure on as the page's error text, or converts the result with to_json, which runs
// only on success.
template <class T, class F>
void answer(Reply& reply, Result<T, std::string> result, F&& to_json) {
  if (!result) return reply.fail(std::move(result).error());
  reply.ok(to_json(*result));
}

// For operations without a result: success reaches the page as ok with a null value.
void answer_void(Reply& reply, Result<void, std::string> result) {
  if (!result) return reply.fail(std::move(result).error());
  reply.ok(nullptr);
}

}  // namespace

// For example, a call without its url gives: invalid argument `url` of command
// plugin:opener|open_url: missing value.
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid argument `" + std::string(key) + "` of command " + std::string(command) + ": " + std::string(why);
}

std::string unknown_command_error(std::string_view command) { return "Unknown command: " + std::string(command); }

Result<void, std::string> Channel::send(const json::Value& message) const {
  // lock() keeps the sink alive for the length of this call. The channel itself holds only a weak
  // reference, so a long-running command does not keep a closed page's sink alive.
  auto page = page_.lock();
  if (!page) return Err{std::string("the page of channel ") + std::to_string(id_) + " has gone"};
  json::Value m = json::Value::object();
  m["kind"] = "channel";
  m["id"] = id_;
  m["message"] = message;
  page->post(m.dump());
  return {};
}

Reply::Reply(Reply&& other) noexcept
    : page_(std::move(other.page_)), id_(std::move(other.id_)), answered_(other.answered_) {
  // The moved-from object counts as answered; otherwise its destructor would send a failure for a
  // call that the new owner still has to answer.
  other.answered_ = true;
}

Reply::~Reply() {
  // Covers every path that lets go of the Reply without answering, such as a handler that returns
  // early or a callback that is destroyed uncalled.
  if (!answered_) fail("the command ended without an answer");
}

void Reply::ok(json::Value value) {
  // The first answer wins and later ones are ignored. The flag is set even when the page has gone,
  // so the destructor does not try again.
  if (answered_) return;
  answered_ = true;
  if (auto page = page_.lock()) page->post(reply_ok_text(id_, std::move(value)));
}

void Reply::fail(std::string error) {
  if (answered_) return;
  answered_ = true;
  if (auto page = page_.lock()) page->post(reply_error_text(id_, std::move(error)));
}

Result<Channel, std::string> Invocation::channel(std::string_view key) const {
  auto it = args.find(std::string(key));
  if (it == args.end()) return Err{invalid_argument_error(command, key, "missing value")};
  if (!it->is_string()) return Err{invalid_argument_error(command, key, "expected a channel")};
  const auto& text = it->get_ref<const std::string&>();
  if (text.rfind(kChannelPrefix, 0) != 0) return Err{invalid_argument_error(command, key, "expected a channel")};
  const char* first = text.data() + kChannelPrefix.size();
  const char* last = text.data() + text.size();
  // The rest after the prefix must be a whole non-negative decimal number. "__CHANNEL__:7" gives
  // 7; "__CHANNEL__:7x" stops before last, "__CHANNEL__:" has no digits, "__CHANNEL__:-1" parses
  // but is below zero, and a number beyond 64 bits sets ec, so all four are refused.
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last || first == last || id < 0) {
    return Err{invalid_argument_error(command, key, "expected a channel")};
  }
  return Channel(page, id);
}

Shell::Shell(AppContext context, WindowBackend& backend, Plugins plugins)
    : context_(std::move(context)), plugins_(std::move(plugins)) {
  for (const auto& def : context_.config.windows) {
    if (!def.create) continue;
    // The callback holds a plain pointer to this Shell, so the back end must not report window
    // events after the Shell is destroyed.
    windows_.push_back(backend.create_window(def, [this](const WindowEvent& e) { window_event(e); }));
  }
}

void Shell::set_command_handler(CommandHandler handler) {
  // Calls already in progress keep the copy of the handler they took in receive(); only later
  // messages see the new one.
  std::lock_guard lock(mu_);
  command_handler_ = std::move(handler);
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  event_handler_ = std::move(handler);
}

std::shared_ptr<Window> Shell::get_window(std::string_view label) const {
  // No lock is needed: windows_ changes only in the constructor.
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w->label());
  return out;
}

// A null label selects pages of every window. The sinks are returned as shared pointers so that
// posting can happen after mu_ is released, even if a page is detached meanwhile; such a page may
// still get this one event.
std::vector<std::shared_ptr<PageSink>> Shell::listeners(std::string_view name, const std::string* label) const {
  std::vector<std::shared_ptr<PageSink>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, page] : pages_) {
    if (label && page.label != *label) continue;
    if (page.listening.contains(name)) out.push_back(page.sink);
  }
  return out;
}

void Shell::send_event(const std::vector<std::shared_ptr<PageSink>>& sinks, std::string_view name,
                       const json::Value& payload) {
  if (sinks.empty()) return;
  // The text is built once and shared by all the sinks, and not at all when nobody listens.
  const std::string text = event_text(name, payload);
  for (const auto& sink : sinks) sink->post(text);
}

Result<void, std::string> Shell::emit(std::string_view name, const json::Value& payload) {
  send_event(listeners(name, nullptr), name, payload);
  return {};
}

Result<void, std::string> Shell::emit_to(std::string_view label, std::string_view name, const json::Value& payload) {
  // An unknown window is a failure, but a known window with no listening page is a success that
  // sends nothing.
  if (!get_window(label)) return Err{"Window not found: " + std::string(label)};
  const std::string l(label);
  send_event(listeners(name, &l), name, payload);
  return {};
}

Shell::PageId Shell::attach_page(std::string label, PageContext context, std::shared_ptr<PageSink> sink) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are not reused, so a late message carrying a detached page's id finds
  // no entry instead of reaching a newer page.
  const PageId id = next_page_++;
  pages_.emplace(id, Page{std::move(label), context, std::move(sink), {}});
  return id;
}

void Shell::detach_page(PageId id) {
  // Locals are destroyed in reverse order, so declaring this before the lock makes the sink's
  // destructor run after mu_ is free. Swapping the two lines would run it under the lock.
  std::shared_ptr<PageSink> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  gone = std::move(it->second.sink);
  pages_.erase(it);
}

void Shell::receive(PageId id, std::string_view message) {
  // Copies taken under the lock let the command run without it, so a command may itself emit
  // events or attach and detach pages. The copied entry also keeps the sink alive until this call
  // returns.
  Page page;
  CommandHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(id);
    if (it == pages_.end()) return;
    page = it->second;
    handler = command_handler_;
  }
  // With exceptions turned off, malformed text yields a value that is not an object, so the next
  // test drops it too. An id such as "3" or 3.5 is dropped likewise.
  auto parsed = json::Value::parse(message, nullptr, false);
  // Without an id there is nobody to answer: such a message is dropped.
  if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer()) return;
  // Created before the remaining checks, so that a bad kind, cmd or args still gets a failure
  // reply.
  Reply reply(page.sink, parsed["id"]);
  auto kind = parsed.find("kind");
  if (kind == parsed.end() || *kind != "invoke") return reply.fail("invalid message: expected kind \"invoke\"");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return reply.fail("invalid message: expected the command's name in \"cmd\"");
  }
  // Missing or null args become an empty object, which lets the commands look up keys without
  // testing the type first.
  json::Value args = json::Value::object();
  if (auto a = parsed.find("args"); a != parsed.end() && !a->is_null()) {
    if (!a->is_object()) return reply.fail("invalid message: \"args\" is not an object");
    args = std::move(*a);
  }
  const std::string name = cmd->get<std::string>();
  if (name.rfind("plugin:", 0) == 0) {
    // The url argument is handed over for every shell command, as empty text when absent or not a
    // string; check() decides whether it matters.
    auto allowed = context_.access.check(name, page.label, page.context, optional_text_arg(args, "url"));
    if (!allowed) return reply.fail(std::move(allowed).error());
    return run_shell_command(id, page, name, args, std::move(reply));
  }
  if (!handler) return reply.fail(unknown_command_error(name));
  handler(Invocation{page.label, name, std::move(args), page.sink, std::string(message)}, std::move(reply));
}

void Shell::run_shell_command(PageId id, const Page& page, const std::string& cmd, const json::Value& args,
                              Reply reply) {
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    auto event = text_arg(args, cmd, "event");
    if (!event) return reply.fail(std::move(event).error());
    std::lock_guard lock(mu_);
    // The table is searched again because page is only a copy; a change to its listening set would
    // be lost. If the page was detached in between, nothing is recorded.
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      if (cmd == "plugin:event|listen") it->second.listening.insert(*event);
      else it->second.listening.erase(*event);
    }
    // Posted while mu_ is still held: an emit can see the new registration only after taking the
    // lock, so the reply to listen precedes the first event it brings. The sink's post() must
    // therefore not call back into a member that locks mu_.
    reply.ok(nullptr);
    return;
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = text_arg(args, cmd, "event");
    if (!event) return reply.fail(std::move(event).error());
    // A missing payload is sent as null.
    const json::Value payload = args.value("payload", json::Value());
    if (cmd == "plugin:event|emit") return answer_void(reply, emit(*event, payload));
    // The target may be plain text, "main", or an object, {"label":"main"}. Anything else leaves
    // the label empty and is refused.
    auto target = args.find("target");
    std::string label;
    if (target != args.end() && target->is_string()) label = target->get<std::string>();
    else if (target != args.end() && target->is_object()) label = target->value("label", "");
    if (label.empty()) return reply.fail(invalid_argument_error(cmd, "target", "expected a window label"));
    return answer_void(reply, emit_to(label, *event, payload));
  }
  if (cmd == "plugin:app|version") return reply.ok(context_.config.version);
  if (cmd == "plugin:app|name") return reply.ok(context_.config.product_name);
  if (cmd == "plugin:app|identifier") return reply.ok(context_.config.identifier);
  if (cmd.rfind("plugin:window|", 0) == 0) return run_window_command(page.label, cmd, args, reply);
  if (cmd == "plugin:opener|open_url") {
    auto url = text_arg(args, cmd, "url");
    if (!url) return reply.fail(std::move(url).error());
    if (!plugins_.opener) return reply.fail("the opener is not available");
    return answer_void(reply, plugins_.opener->open_url(*url));
  }
  if (cmd == "plugin:process|exit" || cmd == "plugin:process|restart") {
    if (!plugins_.process) return reply.fail("process control is not available");
    // An absent or null code means 0. restart takes no code and skips this check.
    int code = 0;
    if (cmd == "plugin:process|exit") {
      auto c = args.find("code");
      if (c != args.end() && !c->is_null()) {
        if (!c->is_number_integer()) return reply.fail(invalid_argument_error(cmd, "code", "expected an integer"));
        code = c->get<int>();
      }
    }
    // Answer first: the page may still be there to see it if ending takes a moment.
    reply.ok(nullptr);
    if (cmd == "plugin:process|exit") plugins_.process->exit(code);
    else plugins_.process->restart();
    return;
  }
  if (cmd == "plugin:dialog|confirm" || cmd == "plugin:dialog|ask") {
    auto message = text_arg(args, cmd, "message");
    if (!message) return reply.fail(std::move(message).error());
    if (!plugins_.dialogs) return reply.fail("dialogs are not available");
    ConfirmRequest request{*message, optional_text_arg(args, "title"), optional_text_arg(args, "kind"),
                           optional_text_arg(args, "okLabel"), optional_text_arg(args, "cancelLabel")};
    // std::function needs a copyable callable and Reply can only be moved, so it is shared. If the
    // dialog drops the callback uncalled, the last reference destroys the Reply, which then
    // answers with a failure.
    auto shared = std::make_shared<Reply>(std::move(reply));
    plugins_.dialogs->confirm(std::move(request), [shared](bool yes) { shared->ok(yes); });
    return;
  }
  if (cmd == "plugin:notification|notify" || cmd == "plugin:notification|show") {
    if (!plugins_.notifier) return reply.fail("notifications are not available");
    return answer_void(reply, plugins_.notifier->notify(optional_text_arg(args, "title"), optional_text_arg(args, "body")));
  }
  // Reached by a command that passed the access check but has no branch above.
  reply.fail(unknown_command_error(cmd));
}

void Shell::run_window_command(const std::string& caller, const std::string& cmd, const json::Value& args,
                               Reply& reply) {
  // Without a label, or with null, the command acts on the caller's own window.
  std::string label = caller;
  if (auto l = args.find("label"); l != args.end() && !l->is_null()) {
    if (!l->is_string()) return reply.fail(invalid_argument_error(cmd, "label", "expected a string"));
    label = l->get<std::string>();
  }
  auto window = get_window(label);
  if (!window) return reply.fail("Window not found: " + label);
  // Leaves the operation's name: "plugin:window|show" becomes "show".
  const std::string_view op = std::string_view(cmd).substr(std::string_view("plugin:window|").size());
  if (op == "outer_position") return answer(reply, window->outer_position(), position_json);
  if (op == "outer_size") return answer(reply, window->outer_size(), size_json);
  if (op == "is_visible") return answer(reply, window->is_visible(), [](bool b) { return json::Value(b); });
  if (op == "is_always_on_top") return answer(reply, window->is_always_on_top(), [](bool b) { return json::Value(b); });
  if (op == "show") return answer_void(reply, window->show());
  if (op == "set_focus") return answer_void(reply, window->set_focus());
  if (op == "start_dragging") return answer_void(reply, window->start_dragging());
  if (op == "title") {
    // The title comes from the configuration, not from the live window; a window with no entry
    // there gives empty text.
    const auto* def = context_.window(label);
    return reply.ok(def ? def->title : std::string());
  }
  if (op == "current_monitor" || op == "scale_factor") {
    // There are two levels to test: the query can fail, or succeed without finding a monitor. In
    // the second case scale_factor answers 1.0 and current_monitor answers null.
    auto monitor = window->current_monitor();
    if (!monitor) return reply.fail(std::move(monitor).error());
    if (op == "scale_factor") return reply.ok(*monitor ? (*monitor)->scale_factor : 1.0);
    if (!*monitor) return reply.ok(nullptr);
    const Monitor& m = **monitor;
    return reply.ok(json::Value{{"name", m.name},
                                {"position", position_json(m.position)},
                                {"size", size_json(m.size)},
                                {"scaleFactor", m.scale_factor}});
  }
  reply.fail(unknown_command_error(cmd));
}

void Shell::window_event(const WindowEvent& event) {
  // The handler is called on a copy, outside the lock, so it may emit events or replace itself
  // without deadlock. It runs to its end before the page is told.
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = event_handler_;
  }
  if (handler) handler(event);
  std::visit(Overloaded{
                 [&](const WindowMoved& e) { (void)emit_to(event.label, "window:moved", position_json(e.position)); },
                 [&](const WindowResized& e) { (void)emit_to(event.label, "window:resized", size_json(e.size)); },
                 [&](const WindowFocusChanged& e) { (void)emit_to(event.label, "window:focus-changed", e.focused); },
                 [&](const WindowCloseRequested&) { (void)emit_to(event.label, "window:close-requested", nullptr); },
             },
             event.what);
}

}  // namespace drovelith::shell
