// The conversation history's three speed goals, each beside a baseline measured
// in the same run:
// - writing one streamed event (its own transaction: the text appended, the
// activity time moved)
//   against an empty transaction, the floor of any commit;
// - the first page of a list of 10,000 conversations against the same query
// made to scan (the
//   activity index defeated);
// - a search over 100,000 messages (rare word, common word, two Chinese
// characters) against a
//   LIKE scan of every message, and a short term found nowhere against
//   reading every text for it.
// Each reports p50_us and p99_us over its iterations; goal_us is the ceiling
// the figure must stay under.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/history/store.hpp"
#include "latency.hpp"

namespace {

namespace fs = std::filesystem;
using drovelith::bench::percentile;
using drovelith::history::ConversationStore;
using StoredMessage = drovelith::history::Message;
using StoredRole = drovelith::history::Role;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 10000;
constexpr int kMessagesEach = 10;

// The files live in a temporary folder removed at exit (the path is never
// destroyed, so the exit handler can still read it).
const fs::path &bench_folder() {
  static const fs::path *folder = [] {
    std::string tmpl =
        (fs::temp_directory_path() / "drovelith-history-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    auto *path = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_folder(), ec);
    });
    return path;
  }();
  return *folder;
}

std::unique_ptr<ConversationStore> open_or_die(const fs::path &file) {
  auto opened = ConversationStore::open(file, 1);
  if (!opened)
    std::abort();
  return std::move(opened->store);
}

// 10,000 conversations of ten messages each: sentences drawn from Blueprint
// vocabulary in English and Chinese, and one word per conversation found
// nowhere else.
ConversationStore &full_store() {
  static std::unique_ptr<ConversationStore> store = [] {
    auto s = open_or_die(bench_folder() / "full.db");
    const std::vector<std::string> words = {
        "Blueprint",  "node",      "actor", "Timeline", "variable", "function",
        "EventGraph", "BeginPlay", "蓝图",  "节点",     "变量",     "函数",
        "事件图",     "碰撞",      "材质",  "动画",     "spawn",    "widget",
        "collision",  "material",  "pawn",  "delay",    "branch",   "cast"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    auto sentence = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i)
        out += words[pick(rng)] + " ";
      return out;
    };
    (void)s->transaction();
    for (int c = 0; c < kConversations; ++c) {
      const std::string id = "conversation-" + std::to_string(c);
      (void)s->ensure_conversation(id, sentence(6), c);
      for (int m = 0; m < kMessagesEach; ++m) {
        std::string text = sentence(m % 2 == 0 ? 12 : 40);
        if (m == 3)
          text += "ticket" + std::to_string(c) + "x";
        (void)s->append_message(
            id,
            StoredMessage{id + "-" + std::to_string(m),
                          m % 2 == 0 ? StoredRole::User : StoredRole::Assistant,
                          text,
                          {},
                          {},
                          c});
      }
      (void)s->touch(id, c, "model");
    }
    (void)s->commit();
    return s;
  }();
  return *store;
}

void report_history_latency(benchmark::State &state, std::vector<double> &us,
                            double goal_us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  if (goal_us > 0)
    state.counters["goal_us"] = goal_us;
}

void BM_HistoryEventWrite(benchmark::State &state) {
  auto store = open_or_die(bench_folder() / "writes.db");
  (void)store->transaction();
  (void)store->ensure_conversation("run", "run", 1);
  (void)store->append_message(
      "run", StoredMessage{"answer", StoredRole::Assistant, "", {}, {}, 1},
      false);
  (void)store->commit();
  const std::string delta =
      "已在事件图中添加 Print String 节点，并连接到 BeginPlay。";
  std::vector<double> us;
  std::int64_t now = 1;
  std::string answer = "answer";
  for (auto _ : state) {
    const auto begin = Clock::now();
    bool ok = store->transaction().ok();
    ok = ok && store->append_text("run", answer, delta).ok();
    ok = ok && store->touch("run", ++now).ok();
    ok = ok && store->commit().ok();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
    if (!ok)
      state.SkipWithError("write failed");
    // A long answer is a few thousand pieces; the next answer starts there.
    if (now % 4000 == 0) {
      (void)store->finish_message("run", answer);
      answer = "answer" + std::to_string(now);
      (void)store->append_message(
          "run", StoredMessage{answer, StoredRole::Assistant, "", {}, {}, now},
          false);
    }
  }
  report_history_latency(state, us, 50);
}
BENCHMARK(BM_HistoryEventWrite)->Iterations(20000);

void BM_HistoryEmptyTransactionBaseline(benchmark::State &state) {
  auto store = open_or_die(bench_folder() / "empty.db");
  (void)store->transaction();
  (void)store->ensure_conversation("run", "run", 1);
  (void)store->commit();
  std::vector<double> us;
  std::int64_t now = 1;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // An update that changes nothing still makes a write transaction that
    // commits.
    (void)store->transaction();
    (void)store->touch("run", 0);
    (void)store->commit();
    ++now;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
  }
  report_history_latency(state, us, 0);
}
BENCHMARK(BM_HistoryEmptyTransactionBaseline)->Iterations(20000);

void BM_HistoryFirstPageOf10000(benchmark::State &state) {
  auto &store = full_store();
  std::vector<double> us;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto page = store.list(0, 50);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
    if (!page || page->items.size() != 50)
      state.SkipWithError("list failed");
  }
  report_history_latency(state, us, 20000);
}
BENCHMARK(BM_HistoryFirstPageOf10000)->Iterations(200);

void BM_HistoryFirstPageScanBaseline(benchmark::State &state) {
  auto &store = full_store();
  auto stmt = store.database().prepare(
      "SELECT c.id, c.title, (SELECT count(*) FROM messages m WHERE "
      "m.conversation = c.key) FROM conversations c "
      "ORDER BY c.updated_ms + 0 DESC LIMIT 50");
  if (!stmt)
    return state.SkipWithError("prepare failed");
  std::vector<double> us;
  for (auto _ : state) {
    const auto begin = Clock::now();
    while (stmt->step().value_or(false))
      benchmark::DoNotOptimize(stmt->integer(2));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
  }
  report_history_latency(state, us, 0);
}
BENCHMARK(BM_HistoryFirstPageScanBaseline)->Iterations(50);

void search_bench(benchmark::State &state, const std::string &query) {
  auto &store = full_store();
  std::vector<double> us;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto hits = store.search(query, 50);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
    if (!hits)
      return state.SkipWithError("search failed");
    found = hits->size();
  }
  state.counters["hits"] = static_cast<double>(found);
  report_history_latency(state, us, 50000);
}

void BM_HistorySearchRareWordIn100000(benchmark::State &state) {
  search_bench(state, "ticket4242x");
}
BENCHMARK(BM_HistorySearchRareWordIn100000)->Iterations(200);
void BM_HistorySearchCommonWordIn100000(benchmark::State &state) {
  search_bench(state, "Timeline");
}
BENCHMARK(BM_HistorySearchCommonWordIn100000)->Iterations(50);
void BM_HistorySearchTwoChineseCharactersIn100000(benchmark::State &state) {
  search_bench(state, "碰撞");
}
BENCHMARK(BM_HistorySearchTwoChineseCharactersIn100000)->Iterations(50);
void BM_HistorySearchTwoWordsIn100000(benchmark::State &state) {
  search_bench(state, "ticket4242x Blueprint");
}
BENCHMARK(BM_HistorySearchTwoWordsIn100000)->Iterations(200);
// Two characters no text holds: the index's pieces and the texts' ends say
// so without reading the texts.
void BM_HistorySearchTwoAbsentCharactersIn100000(benchmark::State &state) {
  search_bench(state, "无有");
}
BENCHMARK(BM_HistorySearchTwoAbsentCharactersIn100000)->Iterations(200);
void BM_HistorySearchOneAbsentLetterIn100000(benchmark::State &state) {
  search_bench(state, "q");
}
BENCHMARK(BM_HistorySearchOneAbsentLetterIn100000)->Iterations(200);

// The same two characters looked for by reading every text and title, as a
// short term was before the ends were kept.
void BM_HistorySearchTwoAbsentCharactersReadEveryTextBaseline(
    benchmark::State &state) {
  auto &store = full_store();
  auto messages = store.database().prepare(
      "SELECT key, conversation FROM messages WHERE finished = 1 AND role IN "
      "('user', 'assistant') AND instr(content, ?1) > 0 ORDER BY key DESC");
  auto titles = store.database().prepare(
      "SELECT key FROM conversations WHERE instr(title, ?1) > 0 ORDER BY key "
      "DESC");
  if (!messages || !titles)
    return state.SkipWithError("prepare failed");
  const std::string term = "无有";
  std::vector<double> us;
  for (auto _ : state) {
    const auto begin = Clock::now();
    messages->reset().bind(1, term);
    while (messages->step().value_or(false))
      benchmark::DoNotOptimize(messages->integer(1));
    titles->reset().bind(1, term);
    while (titles->step().value_or(false))
      benchmark::DoNotOptimize(titles->integer(0));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
  }
  report_history_latency(state, us, 0);
}
BENCHMARK(BM_HistorySearchTwoAbsentCharactersReadEveryTextBaseline)
    ->Iterations(20);

void BM_HistorySearchLikeScanBaseline(benchmark::State &state) {
  auto &store = full_store();
  auto stmt =
      store.database().prepare("SELECT DISTINCT conversation FROM messages "
                               "WHERE content LIKE '%ticket4242x%' LIMIT 50");
  if (!stmt)
    return state.SkipWithError("prepare failed");
  std::vector<double> us;
  for (auto _ : state) {
    const auto begin = Clock::now();
    while (stmt->step().value_or(false))
      benchmark::DoNotOptimize(stmt->integer(0));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin)
                     .count());
  }
  report_history_latency(state, us, 0);
}
BENCHMARK(BM_HistorySearchLikeScanBaseline)->Iterations(20);

} // namespace
