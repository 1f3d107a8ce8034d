// Engine discovery and the plug-in check on real files in a temporary folder, with the registry
// an in-memory fake.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/installation.hpp"
#include "platform/sim/registry_fake.hpp"
#include "platform/sim/temp_folder.hpp"
#ifndef _WIN32
#include "platform/linux/registry_linux.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using drovelith::app::check_plugin_installed;
using drovelith::app::descriptor_version_name;
using drovelith::app::detect_ue_installations;
using drovelith::app::find_ue_installations;
using drovelith::app::read_launcher_manifest;
using drovelith::app::sort_installations;
using drovelith::app::UEInstallation;
using drovelith::platform::FakeRegistry;
using drovelith::platform::kEngineBuildsKey;
using drovelith::platform::kEngineInstallationsKey;
using drovelith::platform::RegistryHive;
using drovelith::platform::RegistryValueType;
using drovelith::platform::utf16le_bytes;

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<std::pair<std::string, std::string>>;  // (version, path)

// Paths in the commands are UTF-8 text; on Windows a path made from a narrow string would take
// the code page instead.
fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
// Goes the other way from from_utf8. u8string() yields char8_t, so the bytes are copied into a
// plain std::string, the type that check_plugin_installed takes and the JSON texts use.
std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// A fresh temporary folder, removed with everything in it when it goes.
class TempDir {
 public:
  const fs::path& path() const { return folder_.path(); }
  // Takes a UTF-8 relative path, so a test can name folders outside ASCII. Missing parent folders
  // are made on the way, which lets one call lay out a whole engine tree. Binary mode keeps every
  // byte as given, and the temporary stream closes at the end of its statement, so the file is
  // complete before the path is returned.
  fs::path write(const std::string& rel, const std::string& bytes) const {
    const fs::path p = path() / from_utf8(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  drovelith::platform::TempFolder folder_;
};

std::u16string machine_key(std::u16string_view name) {
  return std::u16string(kEngineInstallationsKey) + u"\\" + std::u16string(name);
}

// In the machine hive the version is the name of a subkey and the path is a value inside it: name
// 5.3 becomes the subkey 5.3 below kEngineInstallationsKey, holding InstalledDirectory.
void machine(FakeRegistry& reg, std::u16string_view name, std::u16string_view path) {
  reg.set_string(RegistryHive::LocalMachine, machine_key(name), u"InstalledDirectory", path);
}

// Stores the type and the bytes exactly as passed, with no terminator added, so that a case can
// use a wrong type, a missing NUL or an odd number of bytes.
void machine_raw(FakeRegistry& reg, std::u16string_view name, RegistryValueType type, Bytes data) {
  reg.set_value(RegistryHive::LocalMachine, machine_key(name), u"InstalledDirectory", type, std::move(data));
}

// User builds are laid out differently from machine installations: they are values side by side in
// a single key, the build's id being the value name and the path its data.
void build(FakeRegistry& reg, std::u16string_view name, std::u16string_view path) {
  reg.set_string(RegistryHive::CurrentUser, kEngineBuildsKey, name, path);
}

// The JSON library escapes the backslashes, so callers pass plain paths. ItemId and AppVersion
// hold fixed text because the cases built here vary only the location, the namespace and the
// artifact.
std::string entry(const std::string& location, const std::string& ns, const std::string& artifact) {
  drovelith::json::Value e = drovelith::json::Value::object();
  e["InstallLocation"] = location;
  e["NamespaceId"] = ns;
  e["ItemId"] = "x";
  e["ArtifactId"] = artifact;
  e["AppVersion"] = "1.0";
  return e.dump();
}

// Joins the entries as raw text and does not parse them. That lets a test place a malformed entry
// beside a good one.
std::string manifest(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"InstallationList":[)" + list + "]}";
}

// Reduces the records to pairs but keeps their order, so comparing two lists also checks the
// sorting.
List as_list(const std::vector<UEInstallation>& records) {
  List out;
  for (const auto& r : records) out.emplace_back(r.version, r.path);
  return out;
}

struct Case {
  const char* what;
  std::function<void(FakeRegistry&)> registry;
  std::string manifest_text;  // empty: no manifest file
  List expected;
};

// Each case gets its own folder and registry, so no key or manifest carries over to the next one.
// Expected lists must be written in sorted order, highest version first.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    TempDir dir;
    FakeRegistry reg;
    // A case without registry content passes nullptr, and calling an empty std::function would
    // throw.
    if (c.registry) c.registry(reg);
    // The path is handed over even when no file is written there, so each case with an empty
    // manifest_text also runs against a manifest that does not exist.
    std::optional<fs::path> manifest_path = dir.path() / "LauncherInstalled.dat";
    if (!c.manifest_text.empty()) dir.write("LauncherInstalled.dat", c.manifest_text);
    EXPECT_EQ(as_list(find_ue_installations(reg, manifest_path)), c.expected) << c.what;
  }
}

TEST(DetectUeInstallations, NothingAnywhereGivesAnEmptyArray) {
  FakeRegistry reg;
  TempDir dir;
  EXPECT_EQ(detect_ue_installations(reg, dir.path() / "absent.dat").dump(), "[]");
  EXPECT_EQ(detect_ue_installations(reg, std::nullopt).dump(), "[]");
}

// Comparing the dumped text fixes the order of the members as well as their values. An object that
// sorted its members by name would put path before version and fail here.
TEST(DetectUeInstallations, ResultIsAnArrayOfVersionAndPathInThatOrder) {
  FakeRegistry reg;
  machine(reg, u"5.3", u"C:\\Program Files\\Epic Games\\UE_5.3");
  EXPECT_EQ(detect_ue_installations(reg, std::nullopt).dump(),
            R"([{"version":"5.3","path":"C:\\Program Files\\Epic Games\\UE_5.3"}])");
}

TEST(DetectUeInstallations, MachineInstallations) {
  // The prefix "5." takes two units, so 253 and 254 nines give names of 255 and 256 units, one on
  // each side of the limit. Both begin with 5., so the version filter cannot be what drops the
  // longer one.
  const std::u16string name255 = u"5." + std::u16string(253, u'9');
  const std::u16string name256 = u"5." + std::u16string(254, u'9');
  const std::u16string path511(511, u'p');  // with its NUL exactly 1024 bytes
  // One unit more than path511: 512 units and the NUL make 1026 bytes, just over the 1024 that
  // fit.
  const std::u16string path512(512, u'q');
  run_cases({
      {"only 5.x survives", [](FakeRegistry& r) { machine(r, u"4.27", u"C:\\UE_4.27"); machine(r, u"5.3", u"C:\\UE_5.3"); },
       "", {{"5.3", "C:\\UE_5.3"}}},
      {"missing value skipped",
       [](FakeRegistry& r) {
         // Two ways for the value to be missing: a subkey with nothing in it, and a subkey that
         // holds only a value of another name.
         r.add_key(RegistryHive::LocalMachine, machine_key(u"5.1"));
         r.set_string(RegistryHive::LocalMachine, machine_key(u"5.2"), u"OtherValue", u"C:\\x");
         machine(r, u"5.3", u"C:\\UE_5.3");
       },
       "", {{"5.3", "C:\\UE_5.3"}}},
      {"wrong value types skipped",
       [](FakeRegistry& r) {
         // Three of these four carry a well-formed path, so only the type can be the reason they
         // are skipped. ExpandString is refused too, although it also holds text.
         machine_raw(r, u"5.1", RegistryValueType::ExpandString, utf16le_bytes(u"C:\\UE_5.1"));
         machine_raw(r, u"5.2", RegistryValueType::Dword, Bytes{1, 0, 0, 0});
         machine_raw(r, u"5.4", RegistryValueType::Binary, utf16le_bytes(u"C:\\UE_5.4"));
         machine_raw(r, u"5.5", RegistryValueType::MultiString, utf16le_bytes(u"C:\\UE_5.5"));
         machine(r, u"5.3", u"C:\\UE_5.3");
       },
       "", {{"5.3", "C:\\UE_5.3"}}},
      {"1024 bytes fit, more is skipped and the next subkey still read",
       [&](FakeRegistry& r) {
         // The good 5.3 entry comes after the oversized one on purpose: it shows that a path that
         // is too long costs only its own subkey.
         machine(r, u"5.1", path511);
         machine(r, u"5.2", path512);
         machine(r, u"5.3", u"C:\\UE_5.3");
       },
       "", {{"5.3", "C:\\UE_5.3"}, {"5.1", std::string(511, 'p')}}},
      {"empty or all-NUL path skipped",
       [](FakeRegistry& r) {
         // Three kinds of empty: an empty string, three NUL units with no text before them, and a
         // value of zero bytes.
         machine(r, u"5.1", u"");
         machine_raw(r, u"5.2", RegistryValueType::String, Bytes{0, 0, 0, 0, 0, 0});
         machine_raw(r, u"5.4", RegistryValueType::String, Bytes{});
         machine(r, u"5.3", u"C:\\UE_5.3");
       },
       "", {{"5.3", "C:\\UE_5.3"}}},
      {"trailing NULs dropped, no terminator needed, odd byte dropped",
       [](FakeRegistry& r) {
         // The first value is D: followed by three NUL units, the second ends right after its
         // colon with no NUL, and the third has five bytes, so its last byte is half a unit and is
         // dropped.
         machine_raw(r, u"5.1", RegistryValueType::String, Bytes{'D', 0, ':', 0, 0, 0, 0, 0, 0, 0});
         machine_raw(r, u"5.2", RegistryValueType::String, Bytes{'E', 0, ':', 0});
         machine_raw(r, u"5.3", RegistryValueType::String, Bytes{'F', 0, ':', 0, 'x'});
       },
       "", {{"5.3", "F:"}, {"5.2", "E:"}, {"5.1", "D:"}}},
      {"unpaired surrogates become U+FFFD in path and version",
       [](FakeRegistry& r) {
         // The bytes 3D D8 are the little-endian unit D83D, a high surrogate that must be followed
         // by a low one but is followed by x. It becomes the three UTF-8 bytes EF BF BD, and the x
         // after it is kept.
         machine_raw(r, u"5.1", RegistryValueType::String, Bytes{'C', 0, ':', 0, 0x3D, 0xD8, 'x', 0, 0, 0});
         // A lone low surrogate in the subkey's name. The version still passes the 5.x filter, but
         // its second piece is no longer a number and counts as 0, so the record sorts as 5.0
         // behind 5.1.
         machine(r, u"5.2\xDC00", u"C:\\b");
       },
       "", {{"5.1", "C:\xEF\xBF\xBDx"}, {"5.2\xEF\xBF\xBD", "C:\\b"}}},
      {"a subkey that does not open is skipped",
       [](FakeRegistry& r) {
         machine(r, u"5.1", u"C:\\UE_5.1");
         // The subkey stays in the enumeration and only opening it fails, so 5.2 must still be
         // found after it.
         r.deny_open(RegistryHive::LocalMachine, machine_key(u"5.1"));
         machine(r, u"5.2", u"C:\\UE_5.2");
       },
       "", {{"5.2", "C:\\UE_5.2"}}},
      {"a 255-unit name fits",
       [&](FakeRegistry& r) { machine(r, name255, u"C:\\long"); },
       "", {{"5." + std::string(253, '9'), "C:\\long"}}},
      {"a 256-unit name ends the enumeration",
       [&](FakeRegistry& r) {
         // The order of these calls matters. 5.2 is lost only because it is enumerated after the
         // long name, while 5.1 was read before it. An oversized name stops the whole loop, unlike
         // an oversized path, which skips one subkey.
         machine(r, u"5.1", u"C:\\UE_5.1");
         machine(r, name256, u"C:\\long");
         machine(r, u"5.2", u"C:\\UE_5.2");
       },
       "", {{"5.1", "C:\\UE_5.1"}}},
      {"no duplicate check among machine installations",
       [](FakeRegistry& r) { machine(r, u"5.1", u"C:\\UE"); machine(r, u"5.2", u"C:\\UE"); },
       "", {{"5.2", "C:\\UE"}, {"5.1", "C:\\UE"}}},
      {"odd paths are kept as they are",
       [](FakeRegistry& r) {
         // Nothing is trimmed or normalised: the leading blank, the trailing backslash, the
         // network path and the relative path all come back character for character.
         machine(r, u"5.1", u" C:\\with blank \\");
         machine(r, u"5.2", u"\\\\server\\share\\UE");
         machine(r, u"5.3", u"..\\relative");
       },
       "", {{"5.3", "..\\relative"}, {"5.2", "\\\\server\\share\\UE"}, {"5.1", " C:\\with blank \\"}}},
      {"a machine key that does not open adds nothing",
       [](FakeRegistry& r) {
         machine(r, u"5.1", u"C:\\UE_5.1");
         // Here the parent key is denied, so the subkeys are never listed and the valid 5.1 entry
         // below it stays out of reach.
         r.deny_open(RegistryHive::LocalMachine, kEngineInstallationsKey);
       },
       "", {}},
  });
}

// A user build never shows up in these results itself, since the 5.x filter removes it, but it
// claims its path before the launcher entries are added. A launcher entry with the same path is
// then dropped as a duplicate.
TEST(DetectUeInstallations, UserBuildsOnlyKeepLauncherEntriesOut) {
  // The builds below use the path of the 5.4 entry. The 5.2 entry has a path of its own and must
  // survive in each case that uses this manifest.
  const std::string launcher = manifest({entry("D:\\Engines\\Src", "ue", "UE_5.4"), entry("D:\\UE_5.2", "ue", "UE_5.2")});
  run_cases({
      {"a build with the launcher's path removes both",
       [](FakeRegistry& r) { build(r, u"{A1}", u"D:\\Engines\\Src"); }, launcher, {{"5.2", "D:\\UE_5.2"}}},
      {"a build of another type blocks nothing",
       [](FakeRegistry& r) {
         // The path equals the launcher's, but a build that is not of type String is not read, so
         // it claims nothing and 5.4 stays.
         r.set_value(RegistryHive::CurrentUser, kEngineBuildsKey, u"{A1}", RegistryValueType::ExpandString,
                     utf16le_bytes(u"D:\\Engines\\Src"));
       },
       launcher, {{"5.4", "D:\\Engines\\Src"}, {"5.2", "D:\\UE_5.2"}}},
      {"an oversized build ends the enumeration",
       [](FakeRegistry& r) {
         // With an oversized value the builds behave unlike the machine paths: the loop stops at
         // {A0}, {A1} is never read, and so its path does not block the 5.4 entry.
         build(r, u"{A0}", std::u16string(600, u'x'));
         build(r, u"{A1}", u"D:\\Engines\\Src");
       },
       launcher, {{"5.4", "D:\\Engines\\Src"}, {"5.2", "D:\\UE_5.2"}}},
      {"a build path with a trailing NUL pair still matches",
       [](FakeRegistry& r) {
         // set_value stores the extra NUL as part of the data. It has to be cut off before the
         // paths are compared, or the launcher entry would not be recognised as the same folder.
         r.set_value(RegistryHive::CurrentUser, kEngineBuildsKey, u"{A1}", RegistryValueType::String,
                     utf16le_bytes(std::u16string(u"D:\\Engines\\Src") + u'\0'));
       },
       launcher, {{"5.2", "D:\\UE_5.2"}}},
      {"a build with a machine path is dropped; the machine record stays",
       [](FakeRegistry& r) { machine(r, u"5.3", u"C:\\UE_5.3"); build(r, u"{A1}", u"C:\\UE_5.3"); }, "",
       {{"5.3", "C:\\UE_5.3"}}},
  });
}

// Namespace and prefix are compared with case: in the first case "UE" as a namespace and "ue_5.4"
// as an artifact are both refused. The UE_5.5 entry is valid but repeats the location of UE_5.4,
// so the earlier one stands.
TEST(DetectUeInstallations, LauncherEntries) {
  run_cases({
      {"ue namespace and UE_ prefix, 5.x only, first location wins",
       nullptr,
       manifest({entry("C:\\UE_5.4", "ue", "UE_5.4"), entry("C:\\UE_4.27", "ue", "UE_4.27"),
                 entry("C:\\Fortnite", "fn", "UE_5.4"), entry("C:\\lower", "ue", "ue_5.4"),
                 entry("C:\\UE_5.4", "ue", "UE_5.5"), entry("C:\\caps", "UE", "UE_5.1")}),
       {{"5.4", "C:\\UE_5.4"}}},
      {"the machine record wins an exact path; case and trailing backslash differ",
       [](FakeRegistry& r) { machine(r, u"5.3", u"C:\\UE_5.3"); },
       manifest({entry("C:\\UE_5.3", "ue", "UE_5.3"), entry("c:\\ue_5.3", "ue", "UE_5.3"),
                 entry("C:\\UE_5.3\\", "ue", "UE_5.3")}),
       {{"5.3", "C:\\UE_5.3"}, {"5.3", "C:\\UE_5.3\\"}, {"5.3", "c:\\ue_5.3"}}},
      {"other members are ignored",
       nullptr,
       R"({"Meta":{"x":[1,2]},"InstallationList":[{"InstallLocation":"C:\\E","NamespaceId":"ue",)"
       R"("ArtifactId":"UE_5.1","AppVersion":"5.1.1-1+++UE5","Extra":null}]})",
       {{"5.1", "C:\\E"}}},
  });
}

// The manifest is taken whole or not at all. Most texts below hold a valid 5.4 entry next to the
// fault, before or after it, and that entry must not appear in the result either.
TEST(DetectUeInstallations, AnUnreadableManifestAddsNothingAtAll) {
  const std::string good = entry("C:\\UE_5.4", "ue", "UE_5.4");
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"entry without AppVersion",
       manifest({good, R"({"InstallLocation":"C:\\B","NamespaceId":"ue","ArtifactId":"UE_5.1"})"})},
      {"AppVersion not text",
       manifest({good, R"({"InstallLocation":"C:\\B","NamespaceId":"ue","ArtifactId":"UE_5.1","AppVersion":5})"})},
      {"InstallLocation null",
       manifest({good, R"({"InstallLocation":null,"NamespaceId":"ue","ArtifactId":"UE_5.1","AppVersion":"1"})"})},
      {"duplicated field",
       manifest({R"({"InstallLocation":"C:\\B","NamespaceId":"ue","NamespaceId":"ue","ArtifactId":"UE_5.1","AppVersion":"1"})",
                 good})},
      {"no InstallationList", R"({"Other":[]})"},
      {"duplicated InstallationList", manifest({good}).substr(0, manifest({good}).size() - 1) + R"(,"InstallationList":[]})"},
      {"list not an array", R"({"InstallationList":{}})"},
      {"entry not an object", manifest({good, "\"C:\\\\B\""})},
      {"not JSON", "InstallationList: C:\\UE_5.4"},
      {"trailing garbage", manifest({good}) + " x"},
      {"not UTF-8",
       manifest({"{\"InstallLocation\":\"C:\xFF\",\"NamespaceId\":\"ue\",\"ArtifactId\":\"UE_5.1\",\"AppVersion\":\"1\"}",
                 good})},
      {"empty file", ""},
  };
  for (const auto& [what, text] : bad) {
    TempDir dir;
    // The text is written even when it is empty, because here an empty file is a case of its own.
    // In run_cases an empty text means that there is no file.
    const fs::path p = dir.write("LauncherInstalled.dat", text);
    FakeRegistry reg;
    // Checks both levels: the reader reports that it has no manifest, and detection turns that
    // into an empty array and not into an error.
    EXPECT_FALSE(read_launcher_manifest(p).has_value()) << what;
    EXPECT_EQ(detect_ue_installations(reg, p).dump(), "[]") << what;
  }
  TempDir dir;
  FakeRegistry reg;
  EXPECT_EQ(detect_ue_installations(reg, dir.path()).dump(), "[]") << "a folder at the manifest's path";
}

TEST(DetectUeInstallations, SortsByNumericVersionPartsThenPath) {
  FakeRegistry reg;
  machine(reg, u"5.1", u"C:\\a");
  machine(reg, u"5.4", u"C:\\b");
  // Compared as text, 5.10 would fall between 5.1 and 5.3.2; compared as numbers it is the
  // highest.
  machine(reg, u"5.10", u"C:\\c");
  machine(reg, u"5.3.2", u"C:\\d");
  EXPECT_EQ(as_list(find_ue_installations(reg, std::nullopt)),
            (List{{"5.10", "C:\\c"}, {"5.4", "C:\\b"}, {"5.3.2", "C:\\d"}, {"5.1", "C:\\a"}}));

  // Five of these count as 5.3.0 and are ordered among themselves by path: A, A, B, C, Z. Both
  // identical A records remain, since sorting removes nothing.
  std::vector<UEInstallation> list = {
      {"5.3", "Z"}, {"5.3.0", "B"}, {"5.3", "A"}, {"5.3.1", "Q"}, {"5.3.0.9", "C"},
      {"5.x.4", "W"}, {"5.4-preview", "P"}, {"5.2", "Y"}, {"5.3", "A"},
  };
  sort_installations(list);
  // An unreadable piece counts as 0 in its place (5.x.4 is 5.0.4, 5.4-preview is 5.0.0) and only
  // three numbers count, so 5.3.0.9 ties with 5.3.
  EXPECT_EQ(as_list(list), (List{{"5.3.1", "Q"}, {"5.3", "A"}, {"5.3", "A"}, {"5.3.0", "B"}, {"5.3.0.9", "C"},
                                 {"5.3", "Z"}, {"5.2", "Y"}, {"5.x.4", "W"}, {"5.4-preview", "P"}}));
}

#ifndef _WIN32
// Linux only: the engine's installation list stands in for the registry there.
TEST(DetectUeInstallations, LinuxInstallListBlocksTheLauncherEntryWithItsPath) {
  // The ini file lists two source builds, one of them with the id 5.3. Neither is reported, but
  // the first still claims /home/ada/UnrealEngine, which takes the launcher's 5.4 entry out and
  // leaves only 5.2.
  TempDir dir;
  const fs::path ini = dir.write("Install.ini",
                                 "[Installations]\n"
                                 "{0F2C9B5A-7E1D-4C3B-8A9F-6D5E4C3B2A10}=/home/ada/UnrealEngine\n"
                                 "5.3=/home/ada/Other\n");
  const fs::path dat = dir.write("LauncherInstalled.dat", manifest({entry("/home/ada/UnrealEngine", "ue", "UE_5.4"),
                                                                      entry("/opt/UE_5.2", "ue", "UE_5.2")}));
  drovelith::platform::LinuxRegistryView view(ini);
  // The list's entries are source builds ("Build:" + id), which the 5.x filter removes even when
  // the id looks like a version.
  EXPECT_EQ(detect_ue_installations(view, dat).dump(), R"([{"version":"5.2","path":"/opt/UE_5.2"}])");
}
#endif

// ---------------------------------------------------------------------------------------------

TEST(DescriptorVersionName, FindsTheFirstQuotedTextAfterTheKeyAndColon) {
  // The name is found by scanning text, not by parsing JSON, and several results follow from that.
  // An escaped quote ends the value, so 1.\"2 yields 1. and a backslash. A number after the colon
  // is passed over, so the next quoted text, the key FriendlyName, is returned. An empty value is
  // a result and differs from no value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"FileVersion": 3, "VersionName"  :   "1.2.0", "Version": 4})", "1.2.0"},
      {"{\n\t\"VersionName\"\t:\n\t\"2.0.1-beta\"\n}", "2.0.1-beta"},
      {R"({"FileVersion": 3})", std::nullopt},
      {R"({"VersionName": "1.\"2"})", "1.\\"},
      {R"({"VersionName": 7, "FriendlyName": "Drovelith"})", "FriendlyName"},
      {R"({"VersionName": ""})", ""},
      {R"({"VersionName" "1.0"})", std::nullopt},
      {R"({"VersionName": )", std::nullopt},
      {R"({"VersionName": "unterminated)", std::nullopt},
      {R"({"versionname": "1.0"})", std::nullopt},
      {R"({"Friendly": "x", "VersionName": "3.1", "VersionName": "9.9"})", "3.1"},
      {"{\"VersionName\": \"\xE7\x89\x88\xE6\x9C\xAC\"}", "\xE7\x89\x88\xE6\x9C\xAC"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(descriptor_version_name(text), expected) << text;
  }
}

class CheckPluginInstalled : public ::testing::Test {
 protected:
  // Joins the name as a plain narrow string, so it is meant for ASCII folder names; the test's
  // folder with other characters goes through write and check, which convert from UTF-8.
  fs::path plugin(const std::string& ue) const { return dir.path() / ue / "Engine/Plugins/Marketplace/Drovelith"; }
  // Passes the engine folder as UTF-8 text, as the command receives it, and returns the dumped
  // JSON, so the expectations also fix the member order and the explicit null.
  std::string check(const std::string& ue) const {
    return check_plugin_installed(utf8_of(dir.path() / from_utf8(ue))).dump();
  }
  TempDir dir;
};

TEST_F(CheckPluginInstalled, FolderAndDescriptorStates) {
  // The folder that would hold the plug-in exists, but the plug-in's own folder does not, so this
  // one counts as not installed.
  fs::create_directories(dir.path() / "none/Engine/Plugins/Marketplace");
  fs::create_directories(plugin("empty"));
  dir.write("good/Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin",
            "{\n  \"FileVersion\": 3,\n  \"VersionName\" :  \"1.2.0\"\n}\n");
  dir.write("nokey/Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin", "{\"FileVersion\": 3}");
  dir.write("notutf8/Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin", "{\"VersionName\": \"1.\xFF\"}");
  // A folder bearing the descriptor's name: there is something at the path, but no text to read,
  // so the version is null.
  fs::create_directories(plugin("dirdesc") / "Drovelith.uplugin");
  // A plain file where the plug-in folder should be. It still counts as installed, because that
  // answer depends only on whether the path exists.
  dir.write("fileplugin/Engine/Plugins/Marketplace/Drovelith", "not a folder");
  // The blanks alone fill kMaxDescriptorBytes and the JSON around them goes over it. The version
  // at the very front would be easy to find, so null shows that the size decides.
  dir.write("big/Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin",
            "{\"VersionName\": \"1.0\"," + std::string(drovelith::app::kMaxDescriptorBytes, ' ') + "}");
  dir.write("\xE5\xBC\x95\xE6\x93\x8E 5.3/Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin",
            "{\"VersionName\": \"0.9\"}");

  EXPECT_EQ(check("absent"), R"({"installed":false,"version":null})");
  EXPECT_EQ(check("none"), R"({"installed":false,"version":null})");
  EXPECT_EQ(check("empty"), R"({"installed":true,"version":null})");
  EXPECT_EQ(check("good"), R"({"installed":true,"version":"1.2.0"})");
  EXPECT_EQ(check("good/"), R"({"installed":true,"version":"1.2.0"})");
  EXPECT_EQ(check("nokey"), R"({"installed":true,"version":null})");
  EXPECT_EQ(check("notutf8"), R"({"installed":true,"version":null})");
  EXPECT_EQ(check("dirdesc"), R"({"installed":true,"version":null})");
  EXPECT_EQ(check("fileplugin"), R"({"installed":true,"version":null})");
  EXPECT_EQ(check("big"), R"({"installed":true,"version":null})");
  EXPECT_EQ(check("\xE5\xBC\x95\xE6\x93\x8E 5.3"), R"({"installed":true,"version":"0.9"})");
}

#ifndef _WIN32
// Linux only: Windows has no FIFO to put in a folder.
TEST_F(CheckPluginInstalled, APipeInPlaceOfTheDescriptorIsNotRead) {
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here. If
  // the check opened it like a file, this test would hang and not fail.
  fs::create_directories(plugin("fifo"));
  ASSERT_EQ(mkfifo((plugin("fifo") / "Drovelith.uplugin").c_str(), 0600), 0);
  EXPECT_EQ(check("fifo"), R"({"installed":true,"version":null})");
}
#endif

// The link's target is never created. Existence has to be judged by following the link, so a link
// that leads nowhere counts as not installed.
TEST_F(CheckPluginInstalled, ADanglingLinkIsNotAnInstallation) {
  fs::create_directories(dir.path() / "link/Engine/Plugins/Marketplace");
#ifdef _WIN32
  // The C++ library of the Windows build makes no links; the system call does, where the account
  // may (developer mode, or the right to make links).
  if (!::CreateSymbolicLinkW(plugin("link").c_str(), (dir.path() / "nowhere").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this account may not make a link (error " << ::GetLastError() << ")";
  }
  // GetFileAttributesW describes the link itself and does not follow it, so valid attributes prove
  // that the link was made even though its target is missing.
  const DWORD attributes = ::GetFileAttributesW(plugin("link").c_str());
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (attributes == INVALID_FILE_ATTRIBUTES && ntdll != nullptr &&
      ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine reports the link made but makes none, so a dangling link can only be seen on Windows";
  }
  // Without these two checks the test could pass merely because no link exists, since a missing
  // folder gives the same answer as a dangling link.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the link itself is there";
  ASSERT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  fs::create_symlink(dir.path() / "nowhere", plugin("link"));
#endif
  EXPECT_EQ(check("link"), R"({"installed":false,"version":null})");
}

TEST_F(CheckPluginInstalled, AnEmptyPathIsRelativeToTheCurrentFolder) {
  dir.write("Engine/Plugins/Marketplace/Drovelith/Drovelith.uplugin", "{\"VersionName\": \"4.5.6\"}");
  // The current folder belongs to the whole process. It is put back before the result is compared,
  // so later tests are not affected and the temporary folder is no longer in use when it is
  // removed; Windows does not delete a folder that is some process's current one.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const std::string result = check_plugin_installed("").dump();
  fs::current_path(before);
  EXPECT_EQ(result, R"({"installed":true,"version":"4.5.6"})");
}

}  // namespace
