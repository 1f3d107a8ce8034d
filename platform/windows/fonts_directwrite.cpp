// The font collection of DirectWrite: the system font collection of the shared factory, asked
// without a check for newly installed fonts. Every family is listed with all its localized names.
#ifdef _WIN32
#include <windows.h>
#include <dwrite.h>

#include <vector>

#include "drovelith/support/utf8.hpp"
#include "platform/fonts.hpp"

namespace drovelith::platform {
namespace {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// UTF-16 to UTF-8; false for text that is not valid UTF-16 (an unpaired surrogate).
bool to_utf8(const std::vector<wchar_t>& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char16_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) return false;
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    append_utf8(out, cp);
  }
  return true;
}

// Reads entry `i` of `strings` into `locale` and `name`; false when any call fails.
bool read_entry(IDWriteLocalizedStrings* strings, UINT32 i, std::string& locale, std::string& name) {
  UINT32 length = 0;
  if (FAILED(strings->GetLocaleNameLength(i, &length))) return false;
  std::vector<wchar_t> buffer(length + 1);
  if (FAILED(strings->GetLocaleName(i, buffer.data(), length + 1))) return false;
  buffer.resize(length);
  if (!to_utf8(buffer, locale)) return false;
  if (FAILED(strings->GetStringLength(i, &length))) return false;
  buffer.assign(length + 1, L'\0');
  if (FAILED(strings->GetString(i, buffer.data(), length + 1))) return false;
  buffer.resize(length);
  return to_utf8(buffer, name) && !name.empty();
}

class DirectWriteCollection final : public FontCollection {
 public:
  Result<std::vector<FontFamilyNames>, std::string> families() const override {
    IDWriteFactory* factory = shared_factory();
    if (factory == nullptr) return Err{std::string("DirectWrite is not available")};
    ComPtr<IDWriteFontCollection> collection;
    if (FAILED(factory->GetSystemFontCollection(collection.out(), FALSE)) || collection.get() == nullptr) {
      return Err{std::string("DirectWrite could not open the system font collection")};
    }
    std::vector<FontFamilyNames> out;
    const UINT32 count = collection->GetFontFamilyCount();
    for (UINT32 f = 0; f < count; ++f) {
      ComPtr<IDWriteFontFamily> family;
      if (FAILED(collection->GetFontFamily(f, family.out())) || family.get() == nullptr) continue;
      ComPtr<IDWriteLocalizedStrings> names;
      if (FAILED(family->GetFamilyNames(names.out())) || names.get() == nullptr) continue;
      FontFamilyNames entry;
      bool readable = true;
      for (UINT32 i = 0; readable && i < names->GetCount(); ++i) {
        LocalizedFamilyName name;
        readable = read_entry(names.get(), i, name.locale, name.name);
        if (readable) entry.names.push_back(std::move(name));
      }
      if (readable && !entry.names.empty()) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  // The shared factory, made on first use and kept for the life of the process.
  static IDWriteFactory* shared_factory() {
    static IDWriteFactory* factory = [] {
      IDWriteFactory* f = nullptr;
      if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                     reinterpret_cast<IUnknown**>(&f)))) {
        return static_cast<IDWriteFactory*>(nullptr);
      }
      return f;
    }();
    return factory;
  }
};

}  // namespace

const FontCollection& system_font_collection() {
  static const DirectWriteCollection collection;
  return collection;
}

std::string user_default_locale() {
  wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
  const int n = GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH);
  if (n <= 1) return {};
  std::string out;
  if (!to_utf8(std::vector<wchar_t>(buffer, buffer + n - 1), out)) return {};
  return out;
}

}  // namespace drovelith::platform

#endif  // _WIN32
