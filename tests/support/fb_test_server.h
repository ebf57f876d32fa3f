// The Firebird server of the login tests, as scripts/firebird-test.sh start
// describes it in the environment. Tests that need it skip when it is absent.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vok_test {

struct FbTestServer {
  std::string database;   // "127.0.0.1:/path.fdb"
  std::string user;
  std::string password;   // letters and digits
  std::string user2;
  std::string password2;  // UTF-8, holds a "ç"
};

// Returns the server from VOK_TEST_FB_DATABASE and its companions, or nothing
// when VOK_TEST_FB_DATABASE is not set.
inline std::optional<FbTestServer> GetFbTestServer() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  if (env("VOK_TEST_FB_DATABASE").empty()) return std::nullopt;
  return FbTestServer{env("VOK_TEST_FB_DATABASE"), env("VOK_TEST_FB_USER"),
                      env("VOK_TEST_FB_PASSWORD"), env("VOK_TEST_FB_USER2"),
                      env("VOK_TEST_FB_PASSWORD2")};
}

// A user name no other test or test run uses: the server slows down every
// fourth failed login in a row for one name.
inline std::string FreshUserName(const std::string& tag) {
  static int counter = 0;
  return "vok_nobody_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

inline constexpr const char* kNoFbServer =
    "no Firebird test server: VOK_TEST_FB_DATABASE is not set "
    "(eval \"$(scripts/firebird-test.sh start)\", or run make test)";

}  // namespace vok_test
