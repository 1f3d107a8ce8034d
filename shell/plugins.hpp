#pragma once
// The shell's plug-in facilities as the back end and the pages use them, one interface each. A
// back end supplies the implementations (sim/ records calls; the GTK back end reaches the
// desktop). A facility left empty in `Plugins` makes its page commands fail.
//
// Thread-safety: every member may be called from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::platform {
class GlobalShortcuts;
}

namespace drovelith::shell {

// Single instance: the first start owns the instance; a later one hands its arguments and working
// folder to the callback in the first and ends.
class SingleInstance {
 public:
  using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;
  virtual ~SingleInstance() = default;
  // True when this process is the first instance (the callback then serves later starts).
  virtual Result<bool, std::string> acquire(SecondStart on_second_start) = 0;
};

// Process exit and restart. Both end this process; a back end that cannot end its event loop ends
// the process at once.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// Opens an address in the user's default handler. The shell checks the opener's scope first.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void, std::string> open_url(std::string_view url) = 0;
};

struct ConfirmRequest {
  std::string message;
  std::string title;
  std::string kind;  // "info", "warning", "error"
  std::string ok_label;
  std::string cancel_label;
};

// The native confirmation dialog; the answer comes later, once, on any thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void confirm(ConfirmRequest request, std::function<void(bool)> answer) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

// One key-value store file (for example "floatingball.json" in the application-data folder);
// changes are saved shortly after they are made.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<json::Value> get(std::string_view key) const = 0;
  virtual void set(std::string_view key, json::Value value) = 0;
  virtual bool remove(std::string_view key) = 0;
  virtual Result<void, std::string> save() = 0;
};

class StoreFiles {
 public:
  virtual ~StoreFiles() = default;
  // The store of file `name`, loaded on first use and shared afterwards.
  virtual Result<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::vector<std::uint8_t> icon_rgba;  // 16 x 16
};

enum class TrayClick { LeftUp, LeftDown, Other };

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the tray icon with its menu; the handlers run on the shell's main thread.
  virtual Result<void, std::string> create(TraySpec spec, std::function<void(TrayClick)> on_icon,
                                           std::function<void(std::string_view item_id)> on_menu) = 0;
};

// One release announced by the feed, as the updater found it. The pages see the version and the
// notes; the rest is the updater's own and is used only by its download-and-install.
struct UpdateRelease {
  std::string version;               // as announced (a leading "v" kept)
  std::optional<std::string> notes;  // release notes
  std::string target;                // platform entry the url and signature came from
  std::string url;                   // the package, https
  std::string signature;             // base64 of the package's .minisig file
};

// The updater: built from the configuration's updater settings for each check, it asks the
// release feed and downloads, verifies and installs a release.
class Updater {
 public:
  // Per chunk received: its size, and the package size the server announced (if any).
  using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

  virtual ~Updater() = default;
  // The announced release when it is newer than the running version, nothing when it is not, or
  // the updater's error text.
  virtual boost::asio::awaitable<Result<std::optional<UpdateRelease>, std::string>> check() = 0;
  // Downloads `release`, calling `on_chunk` per chunk and `on_downloaded` once the download has
  // ended, then verifies the package against the configured key and installs it. An install that
  // ends the process (the Windows installer) never completes.
  virtual boost::asio::awaitable<Result<void, std::string>> download_and_install(
      UpdateRelease release, ChunkCallback on_chunk, std::function<void()> on_downloaded) = 0;
};

struct UpdaterConfig;

// Makes an updater from the updater settings and the running version; fails with the updater's
// text when the settings cannot make one (no endpoints, an unreadable key, ...).
class UpdaterBuilder {
 public:
  virtual ~UpdaterBuilder() = default;
  virtual Result<std::shared_ptr<Updater>, std::string> build(const UpdaterConfig& config,
                                                              std::string_view current_version) = 0;
};

struct Plugins {
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<UpdaterBuilder> updater;
  std::shared_ptr<ProcessControl> process;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<StoreFiles> store;
  std::shared_ptr<platform::GlobalShortcuts> global_shortcuts;
  std::shared_ptr<Tray> tray;
};

}  // namespace drovelith::shell
