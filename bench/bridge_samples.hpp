#pragma once
// The bridge messages the codec benchmarks share: a heartbeat, a context request, a selection
// with every field present, a 64 KiB Python request (mixed ASCII and Chinese text) and a 1 MiB
// response.

#include <cstdint>
#include <string>
#include <vector>

#include "drovelith/ipc/event_type.hpp"
#include "drovelith/ipc/request_type.hpp"
#include "drovelith/ipc/response_payload.hpp"

namespace drovelith::bench {

inline constexpr const char* kMessageId = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
inline constexpr std::uint64_t kTimestamp = 1'700'000'000'123;

inline ipc::EventType heartbeat_event() { return ipc::EventType::Heartbeat{kTimestamp}; }

inline ipc::RequestType context_request() { return ipc::RequestType::GetCurrentContext{}; }

// Every field present; 281 bytes framed.
inline ipc::EventType selection_event() {
  return ipc::EventType::SelectionChanged{"Default",
                                          "Graph",
                                          1,
                                          "Door_1",
                                          1,
                                          "/Game/Door",
                                          "/Game/Door.Door",
                                          "Door",
                                          "EventGraph",
                                          2,
                                          ipc::BlueprintNode{"K2Node_CallFunc_12", "Print String", "K2Node_CallFunction"}};
}

inline ipc::RequestType python_64k() {
  std::string code;
  while (code.size() < 64 * 1024) code += "unreal.log('节点 node %d' % i)\n";
  code.resize(64 * 1024);
  return ipc::RequestType::ExecutePythonCode{std::move(code), 30, "info"};
}

inline ipc::ResponsePayload response_1m() {
  std::vector<std::uint8_t> data(1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
  return ipc::ResponsePayload{"6f1c2f1e-3b7a-4c55-9a1d-2b1f0e9c8d7a", true, std::move(data), std::nullopt, true};
}

}  // namespace drovelith::bench
