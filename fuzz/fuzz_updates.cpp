// What the update check reads from the release feed: the manifest, the minisign signature and
// public-key texts, the versions it compares and the trusted comment that names one. The first
// byte picks which. Nothing may fault; a manifest that is taken names a semantic version, an https
// package and a signature made by the configured key for that version; version order must be a
// consistent order. Aborts otherwise.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updater/feed_updater.hpp"
#include "app/updater/minisign.hpp"
#include "app/updater/version.hpp"
#include "fuzz_support.hpp"

using namespace drovelith::updater;
using drovelith::fuzz::check;

namespace {

// A key made for this fuzzer alone (its secret half was not kept): the seeds carry signatures
// made with it, so that mutated manifests get past the signature check.
constexpr std::string_view kKeyConfig =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDg3NkQ1MjJBODA4NDRENgpSV1RXUkFpb0l0VjIyRXZuR0VDSVpQaTJr"
    "TFpPL0I1S2JLbk05Q0dEMEJPd0M0Z1R2cmZNd3Jvawo=";

const MinisignPublicKey& fuzz_key() {
  static const MinisignPublicKey key = [] {
    auto parsed = parse_public_key(kKeyConfig);
    check(parsed.ok());
    return *parsed;
  }();
  return key;
}

// `input` cut at its first line feed.
std::pair<std::string_view, std::string_view> two_parts(std::string_view input) {
  const std::size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return {input, {}};
  return {input.substr(0, cut), input.substr(cut + 1)};
}

void manifest(std::string_view body) {
  auto release = read_release_manifest(body, "linux-x86_64", fuzz_key());
  if (!release) {
    check(!release.error().empty());
    return;
  }
  check(parse_version(release->version).has_value());
  check(release->url.rfind("https://", 0) == 0);
  auto sig = parse_signature(release->signature);
  check(sig.ok() && check_signature_header(*sig, fuzz_key()).ok());
  check(trusted_comment_names_version(sig->trusted_comment, release->version));
}

void signature(std::string_view text) {
  auto sig = parse_signature(text);
  if (!sig) {
    check(!sig.error().empty());
    return;
  }
  (void)check_signature_header(*sig, fuzz_key());
  (void)trusted_comment_names_version(sig->trusted_comment, "1.2.3");
}

void versions(std::string_view input) {
  const auto [a_text, b_text] = two_parts(input);
  const auto a = parse_version(a_text);
  const auto b = parse_version(b_text);
  if (a) check((*a <=> *a) == std::weak_ordering::equivalent);
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  }
}

void trusted_comment(std::string_view input) {
  const auto [comment, version] = two_parts(input);
  if (trusted_comment_names_version(comment, version)) {
    check(comment.find(strip_v(version)) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = std::string_view(reinterpret_cast<const char*>(data), size).substr(1);
  switch (data[0] % 5) {
    case 0: manifest(input); break;
    case 1: signature(input); break;
    case 2: (void)parse_public_key(input); break;
    case 3: versions(input); break;
    default: trusted_comment(input); break;
  }
  return 0;
}
