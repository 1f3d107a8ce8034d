// The body of a /copilot request, as any local page or program may send it: read as the legacy
// chat request or the AG-UI envelope, then, as a chat starts, its context entries and readables
// turned into the system prompt with its tool list. Nothing may fault; a failure says why; the
// prompt and every readable, cut or not, stay UTF-8, and only a readable over its limit is cut.
// Aborts otherwise.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/agui/types.hpp"
#include "app/copilot/prompts.hpp"
#include "drovelith/support/utf8.hpp"
#include "fuzz_support.hpp"

using namespace drovelith;
using namespace drovelith::copilot;
using drovelith::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = read_copilot_body(body);
  if (!read) {
    check(!read.error().text.empty());
    return 0;
  }
  if (!read->request) return 0;
  const CopilotRequest& request = *read->request;

  // What a chat's start makes of the request.
  std::vector<ReadableDefinition> readables = request.readables;
  if (request.context.is_array()) {
    for (const auto& element : request.context) {
      auto entry = AgUiContext::deserialize(element);
      if (entry) readables.push_back(ReadableDefinition{entry->description, entry->description, entry->value});
    }
  }
  const auto prepared = prepare_readables(readables);
  check(prepared.size() == readables.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    check(is_valid_utf8(prepared[i].value));
    check(prepared[i].full_length <= readables[i].value.size());  // characters, not bytes
    if (!prepared[i].truncated) check(prepared[i].value == readables[i].value);
  }
  const std::string prompt = build_system_prompt(prepared, summarize_actions(request.actions), "zh-CN");
  check(is_valid_utf8(prompt));
  return 0;
}
