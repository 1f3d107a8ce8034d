#include "app/history/writer.hpp"

#include <future>

#include "drovelith/support/clock.hpp"

namespace drovelith::history {

struct RunRecorder::State {
  std::shared_ptr<HistoryWriter::Core> core;
  RunRecording recording;
  bool ended = false;  // touched by the caller's thread only

  State(std::shared_ptr<HistoryWriter::Core> c, RunStart start) : core(std::move(c)), recording(std::move(start)) {}
};

void RunRecorder::event(std::string data) {
  if (state_->ended) return;
  // The job holds the state (the recording lives on the writer's thread) but not the writer's
  // core by ownership: the writer drains its queue before the core goes.
  boost::asio::post(*state_->core->pool, [state = state_, data = std::move(data)] {
    auto* core = state->core.get();
    auto* store = core->store();
    if (store == nullptr || state->recording.failed()) return;
    core->note(state->recording.apply(*store, data, core->now()));
  });
}

void RunRecorder::end() {
  if (state_->ended) return;
  state_->ended = true;
  boost::asio::post(*state_->core->pool, [state = state_] {
    auto* core = state->core.get();
    auto* store = core->store();
    if (store == nullptr || state->recording.failed()) return;
    core->note(state->recording.end(*store, core->now()), true);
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
    auto* store = core->store();
    if (store == nullptr) return;
    core->note(state->recording.begin(*store, core->now()));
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
    if (options.notice) options.notice(HistoryNotice{HistoryNotice::Kind::Open, made.error().message});
    notice_told = true;
    return;
  }
  open_failed = false;
  opened = std::move(made->store);
  if (made->moved_aside) moved_aside = made->moved_aside;
}

ConversationStore* HistoryWriter::Core::store() {
  if (reopen) {
    reopen = false;
    opened.reset();
    open();
  }
  return opened.get();
}

void HistoryWriter::Core::note(const SqliteResult<void>& result, bool run_whole) {
  if (result) {
    // A run written whole from start to end: the file takes writes again.
    if (run_whole) notice_told = false;
    return;
  }
  if (result.error().damaged()) reopen = true;
  if (notice_told) return;
  notice_told = true;
  if (options.notice) options.notice(HistoryNotice{HistoryNotice::Kind::Write, result.error().message});
}

}  // namespace drovelith::history
