#include "drovelith/ipc/message_storage.hpp"

#include <ostream>

namespace drovelith::ipc {

void MessageId::assign_long(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(copy.get(), text.data(), text.size());
  heap_ = std::move(copy);
}

std::ostream& operator<<(std::ostream& out, const MessageId& id) { return out << id.view(); }

void PayloadBytes::drop_heap() noexcept {
  std::vector<std::uint8_t>().swap(heap_);
  on_heap_ = false;
}

void PayloadBytes::assign_long(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());  // exact size, and `bytes` may be ours
  heap_ = std::move(copy);
  size_ = static_cast<std::uint32_t>(heap_.size());
  on_heap_ = true;
}

}  // namespace drovelith::ipc
