#pragma once
// The page commands that look at the editor connection and the copilot service's port. None
// takes a page argument; each works on the shared state the dispatcher hands it under the key
// named below, and none ever rejects.
//
//   get_ue_connection_status     ueInfoState          the stored record {connected, version, projectName}
//   refresh_ue_connection        server, ueInfoState  asks the editor again; with a version it stores
//                                                     connected (through update_ue_connection_status)
//                                                     and answers that, otherwise the stored record
//   refresh_ue_connection_debug  server, ueInfoState  the same with its own request, answering
//                                                     {connected, version, project_name, debug_log}
//   get_ipc_server_status        server               {running, connected, pipe_name, pipe_full_path}
//   get_copilot_server_port      portState            the port, or null before the service is bound
//
// The refresh commands never set connected to false: every failure of their request keeps the
// stored record as it is.
//
// Thread-safety: the commands may run at the same time as each other and as the editor session.
// refresh_ue_connection_debug holds the server's mutex for its whole request (up to 10 s), as does
// the fetch of refresh_ue_connection; the record's and the port's read locks are held only for a
// copy.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/core/app_handle.hpp"
#include "app/core/command_result.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::app {

// The time limit of refresh_ue_connection_debug's request, in milliseconds.
inline constexpr std::uint32_t kDebugRefreshTimeoutMs = 10000;

boost::asio::awaitable<CommandResult> get_ue_connection_status(SharedUEInfo ueInfoState);

boost::asio::awaitable<CommandResult> refresh_ue_connection(std::shared_ptr<AppHandle> app,
                                                            SharedServer server, SharedUEInfo ueInfoState);

boost::asio::awaitable<CommandResult> refresh_ue_connection_debug(std::shared_ptr<AppHandle> app,
                                                                  SharedServer server, SharedUEInfo ueInfoState);

boost::asio::awaitable<CommandResult> get_ipc_server_status(SharedServer server);

boost::asio::awaitable<CommandResult> get_copilot_server_port(SharedPort portState);

}  // namespace drovelith::app
