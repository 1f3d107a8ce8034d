#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/registry_linux.hpp"

namespace {

namespace fs = std::filesystem;
using drovelith::platform::install_ini_values;
using drovelith::platform::kEngineBuildsKey;
using drovelith::platform::kEngineInstallationsKey;
using drovelith::platform::kRegistryDataBytes;
using drovelith::platform::kRegistryNameUnits;
using drovelith::platform::LinuxRegistryView;
using drovelith::platform::registry_text;
using drovelith::platform::RegistryError;
using drovelith::platform::RegistryHive;
using drovelith::platform::RegistryValueType;
using drovelith::platform::utf16le_bytes;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "drovelith-reg-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  fs::path path_;
};

// Name and decoded text of every value of the builds key, read through the view's key.
std::vector<std::pair<std::string, std::string>> read_all(drovelith::platform::RegistryKey& key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::uint32_t i = 0;; ++i) {
    auto v = key.enum_value(i, kRegistryNameUnits, kRegistryDataBytes);
    if (!v) break;
    EXPECT_EQ(v->value.type, RegistryValueType::String);
    out.emplace_back(registry_text(v->name), registry_text(v->value.data));
  }
  return out;
}

const char kSample[] =
    "[Installations]\r\n"
    "{2D7A5C9E-41B8-4E0F-9A6B-3C1D8E7F0A12}=/home/ada/UnrealEngine\r\n"
    "; a comment=/not/this\r\n"
    "  MyBuild = /opt/engines/My Build  \r\n"
    "\r\n"
    "[Other]\r\n"
    "Elsewhere=/not/this/either\r\n"
    "[installations]\r\n"
    "no equals sign here\r\n"
    "=/empty/id\r\n"
    "Weird=/a=b/c\r\n";

TEST(LinuxRegistryView, PresentsTheInstallationsSectionAsTheBuildsKey) {
  TempDir dir;
  LinuxRegistryView view(dir.write("Install.ini", kSample));

  auto key = view.open(RegistryHive::CurrentUser, kEngineBuildsKey);
  ASSERT_TRUE(key.ok());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"{2D7A5C9E-41B8-4E0F-9A6B-3C1D8E7F0A12}", "/home/ada/UnrealEngine"},
      {"MyBuild", "/opt/engines/My Build"},
      {"Weird", "/a=b/c"},
  };
  EXPECT_EQ(read_all(**key), expected);

  // Data as the registry stores a string: UTF-16LE with a terminating NUL.
  auto raw = (*key)->query_value(u"MyBuild", kRegistryDataBytes);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->data, utf16le_bytes(u"/opt/engines/My Build"));

  // Registry paths do not depend on case.
  EXPECT_TRUE(view.open(RegistryHive::CurrentUser, u"software\\epic games\\unreal engine\\builds").ok());
}

TEST(LinuxRegistryView, OnlyTheBuildsKeyExists) {
  TempDir dir;
  LinuxRegistryView view(dir.write("Install.ini", kSample));
  EXPECT_EQ(view.open(RegistryHive::LocalMachine, kEngineInstallationsKey).error(), RegistryError::NotFound);
  EXPECT_EQ(view.open(RegistryHive::LocalMachine, kEngineBuildsKey).error(), RegistryError::NotFound);
  EXPECT_EQ(view.open(RegistryHive::CurrentUser, u"SOFTWARE\\Epic Games\\Unreal Engine").error(),
            RegistryError::NotFound);

  EXPECT_EQ(LinuxRegistryView(dir.path() / "absent.ini").open(RegistryHive::CurrentUser, kEngineBuildsKey).error(),
            RegistryError::NotFound);
  EXPECT_EQ(LinuxRegistryView(fs::path()).open(RegistryHive::CurrentUser, kEngineBuildsKey).error(),
            RegistryError::NotFound);
  EXPECT_EQ(LinuxRegistryView(dir.path()).open(RegistryHive::CurrentUser, kEngineBuildsKey).error(),
            RegistryError::Failed);
}

TEST(LinuxRegistryView, ReadsByteOrderMarksDuplicatesAndBadBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : std::u16string(u"[Installations]\nX=/home/\u5F16/E\n")) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  const std::vector<Case> cases = {
      {"UTF-8 BOM", "\xEF\xBB\xBF[Installations]\nX=/e\n", {{"X", "/e"}}},
      {"UTF-16LE BOM", utf16, {{"X", "/home/\xE5\xBC\x96/E"}}},
      {"id twice: last path, first place", "[Installations]\nA=/1\nB=/2\nA=/3\n", {{"A", "/3"}, {"B", "/2"}}},
      {"invalid UTF-8", "[Installations]\nA=/x\xFFy\n", {{"A", "/x\xEF\xBF\xBDy"}}},
      {"no section", "A=/x\n", {}},
      {"no final newline", "[ Installations ]\nA=/x", {{"A", "/x"}}},
      {"empty path kept as a value", "[Installations]\nA=\n", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& v : install_ini_values(c.bytes)) got.emplace_back(registry_text(v.name), registry_text(v.value.data));
    EXPECT_EQ(got, c.values) << c.what;
  }
}

TEST(LinuxRegistryView, AnOversizedPathStopsTheEnumerationLikeTheRegistry) {
  TempDir dir;
  // 511 units + NUL = 1024 bytes fits; 512 units + NUL does not.
  const std::string fits(511, 'p');
  const std::string too_long(512, 'q');
  LinuxRegistryView view(dir.write("Install.ini", "[Installations]\nA=" + fits + "\nB=" + too_long + "\nC=/c\n"));
  auto key = view.open(RegistryHive::CurrentUser, kEngineBuildsKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(registry_text((*key)->enum_value(0, kRegistryNameUnits, kRegistryDataBytes).value().value.data), fits);
  EXPECT_EQ((*key)->enum_value(1, kRegistryNameUnits, kRegistryDataBytes).error(), RegistryError::MoreData);
  EXPECT_TRUE((*key)->enum_value(2, kRegistryNameUnits, kRegistryDataBytes).ok());
}

TEST(LinuxRegistryView, DefaultFileIsUnderHomeConfig) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(drovelith::platform::default_install_ini_path(), fs::path("/home/tester/.config/Epic/UnrealEngine/Install.ini"));
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
