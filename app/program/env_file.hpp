#pragma once
// The `.env` file of the run step: the nearest file of that name, from the working folder up to
// the root, applied to the process environment before anything else starts. A variable that the
// environment already holds (with a value that is valid UTF-8) keeps its value.
//
// Syntax, line by line: blank lines and lines starting with `#` are skipped; `NAME=value`, with an
// optional `export ` before the name (letters, digits, `_` and `.`, not starting with a digit);
// around the name and an unquoted value white space is dropped, and an unquoted value ends at a
// ` #` comment. 'single quotes' keep the text as it is; "double quotes" take the escapes \n \r \t
// \" \\ \$ and references. $NAME and ${NAME} in unquoted and double-quoted values stand for the
// variable's value: the environment's, else one set earlier in the file, else nothing. Quoted
// values may run over several lines. A leading UTF-8 byte-order mark is ignored. A value that holds
// a NUL byte does not read. The first line that does not read ends the loading; the variables
// before it stay set.
//
// Only a file of this user that no one else may write is applied (see read_trusted_env_file).
//
// Not thread-safe: the environment is process-wide; call before starting threads.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::app {

// The nearest regular file `.env` in `start` or one of its parents; nothing when there is none or
// a look at a candidate fails for any reason but its absence.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// The variables of `text` in file order; the failure (with the 1-based line number) of the first
// line that does not read, after those read before it. `lookup` gives a variable's value from the
// environment for references.
struct EnvFileRead {
  std::vector<std::pair<std::string, std::string>> variables;
  std::optional<std::size_t> bad_line;
};
EnvFileRead parse_env_file(std::string_view text,
                           const std::function<std::optional<std::string>(const std::string&)>& lookup);

// The text of `file` when this user may trust it: a regular file owned by the effective user that
// neither group nor others may write (anyone who can write it could point the program's proxy,
// crash reports or key setting elsewhere). On Windows "others" are the accounts that an allowing
// entry of the file's access list lets write it, change that list or take the file, besides its
// owner, SYSTEM and the administrators; a file without a list is writable by everyone. Otherwise
// the reason, naming the file.
Result<std::string, std::string> read_trusted_env_file(const std::filesystem::path& file);

#ifdef _WIN32
// The Windows rule above for a file whose owner and access list are `descriptor` (the system's
// text form, "O:...D:..."), as the account `user` (a SID's text form) sees it: why it is not
// trusted, or nothing; an error when either text does not read.
Result<std::optional<std::string>, std::string> env_file_distrust(const std::string& descriptor,
                                                                  const std::string& user);
#endif

// Finds the file from the working folder and applies it when it can be trusted; a file that
// cannot is skipped with one line on standard error. Gives the file applied, if any.
std::optional<std::filesystem::path> load_env_file();

}  // namespace drovelith::app
