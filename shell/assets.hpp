#pragma once
// The embedded page set: every file of the built pages, brotli-compressed, compiled into the
// program as one immutable table sorted by path. A lookup takes a request path (a query or a
// fragment is ignored), accepts only an entry whose path is exactly that, and decompresses it;
// nothing is read from disk. Lookup allocates nothing; serving decompresses only the file served.
//
// Thread-safety: the table is immutable; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::shell {

// One embedded file.
struct EmbeddedAsset {
  const char* path;             // "/sidebar.html", "/assets/index-AbCd1234.js", ...
  const std::uint8_t* data;     // one brotli stream
  std::size_t compressed_size;
  std::size_t size;             // of the file, decompressed
};

// A decompressed file ready to be served.
struct ServedAsset {
  std::vector<std::uint8_t> body;
  std::string_view content_type;
};

class AssetTable {
 public:
  // REQUIRES: `entries` sorted by path, paths distinct; the storage outlives the table.
  explicit AssetTable(std::span<const EmbeddedAsset> entries = {}) : entries_(entries) {}

  // The entry whose path is exactly `request_path` with any "?query" or "#fragment" removed.
  const EmbeddedAsset* find(std::string_view request_path) const;

  // The decompressed file with its content type; none when no entry matches. A stored stream
  // that does not decompress to its recorded size fails with a text.
  std::optional<Result<ServedAsset, std::string>> serve(std::string_view request_path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }
  // Compressed bytes of all entries, and their decompressed total.
  std::size_t compressed_bytes() const;
  std::size_t original_bytes() const;

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The content type the shell answers for `path`, by its extension (documents, scripts, style
// sheets, SVG, fonts, WebAssembly, JSON); "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream whose result is `size` bytes long.
Result<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                                                  std::size_t size);

// The content-security policy a document carries in its <meta http-equiv="Content-Security-Policy">,
// so that the shell can send it as a response header too; none when the document has none.
std::optional<std::string> document_security_policy(std::string_view html);

// The pages built into this program (generated at build time from frontend/dist). Not built
// where libbrotli is missing (the Windows cross-build).
const AssetTable& embedded_pages();

}  // namespace drovelith::shell
