#pragma once
// The three tasks of one editor connection (writer, reader, heartbeat) and what ties them to
// that connection.
//
// The server's flags, its tables and the transport outlive every connection, so a task that is
// still asleep or half-way through a step when its connection ends must not change them for the
// next one. Each start_tasks() therefore makes a TaskGeneration: a StopSignal that ends the
// tasks' sleeps and loops, and the transport link they serve (send and receive refuse every
// other link). A task takes the read side of the server-wide TaskGate around each step that
// changes shared state and does the step only while its generation is current; the server takes
// the write side to end a generation, so once that returns no step of the old tasks is in
// progress and none will start.
//
// Thread-safety: the tasks run on any threads; TaskGate::current is replaced only under the
// write side of its lock.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "drovelith/support/guarded.hpp"
#include "drovelith/ipc/pending.hpp"
#include "drovelith/ipc/pending_executions.hpp"
#include "drovelith/ipc/pipe_transport.hpp"
#include "drovelith/ipc/server.hpp"
#include "drovelith/ipc/stop_signal.hpp"
#include "drovelith/support/rw_lock.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc::detail {

struct TaskGeneration {
  explicit TaskGeneration(PipeTransport::LinkId l) : link(l) {}
  StopSignal stop;                  // set when the connection's tasks must end
  const PipeTransport::LinkId link;  // the connection they serve
};

struct TaskGate {
  RwLock lock;
  std::shared_ptr<TaskGeneration> current;  // replaced under the write side
};

// The references each task holds, taken by start_tasks.
struct TaskCommon {
  std::shared_ptr<TaskGate> gate;
  std::shared_ptr<TaskGeneration> generation;
  const SteadyClock* clock;
};

struct WriterRefs {
  std::shared_ptr<Guarded<OutgoingQueue::Receiver>> outgoing_rx;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<PipeTransport> transport;
  std::shared_ptr<PendingRequests> pending_requests;
};

struct ReaderRefs {
  std::optional<std::string> min_version;  // a copy
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<PipeTransport> transport;
  std::shared_ptr<PendingRequests> pending_requests;
  std::shared_ptr<PendingExecutions> pending_executions;
  IncomingBroadcast::Sender broadcast_tx;
  std::shared_ptr<RwGuarded<SteadyClock::time_point>> last_heartbeat_ack;
  OutgoingQueue::Sender outgoing_tx;
  std::shared_ptr<std::atomic<bool>> connected;
};

struct HeartbeatRefs {
  std::shared_ptr<std::atomic<bool>> running;
  OutgoingQueue::Sender outgoing_tx;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<PendingRequests> pending_requests;
  std::shared_ptr<RwGuarded<SteadyClock::time_point>> last_heartbeat_ack;
  std::shared_ptr<PendingExecutions> pending_executions;
};

// Drains the outgoing queue into the pipe while running: a wait of 100 ms at a time; messages
// are dropped while not connected; a failed send marks the link lost and fails the waiting
// requests with "CONNECTION_LOST", and the task goes on.
boost::asio::awaitable<void> writer_task(TaskCommon common, WriterRefs refs);

// Reads the pipe while running, 100 ms at a time: completes answers and execution results,
// stamps heartbeat acknowledgements, answers the version check, publishes requests and events.
// Ends at the first receive failure, failing both tables with "CONNECTION_LOST".
boost::asio::awaitable<void> reader_task(TaskCommon common, ReaderRefs refs);

// Sends a Heartbeat every 10 s (the first at once), ends the link when the last acknowledgement
// is more than 15 s old, and sweeps both tables' expired waiters at each tick.
boost::asio::awaitable<void> heartbeat_task(TaskCommon common, HeartbeatRefs refs);

}  // namespace drovelith::ipc::detail
