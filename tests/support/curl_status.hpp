#pragma once
// curl_status: runs curl with `arguments` (after `prefix`, which may switch to another user
// first) and gives the HTTP status it reports, 0 when the server answered nothing, -1 when curl
// could not be started. For the suites that check who a local service answers.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace drovelith::testing {

inline int curl_status(const std::string& prefix, const std::string& arguments) {
  const std::string cmd = prefix + "curl -s -o /dev/null -w '%{http_code}' " + arguments;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  char out[16] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  return std::atoi(std::string(out, n).c_str());
}

}  // namespace drovelith::testing
