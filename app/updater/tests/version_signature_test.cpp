// Semantic-version precedence, and minisign verification against signatures made by the minisign
// tool: good, legacy, tampered, another key, a forged trusted comment, the version item.

#include "app/updater/minisign.hpp"
#include "app/updater/version.hpp"

#include <gtest/gtest.h>

#include "app/updater/tests/signing.hpp"

namespace drovelith::updater {
namespace {

using testing::base64_of;
using testing::MinisignKeyPair;

TEST(SemVer, ParsesWithALeadingVAndRefusesTheRest) {
  EXPECT_TRUE(parse_version("0.1.0"));
  EXPECT_TRUE(parse_version("v1.2.3-rc.1+build.5"));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "latest", "vv1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  const char* ascending[] = {"0.1.0", "0.1.1", "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta.2",
                             "0.2.0-beta.11", "0.2.0-rc.1", "0.2.0", "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*parse_version(ascending[i]), *parse_version(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*parse_version("v0.2.0+a"), *parse_version("0.2.0+b"));
}

TEST(TrustedComment, NamesTheAnnouncedVersion) {
  EXPECT_TRUE(trusted_comment_names_version("version:0.2.0", "0.2.0"));
  EXPECT_TRUE(trusted_comment_names_version("timestamp:1700000000\tfile:app.tar.gz\tversion:v0.2.0", "0.2.0"));
  EXPECT_FALSE(trusted_comment_names_version("version:0.1.5", "0.2.0"));
  EXPECT_FALSE(trusted_comment_names_version("timestamp:1700000000\tfile:app.tar.gz", "0.2.0"));
  EXPECT_FALSE(trusted_comment_names_version("version:0.2.0 version:0.1.0", "0.2.0"));
  EXPECT_FALSE(trusted_comment_names_version("myversion:0.2.0", "0.2.0"));
}

class Minisign : public ::testing::Test {
 protected:
  MinisignPublicKey key() const { return *parse_public_key(keys_.public_key_config()); }
  MinisignKeyPair keys_;
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  const std::string package = "the package \x01\x02 bytes";
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(keys_.sign(package, "version:0.2.0", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version:0.2.0");
    EXPECT_TRUE(verify_package(package, *sig, key())) << legacy;
  }
}

TEST_F(Minisign, TamperedPackageOtherKeyAndForgedCommentFail) {
  const std::string package(4096, 'p');
  for (bool legacy : {false, true}) {
    auto sig = *parse_signature(keys_.sign(package, "version:0.2.0", legacy));
    std::string tampered = package;
    tampered[100] ^= 1;
    auto bad = verify_package(tampered, sig, key());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the update package does not match its signature");

    MinisignSignature forged = sig;
    forged.trusted_comment = "version:9.9.9";
    EXPECT_FALSE(check_signature_header(forged, key()));
    EXPECT_FALSE(verify_package(package, forged, key()));
  }
  MinisignKeyPair other;
  auto foreign = *parse_signature(other.sign(package, "version:0.2.0"));
  auto refused = verify_package(package, foreign, key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the signature was made with another key than the configured public key");
  // The same key id on another key's signature: the signatures themselves must fail.
  foreign.key_id = key().key_id;
  EXPECT_FALSE(verify_package(package, foreign, key()));
}

TEST_F(Minisign, MalformedKeysAndSignaturesAreRefused) {
  EXPECT_FALSE(parse_public_key(""));
  EXPECT_FALSE(parse_public_key("not base64!"));
  EXPECT_FALSE(parse_public_key(base64_of("untrusted comment: x\n")));
  EXPECT_FALSE(parse_public_key(base64_of("untrusted comment: x\n" + base64_of("Ed1234"))));
  EXPECT_FALSE(parse_signature(""));
  EXPECT_FALSE(parse_signature(base64_of("untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n")));
  std::string legacy_key_as_sig = base64_of("untrusted comment: x\n" + base64_of(std::string(74, 'x')) +
                                            "\ntrusted comment: t\n" + base64_of(std::string(64, 'g')) + "\n");
  auto unknown = parse_signature(legacy_key_as_sig);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "the signature's algorithm is not supported");
}

}  // namespace
}  // namespace drovelith::updater
