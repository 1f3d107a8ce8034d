#include "scenario.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace drovelith::editor_sim {

namespace {

// The file as written; replies and commands are checked after the first read.
struct ScenarioFile {
  std::optional<std::string> bridgeVersion;
  bool answerHeartbeats = true;
  std::vector<json::Value> onConnect;
  json::Value replies;

  static const json::Record<ScenarioFile>& json_record() {
    static const auto rec = json::record<ScenarioFile>(
        "Scenario", {
                        json::field({"bridgeVersion"}, &ScenarioFile::bridgeVersion, json::Presence::Defaulted,
                                    std::optional<std::string>("0.1.0")),
                        json::field({"answerHeartbeats"}, &ScenarioFile::answerHeartbeats, json::Presence::Defaulted,
                                    true),
                        json::field({"onConnect"}, &ScenarioFile::onConnect, json::Presence::Defaulted),
                        json::field({"replies"}, &ScenarioFile::replies, json::Presence::Defaulted),
                    });
    return rec;
  }
};

constexpr std::string_view kDefaultScenario = R"json({
  "bridgeVersion": "0.1.0",
  "answerHeartbeats": true,
  "onConnect": [
    {"event": "ConnectionStatus", "status": "connected", "ue_version": "5.4.4", "project_name": "SimProject"}
  ],
  "replies": {
    "GetCurrentContext": {"data": {"status": "success", "data": {
      "ueVersion": "5.4.4", "projectName": "SimProject", "editorMode": "Blueprint", "activeWindow": "BP_Player",
      "selectedActorCount": 0, "selectedAssetCount": 1, "primaryAsset": "/Game/Blueprints/BP_Player",
      "activeBlueprintPath": "/Game/Blueprints/BP_Player", "activeBlueprintName": "BP_Player",
      "activeGraphName": "EventGraph", "selectedNodeCount": 0,
      "selectedActors": [], "selectedAssets": ["/Game/Blueprints/BP_Player"], "selectedBlueprintNodes": []}}},
    "SelectBlueprintNodes": {"data": {"status": "success"}},
    "SearchNodeTemplates": {"data": [
      {"name": "Print String", "category": "Utilities|String", "description": "Prints a string to the log and the screen"}]},
    "SearchBlueprintNodes": {"data": [
      {"name": "Get Actor Location", "category": "Transformation", "nodeClass": "K2Node_CallFunction"}]},
    "SearchUESkills": {"data": [
      {"module": "actor_tools", "description": "Spawn, find and arrange actors in the level"}]},
    "LoadSkillRules": {"data": [
      {"module": "actor_tools", "rules": "Spawn with spawn_actor; never delete the player start.",
       "functions": ["spawn_actor(class_path, location)", "find_actors(name)"]}]},
    "ExecuteBlueprintOperations": {"data": {"status": "success"}},
    "ExecutePythonModule": {"execution": {"delayMs": 200, "output": "{\"status\":\"success\",\"result\":\"done\"}"}},
    "ExecutePythonCode": {"execution": {"delayMs": 200, "output": "done"}},
    "ExecuteCommand": {"data": {"status": "success", "output": "done"}}
  }
})json";

}  // namespace

const json::Record<ExecutionScript>& ExecutionScript::json_record() {
  static const auto rec = json::record<ExecutionScript>(
      "Execution", {
                       json::field({"executionId"}, &ExecutionScript::executionId, json::Presence::Optional),
                       json::field({"delayMs"}, &ExecutionScript::delayMs, json::Presence::Defaulted),
                       json::field({"success"}, &ExecutionScript::success, json::Presence::Defaulted, true),
                       json::field({"output"}, &ExecutionScript::output, json::Presence::Optional),
                       json::field({"error"}, &ExecutionScript::error, json::Presence::Optional),
                       json::field({"beforeReply"}, &ExecutionScript::beforeReply, json::Presence::Defaulted),
                   });
  return rec;
}

const json::Record<ReplyScript>& ReplyScript::json_record() {
  static const auto rec = json::record<ReplyScript>(
      "Reply", {
                   json::field({"success"}, &ReplyScript::success, json::Presence::Defaulted, true),
                   json::field({"data"}, &ReplyScript::data, json::Presence::Optional),
                   json::field({"error"}, &ReplyScript::error, json::Presence::Optional),
                   json::field({"delayMs"}, &ReplyScript::delayMs, json::Presence::Defaulted),
                   json::field({"noReply"}, &ReplyScript::noReply, json::Presence::Defaulted),
                   json::field({"execution"}, &ReplyScript::execution, json::Presence::Optional),
                   json::field({"dataText"}, &ReplyScript::dataText, json::Presence::Optional),
                   json::field({"dataHex"}, &ReplyScript::dataHex, json::Presence::Optional),
                   json::field({"disconnect"}, &ReplyScript::disconnect, json::Presence::Defaulted),
               });
  return rec;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// Errors start with what they concern (": unknown request kind", ".Kind: ..."), so that the
// caller can put where the entry stood in front.
Result<ReplyScript, std::string> reply_from_json(std::string_view kind, const json::Value& value) {
  if (!request_index(kind)) return Err{": unknown request kind `" + std::string(kind) + "`"};
  auto reply = json::from_value<ReplyScript>(value);
  if (!reply) return Err{"." + std::string(kind) + ": " + reply.error().text()};
  if (reply->dataHex && !hex_bytes(*reply->dataHex)) {
    return Err{"." + std::string(kind) + ": dataHex is not hexadecimal"};
  }
  return std::move(*reply);
}

Result<Scenario, std::string> scenario_from_text(std::string_view text) {
  auto file = json::from_text<ScenarioFile>(text);
  if (!file) return Err{file.error().text()};
  Scenario scenario;
  scenario.bridgeVersion = std::move(file->bridgeVersion);
  scenario.answerHeartbeats = file->answerHeartbeats;
  for (std::size_t i = 0; i < file->onConnect.size(); ++i) {
    auto command = command_from_json(file->onConnect[i]);
    if (!command) return Err{"onConnect[" + std::to_string(i) + "]: " + command.error()};
    scenario.onConnect.push_back(std::move(*command));
  }
  if (!file->replies.is_null()) {
    if (!file->replies.is_object()) return Err{std::string("replies: expected an object of request kinds")};
    for (const auto& [kind, value] : file->replies.items()) {
      auto reply = reply_from_json(kind, value);
      if (!reply) return Err{"replies" + std::move(reply).error()};
      scenario.replies.emplace(kind, std::move(*reply));
    }
  }
  return scenario;
}

Result<Scenario, std::string> load_scenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{"cannot read " + path};
  std::ostringstream text;
  text << in.rdbuf();
  auto scenario = scenario_from_text(text.str());
  if (!scenario) return Err{path + ": " + scenario.error()};
  return scenario;
}

std::string_view default_scenario_text() { return kDefaultScenario; }

Scenario default_scenario() {
  auto scenario = scenario_from_text(kDefaultScenario);
  if (!scenario) std::abort();  // the built-in text is fixed; its test keeps it readable
  return std::move(*scenario);
}

}  // namespace drovelith::editor_sim
