#pragma once
// RequestType: the payload of a Request message, an enumeration of 11 variants. Both ends of the
// pipe must agree on every index and every field's kind and place, because the encoding carries
// no names: the variants below are listed in index order and their fields in wire order.
//
// The application asks the editor plug-in for context, searches and executions; the plug-in sends
// QuickMenuAction to the application. A plain value: a decoded request owns all its texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "drovelith/ipc/binary_writer.hpp"
#include "drovelith/ipc/codec_error.hpp"
#include "drovelith/ipc/source_context.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

namespace requests {

// 0: run `function` of the editor-side Python `module` with `args`, a JSON text.
struct ExecutePythonModule {
  std::string module;
  std::string function;
  std::string args;
  bool operator==(const ExecutePythonModule&) const = default;
};
// 1: ask for the editor's current context; the reply data is the context JSON.
struct GetCurrentContext {
  bool operator==(const GetCurrentContext&) const = default;
};
// 2: select nodes in the open graph. The text's meaning belongs to the plug-in; we only carry it.
struct SelectBlueprintNodes {
  std::string nodes;
  bool operator==(const SelectBlueprintNodes&) const = default;
};
// 3
struct SearchNodeTemplates {
  std::string query;
  std::uint32_t limit = 0;
  bool operator==(const SearchNodeTemplates&) const = default;
};
// 4
struct SearchBlueprintNodes {
  std::string query;
  std::uint32_t limit = 0;
  bool operator==(const SearchBlueprintNodes&) const = default;
};
// 5
struct SearchUESkills {
  std::string query;
  std::uint32_t limit = 0;
  bool operator==(const SearchUESkills&) const = default;
};
// 6
struct LoadSkillRules {
  std::vector<std::string> modules;
  bool operator==(const LoadSkillRules&) const = default;
};
// 7: three texts whose meaning belongs to the plug-in; we only carry them.
struct ExecuteBlueprintOperations {
  std::string blueprint_path;
  std::string graph_name;
  std::string operations;
  bool operator==(const ExecuteBlueprintOperations&) const = default;
};
// 8: `timeout` in seconds.
struct ExecutePythonCode {
  std::string code;
  std::uint32_t timeout = 0;
  std::string log_level;
  bool operator==(const ExecutePythonCode&) const = default;
};
// 9: `args` is the JSON text of the command's arguments.
struct ExecuteCommand {
  std::string cmd;
  std::optional<std::string> args;
  bool operator==(const ExecuteCommand&) const = default;
};
// 10: sent by the plug-in when the user picks a quick-menu prompt.
struct QuickMenuAction {
  std::string prompt;
  std::string prompt_id;
  std::string category;
  bool auto_open = false;
  std::optional<SourceContext> source_context;
  bool operator==(const QuickMenuAction&) const = default;
};

}  // namespace requests

struct RequestType {
  using ExecutePythonModule = requests::ExecutePythonModule;
  using GetCurrentContext = requests::GetCurrentContext;
  using SelectBlueprintNodes = requests::SelectBlueprintNodes;
  using SearchNodeTemplates = requests::SearchNodeTemplates;
  using SearchBlueprintNodes = requests::SearchBlueprintNodes;
  using SearchUESkills = requests::SearchUESkills;
  using LoadSkillRules = requests::LoadSkillRules;
  using ExecuteBlueprintOperations = requests::ExecuteBlueprintOperations;
  using ExecutePythonCode = requests::ExecutePythonCode;
  using ExecuteCommand = requests::ExecuteCommand;
  using QuickMenuAction = requests::QuickMenuAction;

  // Alternatives in index order.
  using Variant = std::variant<ExecutePythonModule, GetCurrentContext, SelectBlueprintNodes, SearchNodeTemplates,
                               SearchBlueprintNodes, SearchUESkills, LoadSkillRules, ExecuteBlueprintOperations,
                               ExecutePythonCode, ExecuteCommand, QuickMenuAction>;

  Variant value;

  // From any one variant: RequestType r = RequestType::GetCurrentContext{};
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  RequestType(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // The variant's wire index.
  std::uint32_t index() const { return static_cast<std::uint32_t>(value.index()); }
  // The variant if it is a T, else null.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  // Exact length of encode().
  std::size_t encoded_size() const;
  // The binary encoding: u32 index, then the variant's fields.
  std::vector<std::uint8_t> encode() const;
  // Appends the same bytes to `w`, which has room for encoded_size() more.
  void encode_into(BinaryWriter& w) const;
  // Decodes a request from the start of `bytes`; bytes after it are ignored. Fails with the first
  // bad field's error, an index of 11 or more with "... expected variant index 0 <= i < 11".
  static Result<RequestType, CodecError> from_binary(std::span<const std::uint8_t> bytes);

  bool operator==(const RequestType&) const = default;
};

}  // namespace drovelith::ipc
