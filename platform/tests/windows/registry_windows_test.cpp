// The registry view on Windows, read against values that reg.exe imported: a writer independent
// of the code under test. Runs on Windows and under wine, in a key of its own under HKCU.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "drovelith/support/random.hpp"
#include "platform/registry.hpp"

using namespace drovelith::platform;

namespace {

// Runs reg.exe from the system folder with `arguments` and gives its exit code.
DWORD run_reg(const std::wstring& arguments) {
  wchar_t system_dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0xFFFFFFFF;
  const std::wstring exe = std::wstring(system_dir, n) + L"\\reg.exe";
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    return 0xFFFFFFFF;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0xFFFFFFFF;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

// Data in the hex(N) notation of .reg files: the bytes as two-digit hex numbers, comma-separated.
std::wstring reg_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += L',';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// A key of its own under HKCU\Software, filled by `reg import` (one reg.exe run for all values)
// and removed afterwards.
class WindowsRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint8_t rnd[6];
    drovelith::fill_random_bytes(rnd);
    path_ = u"Software\\DrovelithTest-";
    for (std::uint8_t b : rnd) path_ += static_cast<char16_t>(u'a' + (b % 26));
    const std::wstring key = L"[HKEY_CURRENT_USER\\" + wide(path_);
    const std::wstring text = L"Windows Registry Editor Version 5.00\r\n\r\n" + key + L"]\r\n" +
                              L"@=\"default text\"\r\n"
                              L"\"Name\"=\"虚幻 5.4\"\r\n"
                              L"\"Count\"=dword:0000002a\r\n"
                              L"\"Expand\"=hex(2):" + reg_hex(utf16le_bytes(u"%SystemRoot%\\x", true)) + L"\r\n" +
                              L"\"Long\"=\"" + std::wstring(300, L'x') + L"\"\r\n\r\n" +
                              key + L"\\5.3]\r\n\r\n" +
                              key + L"\\{0F1E2D3C-AAAA-BBBB-CCCC-123456789ABC}]\r\n";
    // .reg files are UTF-16LE with a byte-order mark.
    reg_file_ = std::filesystem::temp_directory_path() / (wide(path_.substr(9)) + L".reg");
    HANDLE h = ::CreateFileW(reg_file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::wstring with_bom = L"\uFEFF" + text;
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(h, with_bom.data(), static_cast<DWORD>(with_bom.size() * sizeof(wchar_t)), &written,
                            nullptr));
    ::CloseHandle(h);
    ASSERT_EQ(run_reg(L"import \"" + reg_file_.wstring() + L"\""), 0u) << "reg.exe import failed";
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(path_.c_str()));
    ::DeleteFileW(reg_file_.c_str());
  }

  std::u16string path_;
  std::filesystem::path reg_file_;
};

TEST_F(WindowsRegistry, ReadsTypedValuesAsStoredAndAppliesTheBufferRules) {
  auto view = make_system_registry_view();
  auto key = view->open(RegistryHive::CurrentUser, path_);
  ASSERT_TRUE(key.ok());

  auto name = (*key)->query_value(u"Name", kRegistryDataBytes);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->type, RegistryValueType::String);
  EXPECT_EQ(registry_text(name->data), "虚幻 5.4");
  // REG_SZ data as stored: UTF-16LE with its terminating NUL.
  EXPECT_EQ(name->data, utf16le_bytes(u"虚幻 5.4", true));

  auto count = (*key)->query_value(u"Count", kRegistryDataBytes);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->type, RegistryValueType::Dword);
  EXPECT_EQ(count->data, (std::vector<std::uint8_t>{42, 0, 0, 0}));

  // Expandable text stays unexpanded.
  auto expand = (*key)->query_value(u"Expand", kRegistryDataBytes);
  ASSERT_TRUE(expand.ok());
  EXPECT_EQ(expand->type, RegistryValueType::ExpandString);
  EXPECT_EQ(registry_text(expand->data), "%SystemRoot%\\x");

  auto fallback = (*key)->query_value(u"", kRegistryDataBytes);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(registry_text(fallback->data), "default text");

  // 300 units and the NUL are 602 bytes: they fit 1024 and 602, not 601.
  EXPECT_TRUE((*key)->query_value(u"Long", kRegistryDataBytes).ok());
  EXPECT_TRUE((*key)->query_value(u"Long", 602).ok());
  auto too_small = (*key)->query_value(u"Long", 601);
  ASSERT_FALSE(too_small.ok());
  EXPECT_EQ(too_small.error(), RegistryError::MoreData);

  auto absent = (*key)->query_value(u"Absent", kRegistryDataBytes);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), RegistryError::NotFound);
}

TEST_F(WindowsRegistry, EnumeratesSubkeysAndValuesUntilNoMoreItems) {
  auto view = make_system_registry_view();
  auto key = view->open(RegistryHive::CurrentUser, path_);
  ASSERT_TRUE(key.ok());

  std::set<std::string> subkeys;
  std::uint32_t index = 0;
  for (;; ++index) {
    auto sub = (*key)->enum_subkey(index, kRegistryNameUnits);
    if (!sub.ok()) {
      EXPECT_EQ(sub.error(), RegistryError::NoMoreItems);
      break;
    }
    subkeys.insert(registry_text(*sub));
  }
  EXPECT_EQ(subkeys, (std::set<std::string>{"5.3", "{0F1E2D3C-AAAA-BBBB-CCCC-123456789ABC}"}));

  // A name needs its length plus the NUL: 38 units do not fit a 38-unit buffer.
  bool saw_more_data = false;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto sub = (*key)->enum_subkey(i, 38);
    if (!sub.ok()) {
      EXPECT_EQ(sub.error(), RegistryError::MoreData);
      saw_more_data = true;
    }
  }
  EXPECT_TRUE(saw_more_data);

  std::set<std::string> values;
  for (std::uint32_t i = 0;; ++i) {
    auto value = (*key)->enum_value(i, kRegistryNameUnits, kRegistryDataBytes);
    if (!value.ok()) {
      EXPECT_EQ(value.error(), RegistryError::NoMoreItems);
      break;
    }
    values.insert(registry_text(value->name));
  }
  EXPECT_EQ(values, (std::set<std::string>{"", "Count", "Expand", "Long", "Name"}));
}

TEST_F(WindowsRegistry, MissingKeysAreNotFoundAndTheHivesAreDistinct) {
  auto view = make_system_registry_view();
  auto missing = view->open(RegistryHive::CurrentUser, path_ + u"\\absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), RegistryError::NotFound);
  // The test key lives under HKCU only.
  auto other_hive = view->open(RegistryHive::LocalMachine, path_);
  ASSERT_FALSE(other_hive.ok());
  EXPECT_EQ(other_hive.error(), RegistryError::NotFound);

  auto machine = view->open(RegistryHive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  ASSERT_TRUE(machine.ok());
  auto version = (*machine)->query_value(u"CurrentVersion", kRegistryDataBytes);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->type, RegistryValueType::String);
  EXPECT_FALSE(registry_text(version->data).empty());
}

}  // namespace
