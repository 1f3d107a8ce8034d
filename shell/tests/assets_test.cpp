// The embedded page table: lookup, content types, and the generated table against the built pages.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "shell/assets.hpp"

namespace drovelith::shell {
namespace {

std::vector<std::uint8_t> packed(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the room available and comes back as the bytes written, which the resize below
  // trims to.
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(AssetTable, ServesOnlyExactPathsWithTheirType) {
  const auto doc = packed("<html></html>");
  const auto js = packed("export {};");
  // Entries hold raw pointers into doc and js, so both buffers must outlive the table. The last
  // number is the size before compression: 10 for the script, 13 for the page.
  const std::vector<EmbeddedAsset> entries{
      {"/assets/a-12345678.js", js.data(), js.size(), 10},
      {"/sidebar.html", doc.data(), doc.size(), 13},
  };
  const AssetTable table(entries);
  struct Case { const char* path; const char* body; const char* type; };
  // A null body marks a path that must not be found. Queries and fragments are ignored, but a
  // missing leading slash, a trailing slash, other letter case or a ".." segment is a miss, not
  // something to be normalised.
  for (const Case& c : {Case{"/sidebar.html", "<html></html>", "text/html; charset=utf-8"},
                        Case{"/sidebar.html?token=abc", "<html></html>", "text/html; charset=utf-8"},
                        Case{"/sidebar.html#x", "<html></html>", "text/html; charset=utf-8"},
                        Case{"/assets/a-12345678.js", "export {};", "text/javascript; charset=utf-8"},
                        Case{"sidebar.html", nullptr, nullptr}, Case{"/assets/", nullptr, nullptr},
                        Case{"/", nullptr, nullptr}, Case{"/SIDEBAR.html", nullptr, nullptr},
                        Case{"/sidebar.html/", nullptr, nullptr}, Case{"/../sidebar.html", nullptr, nullptr}}) {
    SCOPED_TRACE(c.path);
    auto served = table.serve(c.path);
    if (!c.body) {
      EXPECT_FALSE(served);
      continue;
    }
    // Two layers are checked: the outer one says whether the path exists, the inner one whether
    // its content could be unpacked. It is an ASSERT because the lines below dereference both.
    ASSERT_TRUE(served && *served);
    EXPECT_EQ(std::string((*served)->body.begin(), (*served)->body.end()), c.body);
    EXPECT_EQ((*served)->content_type, c.type);
  }
  EXPECT_EQ(table.compressed_bytes(), doc.size() + js.size());
  // 10 bytes of script and 13 of page, before compression.
  EXPECT_EQ(table.original_bytes(), 23u);

  // A stream that does not decompress to its recorded size fails rather than serving garbage.
  const std::vector<EmbeddedAsset> broken{{"/x.js", js.data(), js.size(), 11}, {"/y.js", doc.data(), 3, 13}};
  // The first entry records 11 bytes for a script that unpacks to 10; the second offers only the
  // first 3 bytes of the compressed page.
  const AssetTable bad(broken);
  // The dereference reaches the inner result: the path is found, and it is the unpacking that must
  // fail.
  EXPECT_FALSE(*bad.serve("/x.js"));
  EXPECT_FALSE(*bad.serve("/y.js"));
}

TEST(AssetTable, ContentTypesAndSecurityPolicy) {
  // The .bin case stands for extensions without a type of their own, which fall back to plain
  // bytes.
  for (auto [path, type] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/a.css", "text/css; charset=utf-8"}, {"/drovelith.svg", "image/svg+xml"}, {"/f.woff2", "font/woff2"},
           {"/f.woff", "font/woff"}, {"/f.ttf", "font/ttf"}, {"/h.wasm", "application/wasm"},
           {"/x.bin", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(path), type) << path;
  }
  // The attribute holds its quotes as &#39;, and the policy must come back with real quotes to be
  // usable as a header value.
  EXPECT_EQ(document_security_policy(
                R"(<head><meta http-equiv="Content-Security-Policy" content="default-src &#39;self&#39;; connect-src &#39;self&#39;"></head>)"),
            "default-src 'self'; connect-src 'self'");
  EXPECT_FALSE(document_security_policy("<head></head>"));
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings untouched on Windows, which a byte for byte comparison needs. A
  // file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPages, EveryBuiltFileIsServedByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dist = DROVELITH_PAGES_DIST;
  const AssetTable& table = embedded_pages();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // The generic form uses forward slashes on every platform, as the table's paths do.
    const auto relative = fs::relative(entry.path(), dist).generic_string();
    // The dot test looks at the start of the relative path, so it skips hidden entries at the top
    // of the directory and everything below them, but not a dot file deeper down.
    if (!entry.is_regular_file() || relative.starts_with('.')) continue;
    ++files;
    auto served = table.serve("/" + relative);
    ASSERT_TRUE(served && *served) << relative;
    const std::string expected = read_file(entry.path());
    EXPECT_EQ(std::string((*served)->body.begin(), (*served)->body.end()), expected) << relative;
    EXPECT_EQ((*served)->content_type, content_type_for(relative));
  }
  // The loop showed that each built file is in the table; equal counts add the reverse, that the
  // table has no leftover entry without a file.
  EXPECT_EQ(table.entries().size(), files);
  for (const char* doc : {"/sidebar.html", "/floatingball.html", "/updater.html", "/drovelith.svg"}) {
    EXPECT_NE(table.find(doc), nullptr) << doc;
  }
  // Every file a document names is in the table.
  for (const char* doc : {"/sidebar.html", "/floatingball.html", "/updater.html"}) {
    const auto body = (*table.serve(doc))->body;
    const std::string html(body.begin(), body.end());
    EXPECT_TRUE(document_security_policy(html)) << doc;
    // Here at is the opening quote and end the closing one. For "/assets/a.js" at index 0, end is
    // 13 and the path is the 12 characters from index 1.
    for (auto at = html.find("\"/assets/"); at != std::string::npos; at = html.find("\"/assets/", at + 1)) {
      const auto end = html.find('"', at + 1);
      EXPECT_NE(table.find(html.substr(at + 1, end - at - 1)), nullptr) << html.substr(at + 1, end - at - 1);
    }
  }
  // Every chunk a script imports ("./name-hash.js", beside it in /assets/) is in the table.
  const std::regex chunk(R"re("\./([A-Za-z0-9_.-]+\.js)")re");
  // Counted so that the check cannot pass by matching nothing, for instance after a bundler starts
  // writing imports in another form.
  std::size_t imports = 0;
  for (const auto& entry : table.entries()) {
    const std::string_view path(entry.path);
    if (!path.ends_with(".js")) continue;
    const auto body = (*table.serve(path))->body;
    const std::string text(body.begin(), body.end());
    // The iterator refers into text, which must therefore be a named string that outlives the
    // loop. Group 1 is the name without "./", so an import of "./b-1.js" is looked up as
    // /assets/b-1.js.
    for (std::sregex_iterator it(text.begin(), text.end(), chunk), end; it != end; ++it, ++imports) {
      EXPECT_NE(table.find("/assets/" + (*it)[1].str()), nullptr) << path << " imports " << (*it)[1];
    }
  }
  EXPECT_GT(imports, 0u);
  std::printf("embedded pages: %zu files, %zu bytes compressed from %zu\n", table.entries().size(),
              table.compressed_bytes(), table.original_bytes());
}

}  // namespace
}  // namespace drovelith::shell
