// The updater plug-in against a real https feed on 127.0.0.1: endpoints in order, answers that do
// not count passed over, a hung endpoint left after its limit, the settings it refuses, and the
// download: chunks, verification against the key and the announced version, the installed bytes.

#include "app/updater/feed_updater.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "app/updater/tests/feed_support.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::updater {
namespace {

using drovelith::testing::run_coroutine;
using testing::MinisignKeyPair;
using testing::ReleaseFeed;

using CheckResult = Result<std::optional<shell::UpdateRelease>, std::string>;

// One progress report of a download: the bytes in the piece, and the announced total or nothing
// when the answer gave no length. The comparison lets a test check a whole list of reports at
// once.
struct Chunk {
  std::size_t length;
  std::optional<std::uint64_t> content_length;
  bool operator==(const Chunk&) const = default;
};

// Each test gets its own feed, with a fresh key, server and temporary folder. The two optional
// limits are copied into the options whenever `updater` runs, so a test must set them before it
// calls `check` or `download`.
class FeedUpdaterTest : public ::testing::Test {
 protected:
  // Builds a new plug-in on each call, so nothing kept in one carries over between two checks of
  // the same test. A failed build is recorded as a test failure, which is why the settings test
  // uses the builder directly.
  std::shared_ptr<shell::Updater> updater(const std::vector<std::string>& endpoints, std::string_view current = "0.1.0") {
    auto options = feed_.options();
    if (endpoint_timeout_) options.endpoint_timeout = *endpoint_timeout_;
    if (max_package_bytes_) options.max_package_bytes = *max_package_bytes_;
    FeedUpdaterBuilder builder(options);
    auto built = builder.build(feed_.config(endpoints), current);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : nullptr;
  }
  CheckResult check(const std::vector<std::string>& endpoints, std::string_view current = "0.1.0") {
    return run_coroutine(updater(endpoints, current)->check(), 2);
  }
  // Takes the release as given instead of asking the feed for it, so a test can hand over releases
  // that a check would have refused.
  Result<void, std::string> download(shell::UpdateRelease release, std::vector<Chunk>* chunks = nullptr,
                                     int* finished = nullptr) {
    // The endpoint is here only because an updater cannot be built without one; the path need not
    // be served.
    auto u = updater({"/latest.json"});
    auto on_chunk = [chunks](std::size_t n, std::optional<std::uint64_t> total) {
      if (chunks) chunks->push_back({n, total});
    };
    auto on_done = [finished] {
      if (finished) ++*finished;
    };
    return run_coroutine(u->download_and_install(std::move(release), on_chunk, on_done), 2);
  }
  // Signs `package` for `version` whatever the server holds at `path`. As the two are independent,
  // a test can serve other bytes there, or change a field afterwards, and get exactly one
  // mismatch.
  shell::UpdateRelease release_of(std::string_view version, std::string_view package, std::string path = "/pkg") {
    shell::UpdateRelease r;
    r.version = std::string(version);
    r.target = "linux-x86_64";
    r.url = feed_.url(path);
    r.signature = feed_.keys().sign(package, "version:" + std::string(version));
    return r;
  }

  ReleaseFeed feed_;
  std::optional<std::chrono::milliseconds> endpoint_timeout_;
  std::optional<std::size_t> max_package_bytes_;
};

TEST_F(FeedUpdaterTest, FirstEndpointThatCountsGivesTheUpdate) {
  feed_.serve_json("/a/latest.json", feed_.signed_manifest("0.2.0", "p", "/pkg"));
  // The second endpoint announces the higher version, so finding 0.2.0 shows that the order of the
  // endpoints decides and not the version. The request count at the end shows that the second one
  // was not even asked.
  feed_.serve_json("/b/latest.json", feed_.signed_manifest("0.3.0", "p", "/pkg"));
  auto found = check({"/a/latest.json", "/b/latest.json"});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->notes, "Fixes");
  EXPECT_EQ((*found)->url, feed_.url("/pkg"));
  EXPECT_EQ(feed_.requests_for("/b/latest.json"), 0u);
}

TEST_F(FeedUpdaterTest, AnswersThatDoNotCountArePassedOver) {
  // The "v" sets this release apart from the bad answers, which announce "0.2.0" or "9.0.0", and
  // shows that the version is handed on as written. The answers with status 500 and 304 carry this
  // same valid body, so only their status can disqualify them.
  const std::string good = feed_.signed_manifest("v0.2.0", "p", "/pkg");
  // A second key pair, whose signatures are well formed but do not belong to the configured key.
  MinisignKeyPair stranger;
  const std::string pkg = feed_.url("/pkg");
  // why, the answer, and the reason a check with only that answer gives after the summary
  const std::tuple<const char*, drovelith::testing::ScriptedResponse, std::string> bad[] = {
      {"status 500", drovelith::testing::json_response(500, "Internal Server Error", good), "status 500"},
      {"status 304", drovelith::testing::json_response(304, "Not Modified", good), "status 304"},
      {"not JSON", drovelith::testing::json_response(200, "OK", "<html>"), "the manifest is not a JSON object"},
      {"not an object", drovelith::testing::json_response(200, "OK", "[1]"), "the manifest is not a JSON object"},
      {"no semantic version", drovelith::testing::json_response(200, "OK", ReleaseFeed::manifest("latest", pkg, "x")),
       "the manifest has no semantic version"},
      {"no entry for the target",
       drovelith::testing::json_response(200, "OK", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"z"}}})"),
       "the manifest has no entry for linux-x86_64"},
      {"no signature", drovelith::testing::json_response(200, "OK", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/y"}}})"),
       "the platform entry lacks its url or signature"},
      {"malformed signature", drovelith::testing::json_response(200, "OK", ReleaseFeed::manifest("0.2.0", pkg, "AAAA")), ""},
      {"signed by another key",
       drovelith::testing::json_response(200, "OK", ReleaseFeed::manifest("9.0.0", pkg, stranger.sign("p", "version:9.0.0"))),
       "the signature was made with another key than the configured public key"},
      {"signed for another version",
       drovelith::testing::json_response(200, "OK", ReleaseFeed::manifest("9.0.0", pkg, feed_.keys().sign("p", "version:0.2.0"))),
       "the signature is not for the announced version"},
      {"package over http",
       drovelith::testing::json_response(200, "OK", ReleaseFeed::manifest("0.2.0", "http://127.0.0.1:1/p", feed_.keys().sign("p", "version:0.2.0"))),
       "the package address is not https"},
      {"manifest too large", drovelith::testing::json_response(200, "OK", std::string((1 << 20) + 1, ' ')), "answer too large"},
  };
  feed_.serve_json("/good.json", good);
  // Each answer is tried twice: in front of a good endpoint, where it must be passed over, and
  // alone, where its reason must come out.
  for (const auto& [why, response, reason] : bad) {
    feed_.serve("/bad.json", response);
    auto found = check({"/bad.json", "/good.json"});
    ASSERT_TRUE(found) << why << ": " << found.error();
    ASSERT_TRUE(*found) << why;
    EXPECT_EQ((*found)->version, "v0.2.0") << why;
    // Alone, the answer is refused with the summary and its reason.
    auto refused = check({"/bad.json"});
    ASSERT_FALSE(refused) << why;
    // `rfind` with position 0 can match at the start only, so this tests for the prefix.
    EXPECT_EQ(refused.error().rfind(std::string(kNoValidReleaseJson) + ": ", 0), 0u) << refused.error();
    // An empty reason marks the malformed signature, for which only the summary in front is fixed.
    if (!reason.empty()) {
      EXPECT_EQ(refused.error(), std::string(kNoValidReleaseJson) + ": " + reason) << why;
    }
  }
  // Two checks for each of the 12 answers make 24 requests: the bad endpoint was really asked
  // every time, and just once per check.
  EXPECT_EQ(feed_.requests_for("/bad.json"), 2 * std::size(bad));
}

TEST_F(FeedUpdaterTest, NoValidAnswerFailsWithTheFixedText) {
  // An empty object parses as JSON but has no version, and the second path has no route, so the
  // feed answers it with 404. The two endpoints thus fail for different reasons.
  feed_.serve_json("/a.json", "{}");
  auto found = check({"/a.json", "/missing.json"});
  ASSERT_FALSE(found);
  // The reasons follow the summary in endpoint order, joined by "; ".
  EXPECT_EQ(found.error(), std::string(kNoValidReleaseJson) + ": the manifest has no semantic version; status 404");
  EXPECT_EQ(feed_.requests_for("/missing.json"), 1u);
}

TEST_F(FeedUpdaterTest, HungEndpointIsLeftAfterItsLimit) {
  auto hung = drovelith::testing::json_response(200, "OK", "{}");
  // The delay of 60 seconds is far above the limit of 2.5 seconds set below, so the answer cannot
  // arrive in time. No time is measured: reaching the second endpoint's release is the proof.
  hung.head_delay = std::chrono::seconds(60);
  endpoint_timeout_ = std::chrono::milliseconds(2500);
  feed_.serve("/hung.json", hung);
  feed_.serve_json("/good.json", feed_.signed_manifest("0.2.0", "p", "/pkg"));
  auto found = check({"/hung.json", "/good.json"});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
}

TEST_F(FeedUpdaterTest, SameOrOlderVersionIsNoUpdate) {
  // Against the running 0.1.0: build metadata does not count in semantic versioning, so
  // "v0.1.0+rebuild" is equal; a pre-release such as "0.1.0-rc.1" ranks below its release; 0.0.9
  // is plainly older.
  for (const char* announced : {"0.1.0", "v0.1.0+rebuild", "0.1.0-rc.1", "0.0.9"}) {
    feed_.serve_json("/latest.json", feed_.signed_manifest(announced, "p", "/pkg"));
    auto found = check({"/latest.json"});
    // Having no update is a success with an empty value, unlike a feed without a valid answer,
    // which is an error. Both levels are therefore checked.
    ASSERT_TRUE(found) << announced << ": " << found.error();
    EXPECT_FALSE(*found) << announced;
  }
}

TEST_F(FeedUpdaterTest, SettingsThatCannotMakeAnUpdaterAreRefused) {
  FeedUpdaterBuilder builder(feed_.options());
  // A configuration that would build. Each case below spoils one setting of it, so the expected
  // error can come from that setting alone.
  auto config = feed_.config({"/latest.json"});
  struct Case {
    const char* why;
    shell::UpdaterConfig config;
    std::string current;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no endpoints", {{}, config.pubkey}, "0.1.0", "no update endpoints are configured"});
  cases.push_back({"plain http", {{"http://127.0.0.1:1/latest.json"}, config.pubkey}, "0.1.0", "update endpoints must be https"});
  cases.push_back({"no key", {config.endpoints, ""}, "0.1.0", "the update public key is not a minisign public-key file"});
  // The configuration is good here; the running version is what cannot be parsed, and the error
  // repeats it.
  cases.push_back({"bad version", config, "dev", "the running version is not a semantic version: dev"});
  for (const auto& c : cases) {
    auto built = builder.build(c.config, c.current);
    ASSERT_FALSE(built) << c.why;
    EXPECT_EQ(built.error(), c.error) << c.why;
  }
}

TEST_F(FeedUpdaterTest, DownloadReportsEveryChunkWithOrWithoutContentLength) {
  // Three pieces with different letters, so that a lost or swapped piece would show in the
  // installed bytes.
  const std::string package = std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c');
  for (bool with_length : {true, false}) {
    drovelith::testing::ScriptedResponse r;
    r.pieces = drovelith::testing::split_every(package, 1000);
    r.chunked = !with_length;
    // Without chunked framing nothing in the stream marks where a piece ends, so the pieces are
    // written separately to be reported as three.
    r.separate_writes = with_length;
    feed_.serve("/pkg", r);
    std::vector<Chunk> chunks;
    int finished = 0;
    auto done = download(release_of("0.2.0", package), &chunks, &finished);
    ASSERT_TRUE(done) << done.error();
    // A plain answer announces 3 x 1000 = 3000 bytes, and each report repeats that total; a
    // chunked answer announces none, so the total stays empty.
    const std::optional<std::uint64_t> total = with_length ? std::optional<std::uint64_t>(3000) : std::nullopt;
    EXPECT_EQ(chunks, (std::vector<Chunk>{{1000, total}, {1000, total}, {1000, total}})) << with_length;
    // The counter starts at 0 in each round, so this means one call per download and not one per
    // chunk.
    EXPECT_EQ(finished, 1);
  }
  // One installation per round; the first is the one with a content length.
  ASSERT_EQ(feed_.installer()->installed().size(), 2u);
  EXPECT_EQ(feed_.installer()->installed()[0], package);
}

// A package announced above the size limit is refused before any of it is read.
TEST_F(FeedUpdaterTest, APackageAnnouncedTooLargeIsRefusedAtOnce) {
  const std::string package(3000, 'q');
  drovelith::testing::ScriptedResponse r;
  r.pieces = drovelith::testing::split_every(package, 1000);
  // Chunked framing would leave the length out, and this refusal depends on the announced length.
  r.chunked = false;
  r.separate_writes = true;
  feed_.serve("/pkg", r);
  // Below the 3000 bytes announced, yet room enough for the first two pieces of 1000. Counting
  // received bytes would thus have reported chunks before failing, so the empty list shows that
  // the announcement was enough.
  max_package_bytes_ = 2000;
  std::vector<Chunk> chunks;
  auto done = download(release_of("0.2.0", package), &chunks);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the update package is too large: 3000 bytes announced, at most 2000");
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(feed_.installer()->installed().empty());
}

// Release hosts answer from elsewhere: the manifest and the package are reached through
// redirects, each of which must lead to an https address.
TEST_F(FeedUpdaterTest, RedirectsAreFollowedOnlyToHttps) {
  auto redirect_to = [](std::string location) {
    drovelith::testing::ScriptedResponse r;
    r.status = 302;
    r.reason = "Found";
    r.headers = {{"Location", std::move(location)}};
    r.chunked = false;
    return r;
  };
  const std::string package(3000, 'r');
  // Both steps take one detour: the manifest moves to "/cdn/latest.json", and the address it
  // names, "/pkg", moves to "/cdn/pkg".
  feed_.serve("/latest.json", redirect_to(feed_.url("/cdn/latest.json")));
  feed_.serve_json("/cdn/latest.json", feed_.signed_manifest("0.2.0", package, "/pkg"));
  feed_.serve("/pkg", redirect_to(feed_.url("/cdn/pkg")));
  feed_.serve("/cdn/pkg", drovelith::testing::json_response(200, "OK", package));
  auto found = check({"/latest.json"});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  // The release found by the check is passed on unchanged, so the check and the download are
  // tested here as one path.
  auto done = download(**found);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(feed_.installer()->installed(), std::vector<std::string>{package});

  // To plain http: refused, nothing installed, and the server is never asked there.
  feed_.serve("/insecure", redirect_to("http://127.0.0.1:9/pkg"));
  // The release is correctly signed and its own address is https, so the redirect is the only
  // ground for refusal.
  auto refused = download(release_of("0.2.0", package, "/insecure"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("update download failed: ", 0), 0u) << refused.error();
  // Still the one package from the redirected download above.
  EXPECT_EQ(feed_.installer()->installed().size(), 1u);
  feed_.serve("/http-feed.json", redirect_to("http://127.0.0.1:9/latest.json"));
  auto none = check({"/http-feed.json"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("Could not fetch a valid release JSON from the remote: ", 0), 0u) << none.error();
  // The wording of the reason is left open, but something must follow the summary.
  EXPECT_GT(none.error().size(), std::string("Could not fetch a valid release JSON from the remote: ").size());
}

TEST_F(FeedUpdaterTest, DownloadRefusesPackagesThatDoNotVerify) {
  const std::string package(5000, 'z');
  MinisignKeyPair stranger;
  std::string tampered = package;
  // One changed byte keeps the length at 5000, so only the signature can reveal it.
  tampered[10] = 'y';
  feed_.serve("/tampered", drovelith::testing::json_response(200, "OK", tampered));
  feed_.serve("/pkg", drovelith::testing::json_response(200, "OK", package));
  feed_.serve("/missing", drovelith::testing::json_response(404, "Not Found", "{}"));

  struct Case {
    const char* why;
    shell::UpdateRelease release;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"tampered", release_of("0.2.0", package, "/tampered"), "the update package does not match its signature"});
  auto foreign = release_of("0.2.0", package);
  // The stranger's signature is valid for these bytes and this version; it fails because its key
  // id is not the configured one.
  foreign.signature = stranger.sign(package, "version:0.2.0");
  cases.push_back({"another key", foreign, "the signature was made with another key than the configured public key"});
  // An older, correctly signed package served under a higher version.
  auto replayed = release_of("0.1.5", package);
  // The signature still names 0.1.5 and fits the served bytes, so only the comparison with the
  // announced version can refuse this release.
  replayed.version = "0.3.0";
  cases.push_back({"version mismatch", replayed, "the update's signature is not for version 0.3.0"});
  auto http = release_of("0.2.0", package);
  // The expected error is about the scheme and not about a failed connection.
  http.url = "http://127.0.0.1:1/pkg";
  cases.push_back({"http", http, "the update package address is not https"});
  cases.push_back({"404", release_of("0.2.0", package, "/missing"), "update download failed with status 404"});
  for (auto& c : cases) {
    int finished = 0;
    auto done = download(c.release, nullptr, &finished);
    ASSERT_FALSE(done) << c.why;
    EXPECT_EQ(done.error(), c.error) << c.why;
    // A refused package leaves no file behind.
    for (const auto& entry : std::filesystem::directory_iterator(feed_.folder())) {
      // The folder is the parent for downloads but also holds the feed's certificate file, so it
      // is never empty. The test looks instead for the name that `save_private_package` gives its
      // folders.
      EXPECT_EQ(entry.path().filename().string().rfind("drovelith-update-", 0), std::string::npos) << c.why;
    }
  }
  EXPECT_TRUE(feed_.installer()->installed().empty());

  auto legacy = release_of("0.2.0", package);
  // This signature is over the package itself and not over its hash, so verification has to read
  // the saved file back. It is the accepted counterpart to the refusals above.
  legacy.signature = feed_.keys().sign(package, "version:0.2.0", /*legacy=*/true);
  auto done = download(legacy);
  ASSERT_TRUE(done) << done.error();
  // Exactly one entry, since none of the refused packages reached the installer.
  EXPECT_EQ(feed_.installer()->installed(), std::vector<std::string>{package});
}

}  // namespace
}  // namespace drovelith::updater
