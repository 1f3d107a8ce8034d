#pragma once
// Helpers for the editor-session suites that run in process: the shared state on a manual clock
// with a recording application handle, an in-process editor that answers the bridge's requests
// (the FakeEditor of the server suites), and page events as one line each ("name payload") so
// that a test compares names, payloads and order at once.
//
// g++ 12 destroys an aggregate temporary (a braced record, a lambda with captures) that appears
// inside a co_await expression twice, so the suites name such values before awaiting with them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/app_handle.hpp"
#include "app/core/shared_state.hpp"
#include "tests/support/bridge_test_support.hpp"
#include "drovelith/support/breadcrumbs.hpp"

namespace drovelith::app::testing {

using namespace drovelith::ipc::testing;

// The editor end of the bridge, in process: it holds the outgoing queue's receiving end as the
// writer task does, shows every message to `observe` (before answering it), and completes each
// request that `reply` answers through the request table, as the reader task does. It ends when
// the queue is closed and drained.
class TestEditor {
 public:
  // nullopt: leave the request unanswered.
  using Reply = std::function<std::optional<ipc::ResponsePayload>(const ipc::IPCMessage&, const ipc::RequestType&)>;
  using Observe = std::function<void(const ipc::IPCMessage&)>;

  TestEditor(const ipc::IPCServer& server, Reply reply, Observe observe)
      : rx_(server.outgoing_rx), requests_(server.pending_requests), reply_(std::move(reply)),
        observe_(std::move(observe)) {}

  static asio::awaitable<void> run(std::shared_ptr<TestEditor> self) {
    auto guard = co_await self->rx_->async_lock();
    if (!guard) co_return;
    for (;;) {
      auto message = co_await (*guard)->async_receive();
      if (!message) break;
      std::optional<ipc::ResponsePayload> answer;
      if (message->message_type == ipc::MessageType::Request) {
        auto request = ipc::RequestType::from_binary(message->payload);
        if (request && self->reply_) answer = self->reply_(*message, *request);
      }
      if (self->observe_) self->observe_(*message);
      {
        std::lock_guard lk(self->mu_);
        self->seen_.push_back(std::move(message).value());
      }
      if (answer) co_await self->requests_->complete(std::move(*answer));
    }
  }

  std::size_t seen_count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // REQUIRES: i < seen_count().
  ipc::IPCMessage seen(std::size_t i) const {
    std::lock_guard lk(mu_);
    return seen_.at(i);
  }

 private:
  std::shared_ptr<Guarded<ipc::OutgoingQueue::Receiver>> rx_;
  std::shared_ptr<ipc::PendingRequests> requests_;
  Reply reply_;
  Observe observe_;
  mutable std::mutex mu_;
  std::vector<ipc::IPCMessage> seen_;
};
using FakeEditor = TestEditor;

// The connection and server-status page events of the supervisor suites, as event_lines writes them.
inline const std::string kStatus = R"(ipc-server-status {"started":true,"error":null})";
inline const std::string kConnected = R"(ue-connection-changed {"connected":true,"version":null,"projectName":null})";
inline const std::string kVersioned =
    R"(ue-connection-changed {"connected":true,"version":"5.4.4","projectName":"Demo"})";
inline const std::string kNotConnected =
    R"(ue-connection-changed {"connected":false,"version":null,"projectName":null})";

// "name payload" for every recorded page event, oldest first.
inline std::vector<std::string> event_lines(const RecordingAppHandle& app) {
  std::vector<std::string> lines;
  for (const auto& e : app.events()) lines.push_back(e.name + " " + e.payload.dump());
  return lines;
}

// The state, a recording handle on it and, once started, an editor on the server's queue. Make it
// inside the scenario: the editor ends when the state (the queue's last sender) goes.
struct Rig {
  explicit Rig(const SteadyClock& clock)
      : state(SharedState::create(ipc::kBridgePipeName, clock)),
        app(std::make_shared<RecordingAppHandle>(state, clock)),
        server_(&**state.server->try_lock()) {}

  // The server as the connection tasks see it: without its mutex, which the code under test may
  // hold while the test plays the editor's side. Taken once, under the mutex, before anything runs.
  ipc::IPCServer& server() { return *server_; }

  // The connection record, read and replaced under its lock; the code under test holds that lock
  // only for a moment, so finding it taken is a failure of the test.
  UEConnectionInfo ue_info() {
    auto read = state.ue_info->try_read();
    if (!read) throw std::runtime_error("the connection record is locked");
    return **read;
  }
  void set_ue_info(UEConnectionInfo info) {
    auto write = state.ue_info->try_write();
    if (!write) throw std::runtime_error("the connection record is locked");
    **write = std::move(info);
  }

  // Marks the bridge connected and starts an editor that answers with `reply`.
  void connect_editor(const asio::any_io_executor& ex, TestEditor::Reply reply, TestEditor::Observe observe = {}) {
    server().connected->store(true);
    editor = std::make_shared<TestEditor>(server(), std::move(reply), std::move(observe));
    asio::co_spawn(ex, TestEditor::run(editor), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "the test editor threw";
    });
  }

  SharedState state;
  std::shared_ptr<RecordingAppHandle> app;
  std::shared_ptr<TestEditor> editor;

 private:
  ipc::IPCServer* server_;
};

// An editor that answers every request with `success`, `data` and `error`.
inline FakeEditor::Reply answer_all(bool success, std::optional<std::string> data,
                                    std::optional<std::string> error = std::nullopt) {
  return [=](const ipc::IPCMessage& m, const ipc::RequestType&) {
    return std::optional<ipc::ResponsePayload>(answer_to(m, success, data, error));
  };
}

// An editor that answers every request with the raw bytes `data`.
inline FakeEditor::Reply answer_bytes(std::vector<std::uint8_t> data) {
  return [=](const ipc::IPCMessage& m, const ipc::RequestType&) {
    ipc::ResponsePayload r = answer_to(m, true, std::nullopt, std::nullopt);
    r.data = data;
    return std::optional<ipc::ResponsePayload>(std::move(r));
  };
}

inline FakeEditor::Reply never_answer() {
  return [](const ipc::IPCMessage&, const ipc::RequestType&) { return std::optional<ipc::ResponsePayload>(); };
}

// Installs a recording crash-report client with analytics on for the test's duration.
class RecordedBreadcrumbs {
 public:
  RecordedBreadcrumbs() : client_(std::make_shared<RecordingCrashReportClient>()) {
    set_crash_report_client(client_);
    set_analytics_enabled_flag(true);
  }
  ~RecordedBreadcrumbs() { set_crash_report_client(nullptr); }
  RecordedBreadcrumbs(const RecordedBreadcrumbs&) = delete;
  RecordedBreadcrumbs& operator=(const RecordedBreadcrumbs&) = delete;

  // The messages of the breadcrumbs and of the error events, oldest first.
  std::vector<std::string> breadcrumbs() const {
    std::vector<std::string> out;
    for (const auto& b : client_->breadcrumbs()) out.push_back(b.message);
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : client_->events()) out.push_back(e.tags.at("category") + ": " + e.message);
    return out;
  }

 private:
  std::shared_ptr<RecordingCrashReportClient> client_;
};

}  // namespace drovelith::app::testing
