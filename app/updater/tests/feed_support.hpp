#pragma once
// A release feed for the updater's suites: an https server on 127.0.0.1 with a certificate made
// for the test, manifests and packages served by path, releases signed with a fresh minisign key,
// and an updater plug-in that trusts that certificate and installs into a recording installer.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/updater/feed_updater.hpp"
#include "app/updater/tests/signing.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace drovelith::updater::testing {

using drovelith::testing::BodyPiece;
using drovelith::testing::LoopbackHttpServer;
using drovelith::testing::ScriptedResponse;

// Keeps what it was asked to install.
class RecordingInstaller final : public PackageInstaller {
 public:
  std::string package_file_name() const override { return "update.tar.gz"; }
  Result<void, std::string> install(const std::filesystem::path& package) override {
    std::lock_guard lock(mu_);
    installed_.push_back(read_whole_file(package));
    return {};
  }
  std::vector<std::string> installed() const {
    std::lock_guard lock(mu_);
    return installed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> installed_;
};

class ReleaseFeed {
 public:
  ReleaseFeed()
      : certificate_(drovelith::testing::make_loopback_certificate()),
        server_(certificate_, [this](const drovelith::testing::RecordedRequest& r) { return answer(r.target); }) {
    std::ofstream(ca_path(), std::ios::binary) << certificate_.cert_pem;
  }

  std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }
  LoopbackHttpServer& server() { return server_; }
  const MinisignKeyPair& keys() const { return keys_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  void serve(std::string path, ScriptedResponse response) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(response);
  }
  void serve_json(std::string path, std::string body) {
    serve(std::move(path), drovelith::testing::json_response(200, "OK", std::move(body)));
  }
  // The requests for `path` so far.
  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == path;
    return n;
  }

  // A manifest text announcing `version` for linux-x86_64.
  static std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                              std::optional<std::string> notes = "Fixes") {
    json::Value m = json::Value::object();
    m["version"] = version;
    m["notes"] = notes ? json::Value(*notes) : json::Value(nullptr);
    m["pub_date"] = "2026-12-01T00:00:00Z";
    m["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
    return m.dump();
  }
  // A signed manifest for `package` served at `package_path`.
  std::string signed_manifest(std::string_view version, std::string_view package, std::string_view package_path) {
    return manifest(version, url(package_path), keys_.sign(package, "version:" + std::string(version)));
  }

  // The settings of the updater: `endpoints` (paths of this server), this feed's key.
  shell::UpdaterConfig config(const std::vector<std::string>& endpoint_paths) const {
    shell::UpdaterConfig c;
    for (const auto& p : endpoint_paths) c.endpoints.push_back(url(p));
    c.pubkey = keys_.public_key_config();
    return c;
  }
  FeedOptions options() {
    FeedOptions o;
    o.http.ca_file = ca_path().string();
    // Generous: a TLS handshake in a sanitizer build on a loaded machine takes its time. The hung
    // endpoint's suite sets its own, short limit.
    o.endpoint_timeout = std::chrono::seconds(10);
    o.download_timeout = std::chrono::seconds(20);
    o.target = "linux-x86_64";
    o.installer = installer_;
    o.download_parent = folder_.path();
    return o;
  }
  std::shared_ptr<RecordingInstaller> installer() const { return installer_; }

 private:
  std::filesystem::path ca_path() const { return folder_.path() / "ca.pem"; }
  ScriptedResponse answer(const std::string& target) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(target);
    if (it == routes_.end()) return drovelith::testing::json_response(404, "Not Found", "{}");
    return it->second;
  }

  platform::TempFolder folder_;
  MinisignKeyPair keys_;
  drovelith::testing::LoopbackCertificate certificate_;
  std::mutex mu_;
  std::map<std::string, ScriptedResponse> routes_;  // guarded by mu_
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  LoopbackHttpServer server_;  // last: its thread stops before the routes go
};

}  // namespace drovelith::updater::testing
