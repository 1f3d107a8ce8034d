#pragma once
// SseEventParser: splits a server-sent-events body into events, as the three provider
// protocols send them: "event:" names the event, "data:" lines are joined with line feeds, a
// blank line ends the event, lines starting with ":" are comments, other fields are ignored.
// Lines end at "\n", a "\r" before it is dropped. Lines are split on bytes and an event's text
// is decoded as UTF-8 only once it is whole, so characters split between network reads arrive
// intact; invalid sequences become U+FFFD.
//
// Thread-safety: not thread-safe; one parser per body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovelith::copilot::providers {

struct SseEvent {
  std::string event;  // empty when the event named none
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

class SseEventParser {
 public:
  // Appends body bytes.
  void append(std::string_view bytes);
  // The next complete event held, if any.
  std::optional<SseEvent> next();
  // The body ended: the last event even without its closing blank line, if it has data.
  // Call after next() answered nothing.
  std::optional<SseEvent> finish();

 private:
  // Handles one line; true when it completed an event (then in `ready_`).
  bool handle_line(std::string_view line);

  std::string bytes_;
  std::size_t head_ = 0;  // first byte not yet consumed
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::optional<SseEvent> ready_;
};

}  // namespace drovelith::copilot::providers
