#pragma once
// The state that the editor session, the commands and the copilot share for the whole life of
// the process, created once at start-up and handed down (never global):
//  - the bridge server `IPCServer`, behind an asynchronous mutex that holders keep across whole
//    exchanges with the editor;
//  - `UEConnectionInfo`, whether the editor is connected and what it reported, behind an
//    asynchronous reader-writer lock; only update_ue_connection_status writes it;
//  - `CopilotServerPort`, the port of the local copilot service once it is bound, behind an
//    asynchronous reader-writer lock.
//
// Thread-safety: the handles may be copied and used from any task on any thread; the values
// behind them only through a guard of their locks (see Guarded and RwGuarded).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drovelith/support/guarded.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/server.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::app {

// Whether the editor plug-in is connected, and the engine version and project it reported.
struct UEConnectionInfo {
  bool connected = false;
  std::optional<std::string> version;
  std::optional<std::string> project_name;

  // {"connected": bool, "version": text or null, "projectName": text or null}, in that order.
  json::Value to_json() const;

  bool operator==(const UEConnectionInfo&) const = default;
};

// The copilot service's port; absent until the service is bound.
using CopilotServerPort = std::optional<std::uint16_t>;

using SharedServer = std::shared_ptr<Guarded<ipc::IPCServer>>;
using SharedUEInfo = std::shared_ptr<RwGuarded<UEConnectionInfo>>;
using SharedPort = std::shared_ptr<RwGuarded<CopilotServerPort>>;

struct SharedState {
  SharedServer server;
  SharedUEInfo ue_info;
  SharedPort copilot_port;

  // The state as start-up makes it: an idle server for `pipe_name` (minimum plug-in version
  // "0.1.0"), not connected with no version or project, no port. `clock` times the server and its
  // mutex and must outlive everything made from the state.
  static SharedState create(std::string_view pipe_name = ipc::kBridgePipeName,
                            const SteadyClock& clock = system_steady_clock());
};

// A copy of the connection record, taken under its read lock.
boost::asio::awaitable<UEConnectionInfo> read_ue_info(SharedUEInfo info);

}  // namespace drovelith::app
