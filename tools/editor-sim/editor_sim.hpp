#pragma once
// EditorSim: the editor plug-in's side of one bridge connection, played from a Scenario.
//
// On start it sends its VersionCheck and the scenario's onConnect commands; then it reads every
// message the application sends and reports it through the output callback, answers each
// Heartbeat with a HeartbeatAck echoing its timestamp (unless told not to), answers each
// request from the scenario's replies (after their delays, with PythonExecutionCompleted for
// executions), and carries out commands (see sim_json.hpp, and {"reply": <kind>, "with": <reply>},
// which replaces the scenario's reply to one request kind and prints {"replySet": <kind>}). Everything it writes is reported
// too, after it went out.
//
// Thread-safety: none. Run it on a single-threaded io_context and call submit_line() on that
// context (post it there from other threads).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "drovelith/ipc/framed_stream.hpp"
#include "drovelith/ipc/ipc_message.hpp"
#include "drovelith/ipc/pipe_stream.hpp"
#include "drovelith/support/async_mutex.hpp"
#include "drovelith/support/json_reader.hpp"
#include "scenario.hpp"
#include "sim_json.hpp"

namespace drovelith::editor_sim {

class EditorSim : public std::enable_shared_from_this<EditorSim> {
 public:
  using Output = std::function<void(const json::Value&)>;

  EditorSim(boost::asio::any_io_executor ex, std::shared_ptr<ipc::PipeConnection> connection, Scenario scenario,
            Output output);

  // Serves the connection until it ends. Returns 0 after quit or when the application closed
  // the connection between two frames, 1 after a receive error. Ends with a {"closed": text}
  // output line.
  boost::asio::awaitable<int> run();

  // Carries out one command line; a bad one gives an {"error": text} output line.
  void submit_line(std::string_view line);
  void execute(const Command& command);

 private:
  // Writes `message` (after every message queued before it) and reports it.
  boost::asio::awaitable<void> send(ipc::IPCMessage message);
  // Starts send() as a task of its own.
  void spawn_send(ipc::IPCMessage message);
  void handle(const ipc::IPCMessage& message);
  void reply(const ipc::IPCMessage& request, const ipc::RequestType& payload);
  boost::asio::awaitable<void> play_reply(std::string request_id, ReplyScript script);
  boost::asio::awaitable<void> send_completion(std::string execution_id, ExecutionScript execution);
  // {"reply": <kind>, "with": <reply>}: answers that kind with <reply> from now on.
  void set_reply(const json::Value& command);
  boost::asio::awaitable<void> pause_ms(std::uint32_t ms);
  void report_error(std::string text);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<ipc::PipeConnection> connection_;
  Scenario scenario_;
  Output output_;
  ipc::FramedReader reader_;
  ipc::FramedWriter writer_;
  AsyncMutex write_mu_;  // one frame on the wire at a time, in the order sends began
  bool answer_heartbeats_;
  bool quitting_ = false;
};

}  // namespace drovelith::editor_sim
