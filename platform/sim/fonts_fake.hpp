#pragma once
// A font collection fixed by the test: the families it was given, or the failure it was given.
//
// Thread-safety: immutable after construction.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fonts.hpp"

namespace drovelith::platform {

class FakeFontCollection final : public FontCollection {
 public:
  explicit FakeFontCollection(std::vector<FontFamilyNames> families) : families_(std::move(families)) {}
  // A collection whose enumeration fails with `error`.
  static FakeFontCollection failing(std::string error) {
    FakeFontCollection c({});
    c.error_ = std::move(error);
    return c;
  }

  Result<std::vector<FontFamilyNames>, std::string> families() const override {
    if (error_) return Err{*error_};
    return families_;
  }

 private:
  std::vector<FontFamilyNames> families_;
  std::optional<std::string> error_;
};

}  // namespace drovelith::platform
