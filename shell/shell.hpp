#pragma once
// The shell's core: the application handle the back end holds, the windows made from the
// configuration, and the invoke bridge to the pages.
//
// Message contract between the host and a page (JSON texts, one per message):
//   page to host  {"kind":"invoke","id":N,"cmd":NAME,"args":{...}}; a channel argument is the
//                 text "__CHANNEL__:ID"
//   host to page  {"kind":"reply","id":N,"ok":true,"value":V} | {"kind":"reply","id":N,"ok":false,"error":T}
//                 {"kind":"event","event":NAME,"payload":P}
//                 {"kind":"channel","id":ID,"message":M}
// A page receives only the events it listens to (plugin:event|listen / unlisten). Window events
// reach only their own window's page, as "window:moved" {x, y}, "window:resized" {width, height},
// "window:focus-changed" bool and "window:close-requested" null. Messages to one page are handed
// to its sink in the order they were made: a command's channel messages come before its reply.
//
// Shell commands ("plugin:" keys) are checked against the calling window's grants before they
// run; the application's own commands go to the one command handler unchecked.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "shell/config.hpp"
#include "shell/permissions.hpp"
#include "shell/plugins.hpp"
#include "shell/state_registry.hpp"
#include "shell/window.hpp"

namespace drovelith::shell {

// Where the host's messages for one page go. `post` is called from any thread; an implementation
// delivers the messages in the order of the calls.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void post(std::string message) = 0;
};

// A stream of messages from a command to the page that passed it as an argument. Copyable; a
// channel whose page has gone drops its messages.
class Channel {
 public:
  Channel(std::weak_ptr<PageSink> page, std::int64_t id) : page_(std::move(page)), id_(id) {}
  std::int64_t id() const { return id_; }
  // Fails when the page has gone.
  Result<void, std::string> send(const json::Value& message) const;

 private:
  std::weak_ptr<PageSink> page_;
  std::int64_t id_;
};

// The one answer to a page's call. A Reply dropped unanswered answers with a failure, so a page's
// call never waits for ever.
class Reply {
 public:
  Reply(std::weak_ptr<PageSink> page, json::Value id) : page_(std::move(page)), id_(std::move(id)) {}
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply();

  void ok(json::Value value);
  void fail(std::string error);
  bool answered() const { return answered_; }

 private:
  std::weak_ptr<PageSink> page_;
  json::Value id_;
  bool answered_ = false;
};

// One call of an application command from a page.
struct Invocation {
  std::string window;   // the calling window's label
  std::string command;
  json::Value args;     // always an object
  std::weak_ptr<PageSink> page;
  // The message's text as the page sent it (empty for a call made in-process), for readers that
  // must see what the parsed value hides, such as a key given twice.
  std::string message;

  // The channel passed as argument `key`; fails with the invalid-argument text otherwise.
  Result<Channel, std::string> channel(std::string_view key) const;
};

// The handler of the application's own commands; it answers through the Reply, now or later.
using CommandHandler = std::function<void(Invocation, Reply)>;

// "invalid argument `<key>` of command <command>: <why>": the failure of a call whose arguments do
// not fit, before the command runs.
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view why);

// "Unknown command: <name>".
std::string unknown_command_error(std::string_view command);

// The windows of one back end.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Creates the window of `config`; the back end reports its events to `events`.
  virtual std::shared_ptr<Window> create_window(const WindowConfig& config, WindowEventHandler events) = 0;
};

// What the back end's tasks and commands hold of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the page event `name` with `payload` to every page that listens to it.
  virtual Result<void, std::string> emit(std::string_view name, const json::Value& payload) = 0;
  // The same, only to the pages of window `label`; fails when no such window exists.
  virtual Result<void, std::string> emit_to(std::string_view label, std::string_view name,
                                            const json::Value& payload) = 0;
  // The window `label`, or nullptr.
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  virtual StateRegistry& state() = 0;
  virtual const AppContext& context() const = 0;
  virtual const Plugins& plugins() const = 0;
};

class Shell final : public AppHandle {
 public:
  using PageId = std::uint64_t;

  // Creates every window of the configuration whose `create` is set, in list order.
  Shell(AppContext context, WindowBackend& backend, Plugins plugins);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);
  void set_window_event_handler(WindowEventHandler handler);

  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override;
  Result<void, std::string> emit_to(std::string_view label, std::string_view name,
                                    const json::Value& payload) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  StateRegistry& state() override { return state_; }
  const AppContext& context() const override { return context_; }
  const Plugins& plugins() const override { return plugins_; }
  // Labels in creation order.
  std::vector<std::string> window_labels() const;

  // The back end's side. A page shown in window `label` connects with its sink; its messages come
  // in through receive(); it leaves with detach_page().
  PageId attach_page(std::string label, PageContext context, std::shared_ptr<PageSink> sink);
  void detach_page(PageId id);
  void receive(PageId id, std::string_view message);
  // A window event from the back end: to the handler, and to the window's page.
  void window_event(const WindowEvent& event);

 private:
  struct Page {
    std::string label;
    PageContext context;
    std::shared_ptr<PageSink> sink;
    std::set<std::string, std::less<>> listening;
  };

  void run_shell_command(PageId id, const Page& page, const std::string& cmd, const json::Value& args, Reply reply);
  void run_window_command(const std::string& caller, const std::string& cmd, const json::Value& args, Reply& reply);
  void send_event(const std::vector<std::shared_ptr<PageSink>>& sinks, std::string_view name,
                  const json::Value& payload);
  std::vector<std::shared_ptr<PageSink>> listeners(std::string_view name, const std::string* label) const;

  const AppContext context_;
  const Plugins plugins_;
  StateRegistry state_;
  std::vector<std::shared_ptr<Window>> windows_;  // fixed after construction

  mutable std::mutex mu_;
  std::map<PageId, Page> pages_;     // guarded by mu_
  PageId next_page_ = 1;             // guarded by mu_
  CommandHandler command_handler_;   // guarded by mu_
  WindowEventHandler event_handler_; // guarded by mu_
};

}  // namespace drovelith::shell
