#pragma once
// RunRecording: one agent run written to the store as its AG-UI events stream.
//
// The run starts with the conversation the page sent (its thread id, its messages): the
// conversation is made when new (titled from its first user message), and every message the file
// does not hold yet is appended, the user's new message above all. Then each event is applied in
// a transaction of its own, so the file always holds the run up to its last event:
//   TEXT_MESSAGE_START / REASONING_MESSAGE_START  a new assistant / reasoning message
//   *_CONTENT                                      its text grows by `delta`
//   *_END                                          the text is finished (and searchable)
//   TOOL_CALL_START / _ARGS                        a tool call of `parentMessageId`'s message, its
//                                                  arguments growing
//   TOOL_CALL_RESULT                               the tool message; the call is complete
//   RUN_ERROR                                      an error message with the event's `message`
//   CUSTOM "usage"                                 the call's tokens added to the conversation's
//   RUN_FINISHED, RUN_ERROR, or the run's end      open texts finished, open calls interrupted
// Events it does not know are skipped.
//
// A write that fails is rolled back and ends the recording: later events of the run are
// dropped (a run's record never has holes in its middle); the next run starts afresh.
//
// Thread-safety: none; used on the history writer's thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/store.hpp"

namespace drovelith::history {

struct RunStart {
  std::string conversation_id;
  std::string model;
  // The conversation as the page sent it, oldest first. A message without an id is given
  // "message-<position>", the same for every request that carries it at that place.
  std::vector<Message> messages;
};

class RunRecording {
 public:
  explicit RunRecording(RunStart start) : start_(std::move(start)) {}

  // Writes the run's start. REQUIRES: called once, first.
  SqliteResult<void> begin(ConversationStore& store, std::int64_t now_ms);
  // Applies one event's JSON text; nothing once the recording has failed.
  SqliteResult<void> apply(ConversationStore& store, std::string_view event, std::int64_t now_ms);
  // The run is over (its last event sent, or its client gone): what is open is closed.
  SqliteResult<void> end(ConversationStore& store, std::int64_t now_ms);

  bool failed() const { return failed_; }
  const std::string& conversation_id() const { return start_.conversation_id; }
  const RunStart& start() const { return start_; }

 private:
  template <class F>
  SqliteResult<void> step(ConversationStore& store, std::int64_t now_ms, F&& body);
  SqliteResult<void> close_open(ConversationStore& store);

  RunStart start_;
  bool failed_ = false;
  bool ended_ = false;
  std::vector<std::string> open_texts_;
  std::string last_assistant_;
};

}  // namespace drovelith::history
