// Drives what the program reads from the editor plug-in's replies with arbitrary text: a context
// reply becomes the page's editor context in every form (short, full with either primary rule),
// whose page form must write and read back unchanged; and a command line (as a page sends it, so
// valid UTF-8) becomes a Python module call whose argument text is a JSON array of words without
// white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/commands/python.hpp"
#include "app/session/connection_status.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/utf8.hpp"

namespace app = drovelith::app;
namespace json = drovelith::json;

namespace {

void check_page_form(const app::EditorContext& context) {
  const json::Value page = context.to_json();
  const std::string text = page.dump();
  const json::Value back = json::Value::parse(text, nullptr, false);
  if (back.is_discarded() || back != page) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const json::Value parsed = json::Value::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    const json::Value& value = app::context_value_of(parsed);
    check_page_form(app::context_from_reply_short(value));
    check_page_form(app::context_from_reply_full(value, app::ListPrimary::NonEmptyText));
    check_page_form(app::context_from_reply_full(value, app::ListPrimary::AnyText));
  }

  if (drovelith::is_valid_utf8(text)) {
    auto call = app::parse_py_command(text);
    if (call) {
      const json::Value args = json::Value::parse(call->args_json, nullptr, false);
      if (!args.is_array()) std::abort();
      if (call->module.size() >= 3 && call->module.compare(call->module.size() - 3, 3, ".py") == 0) std::abort();
      for (const auto& word : args) {
        if (!word.is_string() || word.get_ref<const std::string&>().empty()) std::abort();
      }
    }
  }
  return 0;
}
