#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"
#include "wire_bytes.hpp"

using namespace drovelith::ipc;
using namespace wire_bytes;

namespace {

using AnyPayload = std::variant<RequestType, EventType, ResponsePayload>;

std::size_t size_of(const AnyPayload& p) {
  return std::visit([](const auto& v) { return v.encoded_size(); }, p);
}
Bytes encode(const AnyPayload& p) {
  return std::visit([](const auto& v) { return v.encode(); }, p);
}
// Decodes `bytes` as the same payload type as `like`.
drovelith::Result<AnyPayload, CodecError> decode_like(const AnyPayload& like, const Bytes& bytes) {
  return std::visit(
      [&](const auto& v) -> drovelith::Result<AnyPayload, CodecError> {
        auto r = std::decay_t<decltype(v)>::from_binary(bytes);
        if (!r) return drovelith::Err{r.error()};
        return AnyPayload(std::move(r).value());
      },
      like);
}

const std::string k64(64, 'x');

BlueprintNode node() { return {"n-1", "Print String", "K2Node_CallFunction"}; }

}  // namespace

// The byte sequences given with the protocol, verbatim.
TEST(PayloadCodec, PublishedExamples) {
  struct Case {
    const char* name;
    AnyPayload value;
    const char* hex;
  } cases[] = {
      {"GetCurrentContext", RequestType(RequestType::GetCurrentContext{}), "01 00 00 00"},
      {"Heartbeat 1", EventType(EventType::Heartbeat{1}), "07 00 00 00 01 00 00 00 00 00 00 00"},
      {"VersionCheckResult compatible", EventType(EventType::VersionCheckResult{true, {}, {}}), "0A 00 00 00 01 00 00"},
      {"SelectionChanged, all absent", EventType(EventType::SelectionChanged{}),
       "00 00 00 00  00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(encode(c.value)), hex(from_hex(c.hex))) << c.name;
    auto back = decode_like(c.value, from_hex(c.hex));
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_TRUE(*back == c.value) << c.name;
  }
}

// Every variant, with every optional absent and present: the exact bytes (spelled from the field
// tables, so a field in the wrong place or of the wrong width shows), the exact size, a buffer
// reserved once, and a round trip that ignores trailing bytes.
TEST(PayloadCodec, EveryVariantEncodesExactlyAndRoundTrips) {
  using R = RequestType;
  using E = EventType;
  const SourceContext full_ctx{"/Game/BP_Door", "EventGraph", std::vector<std::string>{"a", "bc"}};
  const Bytes full_ctx_bytes = W({txt("/Game/BP_Door"), some(txt("EventGraph")), some(txt_list({"a", "bc"}))});
  const Bytes node_bytes = W({txt("n-1"), txt("Print String"), txt("K2Node_CallFunction")});
  struct Case {
    const char* name;
    AnyPayload value;
    Bytes wire;
  } cases[] = {
      {"ExecutePythonModule", R(R::ExecutePythonModule{"skills.door", "main", "{\"a\":1}"}),
       W({u32le(0), txt("skills.door"), txt("main"), txt("{\"a\":1}")})},
      {"GetCurrentContext", R(R::GetCurrentContext{}), u32le(1)},
      {"SelectBlueprintNodes", R(R::SelectBlueprintNodes{"[\"n1\"]"}), W({u32le(2), txt("[\"n1\"]")})},
      {"SearchNodeTemplates", R(R::SearchNodeTemplates{"print", 7}), W({u32le(3), txt("print"), u32le(7)})},
      {"SearchBlueprintNodes", R(R::SearchBlueprintNodes{"branch", 0xFFFFFFFF}),
       W({u32le(4), txt("branch"), u32le(0xFFFFFFFF)})},
      {"SearchUESkills", R(R::SearchUESkills{"", 20}), W({u32le(5), txt(""), u32le(20)})},
      {"LoadSkillRules", R(R::LoadSkillRules{{"a", "蓝图"}}), W({u32le(6), txt_list({"a", "蓝图"})})},
      {"LoadSkillRules, empty", R(R::LoadSkillRules{}), W({u32le(6), u64le(0)})},
      {"ExecuteBlueprintOperations", R(R::ExecuteBlueprintOperations{"p", "g", "ops"}),
       W({u32le(7), txt("p"), txt("g"), txt("ops")})},
      {"ExecutePythonCode", R(R::ExecutePythonCode{"print(1)\n", 30, "info"}),
       W({u32le(8), txt("print(1)\n"), u32le(30), txt("info")})},
      {"ExecuteCommand, args absent", R(R::ExecuteCommand{"ls", std::nullopt}), W({u32le(9), txt("ls"), none})},
      {"ExecuteCommand, args present", R(R::ExecuteCommand{"ls", "{}"}), W({u32le(9), txt("ls"), some(txt("{}"))})},
      {"QuickMenuAction, no context", R(R::QuickMenuAction{"Explain", "p1", "learn", true, std::nullopt}),
       W({u32le(10), txt("Explain"), txt("p1"), txt("learn"), boolean(true), none})},
      {"QuickMenuAction, bare context",
       R(R::QuickMenuAction{"Fix", "p2", "debug", false, SourceContext{"/Game/A", std::nullopt, std::nullopt}}),
       W({u32le(10), txt("Fix"), txt("p2"), txt("debug"), boolean(false), some(txt("/Game/A")), none, none})},
      {"QuickMenuAction, full context", R(R::QuickMenuAction{"Fix", "p2", "debug", true, full_ctx}),
       W({u32le(10), txt("Fix"), txt("p2"), txt("debug"), boolean(true), some(full_ctx_bytes)})},

      {"SelectionChanged, all present",
       E(E::SelectionChanged{"Default", "Level Editor", 2, "Door", 1, "/Game/BP_Door", "/Game/BP_Door.BP_Door",
                             "BP_Door", "EventGraph", 3, node()}),
       W({u32le(0), some(txt("Default")), some(txt("Level Editor")), some(u32le(2)), some(txt("Door")),
          some(u32le(1)), some(txt("/Game/BP_Door")), some(txt("/Game/BP_Door.BP_Door")), some(txt("BP_Door")),
          some(txt("EventGraph")), some(u32le(3)), some(node_bytes)})},
      {"SelectionChanged, only the node", E([] {
         E::SelectionChanged s;
         s.primary_node = node();
         return s;
       }()),
       W({u32le(0), none, none, none, none, none, none, none, none, none, none, some(node_bytes)})},
      {"BlueprintCompiled", E(E::BlueprintCompiled{"/Game/BP", false, {"e1", "e2"}}),
       W({u32le(1), txt("/Game/BP"), boolean(false), txt_list({"e1", "e2"})})},
      {"BlueprintCompiled, no errors", E(E::BlueprintCompiled{"/Game/BP", true, {}}),
       W({u32le(1), txt("/Game/BP"), boolean(true), from_hex("00 00 00 00 00 00 00 00")})},
      {"ConnectionStatus, bare", E(E::ConnectionStatus{"connected", std::nullopt, std::nullopt}),
       W({u32le(2), txt("connected"), none, none})},
      {"ConnectionStatus, full", E(E::ConnectionStatus{"connected", "5.4.1", "Shooter"}),
       W({u32le(2), txt("connected"), some(txt("5.4.1")), some(txt("Shooter"))})},
      {"ContextChanged, bare", E(E::ContextChanged{"/Game/M", "M", "Material", std::nullopt}),
       W({u32le(3), txt("/Game/M"), txt("M"), txt("Material"), none})},
      {"ContextChanged, full", E(E::ContextChanged{"/Game/M", "M", "Material", "MaterialEditor"}),
       W({u32le(3), txt("/Game/M"), txt("M"), txt("Material"), some(txt("MaterialEditor"))})},
      {"PythonExecutionCompleted, bare", E(E::PythonExecutionCompleted{"x1", false, std::nullopt, std::nullopt}),
       W({u32le(4), txt("x1"), boolean(false), none, none})},
      {"PythonExecutionCompleted, full", E(E::PythonExecutionCompleted{"x1", true, "out\n", "warn"}),
       W({u32le(4), txt("x1"), boolean(true), some(txt("out\n")), some(txt("warn"))})},
      {"SkillsPathUpdated", E(E::SkillsPathUpdated{"C:/skills"}), W({u32le(5), txt("C:/skills")})},
      {"ConfigUpdated", E(E::ConfigUpdated{"llm"}), W({u32le(6), txt("llm")})},
      {"Heartbeat", E(E::Heartbeat{0x0102030405060708}), W({u32le(7), u64le(0x0102030405060708)})},
      {"HeartbeatAck", E(E::HeartbeatAck{1'700'000'000'123}), W({u32le(8), u64le(1'700'000'000'123)})},
      {"VersionCheck", E(E::VersionCheck{"0.1.0"}), W({u32le(9), txt("0.1.0")})},
      {"VersionCheckResult, bare", E(E::VersionCheckResult{false, std::nullopt, std::nullopt}),
       W({u32le(10), boolean(false), none, none})},
      {"VersionCheckResult, full", E(E::VersionCheckResult{false, "0.1.0", "too old"}),
       W({u32le(10), boolean(false), some(txt("0.1.0")), some(txt("too old"))})},

      {"ResponsePayload, bare", ResponsePayload{"r1", false, std::nullopt, std::nullopt, false},
       W({txt("r1"), boolean(false), none, none, boolean(false)})},
      {"ResponsePayload, full", ResponsePayload{"r1", true, Bytes{0, 0xFF}, "partial", true},
       W({txt("r1"), boolean(true), some(W({u64le(2), Bytes{0, 0xFF}})), some(txt("partial")), boolean(true)})},
      {"ResponsePayload, empty data", ResponsePayload{"r1", true, Bytes{}, std::nullopt, true},
       W({txt("r1"), boolean(true), some(u64le(0)), none, boolean(true)})},
  };
  std::vector<std::uint32_t> seen_requests, seen_events;
  for (const Case& c : cases) {
    const Bytes bytes = encode(c.value);
    EXPECT_EQ(hex(bytes), hex(c.wire)) << c.name;
    EXPECT_EQ(size_of(c.value), bytes.size()) << c.name;
    EXPECT_EQ(bytes.capacity(), bytes.size()) << c.name << ": one exact reservation";

    Bytes with_trailer = bytes;
    with_trailer.insert(with_trailer.end(), {0xFF, 0x02, 0x00});
    auto back = decode_like(c.value, with_trailer);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_TRUE(*back == c.value) << c.name;

    if (auto* r = std::get_if<RequestType>(&c.value)) seen_requests.push_back(r->index());
    if (auto* e = std::get_if<EventType>(&c.value)) seen_events.push_back(e->index());
  }
  for (std::uint32_t i = 0; i < 11; ++i) {
    EXPECT_NE(std::find(seen_requests.begin(), seen_requests.end(), i), seen_requests.end()) << "request " << i;
    EXPECT_NE(std::find(seen_events.begin(), seen_events.end(), i), seen_events.end()) << "event " << i;
  }
}

// Each decoder stops at the first bad field with that field's text; nothing partial comes back.
TEST(PayloadCodec, DecodeErrorsCarryTheirTexts) {
  enum As { kRequest, kEvent, kResponse, kMessage };
  const std::string eof = "io error: unexpected end of file";
  const Bytes node_cut = W({u32le(0), none, none, none, none, none, none, none, none, none, none,
                            Bytes{1}, txt("n"), txt("m"), u64le(5), raw("K2")});
  struct Case {
    const char* name;
    As as;
    Bytes input;
    std::string error;
  } cases[] = {
      {"event of 3 bytes", kEvent, Bytes{7, 0, 0}, eof},
      {"event index 11", kEvent, u32le(11), "invalid value: `integer 11`, expected variant index 0 <= i < 11"},
      {"request index 11", kRequest, u32le(11), "invalid value: `integer 11`, expected variant index 0 <= i < 11"},
      {"request index 2^32-1", kRequest, u32le(0xFFFFFFFF),
       "invalid value: `integer 4294967295`, expected variant index 0 <= i < 11"},
      {"message type 3", kMessage, W({txt("id"), u32le(3), u64le(0), u64le(0)}),
       "invalid value: `integer 3`, expected variant index 0 <= i < 3"},
      {"empty message", kMessage, Bytes{}, eof},
      {"message cut inside the timestamp", kMessage, W({txt("id"), u32le(2), u64le(0), Bytes{1, 2, 3}}), eof},
      {"heartbeat cut short", kEvent, W({u32le(7), Bytes{1, 2, 3, 4, 5, 6, 7}}), eof},
      {"bool 2", kEvent, W({u32le(1), txt("/Game/BP"), Bytes{2}, u64le(0)}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"reply_flag 2", kResponse, W({txt("r"), boolean(true), none, none, Bytes{2}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool 255 before a truncation", kEvent, W({u32le(4), txt("x"), Bytes{255}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"optional tag 2", kRequest, W({u32le(9), txt("ls"), Bytes{2}}), "tag for enum is not valid, found 2"},
      {"optional tag 200", kEvent, W({u32le(0), Bytes{200}}), "tag for enum is not valid, found 200"},
      {"optional tag missing", kRequest, W({u32le(9), txt("ls")}), eof},
      {"text longer than the input", kEvent, W({u32le(5), u64le(10), raw("abc")}), "io error: "},
      {"text length cut short", kEvent, W({u32le(5), Bytes{3, 0, 0}}), eof},
      {"text length 2^64-1", kEvent, W({u32le(5), u64le(~0ULL)}), "io error: "},
      {"primary_node class cut short", kEvent, node_cut, "io error: "},
      {"byte string longer than the input", kResponse, W({txt("r"), boolean(true), Bytes{1}, u64le(4), raw("ab")}),
       eof},
      {"text not utf-8", kEvent, W({u32le(6), txt("a\xff")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"text ends inside a character", kEvent, W({u32le(6), txt("ab\xe4\xb8")}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"list element not utf-8", kRequest, W({u32le(6), u64le(2), txt("ok"), txt("\xc0\x80")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"list shorter than its count", kEvent, W({u32le(1), txt("p"), boolean(true), u64le(3), txt("e1")}), eof},
      {"message id not utf-8", kMessage, W({txt("\xed\xa0\x80"), u32le(0), u64le(0), u64le(0)}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    std::string got;
    switch (c.as) {
      case kRequest: {
        auto r = RequestType::from_binary(c.input);
        got = r.ok() ? "<decoded>" : r.error().message();
        break;
      }
      case kEvent: {
        auto r = EventType::from_binary(c.input);
        got = r.ok() ? "<decoded>" : r.error().message();
        break;
      }
      case kResponse: {
        auto r = ResponsePayload::from_binary(c.input);
        got = r.ok() ? "<decoded>" : r.error().message();
        break;
      }
      case kMessage: {
        auto r = IPCMessage::from_binary(c.input);
        got = r.ok() ? "<decoded>" : r.error().message();
        break;
      }
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
}

TEST(PayloadCodec, ResponseMakersFillTheAgreedFields) {
  const ResponsePayload ok = ResponsePayload::succeeded("req-1", Bytes{'{', '}'});
  EXPECT_EQ(ok, (ResponsePayload{"req-1", true, Bytes{'{', '}'}, std::nullopt, true}));
  const ResponsePayload lost = ResponsePayload::failed("req-2", "CONNECTION_LOST");
  EXPECT_EQ(lost, (ResponsePayload{"req-2", false, std::nullopt, std::string("CONNECTION_LOST"), true}));
}
