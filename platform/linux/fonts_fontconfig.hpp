#pragma once
// The font collection of fontconfig.
//
// fontconfig lists fonts, not families: one pattern for each distinct set of family names, so a
// family with extra style families ("DejaVu Sans" with "DejaVu Sans Light") appears several times.
// Patterns are merged by their first family name, which is the family proper; the merged family
// keeps every distinct (locale, name) pair in the order first seen. The order of the families is
// the order in which fontconfig lists their first pattern.
//
// Thread-safety: as `FontCollection`.

#include <filesystem>
#include <memory>
#include <string>

#include "drovelith/support/result.hpp"
#include "platform/fonts.hpp"

namespace drovelith::platform {

// The collection of fontconfig's default configuration (what every program of the desktop sees).
// The configuration is loaded on the first enumeration and not rescanned afterwards.
std::unique_ptr<FontCollection> open_fontconfig_collection();

// The collection of the configuration file `config_file` alone (its <dir> and <cachedir>
// entries); built at once, so a file that does not load fails here with its path.
Result<std::unique_ptr<FontCollection>, std::string> open_fontconfig_collection(const std::filesystem::path& config_file);

}  // namespace drovelith::platform
