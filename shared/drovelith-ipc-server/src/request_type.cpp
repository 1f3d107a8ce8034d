#include "drovelith/ipc/request_type.hpp"

#include "wire_codec.hpp"

namespace drovelith::ipc {

WIRE_FIELDS(SourceContext, v.asset_path, v.graph_name, v.node_ids)

namespace requests {
WIRE_FIELDS(ExecutePythonModule, v.module, v.function, v.args)
WIRE_FIELDS(GetCurrentContext)
WIRE_FIELDS(SelectBlueprintNodes, v.nodes)
WIRE_FIELDS(SearchNodeTemplates, v.query, v.limit)
WIRE_FIELDS(SearchBlueprintNodes, v.query, v.limit)
WIRE_FIELDS(SearchUESkills, v.query, v.limit)
WIRE_FIELDS(LoadSkillRules, v.modules)
WIRE_FIELDS(ExecuteBlueprintOperations, v.blueprint_path, v.graph_name, v.operations)
WIRE_FIELDS(ExecutePythonCode, v.code, v.timeout, v.log_level)
WIRE_FIELDS(ExecuteCommand, v.cmd, v.args)
WIRE_FIELDS(QuickMenuAction, v.prompt, v.prompt_id, v.category, v.auto_open, v.source_context)
}  // namespace requests

static_assert(std::variant_size_v<RequestType::Variant> == 11);

std::size_t RequestType::encoded_size() const { return wire::size(value); }

std::vector<std::uint8_t> RequestType::encode() const { return wire::encode(value); }

void RequestType::encode_into(BinaryWriter& w) const { wire::write(w, value); }

Result<RequestType, CodecError> RequestType::from_binary(std::span<const std::uint8_t> bytes) {
  // Decoded in place into the result, so a large variant is never moved.
  BinaryReader r(bytes);
  Result<RequestType, CodecError> out = RequestType(requests::GetCurrentContext{});
  wire::read(r, out->value);
  if (!r.ok()) out = Err{std::move(r).take_error()};
  return out;
}

}  // namespace drovelith::ipc
