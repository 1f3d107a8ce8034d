#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/app_data_dir.hpp"
#include "platform/sim/app_data_dir.hpp"

namespace fs = std::filesystem;
using drovelith::platform::system_app_data_dirs;

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDataDirs, LinuxFollowsXdgVariablesThenHome) {
  struct Case {
    const char* config_home;
    const char* data_home;
    const char* roaming;
    const char* local;
  } cases[] = {
      {"/srv/cfg", "/srv/data", "/srv/cfg", "/srv/data"},
      {nullptr, nullptr, "/home/tester/.config", "/home/tester/.local/share"},
      {"", "", "/home/tester/.config", "/home/tester/.local/share"},
      // Relative values are not valid for these variables and are ignored.
      {"rel/cfg", "rel/data", "/home/tester/.config", "/home/tester/.local/share"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", "/home/tester");
    env.set("XDG_CONFIG_HOME", c.config_home);
    env.set("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(system_app_data_dirs().roaming_dir(), fs::path(c.roaming)) << (c.config_home ? c.config_home : "unset");
    EXPECT_EQ(system_app_data_dirs().local_data_dir(), fs::path(c.local)) << (c.data_home ? c.data_home : "unset");
  }
}

TEST(AppDataDirs, WithoutHomeVariableUsesTheAccountsHomeFolder) {
  EnvGuard env;
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  auto roaming = system_app_data_dirs().roaming_dir();
  ASSERT_TRUE(roaming.has_value());
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_EQ(roaming->filename(), ".config");
}

TEST(AppDataDirs, SimAnswersWhatTheTestFixed) {
  drovelith::platform::SimAppDataDirs none(std::nullopt, std::nullopt);
  EXPECT_FALSE(none.roaming_dir().has_value());
  drovelith::platform::SimAppDataDirs some(fs::path("/t/roaming"), fs::path("/t/local"));
  EXPECT_EQ(some.roaming_dir(), fs::path("/t/roaming"));
  EXPECT_EQ(some.local_data_dir(), fs::path("/t/local"));
}

}  // namespace
