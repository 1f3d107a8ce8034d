#pragma once
// A conversation message with a role and a text, for the LLM suites.

#include <string>
#include <utility>

#include "app/agui/types.hpp"

namespace drovelith::testing {

inline copilot::Message msg(copilot::MessageRole role, std::string content) {
  copilot::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

}  // namespace drovelith::testing
