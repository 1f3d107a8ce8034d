/*
 * Cuts a byte stream that arrives in arbitrary pieces into server-sent events. Appended bytes wait
 * in a buffer until next() finds whole lines; fields accumulate across calls until a blank line
 * completes an event. One call yields at most one event, so callers repeat it until it returns
 * nothing, and call finish() once the body has ended.
 */
#include "app/llm/providers/sse.hpp"

#include <utility>

#include "drovelith/support/utf8.hpp"

namespace drovelith::copilot::providers {

void SseEventParser::append(std::string_view bytes) {
  if (head_ > 0) {
    bytes_.erase(0, head_);
    head_ = 0;
  }
  bytes_.append(bytes);
}

bool SseEventParser::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // A blank line without data yields no event and drops the pending name.
    if (!has_data_) {
      event_.clear();
      return false;
    }
    ready_ = SseEvent{decode_utf8_lossy(event_), decode_utf8_lossy(data_)};
    event_.clear();
    data_.clear();
    has_data_ = false;
    return true;
  }
  if (line.front() == ':') return false;
  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // Data lines "a" and "b" become "a\nb".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  }
  return false;
}

std::optional<SseEvent> SseEventParser::next() {
  for (;;) {
    const std::size_t nl = bytes_.find('\n', head_);
    if (nl == std::string::npos) return std::nullopt;
    const std::string_view line(bytes_.data() + head_, nl - head_);
    head_ = nl + 1;
    if (handle_line(line)) return std::exchange(ready_, std::nullopt);
  }
}

std::optional<SseEvent> SseEventParser::finish() {
  const std::string rest = bytes_.substr(head_);
  bytes_.clear();
  head_ = 0;
  if (!rest.empty() && handle_line(rest)) return std::exchange(ready_, std::nullopt);
  // An empty line stands in for the missing blank line after the last event.
  if (handle_line("")) return std::exchange(ready_, std::nullopt);
  return std::nullopt;
}

}  // namespace drovelith::copilot::providers
