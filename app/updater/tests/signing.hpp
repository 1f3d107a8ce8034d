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
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/settings/key_file_cipher.hpp"
#include "platform/sim/temp_folder.hpp"
#include "tests/support/host_program.hpp"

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

// The host's minisign under wine (see run_host_program); minisign.exe on the PATH on Windows.
inline int run_minisign(const std::vector<std::string>& args) {
#ifdef _WIN32
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
  return drovelith::testing::run_host_program(wine ? "/usr/bin/minisign" : "minisign.exe", args);
#else
  return drovelith::testing::run_host_program("minisign", args);
#endif
}
using drovelith::testing::host_path;

class MinisignKeyPair {
 public:
  MinisignKeyPair() {
    made_ = run_minisign({"-G", "-W", "-p", host_path(pub()), "-s", host_path(sec())}) == 0;
    EXPECT_TRUE(made_) << "minisign could not make a key pair (is the minisign package installed?)";
  }

  // The configured form of the public key.
  std::string public_key_config() const { return base64_of(read_whole_file(pub())); }

  // The signature of `package` with `trusted_comment`, as the feed carries it; `legacy` signs the
  // file itself instead of its BLAKE2b-512 hash.
  std::string sign(std::string_view package, std::string_view trusted_comment, bool legacy = false) const {
    const auto file = folder_.path() / ("package-" + std::to_string(++count_));
    std::ofstream(file, std::ios::binary) << package;
    std::vector<std::string> args = {"-S", "-s", host_path(sec()), "-m", host_path(file), "-t", std::string(trusted_comment)};
    if (legacy) args.insert(args.begin() + 1, "-l");
    EXPECT_EQ(run_minisign(args), 0) << trusted_comment;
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
