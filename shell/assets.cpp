#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace drovelith::shell {

namespace {

std::string_view strip_query(std::string_view path) {
  const auto cut = path.find_first_of("?#");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view request_path) const {
  const std::string_view path = strip_query(request_path);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedAsset& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == entries_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<Result<ServedAsset, std::string>> AssetTable::serve(std::string_view request_path) const {
  const EmbeddedAsset* entry = find(request_path);
  if (!entry) return std::nullopt;
  auto body = brotli_decompress({entry->data, entry->compressed_size}, entry->size);
  if (!body) return Result<ServedAsset, std::string>(Err{entry->path + std::string(": ") + body.error()});
  return Result<ServedAsset, std::string>(ServedAsset{std::move(*body), content_type_for(entry->path)});
}

std::size_t AssetTable::compressed_bytes() const {
  std::size_t total = 0;
  for (const auto& e : entries_) total += e.compressed_size;
  return total;
}

std::size_t AssetTable::original_bytes() const {
  std::size_t total = 0;
  for (const auto& e : entries_) total += e.size;
  return total;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  path = strip_query(path);
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ignoring_case(path, ext)) return type;
  }
  return "application/octet-stream";
}

Result<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                                                  std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::size_t out_size = size;
  // One spare byte tells a stream longer than recorded from one of exactly the recorded size.
  out.push_back(0);
  out_size = out.size();
  const auto status = BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.data());
  if (status != BROTLI_DECODER_RESULT_SUCCESS) return Err{std::string("the stored stream does not decompress")};
  if (out_size != size) return Err{std::string("the stored stream decompresses to another size")};
  out.resize(size);
  return out;
}

std::optional<std::string> document_security_policy(std::string_view html) {
  // The pages write the tag themselves, in one form: http-equiv first, then content in double quotes.
  constexpr std::string_view kTag = "http-equiv=\"Content-Security-Policy\"";
  const auto tag = html.find(kTag);
  if (tag == std::string_view::npos) return std::nullopt;
  const auto end_of_tag = html.find('>', tag);
  constexpr std::string_view kContent = "content=\"";
  const auto content = html.find(kContent, tag);
  if (content == std::string_view::npos || content > end_of_tag) return std::nullopt;
  const auto start = content + kContent.size();
  const auto stop = html.find('"', start);
  if (stop == std::string_view::npos) return std::nullopt;
  std::string policy(html.substr(start, stop - start));
  // Attribute text may carry the entities of quotes; the header wants the characters.
  for (auto [entity, ch] : std::array<std::pair<std::string_view, char>, 3>{{{"&#39;", '\''}, {"&quot;", '"'}, {"&amp;", '&'}}}) {
    for (auto at = policy.find(entity); at != std::string::npos; at = policy.find(entity, at + 1)) {
      policy.replace(at, entity.size(), 1, ch);
    }
  }
  return policy;
}

}  // namespace drovelith::shell
