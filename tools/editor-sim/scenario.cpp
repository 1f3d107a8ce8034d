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
    "SearchNodeTemplates": {"data": {"status": "success", "data": []}},
    "SearchBlueprintNodes": {"data": {"status": "success", "data": []}},
    "SearchUESkills": {"data": {"status": "success", "data": []}},
    "LoadSkillRules": {"data": {"status": "success", "data": {}}},
    "ExecuteBlueprintOperations": {"data": {"status": "success"}},
    "ExecutePythonModule": {"execution": {"delayMs": 200, "output": "done"}},
    "ExecutePythonCode": {"execution": {"delayMs": 200, "output": "done"}},
    "ExecuteCommand": {"execution": {"delayMs": 200, "output": "done"}}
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
               });
  return rec;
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
      if (!request_index(kind)) return Err{"replies: unknown request kind `" + kind + "`"};
      auto reply = json::from_value<ReplyScript>(value);
      if (!reply) return Err{"replies." + kind + ": " + reply.error().text()};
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
