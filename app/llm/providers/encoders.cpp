// Request bodies of the three protocols, in their published forms.

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "app/llm/providers/protocol.hpp"

namespace drovelith::copilot::providers {

namespace {

// Compact output with no indentation. The replace handler puts U+FFFD in place of bytes that are
// not valid UTF-8; the default handler would throw, so one bad byte in a tool result would stop
// the whole request.
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

// The float as its shortest decimal text read back as a double (0.7f goes out as 0.7).
json::Value json_number(float f) {
  // Widening the float directly would expose its binary rounding: 0.7f would go out as
  // 0.699999988079071. Printing it as a float first gives "0.7", and reading that text back yields
  // the double nearest to 0.7.
  const std::string text = fmt::format("{}", f);
  return json::Value(std::strtod(text.c_str(), nullptr));
}

// The merge is shallow: a key in `extra` replaces the whole value under that key in `body`, so an
// extra "generationConfig" displaces the one built from temperature and max_tokens. The encoders
// call this last, so extras win over what they set. Null or any other non-object leaves the body
// unchanged.
void merge_additional(json::Value& body, const json::Value& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
}

// A schema a provider accepts for a tool that gave none.
json::Value object_schema(const json::Value& parameters) {
  // Any object passes through as it stands, even an empty one; only null and other non-objects get
  // the schema of a tool without arguments.
  if (parameters.is_object()) return parameters;
  json::Value s = json::Value::object();
  s["type"] = "object";
  s["properties"] = json::Value::object();
  return s;
}

// Messages and Gemini refuse a request holding an empty text (and a turn without parts); such a
// text carries nothing, so those encoders leave it out, and a turn left empty with it.
bool is_empty_text(const Part& p) {
  const auto* text = std::get_if<TextPart>(&p);
  return text && text->text.empty();
}

// The name of the call that `call_id` answers, looked up in the conversation before it (Gemini
// pairs a function response with its call by name).
std::string call_name(const CompletionRequest& request, const std::string& call_id) {
  // Scans from the oldest message and stops at the first match, so if an identifier occurs twice
  // the earlier call gives the name.
  for (const ChatMessage& m : request.messages) {
    for (const Part& p : m.parts) {
      if (const auto* call = std::get_if<ToolCallPart>(&p); call && call->call_id == call_id) return call->name;
    }
  }
  // No call matches, for instance when the history was cut: the identifier stands in, so the name
  // field is still filled.
  return call_id;
}

}  // namespace

// ---- OpenAI Responses

json::Value encode_responses_request(const CompletionRequest& request) {
  // The input is a flat list: calls and results are items beside the messages, not parts inside
  // them. A turn of text a, text b, a call and text c becomes four parts in three items:
  // message(a, b), function_call, message(c).
  json::Value input = json::Value::array();
  for (const ChatMessage& m : request.messages) {
    json::Value content = json::Value::array();
    // Closes the run of texts gathered so far as one message item. With nothing gathered it does
    // nothing, so two calls in a row put no empty message between them.
    auto flush_content = [&] {
      if (content.empty()) return;
      json::Value item = json::Value::object();
      item["type"] = "message";
      item["role"] = m.role == ChatRole::User ? "user" : "assistant";
      item["content"] = std::move(content);
      input.push_back(std::move(item));
      // `content` was moved from; a new array lets texts after a call start the next item.
      content = json::Value::array();
    };
    for (const Part& p : m.parts) {
      if (const auto* text = std::get_if<TextPart>(&p)) {
        json::Value c = json::Value::object();
        // The API types text by its direction: what the user sent is input, what the model said
        // earlier is output. Empty texts are kept here, unlike in the other two encoders.
        c["type"] = m.role == ChatRole::User ? "input_text" : "output_text";
        c["text"] = text->text;
        content.push_back(std::move(c));
      } else if (const auto* call = std::get_if<ToolCallPart>(&p)) {
        // Text that came before the call must enter the list before it, or the order of the turn
        // would change.
        flush_content();
        json::Value item = json::Value::object();
        item["type"] = "function_call";
        // The API knows output items by their own identifier; a call that came from another
        // provider has none, and its call identifier is no valid item identifier.
        if (call->id != call->call_id) item["id"] = call->id;
        item["call_id"] = call->call_id;
        item["name"] = call->name;
        // This API takes the arguments as a string holding JSON, so {"a":1} is serialized here and
        // escaped again with the body. The other two encoders send the object itself.
        item["arguments"] = dump(call->arguments);
        input.push_back(std::move(item));
      } else if (const auto* result = std::get_if<ToolResultPart>(&p)) {
        flush_content();
        json::Value item = json::Value::object();
        item["type"] = "function_call_output";
        item["call_id"] = result->call_id;
        item["output"] = result->content;
        input.push_back(std::move(item));
      }
    }
    // Emits the text after the last call or result. As `content` belongs to one turn, texts of
    // neighbouring turns are not joined.
    flush_content();
  }

  json::Value body = json::Value::object();
  body["model"] = request.model;
  if (request.system) body["instructions"] = *request.system;
  body["input"] = std::move(input);
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const ToolDefinition& t : request.tools) {
      json::Value d = json::Value::object();
      d["type"] = "function";
      d["name"] = t.name;
      d["description"] = t.description;
      d["parameters"] = t.parameters;
      tools.push_back(std::move(d));
    }
    body["tools"] = std::move(tools);
  }
  if (request.temperature) body["temperature"] = json_number(*request.temperature);
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  body["stream"] = true;
  merge_additional(body, request.additional_params);
  return body;
}

// ---- Anthropic Messages

json::Value encode_anthropic_request(const CompletionRequest& request) {
  json::Value messages = json::Value::array();
  for (const ChatMessage& m : request.messages) {
    json::Value content = json::Value::array();
    for (const Part& p : m.parts) {
      if (is_empty_text(p)) continue;
      json::Value block = json::Value::object();
      if (const auto* text = std::get_if<TextPart>(&p)) {
        block["type"] = "text";
        block["text"] = text->text;
      } else if (const auto* call = std::get_if<ToolCallPart>(&p)) {
        block["type"] = "tool_use";
        // Uses `call_id`, not `id`, because the result block refers to its call by the same value
        // in "tool_use_id".
        block["id"] = call->call_id;
        block["name"] = call->name;
        // The input has to be an object, so null arguments of a call without parameters go out as
        // {}.
        block["input"] = call->arguments.is_object() ? call->arguments : json::Value::object();
      } else if (const auto* result = std::get_if<ToolResultPart>(&p)) {
        block["type"] = "tool_result";
        block["tool_use_id"] = result->call_id;
        json::Value t = json::Value::object();
        t["type"] = "text";
        t["text"] = result->content;
        block["content"] = json::Value::array({std::move(t)});
      }
      content.push_back(std::move(block));
    }
    // Reached with no blocks when the turn had no parts or only empty texts.
    if (content.empty()) continue;
    json::Value msg = json::Value::object();
    msg["role"] = m.role == ChatRole::User ? "user" : "assistant";
    msg["content"] = std::move(content);
    messages.push_back(std::move(msg));
  }

  json::Value body = json::Value::object();
  body["model"] = request.model;
  // The Messages API requires this field, so an unset limit becomes 4096; the other encoders leave
  // theirs out.
  body["max_tokens"] = request.max_tokens.value_or(4096);
  if (request.system) body["system"] = *request.system;
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const ToolDefinition& t : request.tools) {
      json::Value d = json::Value::object();
      d["name"] = t.name;
      d["description"] = t.description;
      // The schema is mandatory here, hence the substitute for a tool that gave none.
      d["input_schema"] = object_schema(t.parameters);
      tools.push_back(std::move(d));
    }
    body["tools"] = std::move(tools);
  }
  if (request.temperature) body["temperature"] = json_number(*request.temperature);
  body["stream"] = true;
  merge_additional(body, request.additional_params);
  return body;
}

// ---- Gemini

json::Value encode_gemini_request(const CompletionRequest& request) {
  json::Value contents = json::Value::array();
  for (const ChatMessage& m : request.messages) {
    json::Value parts = json::Value::array();
    for (const Part& p : m.parts) {
      if (is_empty_text(p)) continue;
      json::Value part = json::Value::object();
      if (const auto* text = std::get_if<TextPart>(&p)) {
        part["text"] = text->text;
      } else if (const auto* call = std::get_if<ToolCallPart>(&p)) {
        json::Value f = json::Value::object();
        f["name"] = call->name;
        f["args"] = call->arguments.is_object() ? call->arguments : json::Value::object();
        part["functionCall"] = std::move(f);
      } else if (const auto* result = std::get_if<ToolResultPart>(&p)) {
        json::Value f = json::Value::object();
        f["name"] = call_name(request, result->call_id);
        json::Value response = json::Value::object();
        // A function response must be an object, so the plain text is wrapped under a "content"
        // key.
        response["content"] = result->content;
        f["response"] = std::move(response);
        part["functionResponse"] = std::move(f);
      }
      parts.push_back(std::move(part));
    }
    if (parts.empty()) continue;
    json::Value content = json::Value::object();
    // Gemini calls the assistant's side "model".
    content["role"] = m.role == ChatRole::User ? "user" : "model";
    content["parts"] = std::move(parts);
    contents.push_back(std::move(content));
  }

  json::Value body = json::Value::object();
  body["contents"] = std::move(contents);
  if (request.system) {
    json::Value part = json::Value::object();
    part["text"] = *request.system;
    json::Value instruction = json::Value::object();
    instruction["parts"] = json::Value::array({std::move(part)});
    body["systemInstruction"] = std::move(instruction);
  }
  if (!request.tools.empty()) {
    json::Value declarations = json::Value::array();
    for (const ToolDefinition& t : request.tools) {
      json::Value d = json::Value::object();
      d["name"] = t.name;
      d["description"] = t.description;
      // Gemini accepts a declaration without parameters, so no substitute schema is needed.
      if (t.parameters.is_object()) d["parameters"] = t.parameters;
      declarations.push_back(std::move(d));
    }
    // All functions share one tool entry, instead of one entry per function as in the other
    // protocols.
    json::Value tool = json::Value::object();
    tool["functionDeclarations"] = std::move(declarations);
    body["tools"] = json::Value::array({std::move(tool)});
  }
  // Collected apart from the body so that "generationConfig" is absent when neither setting is
  // given.
  json::Value generation = json::Value::object();
  if (request.temperature) generation["temperature"] = json_number(*request.temperature);
  if (request.max_tokens) generation["maxOutputTokens"] = *request.max_tokens;
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  // No "stream" field is set: for Gemini the URL selects streaming.
  merge_additional(body, request.additional_params);
  return body;
}

// ---- HTTP requests

platform::HttpRequest responses_http_request(const ProtocolClient& client, const CompletionRequest& request) {
  platform::HttpRequest r;
  r.method = "POST";
  // The path is appended as is and adds no version segment, unlike the other two, so a base that
  // needs one must already contain it.
  r.url = client.base_url + "/responses";
  r.headers = {{"Authorization", "Bearer " + client.api_key},
               {"Content-Type", "application/json"},
               {"Accept", "text/event-stream"}};
  r.body = dump(encode_responses_request(request));
  return r;
}

platform::HttpRequest anthropic_http_request(const ProtocolClient& client, const std::string& api_version,
                                             const CompletionRequest& request) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = client.base_url + "/v1/messages";
  r.headers = {{"x-api-key", client.api_key},
               {"anthropic-version", api_version},
               {"content-type", "application/json"},
               {"accept", "text/event-stream"}};
  r.body = dump(encode_anthropic_request(request));
  return r;
}

platform::HttpRequest gemini_http_request(const ProtocolClient& client, const CompletionRequest& request) {
  platform::HttpRequest r;
  r.method = "POST";
  // The model is named in the path, as the body does not carry it. "alt=sse" asks for server-sent
  // events; without it the endpoint answers with a JSON array, which an event parser cannot split.
  r.url = client.base_url + "/v1beta/models/" + request.model + ":streamGenerateContent?alt=sse";
  r.headers = {{"x-goog-api-key", client.api_key}, {"Content-Type", "application/json"}};
  r.body = dump(encode_gemini_request(request));
  return r;
}

}  // namespace drovelith::copilot::providers
