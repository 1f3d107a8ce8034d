#pragma once
// Release signing for the updater's suites with Debian's `minisign` tool: a key pair made in a
// private temporary folder, and signatures of packages in the forms the feed carries them
// (base64 of the .minisig file; the key as the base64 of the public-key file).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "app/settings/key_file_cipher.hpp"
#include "platform/sim/temp_folder.hpp"

namespace drovelith::updater::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string base64_of(std::string_view text) {
  return crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class MinisignKeyPair {
 public:
  MinisignKeyPair() {
    const std::string cmd = "minisign -G -W -p " + quoted(pub()) + " -s " + quoted(sec()) + " >/dev/null 2>&1";
    made_ = std::system(cmd.c_str()) == 0;
    EXPECT_TRUE(made_) << "minisign could not make a key pair (is the minisign package installed?)";
  }

  // The configured form of the public key.
  std::string public_key_config() const { return base64_of(read_whole_file(pub())); }

  // The signature of `package` with `trusted_comment`, as the feed carries it; `legacy` signs the
  // file itself instead of its BLAKE2b-512 hash.
  std::string sign(std::string_view package, std::string_view trusted_comment, bool legacy = false) const {
    const auto file = folder_.path() / ("package-" + std::to_string(++count_));
    std::ofstream(file, std::ios::binary) << package;
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(sec()) + " -m " +
                            quoted(file) + " -t '" + std::string(trusted_comment) + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return base64_of(read_whole_file(file.string() + ".minisig"));
  }

 private:
  std::filesystem::path pub() const { return folder_.path() / "key.pub"; }
  std::filesystem::path sec() const { return folder_.path() / "key.sec"; }

  platform::TempFolder folder_;
  bool made_ = false;
  mutable int count_ = 0;
};

}  // namespace drovelith::updater::testing
