#include "app/history/writer.hpp"

#include <future>

#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/clock.hpp"

namespace drovelith::history {

// The latest run of one conversation: its recording and every event handed over, so that it can
// be written again into a new file. On the writer's thread only.
struct HistoryWriter::Chat {
  RunRecording recording;
  std::vector<std::string> events;
  bool ended = false;  // the run's end was applied

  explicit Chat(RunStart start) : recording(std::move(start)) {}
};

struct RunRecorder::State {
  std::shared_ptr<HistoryWriter::Core> core;
  std::shared_ptr<HistoryWriter::Chat> chat;
  bool ended = false;  // touched by the caller's thread only

  State(std::shared_ptr<HistoryWriter::Core> c, RunStart start)
      : core(std::move(c)), chat(std::make_shared<HistoryWriter::Chat>(std::move(start))) {}
};

void RunRecorder::event(std::string data) {
  if (state_->ended) return;
  // The job holds the state (the recording lives on the writer's thread) but not the writer's
  // core by ownership: the writer drains its queue before the core goes.
  boost::asio::post(*state_->core->pool, [state = state_, data = std::move(data)] {
    auto* core = state->core.get();
    auto& chat = *state->chat;
    chat.events.push_back(data);
    auto* store = core->store();
    if (store == nullptr || chat.recording.failed()) return;
    core->note(chat.recording.apply(*store, data, core->now()));
    core->check_damage();
  });
}

void RunRecorder::end() {
  if (state_->ended) return;
  state_->ended = true;
  boost::asio::post(*state_->core->pool, [state = state_] {
    auto* core = state->core.get();
    auto& chat = *state->chat;
    chat.ended = true;
    auto* store = core->store();
    if (store == nullptr || chat.recording.failed()) return;
    core->note(chat.recording.end(*store, core->now()), true);
    core->check_damage();
  });
}

HistoryWriter::HistoryWriter(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  boost::asio::post(*core_->pool, [core = core_.get()] { core->open(); });
}

HistoryWriter::~HistoryWriter() {
  // Recorders still hold the core; the queue is drained here, so their later jobs find the file
  // closed and do nothing.
  flush();
  boost::asio::post(*core_->pool, [core = core_.get()] { core->opened.reset(); core->open_failed = true; });
  flush();
}

std::shared_ptr<RunRecorder> HistoryWriter::begin_run(RunStart start) {
  auto recorder = std::make_shared<RunRecorder>();
  recorder->state_ = std::make_shared<RunRecorder::State>(core_, std::move(start));
  boost::asio::post(*core_->pool, [state = recorder->state_] {
    auto* core = state->core.get();
    core->keep(state->chat);
    auto* store = core->store();
    if (store == nullptr) return;
    core->note(state->chat->recording.begin(*store, core->now()));
    core->check_damage();
  });
  return recorder;
}

void HistoryWriter::flush() {
  std::promise<void> done;
  auto ran = done.get_future();
  boost::asio::post(*core_->pool, [&done] { done.set_value(); });
  ran.wait();
}

std::optional<std::filesystem::path> HistoryWriter::moved_aside() const { return core_->moved_aside; }

HistoryWriter::Core::Core() : pool(std::make_unique<boost::asio::thread_pool>(1)) {}

HistoryWriter::Core::~Core() {
  opened.reset();
  if (pool->get_executor().running_in_this_thread()) {
    pool->stop();
    (void)pool.release();
  }
}

std::int64_t HistoryWriter::Core::now() {
  if (options.now_ms) return options.now_ms();
  return static_cast<std::int64_t>(current_timestamp_ms());
}

void HistoryWriter::Core::open() {
  auto made = ConversationStore::open(options.file, now());
  if (!made) {
    open_failed = true;
    tell(HistoryNotice{HistoryNotice::Kind::Open, made.error().message, {}});
    notice_told = true;
    return;
  }
  open_failed = false;
  opened = std::move(made->store);
  if (made->moved_aside) moved_aside = made->moved_aside;
}

ConversationStore* HistoryWriter::Core::store() { return opened.get(); }

void HistoryWriter::Core::keep(const std::shared_ptr<Chat>& chat) {
  const auto& id = chat->recording.conversation_id();
  std::erase_if(chats, [&](const auto& c) { return c->recording.conversation_id() == id; });
  chats.push_back(chat);
  if (chats.size() > kKeptChats) chats.erase(chats.begin());
}

void HistoryWriter::Core::tell(HistoryNotice notice) {
  if (options.notice) options.notice(notice);
}

void HistoryWriter::Core::note(const SqliteResult<void>& result, bool run_whole) {
  if (result) {
    // A run written whole from start to end: the file takes writes again.
    if (run_whole) notice_told = false;
    return;
  }
  // A damaged file has a notice of its own, once it has been moved aside.
  if (result.error().damaged()) return;
  if (notice_told) return;
  notice_told = true;
  tell(HistoryNotice{HistoryNotice::Kind::Write, result.error().message, {}});
}

void HistoryWriter::Core::check_damage() {
  if (recovering || !opened) return;
  const auto damage = opened->damage();
  if (!damage) return;
  recovering = true;
  opened.reset();  // closed before it is moved: its log is folded in or left beside it
  track_error("history", "the conversation file was damaged and is set aside: " + damage->message);
  auto aside = ConversationStore::move_aside(options.file, now());
  if (!aside) {
    // Reopening the damaged file would only fail again: the chat goes on without saving.
    open_failed = true;
    tell(HistoryNotice{HistoryNotice::Kind::Open, aside.error().message, {}});
    notice_told = true;
    recovering = false;
    return;
  }
  moved_aside = *aside;
  tell(HistoryNotice{HistoryNotice::Kind::Damaged, damage->message, *aside});
  open();
  if (opened) {
    notice_told = false;
    const auto at = now();
    for (const auto& chat : chats) {
      chat->recording = RunRecording(RunStart(chat->recording.start()));
      auto written = chat->recording.begin(*opened, at);
      for (const auto& e : chat->events) {
        if (written) written = chat->recording.apply(*opened, e, at);
      }
      if (written && chat->ended) written = chat->recording.end(*opened, at);
      note(written);
    }
  }
  recovering = false;
}

}  // namespace drovelith::history
