#pragma once
// LlmClient: the ready-to-use client of one model configuration, in one of four kinds. Three
// kinds speak a provider protocol through a protocol client (OpenAI Responses, Anthropic
// Messages, Gemini); the fourth, `Direct`, is the program's own chat-completions client.
//
// A client owns its configuration; the HTTP client inside is a counted handle, so a stream
// opened from a client keeps working after the client value is gone. A client is made for one
// call and only read during it.
//
// Thread-safety: a plain value; copies are independent except for the shared HTTP engine,
// which is thread-safe.

#include <string>
#include <variant>

#include "app/llm/direct_llm.hpp"
#include "platform/http_client.hpp"

namespace drovelith::copilot {

// What a protocol client needs to reach its provider.
struct ProtocolClient {
  std::string base_url;
  std::string api_key;  // never logged
  platform::HttpClient http_client;
};

struct OpenAIClient {
  ProtocolClient client;
  std::string model;
};

struct AnthropicClient {
  ProtocolClient client;
  std::string api_version = "2023-06-01";
  std::string model;
  std::string provider_label;  // "anthropic" or "minimax"
  float temperature = 0.0f;
};

struct GeminiClient {
  ProtocolClient client;
  std::string model;
  std::string provider_label;  // "gemini"
  float temperature = 0.0f;
};

struct DirectClient {
  DirectClientConfig config;
};

// The kinds in their fixed order: OpenAI, Anthropic, Gemini, Direct.
using LlmClient = std::variant<OpenAIClient, AnthropicClient, GeminiClient, DirectClient>;

// The label model validation picks its test request by; an OpenAI client counts as "openai".
inline std::string provider_label(const LlmClient& client) {
  struct Visitor {
    std::string operator()(const OpenAIClient&) const { return "openai"; }
    std::string operator()(const AnthropicClient& c) const { return c.provider_label; }
    std::string operator()(const GeminiClient& c) const { return c.provider_label; }
    std::string operator()(const DirectClient& c) const { return c.config.provider_label; }
  };
  return std::visit(Visitor{}, client);
}

}  // namespace drovelith::copilot
