// The files the program reads back from disk, which another program, an old version or a crash
// may have left in any state: settings.json, secrets.enc and its entries, the ball's store file,
// a `.env` file and a pending crash report. The first byte picks which. Nothing may fault; what
// reads must write back to text that reads the same; a secrets entry opens only to UTF-8; a crash
// report goes out as JSON that holds no part of a configured key. Aborts otherwise.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/dock_edge.hpp"
#include "app/desktop/position.hpp"
#include "app/program/env_file.hpp"
#include "app/reporting/crash_reporting.hpp"
#include "app/settings/key_file_cipher.hpp"
#include "app/settings/secrets_file.hpp"
#include "app/settings/settings.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/utf8.hpp"
#include "fuzz_support.hpp"
#include "platform/crash_report.hpp"

using namespace drovelith;
using drovelith::fuzz::check;

namespace {

constexpr std::string_view kReportKey = "sk-Fuzz0123456789ABCDEFghijKLMN";

void settings_file(std::string_view text) {
  auto settings = copilot::parse_settings_text(text);
  if (!settings) return;
  const std::string written = copilot::settings_text(*settings);
  auto again = copilot::parse_settings_text(written);
  check(again.ok() && *again == *settings);
  check(copilot::settings_text(*again) == written);
}

void secrets_file(std::string_view text) {
  auto file = copilot::parse_secrets_text(text);
  if (!file) return;
  const std::string written = copilot::secrets_text(*file);
  auto again = copilot::parse_secrets_text(written);
  check(again.ok() && again->keys == file->keys && again->version == file->version);
  crypto::SecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const crypto::KeyFileCipher cipher(key);
  for (const auto& [name, entry] : file->keys) {
    auto plain = cipher.open(entry);
    if (plain) check(is_valid_utf8(*plain));
  }
}

void ball_store(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& values = *parsed;
  auto member = [&](const char* key) -> std::optional<json::Value> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return *it;
  };
  const app::DockEdge edge = app::stored_dock_edge(member("dock_edge"));
  std::optional<app::Place> saved;
  if (auto position = member("position")) saved = app::position_from_json(*position);
  const app::MonitorArea area{0, 0, 1920, 1080};
  const app::BallMetrics metrics{64, 48, 8, 16};
  const app::Place place = app::restore_place(edge, saved, area, metrics);
  if (!saved || !app::restorable(*saved, area, metrics)) {
    const app::Place fallback = app::default_place(area, metrics);
    check(place.x == fallback.x && place.y == fallback.y);
  }
}

void env_file(std::string_view text) {
  auto read = app::parse_env_file(text, [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    return std::nullopt;
  });
  for (const auto& [name, value] : read.variables) {
    check(!name.empty());
    check(name.find('=') == std::string::npos && name.find('\0') == std::string::npos);
    check(value.find('\0') == std::string::npos);
  }
  if (read.bad_line) check(*read.bad_line >= 1);
}

// Whether `text` holds, in any case, a run of 12 characters of `secret`.
bool holds_part_of(std::string_view text, std::string_view secret) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string t = lower(text);
  const std::string k = lower(secret);
  for (std::size_t i = 0; i + 12 <= k.size(); ++i) {
    if (t.find(k.substr(i, 12)) != std::string::npos) return true;
  }
  return false;
}

void pending_crash_file(std::string_view text) {
  static const bool secrets_set = [] {
    set_report_secrets({std::string(kReportKey)});
    return true;
  }();
  (void)secrets_set;
  platform::CrashReportOptions options;
  options.release = "drovelith@1.0.0";
  options.before_send = reporting::crash_report_before_send;
  options.redact = redact_report_secrets;
  auto report = platform::pending_report(text, options);
  if (!report) return;
  auto body = json::parse(report->body);
  check(body.ok() && body->is_object());
  check(!holds_part_of(report->body, kReportKey));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = std::string_view(reinterpret_cast<const char*>(data), size).substr(1);
  switch (data[0] % 5) {
    case 0: settings_file(input); break;
    case 1: secrets_file(input); break;
    case 2: ball_store(input); break;
    case 3: env_file(input); break;
    default: pending_crash_file(input); break;
  }
  return 0;
}
