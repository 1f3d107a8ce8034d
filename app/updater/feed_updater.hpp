#pragma once
// FeedUpdater: the shell's updater on the program's HTTP layer.
//
// A check fetches the release manifest (`latest.json`) from the configured endpoints in order,
// each within its own time limit, and takes the first answer that counts: status 2xx, a JSON
// object, a `version` that reads as a semantic version (a leading "v" tolerated) and a
// `platforms[<target>]` entry with an https `url` and a `signature` made by the configured key
// whose trusted comment names that version (`version:X`). Mirrors are not trusted: an answer
// whose announcement is not signed by us is passed over like one that does not answer. When none
// counts the check fails with kNoValidReleaseJson followed by ": " and what each refused answer said
// (distinct reasons joined by "; "). An announced version newer than the running
// one by precedence is the update.
//
// A download fetches the package over https only (a package announced above the size limit is
// refused at once), reports every chunk, writes the bytes to a private file as they arrive while
// hashing them, verifies the whole file against the configured key and the announced version,
// and only then hands it to the platform's installer; a refused file is removed.
//
// Thread-safety: an updater may be used from any thread; its operations may run at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/updater/installer.hpp"
#include "app/updater/minisign.hpp"
#include "app/updater/version.hpp"
#include "platform/http_client.hpp"
#include "shell/config.hpp"
#include "shell/plugins.hpp"

namespace drovelith::updater {

inline constexpr char kNoValidReleaseJson[] = "Could not fetch a valid release JSON from the remote";

// "linux-x86_64" or "windows-x86_64": the platform entry this build installs.
std::string_view current_target();

// The release one manifest body announces for `target`, or why the answer does not count.
Result<shell::UpdateRelease, std::string> read_release_manifest(std::string_view body, std::string_view target,
                                                                const MinisignPublicKey& key);

struct FeedOptions {
  platform::HttpClientOptions http;
  std::chrono::milliseconds endpoint_timeout{std::chrono::seconds(20)};  // one manifest request
  std::chrono::milliseconds download_timeout{std::chrono::hours(1)};     // the whole package
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_package_bytes = std::size_t{1} << 30;
  std::string target{current_target()};
  std::shared_ptr<PackageInstaller> installer;
  std::filesystem::path download_parent;  // empty: the system's temporary folder
};

class FeedUpdaterBuilder final : public shell::UpdaterBuilder {
 public:
  explicit FeedUpdaterBuilder(FeedOptions options);
  // Fails when there is no endpoint, an endpoint is not https, the key does not read or the
  // running version is not a semantic version.
  Result<std::shared_ptr<shell::Updater>, std::string> build(const shell::UpdaterConfig& config,
                                                             std::string_view current_version) override;

 private:
  const FeedOptions options_;
  const platform::HttpClient client_;
};

// The updater plug-in of the running program: on Linux it swaps the running program's folder and
// then restarts through `process`; on Windows it starts the installer in the configured mode and
// ends through `process`.
std::shared_ptr<shell::UpdaterBuilder> make_updater_plugin(std::shared_ptr<shell::ProcessControl> process);

}  // namespace drovelith::updater
