#include "platform/fatal_event.hpp"

#include <exception>
#include <mutex>

#include "platform/crash_report.hpp"
#include "platform/file_io.hpp"

namespace drovelith::platform {

namespace fatal {

std::atomic<Config*> config{nullptr};
std::atomic<bool> entered{false};

namespace {

// The breadcrumbs the handlers add to the event: two slots, the client writing the one the
// handlers do not read and then switching, so a handler always reads a whole text. Once a handler
// has begun, the client writes no more.
constexpr std::size_t kCrumbsMax = 32768;
struct CrumbSlot {
  char data[kCrumbsMax];
  std::size_t size = 0;
};
CrumbSlot crumb_slots[2];
std::atomic<int> crumb_active{-1};
std::mutex crumb_mu;

}  // namespace

void on_terminate() {
  std::string text = "terminate called without an active exception";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      text = std::string("terminate called after an exception: ") + e.what();
    } catch (...) {
      text = "terminate called after an exception of an unknown type";
    }
  }
  fatal_error(text);
}

void publish_setup(const FatalReportSetup& setup) {
  // The reports hold paths and messages of this user's run: the folders are this user's alone.
  (void)create_private_folders(setup.pending_dir);
  auto* cfg = new Config;  // never freed: see Config
  cfg->dir = setup.pending_dir.string();
  nlohmann::ordered_json tail = nlohmann::ordered_json::object();
  tail["release"] = setup.release;
  tail["environment"] = setup.environment;
  tail["tags"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : setup.context.items()) tail[k] = v;
  cfg->tail = tail.dump();
  cfg->tail[0] = ',';
  config.store(cfg, std::memory_order_release);
}

void format_event(EventBuffer& event, const unsigned char (&id)[16], std::int64_t ms, const char* message,
                  std::size_t message_len, const Exception* exception, const Config& cfg) {
  event.size = 0;
  char id_hex[32];
  for (int i = 0; i < 16; ++i) {
    id_hex[2 * i] = "0123456789abcdef"[id[i] >> 4];
    id_hex[2 * i + 1] = "0123456789abcdef"[id[i] & 15];
  }
  char stamp[24];
  format_rfc3339_ms(ms, stamp);

  event.put("{\"event_id\":\"");
  event.put(id_hex, 32);
  event.put("\",\"timestamp\":\"");
  event.put(stamp, 24);
  event.put("\",\"platform\":\"native\",\"level\":\"fatal\",\"message\":\"");
  event.put_json_text(message, message_len);
  event.put("\"");
  if (exception != nullptr) {
    event.put(",\"exception\":{\"values\":[{\"type\":\"");
    event.put(exception->type);
    event.put("\",\"value\":\"");
    event.put(exception->value);
    event.put("\",\"mechanism\":{\"type\":\"");
    event.put(exception->mechanism);
    event.put("\",\"handled\":false}");
    if (exception->frame_count > 0) {
      // Outermost caller first, as the service reads frames.
      event.put(",\"stacktrace\":{\"frames\":[");
      for (int i = exception->frame_count - 1; i >= 0; --i) {
        event.put("{\"instruction_addr\":\"");
        event.put_hex(reinterpret_cast<std::uintptr_t>(exception->frames[i]));
        event.put(i == 0 ? "\"}" : "\"},");
      }
      event.put("]}");
    }
    event.put("}]}");
  }
  if (const int slot = crumb_active.load(std::memory_order_acquire); slot >= 0) {
    event.put(crumb_slots[slot].data, crumb_slots[slot].size);
  }
  event.put(cfg.tail.data(), cfg.tail.size());
}

void format_file_names(SafeBuffer& temporary, SafeBuffer& final_name, const Config& cfg, std::int64_t ms, long pid) {
  final_name.size = 0;
  final_name.put(cfg.dir.data(), cfg.dir.size());
  final_name.put("/pending-");
  char digits[16];
  std::int64_t v = ms;
  for (int i = 15; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  final_name.put(digits, 16);
  final_name.put("-");
  final_name.put_decimal(pid);
  final_name.put(".json");
  temporary.size = 0;
  temporary.put(final_name.data, final_name.size);
  temporary.put(".tmp");
  temporary.put("\0", 1);
  final_name.put("\0", 1);
}

}  // namespace fatal

void set_fatal_breadcrumbs(std::string_view values) {
  using namespace fatal;
  static constexpr std::string_view head = ",\"breadcrumbs\":{\"values\":";
  if (values.size() + head.size() + 1 > kCrumbsMax) return;  // the caller keeps fewer
  std::lock_guard lock(crumb_mu);
  if (entered.load(std::memory_order_acquire)) return;
  const int next = crumb_active.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  CrumbSlot& slot = crumb_slots[next];
  std::memcpy(slot.data, head.data(), head.size());
  std::memcpy(slot.data + head.size(), values.data(), values.size());
  slot.data[head.size() + values.size()] = '}';
  slot.size = head.size() + values.size() + 1;
  crumb_active.store(next, std::memory_order_release);
}

}  // namespace drovelith::platform
