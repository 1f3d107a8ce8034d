// The `.env` file: which file is found, how its lines read, and that set variables win.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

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
  const auto outside = find_env_file(work);  // none in the temporary folder
  EXPECT_TRUE(!outside || outside->parent_path() == root.parent_path() || !fs::equivalent(outside->parent_path(), root));
  write(root / ".env", "X=grandparent\n");
  write(root / "a" / "b" / ".env", "X=parent\n");
  EXPECT_EQ(find_env_file(work), root / "a" / "b" / ".env");
  fs::create_directories(work / ".env");  // a folder of that name is passed over
  EXPECT_EQ(find_env_file(work), root / "a" / "b" / ".env");
  fs::remove(work / ".env");
  write(work / ".env", "X=here\n");
  EXPECT_EQ(find_env_file(work), work / ".env");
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

}  // namespace
}  // namespace drovelith::app
