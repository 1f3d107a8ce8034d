// The client factory: every provider name, the custom provider's protocol values and its
// base-address normalisation, and the order of the configuration checks.

#include "app/llm/llm_factory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace drovelith::copilot {
namespace {

// Without a second argument the config gets a non-empty key, so it passes the key check and a test
// reaches the step it is about. The base address, protocol and reasoning effort stay at the
// struct's defaults, and tests that depend on them set them afterwards.
LLMModelConfig model(std::string provider, std::string key = "sk-1") {
  LLMModelConfig m;
  m.id = "m1";
  m.name = "M";
  m.provider = std::move(provider);
  m.model = "some-model";
  m.api_key = std::move(key);
  m.temperature = 0.5f;
  return m;
}

// Kind index, base address, label (provider_label), reasoning effort (Direct only).
struct Shape {
  // Position of the held alternative in the LlmClient variant: 0 OpenAIClient, 1 AnthropicClient,
  // 2 GeminiClient, 3 DirectClient. The tables below spell these numbers out, so reordering the
  // variant's alternatives means changing them too.
  std::size_t kind;
  std::string base;
  std::string label;
  // Empty both for a client that is not Direct and for a Direct client without an effort.
  // Expecting nullopt therefore tells something just in rows of kind 3.
  std::optional<std::string> effort;
};

// Flattens the variant so that one comparison loop can serve clients of different types. get_if
// gives null for an alternative that is not held, so at most one of the four branches fills the
// base address.
Shape shape(const LlmClient& c) {
  Shape s{c.index(), "", provider_label(c), std::nullopt};
  if (auto* o = std::get_if<OpenAIClient>(&c)) s.base = o->client.base_url;
  if (auto* a = std::get_if<AnthropicClient>(&c)) s.base = a->client.base_url;
  if (auto* g = std::get_if<GeminiClient>(&c)) s.base = g->client.base_url;
  if (auto* d = std::get_if<DirectClient>(&c)) {
    s.base = d->config.base_url;
    s.effort = d->config.reasoning_effort;
  }
  return s;
}

TEST(LlmFactoryTest, PresetProviders) {
  struct Row {
    std::string provider;
    std::size_t kind;
    std::string base;
    std::string label;
  };
  // Provider names match whatever their letter case, and the label comes out in the lower-case
  // spelling: "DeepSeek" and "DEEPSEEK" both give "deepseek". The last row needs Unicode
  // lower-casing, because its first letter is a three-byte character that ASCII folding would
  // leave alone.
  const Row rows[] = {
      {"qwen", 3, "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen"},
      {"kimi", 3, "https://api.moonshot.cn/v1", "kimi"},
      {"zhipu", 3, "https://open.bigmodel.cn/api/paas/v4", "zhipu"},
      {"deepseek", 3, "https://api.deepseek.com", "deepseek"},
      {"DeepSeek", 3, "https://api.deepseek.com", "deepseek"},
      {"DEEPSEEK", 3, "https://api.deepseek.com", "deepseek"},
      {"openai", 0, "https://api.openai.com/v1", "openai"},
      {"gemini", 2, "https://generativelanguage.googleapis.com", "gemini"},
      {"anthropic", 1, "https://api.anthropic.com", "anthropic"},
      {"minimax", 1, "https://api.minimaxi.com/anthropic", "minimax"},
      {"\xE2\x84\xAAimi", 3, "https://api.moonshot.cn/v1", "kimi"},  // KELVIN SIGN lower-cases to k
  };
  for (const Row& r : rows) {
    LLMModelConfig m = model(r.provider);
    // A preset ignores the custom settings.
    m.base_url = "http://127.0.0.1:1/elsewhere";
    m.api_protocol = "anthropic";
    m.reasoning_effort = "high";
    // Any custom setting that leaked through would show in the shape: the address in base for each
    // kind, the effort in the rows of kind 3.
    auto c = create_llm_client(m);
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(c.ok()) << r.provider << ": " << c.error().display();
    const Shape s = shape(*c);
    EXPECT_EQ(s.kind, r.kind) << r.provider;
    EXPECT_EQ(s.base, r.base) << r.provider;
    EXPECT_EQ(s.label, r.label) << r.provider;
    EXPECT_EQ(s.effort, std::nullopt) << r.provider;
  }
  // Shape leaves out the model name, temperature, version and key, so these are read from the
  // concrete clients. The value 0.5 is exact in binary floating point, which makes plain equality
  // correct here.
  auto a = create_llm_client(model("anthropic"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<AnthropicClient>(*a).api_version, "2023-06-01");
  EXPECT_EQ(std::get<AnthropicClient>(*a).temperature, 0.5f);
  EXPECT_EQ(std::get<AnthropicClient>(*a).model, "some-model");
  auto d = create_llm_client(model("qwen"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<DirectClient>(*d).config.temperature, 0.5f);
  EXPECT_EQ(std::get<DirectClient>(*d).config.api_key, "sk-1");
}

// Local model servers: chat completions at the user's address or the server's usual one, with
// or without a key.
TEST(LlmFactoryTest, LocalModelServers) {
  struct Row {
    std::string provider;
    std::string key;
    std::optional<std::string> base;
    std::string expected_base;
    std::string label;
  };
  // An address given by the user wins over the server's usual one and loses its trailing slash: a
  // path of "/v1/" becomes "/v1". Without an address each provider falls back to its own port.
  const Row rows[] = {
      {"ollama", "", std::nullopt, "http://127.0.0.1:11434/v1", "ollama"},
      {"Ollama", "", std::string(""), "http://127.0.0.1:11434/v1", "ollama"},
      {"lmstudio", "", std::nullopt, "http://127.0.0.1:1234/v1", "lmstudio"},
      {"lmstudio", "sk-local", std::string("http://192.168.1.7:1234/v1/"), "http://192.168.1.7:1234/v1", "lmstudio"},
      {"ollama", "", std::string("http://127.0.0.1:9999/v1"), "http://127.0.0.1:9999/v1", "ollama"},
  };
  for (const Row& r : rows) {
    LLMModelConfig m = model(r.provider, r.key);
    m.base_url = r.base;
    // Local servers drop the effort just as the presets do, although they honour the user's
    // address. Among Direct clients in these tests, just the custom provider carries it.
    m.reasoning_effort = "high";
    auto c = create_llm_client(m);
    ASSERT_TRUE(c.ok()) << r.provider << ": " << c.error().display();
    const Shape s = shape(*c);
    EXPECT_EQ(s.kind, 3u) << r.provider;
    EXPECT_EQ(s.base, r.expected_base) << r.provider;
    EXPECT_EQ(s.label, r.label) << r.provider;
    EXPECT_EQ(s.effort, std::nullopt) << r.provider;
    EXPECT_EQ(std::get<DirectClient>(*c).config.api_key, r.key);
  }
  // The check ignores letter case like the factory itself. The custom provider does not count as
  // local even though it also takes its address from the user.
  EXPECT_TRUE(is_local_provider("LMStudio"));
  EXPECT_FALSE(is_local_provider("custom"));
}

TEST(LlmFactoryTest, ConfigurationErrorsInTheirOrder) {
  struct Row {
    LLMModelConfig m;
    std::string display;
  };
  LLMModelConfig custom_no_key = model("custom", "");
  LLMModelConfig custom_no_base = model("custom");
  LLMModelConfig bad_key = model("openai", "sk\nx");
  LLMModelConfig bad_key_direct = model("deepseek", "sk\nx");
  // The row order follows the checks. A missing key is reported before an unknown name, so "Nope"
  // without a key gets the key message, and before a missing base address. Messages quote the
  // provider as typed, and names are not trimmed: " deepseek" with its leading blank is unknown. A
  // line break in the key stops the OpenAI client, since a header value cannot hold one.
  const Row rows[] = {
      {model("Nope", ""), "API key is required for provider: Nope"},
      {custom_no_key, "API key is required for provider: custom"},
      {model("OpenAI", ""), "API key is required for provider: OpenAI"},
      {model(" deepseek"), "Unknown LLM provider:  deepseek"},
      {model("Nope"), "Unknown LLM provider: Nope"},
      {custom_no_base, "Base URL is required for custom provider"},
      {bad_key, "Failed to initialize LLM client: the API key cannot be sent as an HTTP header value"},
  };
  for (const Row& r : rows) {
    auto c = create_llm_client(r.m);
    ASSERT_FALSE(c.ok()) << r.m.provider;
    EXPECT_EQ(c.error().display(), r.display);
  }
  // A key of blanks passes; a chat-completions client is never refused here.
  EXPECT_TRUE(create_llm_client(model("openai", "   ")).ok());
  EXPECT_TRUE(create_llm_client(bad_key_direct).ok());
}

TEST(LlmFactoryTest, CustomProtocolsAndBaseAddresses) {
  struct Row {
    std::optional<std::string> protocol;
    std::string base;
    std::size_t kind;
    std::string expected_base;
    std::string label;
  };
  // For "anthropic" and "gemini" a known endpoint suffix goes first, in any letter case, then
  // "/v1" is added unless the path already ends in it. So "/x//v1/chat/completions" becomes "/x/",
  // then "/x", then "/x/v1". Other protocol values just lose trailing slashes.
  const Row rows[] = {
      {"anthropic", "https://h.example/v1/messages/", 3, "https://h.example/v1", "custom"},
      {"anthropic", "https://h.example/V1/MESSAGES", 3, "https://h.example/v1", "custom"},
      {"anthropic", "https://h.example/api", 3, "https://h.example/api/v1", "custom"},
      {"anthropic", "https://h.example/v1/", 3, "https://h.example/v1", "custom"},
      {"anthropic", "https://h.example/chat/completions", 3, "https://h.example/v1", "custom"},
      {"anthropic", "https://h.example/x//v1/chat/completions", 3, "https://h.example/x/v1", "custom"},
      {"gemini", "https://h.example/v1beta", 3, "https://h.example/v1", "custom"},
      {"gemini", "https://h.example/v1/chat/completions", 3, "https://h.example/v1", "custom"},
      {"openai", "https://h.example/v1/chat/completions", 3, "https://h.example/v1/chat/completions", "custom"},
      {std::nullopt, "https://h.example/v1///", 3, "https://h.example/v1", "custom"},
      {"OpenAI-Responses", "https://h.example/v1/", 3, "https://h.example/v1", "custom"},
      {"something", "https://h.example/", 3, "https://h.example", "custom"},
      {"openai-responses", "https://h.example/v1/", 0, "https://h.example/v1", "openai"},
      {"openai-responses", "https://h.example/v1/responses", 0, "https://h.example/v1/responses", "openai"},
      {"openai", "", 3, "", "custom"},
  };
  for (const Row& r : rows) {
    // The provider name ignores letter case, but the protocol value does not: "OpenAI-Responses"
    // ends as a Direct client, while "openai-responses" gives kind 0.
    LLMModelConfig m = model("Custom");
    m.api_protocol = r.protocol;
    m.base_url = r.base;
    auto c = create_llm_client(m);
    ASSERT_TRUE(c.ok()) << r.base << ": " << c.error().display();
    const Shape s = shape(*c);
    EXPECT_EQ(s.kind, r.kind) << r.base;
    EXPECT_EQ(s.base, r.expected_base) << r.protocol.value_or("-") << " " << r.base;
    EXPECT_EQ(s.label, r.label) << r.base;
  }
}

TEST(LlmFactoryTest, CustomReasoningEffort) {
  LLMModelConfig m = model("custom");
  m.base_url = "https://h.example/v1";
  m.reasoning_effort = "high";
  EXPECT_EQ(shape(*create_llm_client(m)).effort, std::optional<std::string>("high"));
  m.reasoning_effort = "";
  EXPECT_EQ(shape(*create_llm_client(m)).effort, std::nullopt);
  m.reasoning_effort = "high";
  m.api_protocol = "openai-responses";
  auto c = create_llm_client(m);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->index(), 0u);  // the Responses client holds no effort; the caller passes it per call
}

TEST(LlmFactoryTest, StripEndpointSuffix) {
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1/messages", ANTHROPIC_ENDPOINT_SUFFIXES), "https://h");
  // Trailing slashes go before the suffix is matched, and the slash in front of the suffix stays:
  // "//v1beta//" becomes "//v1beta", then "/". The function adds no "/v1"; that is left to the
  // factory.
  EXPECT_EQ(strip_endpoint_suffix("https://h//v1beta//", GEMINI_ENDPOINT_SUFFIXES), "https://h/");
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1/chat/completions", GEMINI_ENDPOINT_SUFFIXES), "https://h");
  EXPECT_EQ(strip_endpoint_suffix("https://h/x", ANTHROPIC_ENDPOINT_SUFFIXES), "https://h/x");
  // At most one suffix goes.
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1beta/v1beta", GEMINI_ENDPOINT_SUFFIXES), "https://h/v1beta");
}

}  // namespace
}  // namespace drovelith::copilot
