// The `.env` file: which file is found (or none), how its lines read, and that set variables win.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#ifndef _WIN32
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

// A `.env` that someone else could have written is not applied: it could send the chat through
// another account's proxy, crash reports elsewhere, or set another key setting.
TEST(EnvFile, OnlyAFileOfThisUserThatNoOneElseMayWriteIsApplied) {
  testing::TempEnvironment env("drovelith-envtrust");
  struct Case {
    const char* name;
    fs::perms perms;
    bool other_owner;
    const char* refusal;  // empty: applied
  } cases[] = {
#ifdef _WIN32
      // Windows: the owner alone is checked (modes are POSIX); a test cannot give a file away.
      {"this user's", fs::perms::none, false, ""},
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
#ifndef _WIN32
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
