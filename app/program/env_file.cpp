/*
 * Looks for the nearest `.env` from the working directory upwards and puts its variables into the
 * process environment. The file is read only after its owner and write permissions have been
 * checked on the opened file itself. The whole text is then parsed, with `$` references resolved
 * through a lookup function and the variables set earlier in the same text. Only after parsing are
 * the values applied, and a variable that already has a valid UTF-8 value keeps it.
 */
#include "app/program/env_file.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "drovelith/support/utf8.hpp"

namespace drovelith::app {
namespace {

namespace fs = std::filesystem;

// Compares ASCII ranges directly, so the locale has no influence. A digit or dot is accepted only
// after the first character: `A1.b` is a name, `1A` is not.
bool name_char(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '.';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

class EnvParser {
 public:
  // Both the text and the lookup function are held by reference, so they must outlive the parser.
  EnvParser(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup)
      : text_(text), lookup_(lookup) {
    // A UTF-8 byte order mark would otherwise be taken for the start of the first name and fail
    // it.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  }

  // Each round consumes one empty line, one comment line or one assignment, and leaves `pos_` at
  // the start of a line. Parsing stops at the first malformed assignment; the variables read
  // before it stay in the result.
  EnvFileRead run() {
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      const std::size_t line = line_;
      if (!variable()) {
        out_.bad_line = line;
        return std::move(out_);
      }
    }
    return std::move(out_);
  }

 private:
  // Gives NUL at the end of the text, so callers can compare the next character without a bounds
  // check.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r'; }
  void skip_blanks() {
    while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  // Takes "\r\n", a lone "\n" or a lone "\r" as one line end. At the end of the text only the
  // counter moves.
  void next_line() {
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++line_;
  }

  // Reads the longest run of name characters. On failure nothing is consumed, so the caller can
  // still treat the character as something else.
  std::optional<std::string> name() {
    const std::size_t start = pos_;
    if (!name_char(peek(), true)) return std::nullopt;
    while (pos_ < text_.size() && name_char(text_[pos_], false)) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // The lookup wins over the file's own earlier assignments, and an unknown name gives an empty
  // string. With `A=1` then `B=${A}2`, B is `12` unless the lookup knows A.
  std::string value_of(const std::string& n) const {
    if (auto v = lookup_(n)) return *v;
    if (auto it = set_.find(n); it != set_.end()) return it->second;
    return {};
  }

  // A reference after `$`; false on a malformed ${...}.
  bool reference(std::string& out) {
    // The caller has already consumed the `$`. In braces a name must be followed directly by `}`,
    // so `${A-x}` is malformed.
    if (peek() == '{') {
      ++pos_;
      auto n = name();
      if (!n || peek() != '}') return false;
      ++pos_;
      out += value_of(*n);
      return true;
    }
    // Without braces the name runs as far as it can, dots included: `$A.txt` refers to `A.txt`,
    // while `${A}.txt` refers to `A`.
    if (auto n = name()) {
      out += value_of(*n);
      return true;
    }
    // No name follows, so the dollar sign is literal. In `$5` the `5` is left for the caller to
    // read as ordinary text.
    out += '$';
    return true;
  }

  // Reads one assignment and moves past its line end. False means it is malformed; `pos_` may then
  // be anywhere inside it, so parsing cannot resume.
  bool variable() {
    auto n = name();
    // `export` is a prefix only when a blank follows. `export=x` sets a variable of that name, but
    // `export =x` fails because no second name is found.
    if (n && *n == "export" && blank(peek())) {
      skip_blanks();
      n = name();
    }
    if (!n) return false;
    skip_blanks();
    if (peek() != '=') return false;
    ++pos_;
    skip_blanks();
    std::string value;
    // Single quotes take everything up to the next single quote literally, line breaks included,
    // with no escapes or references.
    if (peek() == '\'') {
      ++pos_;
      const std::size_t end = text_.find('\'', pos_);
      if (end == std::string_view::npos) return false;
      value = std::string(text_.substr(pos_, end - pos_));
      count_lines(pos_, end);
      pos_ = end + 1;
      if (!rest_of_line()) return false;
    } else if (peek() == '"') {
      ++pos_;
      if (!double_quoted(value) || !rest_of_line()) return false;
    } else {
      while (!at_line_end()) {
        const char c = text_[pos_];
        // A `#` starts a comment only after a blank: `a#b` stays whole and `a #b` gives `a`. As
        // the first character of the value it is kept.
        if (c == '#' && !value.empty() && blank(value.back())) break;
        // Quotes and backslashes have no meaning inside an unquoted value, so `it's` is refused
        // rather than guessed at.
        if (c == '\'' || c == '"' || c == '\\') return false;
        // Must come before `reference`, which expects to stand just after the `$`.
        ++pos_;
        if (c == '$') {
          if (!reference(value)) return false;
        } else {
          value += c;
        }
      }
      while (!value.empty() && blank(value.back())) value.pop_back();
      // Passes over the comment when the loop stopped at a `#`; otherwise it does nothing.
      skip_to_line_end();
      next_line();
    }
    // The environment holds no NUL: the value would be applied cut short.
    if (value.find('\0') != std::string::npos) return false;
    // Copied here before the moves below, so later lines can refer to the value. A repeated name
    // replaces its entry in `set_` but adds another one to `variables`.
    set_[*n] = value;
    out_.variables.emplace_back(std::move(*n), std::move(value));
    return true;
  }

  // Starts after the opening quote and, on success, ends just after the closing one. Running out
  // of text first is a failure.
  bool double_quoted(std::string& out) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Line breaks belong to the value but still have to be counted, to keep later line numbers
      // right.
      if (c == '\n') ++line_;
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        const char e = text_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': case '\\': case '$': case '\'': out += e; break;
          // An unknown escape is an error, not a literal backslash: `"C:\dir"` fails at `\d` and
          // has to be written `"C:\\dir"`.
          default: return false;
        }
      } else if (c == '$') {
        if (!reference(out)) return false;
      } else {
        out += c;
      }
    }
    return false;
  }

  // After a closing quote: only blanks and a comment may follow.
  bool rest_of_line() {
    skip_blanks();
    if (peek() == '#') skip_to_line_end();
    if (!at_line_end()) return false;
    next_line();
    return true;
  }

  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) line_ += text_[i] == '\n';
  }

  std::string_view text_;
  const std::function<std::optional<std::string>(const std::string&)>& lookup_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::map<std::string, std::string> set_;
  EnvFileRead out_;
};

// Gives nothing both for an unset variable and for one whose value is not valid UTF-8, so callers
// treat the two alike.
std::optional<std::string> valid_environment_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  std::string text(v);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// From `/a/b` this tries `/a/b/.env`, `/a/.env` and `/.env`. A `.env` that is not a regular file,
// such as a directory, is passed over.
std::optional<fs::path> find_env_file(const fs::path& start) {
  fs::path dir = start;
  while (true) {
    std::error_code ec;
    const auto status = fs::status(dir / ".env", ec);
    // Only a missing file lets the search go on. Another error, such as denied access, ends it, so
    // a file further up is not used in place of one that could not be examined.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!ec && fs::is_regular_file(status)) return dir / ".env";
    // A root is its own parent and a single relative name has none; without both tests the loop
    // would not end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

EnvFileRead parse_env_file(std::string_view text,
                           const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  return EnvParser(text, lookup).run();
}

#ifdef _WIN32
namespace {

std::string windows_error_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// The rights that let an account change what the file says, or its access rules and owner and
// so, in turn, what it says.
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Accounts besides the owner that may write the file without making it untrusted: they control
// the whole machine anyway.
bool is_machine_account(PSID sid) {
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    if (::IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

// The account this process runs as, as a copy of its token's user.
Result<std::string, std::string> this_user_sid() {
  // The first query only yields the needed size and the second fills the buffer.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Err{"cannot examine it: " + windows_error_text(::GetLastError())};
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // Taken before the handle is closed, since that call may overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!read) return Err{"cannot examine it: " + windows_error_text(code)};
  // The SID pointer leads into `buffer`, so its bytes are copied out before the buffer goes away.
  // The returned string is binary, not the SID's text form.
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::string(static_cast<const char*>(user), ::GetLengthSid(user));
}

// Why a file of `owner` with the access list `dacl` cannot be trusted by the account `me`, or
// nothing: see the header. Denying entries are not weighed against allowing ones: a file whose
// list would need that reading is refused.
std::optional<std::string> distrust_of(PSID me, PSID owner, PACL dacl) {
  if (owner == nullptr || !::EqualSid(me, owner)) return "it belongs to another user";
  // Unlike a missing list, an empty one grants nothing to anyone and passes the loop below.
  if (dacl == nullptr) return "other users may write it";  // no access list: everyone may do anything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // A conditional entry counts as if its condition held; both kinds share the layout.
    const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    // An inherit-only entry applies to children, not to this object.
    if (!allows || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // The SID is stored inside the entry, beginning at this field.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWriteRights) == 0 || ::EqualSid(sid, me) || ::EqualSid(sid, owner) ||
        ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) || is_machine_account(sid)) {
      continue;
    }
    return "other users may write it";
  }
  return std::nullopt;
}

// The same for the open file `h`, as this process's account.
Result<std::optional<std::string>, std::string> distrust_of(HANDLE h) {
  auto user = this_user_sid();
  if (!user) return Err{user.error()};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // `owner` and `dacl` point into `sd`, so it may be freed only after they have been examined.
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Err{std::string("cannot examine it: ") + windows_error_text(rc)};
  auto reason = distrust_of(const_cast<char*>(user->data()), owner, dacl);
  ::LocalFree(sd);
  return reason;
}

}  // namespace

// Applies the same rules to a descriptor and an account given as text, without touching a file.
Result<std::optional<std::string>, std::string> env_file_distrust(const std::string& descriptor,
                                                                  const std::string& user) {
  PSID me = nullptr;
  if (!::ConvertStringSidToSidA(user.c_str(), &me)) return Err{"not an account: " + user};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptor.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    ::LocalFree(me);
    return Err{"not a security descriptor: " + descriptor};
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // A descriptor without an access list is passed on as null, which counts as writable by
  // everyone.
  auto reason = distrust_of(me, owner, present ? dacl : nullptr);
  ::LocalFree(sd);
  ::LocalFree(me);
  return reason;
}

Result<std::string, std::string> read_trusted_env_file(const fs::path& file) {
  // What is checked is the file that is read: the open handle, not the name.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{"cannot open " + file.string() + ": " + windows_error_text(::GetLastError())};
  // Stays empty while all is well. Failures are collected here instead of returned at once, so
  // that every path reaches the closing of the handle.
  std::string reason;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    reason = "it is not a regular file";
  } else if (auto distrust = distrust_of(h); !distrust) {
    reason = distrust.error();
  } else if (*distrust) {
    reason = **distrust;
  }
  std::string text;
  if (reason.empty()) {
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        reason = "cannot read it: " + windows_error_text(::GetLastError());
        break;
      }
      if (n == 0) break;
      text.append(buf, n);
    }
  }
  ::CloseHandle(h);
  // A read error part way also ends here, so a partial text is never returned.
  if (!reason.empty()) return Err{file.string() + ": " + reason};
  return text;
}
#else
// `O_NONBLOCK` keeps the open from hanging on a FIFO that has no writer; the regular file test
// then refuses it.
Result<std::string, std::string> read_trusted_env_file(const fs::path& file) {
  // What is checked is the file that is read: the open descriptor, not the name.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err{"cannot open " + file.string() + ": " + std::strerror(errno)};
  struct stat st{};
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = std::string("cannot examine it: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    reason = "it belongs to another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Mode 0644 passes; 0664 is refused for its group write bit.
    reason = "other users may write it";
  }
  std::string text;
  if (reason.empty()) {
    char buf[4096];
    for (;;) {
      // A read interrupted by a signal is simply tried again; zero is the end of the file.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        reason = std::string("cannot read it: ") + std::strerror(errno);
        break;
      }
    }
  }
  ::close(fd);
  if (!reason.empty()) return Err{file.string() + ": " + reason};
  return text;
}
#endif

// Changes the process environment, so it belongs before other threads start reading it. Gives the
// file's path once it has been read, even if no variable had to be set, and nothing when there is
// no usable file.
std::optional<fs::path> load_env_file() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto file = find_env_file(cwd);
  if (!file) return std::nullopt;
  auto text = read_trusted_env_file(*file);
  if (!text) {
    std::fprintf(stderr, "drovelith: not applying %s\n", text.error().c_str());
    return std::nullopt;
  }
  // All references are resolved before the first variable is set, so they see the environment as
  // it was at the start.
  const auto read = parse_env_file(*text, valid_environment_value);
  for (const auto& [name, value] : read.variables) {
    // A variable holding invalid UTF-8 counts as unset here and is overwritten by the file's
    // value.
    if (valid_environment_value(name)) continue;
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
  }
  return file;
}

}  // namespace drovelith::app
