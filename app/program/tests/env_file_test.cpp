// The `.env` file: which file is found (or none), how its lines read, and that set variables win.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <unistd.h>
#endif

#include <cstdio>

#include "app/program/env_file.hpp"
#include "tests/support/temp_environment.hpp"

namespace drovelith::app {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(EnvFile, TheNearestRegularFileWins) {
  testing::TempEnvironment env("drovelith-envfile");
  const fs::path root = env.root();
  const fs::path work = root / "a" / "b" / "c";
  fs::create_directories(work);
  write(root / ".env", "X=grandparent\n");
  write(root / "a" / "b" / ".env", "X=parent\n");
  EXPECT_EQ(find_env_file(work), root / "a" / "b" / ".env");
  fs::create_directories(work / ".env");  // a folder of that name is passed over
  EXPECT_EQ(find_env_file(work), root / "a" / "b" / ".env");
  fs::remove(work / ".env");
  write(work / ".env", "X=here\n");
  EXPECT_EQ(find_env_file(work), work / ".env");
}

// Runs `body` with the working folder at `dir`, then puts it back.
template <typename F>
auto in_folder(const fs::path& dir, F body) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  auto out = body();
  fs::current_path(before);
  return out;
}

TEST(EnvFile, NoFileUpTheTreeLoadsNothing) {
  testing::TempEnvironment env("drovelith-envnone");
  for (fs::path dir = env.root().parent_path();; dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / ".env")) GTEST_SKIP() << "this machine has " << (dir / ".env");
    if (dir == dir.parent_path()) break;
  }
  const fs::path work = env.root() / "a" / "b";
  fs::create_directories(work);
  fs::create_directories(env.root() / "a" / ".env");  // only a folder of that name
  EXPECT_EQ(find_env_file(work), std::nullopt);
  EXPECT_EQ(in_folder(work, [] { return load_env_file(); }), std::nullopt);
}

TEST(EnvFile, LinesReadInTheUsualSyntaxUntilTheFirstBadOne) {
  const std::map<std::string, std::string> environment{{"HOME", "/home/u"}};
  auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = environment.find(n);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  const auto read = parse_env_file(
      "\xEF\xBB\xBF# comment\n"
      "A=plain value  # trailing comment\n"
      "export B='single $HOME'\n"
      "  C = \"double\\n$HOME ${A}\"\n"
      "D=$B-x\n"
      "E=\"two\nlines\"\n"
      "\n"
      "F=\n",
      lookup);
  EXPECT_EQ(read.bad_line, std::nullopt);
  EXPECT_EQ(read.variables, (std::vector<std::pair<std::string, std::string>>{
                                {"A", "plain value"},
                                {"B", "single $HOME"},
                                {"C", "double\n/home/u plain value"},
                                {"D", "single $HOME-x"},
                                {"E", "two\nlines"},
                                {"F", ""}}));

  const auto bad = parse_env_file("A=1\nB=2\nthis is not a line\nC=3\n", lookup);
  EXPECT_EQ(bad.bad_line, 3u);
  EXPECT_EQ(bad.variables, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  for (const char* text : {"A=\"open\n", "A='open\n", "1A=x\n", "A=${B\n", "A=\"x\" y\n"}) {
    EXPECT_EQ(parse_env_file(text, lookup).bad_line, 1u) << text;
  }
  // The environment cannot hold a NUL: such a value would be applied cut short, so the line does
  // not read, in every form of value.
  using namespace std::string_literals;
  for (const std::string& text : {"P=http://127.0.0.1\0:8080\nQ=1\n"s, "P='a\0b'\n"s, "P=\"a\0b\"\n"s}) {
    const auto cut = parse_env_file(text, lookup);
    EXPECT_EQ(cut.bad_line, 1u) << text;
    EXPECT_TRUE(cut.variables.empty());
  }
}

TEST(EnvFile, VariablesAlreadySetKeepTheirValues) {
  testing::TempEnvironment env("drovelith-envload");
  write(env.root() / ".env", "SENTRY_ENABLED=false\nDROVELITH_ENV_TEST_NEW=fromfile\nbad line\nDROVELITH_ENV_TEST_LATE=x\n");
  env.set("SENTRY_ENABLED", "true");
  env.unset("DROVELITH_ENV_TEST_NEW");
  env.unset("DROVELITH_ENV_TEST_LATE");
  const fs::path before = fs::current_path();
  fs::current_path(env.root());
  const auto applied = load_env_file();
  fs::current_path(before);
  EXPECT_EQ(applied, env.root() / ".env");
  EXPECT_STREQ(std::getenv("SENTRY_ENABLED"), "true");
  EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_NEW"), "fromfile");
  EXPECT_EQ(std::getenv("DROVELITH_ENV_TEST_LATE"), nullptr);
}

#ifdef _WIN32
// Gives `file` an access list of its own (none inherited): this user may do anything, and each
// of `entries` (a SID in text form and its rights) is allowed too. "-" instead of a list: the file
// has none at all.
void set_access(const fs::path& file, const std::vector<std::pair<const char*, DWORD>>& entries) {
  if (entries.size() == 1 && std::string_view(entries[0].first) == "-") {
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    return;
  }
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  std::vector<PSID> sids{reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid};
  std::vector<DWORD> rights{GENERIC_ALL};
  for (const auto& [text, mask] : entries) {
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidA(text, &sid)) << text;
    sids.push_back(sid);
    rights.push_back(mask);
  }
  std::vector<EXPLICIT_ACCESS_W> access(sids.size());
  for (std::size_t i = 0; i < sids.size(); ++i) {
    access[i].grfAccessPermissions = rights[i];
    access[i].grfAccessMode = GRANT_ACCESS;
    access[i].grfInheritance = NO_INHERITANCE;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(static_cast<ULONG>(access.size()), access.data(), nullptr, &acl),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(acl);
  for (std::size_t i = 1; i < sids.size(); ++i) ::LocalFree(sids[i]);
}

// Whether the access list of `file` holds what set_access gave it: an allowing entry for each
// account with the write rights asked for, or no list at all.
bool keeps_access(const fs::path& file, const std::vector<std::pair<const char*, DWORD>>& entries) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool kept = true;
  if (entries.size() == 1 && std::string_view(entries[0].first) == "-") {
    kept = dacl == nullptr;
  } else {
    const DWORD write = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (const auto& [text, mask] : entries) {
      PSID sid = nullptr;
      ::ConvertStringSidToSidA(text, &sid);
      bool found = false;
      for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        found |= ::EqualSid(&allowed->SidStart, sid) && ((mask & write) == 0 || (allowed->Mask & write) != 0);
      }
      ::LocalFree(sid);
      kept &= found;
    }
  }
  ::LocalFree(sd);
  return kept;
}

// The rule itself, on owners and access lists in the system's text form (which the system reads
// into the descriptor the check walks), for every kind of entry, including those a file system
// under test may not keep.
TEST(EnvFile, AWindowsFileIsDistrustedWhenAnotherAccountMayWriteIt) {
  const std::string me = "S-1-5-21-1-2-3-1000";
  const std::string other = "S-1-5-21-1-2-3-1001";
  const std::string mine = "O:" + me + "D:P(A;;FA;;;" + me + ")";
  const char* const others = "other users may write it";
  struct Case {
    const char* name;
    std::string descriptor;
    const char* reason;  // empty: trusted
  } cases[] = {
      {"this user's alone", mine, ""},
      {"another account's", "O:" + other + "D:P(A;;FA;;;" + me + ")", "it belongs to another user"},
      {"readable by everyone", mine + "(A;;FR;;;WD)", ""},
      {"writable by SYSTEM and the administrators", mine + "(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      {"writable by the owner's rights", mine + "(A;;FA;;;OW)", ""},
      {"an entry only for files made inside", mine + "(A;OICIIO;FA;;;WD)", ""},
      {"an empty access list: no one may do anything", "O:" + me + "D:P", ""},
      {"writable by everyone", mine + "(A;;FW;;;WD)", others},
      {"writable by the users", mine + "(A;;0x1301bf;;;BU)", others},
      {"appendable by authenticated users", mine + "(A;;0x4;;;AU)", others},
      {"its access list changeable by another account", mine + "(A;;WD;;;" + other + ")", others},
      {"takeable by another account", mine + "(A;;WO;;;" + other + ")", others},
      {"all rights of another account", mine + "(A;;GA;;;" + other + ")", others},
      {"write denied first, then allowed", mine + "(D;;FW;;;WD)(A;;FW;;;WD)", others},
      {"no access list at all", "O:" + me, others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto distrust = env_file_distrust(c.descriptor, me);
    ASSERT_TRUE(distrust.ok()) << distrust.error();
    EXPECT_EQ(distrust->value_or(""), c.reason);
  }
  EXPECT_FALSE(env_file_distrust("D:(A;;FA;;;" + me, me).ok());
  EXPECT_FALSE(env_file_distrust(mine, "not a sid").ok());
}
#endif

// A `.env` that someone else could have written is not applied: it could send the chat through
// another account's proxy, crash reports elsewhere, or set another key setting.
TEST(EnvFile, OnlyAFileOfThisUserThatNoOneElseMayWriteIsApplied) {
  testing::TempEnvironment env("drovelith-envtrust");
  struct Case {
    const char* name;
#ifdef _WIN32
    // Who else the file's access list lets in; empty: the list a new file gets.
    std::vector<std::pair<const char*, DWORD>> access;
#else
    fs::perms perms;
    bool other_owner;
#endif
    const char* refusal;  // empty: applied
  } cases[] = {
#ifdef _WIN32
      // A test cannot give a file away: the owner's check is the Linux table's.
      {"this user's, as made", {}, ""},
      {"readable by everyone", {{"S-1-1-0", FILE_GENERIC_READ}}, ""},
      {"writable by SYSTEM and the administrators", {{"S-1-5-18", GENERIC_ALL}, {"S-1-5-32-544", FILE_ALL_ACCESS}}, ""},
      {"writable by everyone", {{"S-1-1-0", FILE_GENERIC_WRITE}}, "other users may write it"},
      {"writable by the users", {{"S-1-5-32-545", FILE_GENERIC_READ | FILE_GENERIC_WRITE}}, "other users may write it"},
      {"appendable by authenticated users", {{"S-1-5-11", FILE_APPEND_DATA}}, "other users may write it"},
      {"its access list changeable by another account", {{"S-1-5-21-1-2-3-1001", WRITE_DAC}},
       "other users may write it"},
      {"all rights of another account", {{"S-1-5-21-1-2-3-1001", GENERIC_ALL}}, "other users may write it"},
      {"no access list at all", {{"-", 0}}, "other users may write it"},
#else
      {"this user's, 0644", fs::perms(0644), false, ""},
      {"this user's, 0600", fs::perms(0600), false, ""},
      {"group-writable", fs::perms(0664), false, "other users may write it"},
      {"writable by anyone", fs::perms(0646), false, "other users may write it"},
      {"another user's", fs::perms(0644), true, "it belongs to another user"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = env.root() / ".env";
    fs::remove(file);
    write(file, "DROVELITH_ENV_TEST_TRUST=fromfile\n");
#ifdef _WIN32
    if (!c.access.empty()) {
      set_access(file, c.access);
      if (!keeps_access(file, c.access)) {
        // Wine keeps a file's access list as its POSIX mode: only the owner and everyone.
        std::printf("(skipped \"%s\": the file system keeps no such access list)\n", c.name);
        continue;
      }
    }
#else
    fs::permissions(file, c.perms);
    if (c.other_owner) {
      if (::geteuid() != 0) {
        std::printf("(skipped: only root can give a file to another user)\n");
        continue;
      }
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
#endif
    env.unset("DROVELITH_ENV_TEST_TRUST");
    const auto read = read_trusted_env_file(file);
    const fs::path before = fs::current_path();
    fs::current_path(env.root());
    ::testing::internal::CaptureStderr();
    const auto applied = load_env_file();
    const std::string said = ::testing::internal::GetCapturedStderr();
    fs::current_path(before);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, "DROVELITH_ENV_TEST_TRUST=fromfile\n");
      EXPECT_EQ(applied, file);
      EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_TRUST"), "fromfile");
      EXPECT_EQ(said, "");
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), file.string() + ": " + c.refusal);
      EXPECT_EQ(applied, std::nullopt);
      EXPECT_EQ(std::getenv("DROVELITH_ENV_TEST_TRUST"), nullptr);
      EXPECT_EQ(said, "drovelith: not applying " + file.string() + ": " + c.refusal + "\n");
    }
  }
}

#ifndef _WIN32  // Windows keeps no empty variables, and its variables are text of its own code page
// A value that is not valid UTF-8 counts as unset: the file's value replaces it, and a reference to
// it reads the file's earlier value or nothing. Any valid value wins, an empty one too.
TEST(EnvFile, AVariableThatIsNotValidUtf8CountsAsUnset) {
  testing::TempEnvironment env("drovelith-envutf8");
  write(env.root() / ".env",
        "DROVELITH_ENV_TEST_BAD=fromfile\n"
        "DROVELITH_ENV_TEST_VALID=fromfile\n"
        "DROVELITH_ENV_TEST_EMPTY=fromfile\n"
        "DROVELITH_ENV_TEST_REF=[$DROVELITH_ENV_TEST_BAD][${DROVELITH_ENV_TEST_BADREF}][$DROVELITH_ENV_TEST_VALID]\n");
  env.set("DROVELITH_ENV_TEST_BAD", "caf\xC3(");
  env.set("DROVELITH_ENV_TEST_BADREF", "\xFF\xFE");
  env.set("DROVELITH_ENV_TEST_VALID", "caf\xC3\xA9");
  env.set("DROVELITH_ENV_TEST_EMPTY", "");
  env.unset("DROVELITH_ENV_TEST_REF");
  EXPECT_EQ(in_folder(env.root(), [] { return load_env_file(); }), env.root() / ".env");
  EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_BAD"), "fromfile");
  EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_BADREF"), "\xFF\xFE");  // not in the file: left alone
  EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_VALID"), "caf\xC3\xA9");
  EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_EMPTY"), "");
  EXPECT_STREQ(std::getenv("DROVELITH_ENV_TEST_REF"), "[fromfile][][caf\xC3\xA9]");
}
#endif

}  // namespace
}  // namespace drovelith::app
