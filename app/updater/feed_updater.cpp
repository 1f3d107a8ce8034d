/*
 * Finds a newer release through the configured endpoints and brings its package to the installer.
 * The builder validates the configuration and creates an updater; check() reads manifests until
 * one is accepted and compares its version with the running one. The release it returns is later
 * handed to download_and_install, which streams the package to a file, hashes it on the way,
 * verifies it and only then installs it. An updater's members are const and each operation keeps
 * its progress in its own coroutine frame, so operations need no lock between them.
 */
#include "app/updater/feed_updater.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <optional>
#include <vector>

#include "drovelith/support/blocking_work.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::updater {
namespace {

// How much of the download is gathered before one write of it.
constexpr std::size_t kWriteBatch = 256 * 1024;

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

// The text member `key` of `object`, if it is one.
std::optional<std::string> text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  // A member of another type, null included, counts as missing.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> content_length_of(const platform::HttpResponse& response) {
  auto value = response.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be a number that fits: "1500" gives 1500, while "15x", " 15" or an
  // overflowing number gives nothing. Nothing means an unknown length, not a failed download.
  if (ec != std::errc() || p != value->data() + value->size()) return std::nullopt;
  return n;
}

// The whole body, or nothing when it breaks off or passes `limit`.
boost::asio::awaitable<Result<std::string, std::string>> read_body(platform::HttpResponse& response,
                                                                   std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return Err{chunk.error().message};
    // The outer result carries a transport failure; an empty optional inside it is the regular end
    // of the body.
    if (!*chunk) co_return body;
    // Tested before appending, so the text never grows past the limit; a body of exactly the limit
    // still passes.
    if (body.size() + (*chunk)->size() > limit) co_return Err{std::string("answer too large")};
    body += **chunk;
  }
}

class FeedUpdater final : public shell::Updater {
 public:
  FeedUpdater(FeedOptions options, platform::HttpClient client, std::vector<std::string> endpoints,
              MinisignPublicKey key, SemVer current)
      : options_(std::move(options)),
        client_(std::move(client)),
        endpoints_(std::move(endpoints)),
        key_(key),
        current_(std::move(current)) {}

  // The first accepted manifest decides, even when it is not newer. Running 2.0.0, with a first
  // endpoint that fails and a second that announces 2.0.0, the answer is "no update" and a third
  // endpoint is not asked.
  boost::asio::awaitable<Result<std::optional<shell::UpdateRelease>, std::string>> check() override {
    std::vector<std::string> reasons;
    for (const auto& endpoint : endpoints_) {
      auto release = co_await fetch(endpoint);
      if (!release) {  // a mirror that fails or lies is passed over
        if (std::find(reasons.begin(), reasons.end(), release.error()) == reasons.end()) {
          reasons.push_back(release.error());
        }
        continue;
      }
      // Dereferenced without a test because read_release_manifest refuses a version that does not
      // parse; loosening that check would break this line.
      auto announced = parse_version(release->version);
      if (*announced > current_) co_return std::optional<shell::UpdateRelease>(std::move(*release));
      co_return std::optional<shell::UpdateRelease>();
    }
    // The one summary, with what each refused answer said, for the page and the report.
    std::string text = kNoValidReleaseJson;
    // Reasons keep the order of the endpoints and repeats were dropped: answers of 404, 404 and
    // 500 end the text with ": status 404; status 500".
    for (std::size_t i = 0; i < reasons.size(); ++i) text += (i == 0 ? ": " : "; ") + reasons[i];
    co_return Err{std::move(text)};
  }

  boost::asio::awaitable<Result<void, std::string>> download_and_install(shell::UpdateRelease release,
                                                                         ChunkCallback on_chunk,
                                                                         std::function<void()> on_downloaded) override {
    // Tested again here, since the release comes from the caller and need not be one that this
    // updater's check() returned.
    if (!is_https(release.url)) co_return Err{std::string("the update package address is not https")};
    platform::HttpRequest request;
    request.url = release.url;
    request.timeout = options_.download_timeout;
    request.follow_https_redirects = true;  // release hosts answer from a CDN
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return Err{"update download failed: " + response.error().message};
    if (response->status() < 200 || response->status() > 299) {
      co_return Err{"update download failed with status " + std::to_string(response->status())};
    }
    // The header allows an early refusal only. When it is absent or unreadable, the byte count in
    // the loop below enforces the limit.
    const auto content_length = content_length_of(*response);
    // Refused at once rather than at the download's time limit.
    if (content_length && *content_length > options_.max_package_bytes) {
      co_return Err{"the update package is too large: " + std::to_string(*content_length) + " bytes announced, at most " +
                    std::to_string(options_.max_package_bytes)};
    }
    // Comes before the file is created, so this return has nothing to clean up.
    if (!options_.installer) co_return Err{std::string("no installer for this platform")};
    // The package goes to a private file as it arrives, hashed on the way, and is checked whole
    // before the installer unpacks anything; it is never held in memory. Every file call (the
    // folder, the writes, the clean-up) runs on the blocking pool, the pieces gathered up to
    // kWriteBatch so that a fast download does not hop threads for each small chunk.
    auto file = co_await run_blocking(
        [&] { return save_private_package("", options_.installer->package_file_name(), options_.download_parent); });
    if (!file) co_return Err{file.error()};
    std::ofstream out;
    // Closes the stream first, as Windows commonly refuses to delete an open file, then removes
    // the folder around the package and not just the file. It blocks on the disk, so call it only
    // from the blocking pool; coroutine code goes through give_up.
    auto failed = [&](std::string why) -> Result<void, std::string> {
      out.close();
      std::error_code ec;
      std::filesystem::remove_all(file->parent_path(), ec);
      return Err{std::move(why)};
    };
    // The lambda is mutable so that the text can be moved out of its capture.
    auto give_up = [&](std::string why) {
      return run_blocking([&failed, why = std::move(why)]() mutable { return failed(std::move(why)); });
    };
    std::string batch;
    // Runs on the blocking pool while the coroutine waits for it, so out and batch are never
    // touched from two threads at once. The batch is emptied even after a failed write; the
    // stream's state carries the failure.
    auto write_batch = [&] {
      out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
      batch.clear();
      return static_cast<bool>(out);
    };
    PackageHash hash;
    // Opened in append mode, so the batches continue the empty file that save_private_package
    // created.
    co_await run_blocking([&] { out.open(*file, std::ios::binary | std::ios::app); });
    if (!out) co_return co_await give_up("cannot write the update package file");
    std::uint64_t received = 0;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return co_await give_up("update download failed: " + chunk.error().message);
      if (!*chunk) break;
      // Counts the bytes that really arrive, because the announced length may be missing or wrong.
      // The test precedes hashing and buffering, so the chunk that would pass the limit is
      // dropped.
      if (received + (*chunk)->size() > options_.max_package_bytes) {
        co_return co_await give_up("the update package is too large");
      }
      received += (*chunk)->size();
      // Each chunk is hashed once and in order of arrival, the same order in which it enters the
      // batch; the hash stands for the file only as long as both see the same bytes.
      hash.update(**chunk);
      batch += **chunk;
      // The size test comes first, so most small chunks cause no thread change: with chunks of 16
      // KiB, every sixteenth one triggers a write.
      if (batch.size() >= kWriteBatch && !co_await run_blocking(write_batch)) {
        co_return co_await give_up("cannot write the update package file");
      }
      if (on_chunk) on_chunk((*chunk)->size(), content_length);
    }
    // Writes the remainder below kWriteBatch, possibly nothing, and closes the file. Closing
    // flushes the stream's buffer, so an error such as a full disk may show only here, and the
    // file must be complete before it is read back or installed.
    const bool written = co_await run_blocking([&] {
      if (!write_batch()) return false;
      out.close();
      return !out.fail();
    });
    if (!written) co_return co_await give_up("cannot write the update package file");
    if (on_downloaded) on_downloaded();

    auto signature = parse_signature(release.signature);
    if (!signature) co_return co_await give_up(signature.error());
    // Ties the signature to the announced version: a signature whose comment names 2.0.0 is
    // refused for a release that claims 2.1.0, so an older package cannot pass as a newer one.
    if (!trusted_comment_names_version(signature->trusted_comment, release.version)) {
      co_return co_await give_up("the update's signature is not for version " + release.version);
    }
    // Handed to verify_streamed_package as a function, so the package is loaded into memory only
    // if that check calls it.
    auto read_back = [&]() -> Result<std::string, std::string> {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (!in && !in.eof()) return Err{std::string("cannot read the update package file")};
      return bytes.str();
    };
    // Reading the package back and unpacking it (a child process that is waited for) take the
    // disk's time, off the runtime's threads.
    co_return co_await run_blocking([&]() -> Result<void, std::string> {
      // Verification and installation share one job in this order, so the installer is not reached
      // with a package that failed. This code already runs on the blocking pool, hence failed
      // directly instead of give_up.
      if (auto verified = verify_streamed_package(hash, read_back, *signature, key_); !verified) {
        return failed(verified.error());
      }
      return options_.installer->install(*file);
    });
  }

 private:
  // The release of one endpoint's answer, when it counts.
  boost::asio::awaitable<Result<shell::UpdateRelease, std::string>> fetch(const std::string& endpoint) {
    platform::HttpRequest request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = options_.endpoint_timeout;
    request.follow_https_redirects = true;
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return Err{response.error().message};
    if (response->status() < 200 || response->status() > 299) {
      co_return Err{"status " + std::to_string(response->status())};
    }
    // The size limit applies while reading, before any parsing, so an endless answer cannot fill
    // the memory.
    auto body = co_await read_body(*response, options_.max_manifest_bytes);
    if (!body) co_return Err{body.error()};
    co_return read_release_manifest(*body, options_.target, key_);
  }

  const FeedOptions options_;
  const platform::HttpClient client_;
  const std::vector<std::string> endpoints_;
  const MinisignPublicKey key_;
  const SemVer current_;
};

}  // namespace

// Fixed when the program is built and compared literally with the manifest's platform keys, so the
// manifest must use exactly these names.
std::string_view current_target() {
#ifdef _WIN32
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

// Checks everything that can be judged without the package, and stops at the first fault with a
// text that check() quotes in its summary. A release comes back only when version, address and
// signature have all passed.
Result<shell::UpdateRelease, std::string> read_release_manifest(std::string_view body, std::string_view target,
                                                                const MinisignPublicKey& key) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return Err{std::string("the manifest is not a JSON object")};
  const json::Value& manifest = *parsed;
  shell::UpdateRelease release;
  auto version = text_member(manifest, "version");
  if (!version || !parse_version(*version)) return Err{std::string("the manifest has no semantic version")};
  release.version = *version;
  // Notes are optional: a missing or non-text member leaves them empty and does not refuse the
  // manifest.
  release.notes = text_member(manifest, "notes");
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return Err{std::string("the manifest has no platforms")};
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) return Err{"the manifest has no entry for " + std::string(target)};
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) return Err{std::string("the platform entry lacks its url or signature")};
  if (!is_https(*url)) return Err{std::string("the package address is not https")};
  auto sig = parse_signature(*signature);
  if (!sig) return Err{sig.error()};
  // No package bytes exist yet, so this looks at the signature's header against the key; the
  // package's content is verified after the download.
  if (auto header = check_signature_header(*sig, key); !header) return Err{header.error()};
  if (!trusted_comment_names_version(sig->trusted_comment, release.version)) {
    return Err{std::string("the signature is not for the announced version")};
  }
  release.target = std::string(target);
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

// The client reads options_, not the parameter that was just moved from. This relies on options_
// being declared before client_, as members are initialised in declaration order.
FeedUpdaterBuilder::FeedUpdaterBuilder(FeedOptions options) : options_(std::move(options)), client_(options_.http) {}

Result<std::shared_ptr<shell::Updater>, std::string> FeedUpdaterBuilder::build(const shell::UpdaterConfig& config,
                                                                                std::string_view current_version) {
  if (config.endpoints.empty()) return Err{std::string("no update endpoints are configured")};
  // One endpoint without https refuses the whole configuration; it is not skipped in favour of the
  // others.
  for (const auto& endpoint : config.endpoints) {
    if (!is_https(endpoint)) return Err{std::string("update endpoints must be https")};
  }
  auto key = parse_public_key(config.pubkey);
  if (!key) return Err{key.error()};
  auto current = parse_version(current_version);
  if (!current) return Err{"the running version is not a semantic version: " + std::string(current_version)};
  // The updater gets its own copies of the options and the client, so it may outlive the builder.
  return std::shared_ptr<shell::Updater>(
      std::make_shared<FeedUpdater>(options_, client_, config.endpoints, *key, std::move(*current)));
}

#ifdef _WIN32
namespace {

// The installer's mode is the configuration's, which the builder first sees in build().
class WindowsUpdaterBuilder final : public shell::UpdaterBuilder {
 public:
  explicit WindowsUpdaterBuilder(std::shared_ptr<shell::ProcessControl> process) : process_(std::move(process)) {}
  Result<std::shared_ptr<shell::Updater>, std::string> build(const shell::UpdaterConfig& config,
                                                             std::string_view current_version) override {
    FeedOptions options;
    // The callback holds its own share of process instead of the builder's this pointer, so it
    // still works after the builder is gone. A null process makes it do nothing.
    options.installer = std::make_shared<WindowsInstaller>(config.windows_install_mode, [process = process_] {
      if (process) process->exit(0);
    });
    // This builder is a temporary that ends with the statement, which is fine because the updater
    // keeps copies.
    return FeedUpdaterBuilder(std::move(options)).build(config, current_version);
  }

 private:
  const std::shared_ptr<shell::ProcessControl> process_;
};

}  // namespace

std::shared_ptr<shell::UpdaterBuilder> make_updater_plugin(std::shared_ptr<shell::ProcessControl> process) {
  return std::make_shared<WindowsUpdaterBuilder>(std::move(process));
}
#else
std::shared_ptr<shell::UpdaterBuilder> make_updater_plugin(std::shared_ptr<shell::ProcessControl> process) {
  FeedOptions options;
  auto folder = running_program_folder();
  // Without a known program folder the installer stays empty: checks still work, but
  // download_and_install answers "no installer for this platform" before it creates a file.
  if (folder) {
    options.installer = std::make_shared<FolderSwapInstaller>(*folder, [process] {
      if (process) process->restart();
    });
  }
  return std::make_shared<FeedUpdaterBuilder>(std::move(options));
}
#endif

}  // namespace drovelith::updater
