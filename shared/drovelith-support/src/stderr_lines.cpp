#include "drovelith/support/stderr_lines.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace drovelith {
namespace {

// Started at the first line and never ended: a writer waiting on a full pipe must not hold up
// the process's exit.
class StderrWriter {
 public:
  StderrWriter() { std::thread([this] { run(); }).detach(); }

  void add(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() + line.size() + 1 > kMaxWaitingStderrBytes) return;
      waiting_.append(line);
      waiting_.push_back('\n');
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !waiting_.empty(); });
        batch.swap(waiting_);
      }
      (void)std::fwrite(batch.data(), 1, batch.size(), stderr);
      std::fflush(stderr);
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::string waiting_;  // guarded by mu_
};

StderrWriter& stderr_writer() {
  static auto* writer = new StderrWriter;
  return *writer;
}

}  // namespace

void write_stderr_line(std::string_view line) { stderr_writer().add(line); }

}  // namespace drovelith
