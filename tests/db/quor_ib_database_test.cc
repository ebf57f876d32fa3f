#include "db/quor_ib_database.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/errors.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fb_test_server.h"
#include "tests/support/sanitizer_suppressions.h"
#include "tests/support/silent_server.h"
#include "web/settings.h"
#include "web/uwm.h"

namespace {

using vok::TQuorIBDatabase;
using vok_test::FreshUserName;

// A socket bound to a free port of 127.0.0.1; listening or not.
class LocalPort {
 public:
  explicit LocalPort(bool listen_on_it) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (listen_on_it && listen(fd_, 8) != 0)) {
      ADD_FAILURE() << "no local port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LocalPort() { close(fd_); }
  // "127.0.0.1/<port>:/x.fdb", a database on that port.
  std::string Database() const { return "127.0.0.1/" + std::to_string(port_) + ":/x.fdb"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using vok_test::SilentServer;

void SetCredentials(TQuorIBDatabase& db, const std::string& user, const std::string& password) {
  db.Params().clear();
  db.Params().push_back("user_name=" + user);
  db.Params().push_back("password=" + password);
}

// The sockets this process holds open: one per live attachment to a server.
int OpenSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ++count;
  }
  return count;
}

// Returns the message Open throws, or "<opened>".
std::string OpenError(TQuorIBDatabase& db, std::shared_ptr<void> hold = nullptr) {
  try {
    db.Open(std::move(hold));
    return "<opened>";
  } catch (const platform::Error& e) {
    return e.what();
  }
}

// ---- Without a server --------------------------------------------------

TEST(TQuorIBDatabaseTest, StartsClosedAndCloseIsHarmless) {
  TQuorIBDatabase db;
  EXPECT_FALSE(db.Connected());
  db.Close();
  EXPECT_FALSE(db.Connected());
}

TEST(TQuorIBDatabaseTest, ValuesTooLongForTheBlockFailBeforeAnyAttach) {
  // A bound port nobody listens on: an attach that got that far would fail
  // with the client's connection message instead.
  LocalPort closed(false);
  struct Case {
    const char* name;
    std::string user, password;
    bool too_long;
  } cases[] = {
      {"password of 255 bytes", "u", std::string(255, 'x'), false},
      {"password of 256 bytes", "u", std::string(256, 'x'), true},
      {"user name of 256 bytes", std::string(256, 'u'), "p", true},
      // 128 Windows-1252 bytes, 256 bytes once in UTF-8.
      {"password of 128 x 0xE7", "u", std::string(128, '\xE7'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQuorIBDatabase db;
    db.SetDatabaseName(closed.Database());
    SetCredentials(db, c.user, c.password);
    std::string error = OpenError(db);
    EXPECT_EQ(error.find("longer than 255 bytes") != std::string::npos, c.too_long) << error;
    EXPECT_NE(error, "<opened>");
    EXPECT_FALSE(db.Connected());
  }
}

TEST(TQuorIBDatabaseTest, UnknownParameterFails) {
  TQuorIBDatabase db;
  db.SetDatabaseName(LocalPort(false).Database());
  db.Params().push_back("lc_ctype=UTF8");
  EXPECT_EQ(OpenError(db), "unknown database parameter lc_ctype");
}

TEST(TQuorIBDatabaseTest, UnreachableServerFails) {
  struct Case {
    const char* name;
    bool listening;  // listening but never answering: the connect timeout ends it
  } cases[] = {{"closed port", false}, {"silent listener", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPort port(c.listening);
    TQuorIBDatabase db;
    db.SetDatabaseName(port.Database());
    SetCredentials(db, "vok_teste", "x");
    EXPECT_NE(OpenError(db), "<opened>");
    EXPECT_FALSE(db.Connected());
  }
}

TEST(TQuorIBDatabaseTest, ServerThatAcceptsAndNeverAnswersFailsInBoundedTime) {
  SilentServer server;
  TQuorIBDatabase db;
  db.SetDatabaseName(server.Database());
  SetCredentials(db, "vok_teste", "x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(OpenError(db), "<opened>");
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(server.Accepted(), 1u);
  // The connection timeout is a few seconds; a minute means it did not apply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(TQuorIBDatabaseTest, EmptyNameFails) {
  TQuorIBDatabase db;
  SetCredentials(db, "vok_teste", "x");
  EXPECT_NE(OpenError(db), "<opened>");
  EXPECT_FALSE(db.Connected());
}

// ---- On the test server -----------------------------------------------

TEST(TQuorIBDatabaseServerTest, CorrectCredentialsAttachUntilClose) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  TQuorIBDatabase db;
  db.SetDatabaseName(server->database);
  SetCredentials(db, server->user, server->password);
  ASSERT_EQ(OpenError(db), "<opened>");
  EXPECT_TRUE(db.Connected());
  db.Close();
  EXPECT_FALSE(db.Connected());
}

// A server that answers the start of the attach and then falls silent: the
// client library would wait (and spin) for ever; the attach fails instead.
TEST(TQuorIBDatabaseServerTest, ServerFallingSilentMidAttachFailsInBoundedTime) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  const std::string prefix = "127.0.0.1:";
  ASSERT_TRUE(server->database.starts_with(prefix)) << server->database;
  for (int answers : {1, 2}) {
    SCOPED_TRACE(answers);
    vok_test::StallingRelay relay(3050, answers);
    ASSERT_GT(relay.port(), 0);
    TQuorIBDatabase db;
    db.SetDatabaseName("127.0.0.1/" + std::to_string(relay.port()) + ":" +
                       server->database.substr(prefix.size()));
    SetCredentials(db, server->user, server->password);
    auto hold = std::make_shared<int>(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenError(db, hold), "the database server did not answer in time");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(db.Connected());
    // The attach goes on, holding what it was given, until the relay ends.
    EXPECT_GT(hold.use_count(), 1);
  }
}

TEST(TQuorIBDatabaseServerTest, PasswordWithCedillaIsSentAsUtf8) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  std::string password = platform::Utf8ToCp1252(server->password2);
  ASSERT_NE(password.find('\xE7'), std::string::npos) << "the second test password holds no ç";
  TQuorIBDatabase db;
  db.SetDatabaseName(server->database);
  SetCredentials(db, server->user2, password);
  EXPECT_EQ(OpenError(db), "<opened>");
}

TEST(TQuorIBDatabaseServerTest, FileNameWithoutHostIsNeverOpenedDirectly) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  // The path part of "host:path": an embedded engine would open that file
  // with any password at all.
  std::string path = server->database.substr(server->database.find(':') + 1);
  struct Case {
    const char* name;
    std::string user, password;
  } cases[] = {
      {"correct credentials", server->user, server->password},
      {"made-up credentials", FreshUserName("file"), "anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQuorIBDatabase db;
    db.SetDatabaseName(path);
    SetCredentials(db, c.user, c.password);
    EXPECT_NE(OpenError(db), "<opened>");
    EXPECT_FALSE(db.Connected());
  }
}

// ---- The login check of the web module ---------------------------------

class ConnectSupportDatabaseTest : public ::testing::Test {
 protected:
  void WriteDatabaseName(const std::string& name) {
    drive_.WriteSettings("[VOK.FrameWork]\r\nDBSuporte=" + name + "\r\n");
  }
  bool Check(const std::string& u, const std::string& p) {
    return module_.ConnectSupportDatabase(vok::OpenSettings(), u, p);
  }

  vok_test::TempDrive drive_;
  vok::TWM1 module_;
};

TEST_F(ConnectSupportDatabaseTest, MissingDatabaseNameFails) {
  drive_.WriteSettings("[VOK.FrameWork]\r\nPathManuais=C:\\Manuais\r\n");
  EXPECT_FALSE(Check("vok_teste", "x"));
  EXPECT_FALSE(module_.DBVOK.Connected());
}

TEST_F(ConnectSupportDatabaseTest, UnreachableServerFails) {
  LocalPort closed(false);
  WriteDatabaseName(closed.Database());
  EXPECT_FALSE(Check("vok_teste", "x"));
}

TEST_F(ConnectSupportDatabaseTest, SilentServerHoldsOnlyAFewChecksAtOnce) {
  SilentServer server;
  WriteDatabaseName(server.Database());
  // Three times the checks the limit admits, each on its own instance, all
  // at once: the first few reach the server, a few wait and give up long
  // before those end, the rest fail at once.
  const size_t callers = 3 * (vok::kLoginChecksAtOnce + vok::kLoginChecksWaiting);
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (size_t i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      vok::TWM1 module;
      if (module.ConnectSupportDatabase(vok::OpenSettings(), "vok_teste", "x")) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 0);
  EXPECT_EQ(server.Accepted(), vok::kLoginChecksAtOnce);
}

TEST_F(ConnectSupportDatabaseTest, CorrectThenWrongOnOneInstance) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  WriteDatabaseName(server->database);
  ASSERT_TRUE(Check(server->user, server->password));
  EXPECT_TRUE(module_.DBVOK.Connected());
  EXPECT_EQ(module_.DBVOK.Params(),
            (std::vector<std::string>{"user_name=" + server->user,
                                      "password=" + server->password}));
  // The connection stays open between checks, and the next check closes it
  // first: a wrong password leaves nothing open.
  EXPECT_FALSE(Check(server->user, server->password + "x"));
  EXPECT_FALSE(module_.DBVOK.Connected());
  EXPECT_TRUE(Check(server->user, server->password));
}

TEST_F(ConnectSupportDatabaseTest, NoCheckLeavesAConnectionBehind) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  WriteDatabaseName(server->database);
  const int before = OpenSockets();
  {
    vok::TWM1 module;
    // Each check on one instance holds at most the connection it opened.
    ASSERT_TRUE(module.ConnectSupportDatabase(vok::OpenSettings(), server->user, server->password));
    EXPECT_EQ(OpenSockets(), before + 1);
    ASSERT_TRUE(module.ConnectSupportDatabase(vok::OpenSettings(), server->user, server->password));
    EXPECT_EQ(OpenSockets(), before + 1);
    // A refused login closes the earlier one and keeps nothing of its own.
    EXPECT_FALSE(module.ConnectSupportDatabase(vok::OpenSettings(), FreshUserName("leak"), "x"));
    EXPECT_EQ(OpenSockets(), before);
    ASSERT_TRUE(module.ConnectSupportDatabase(vok::OpenSettings(), server->user, server->password));
  }
  // The instance's end closes its connection.
  EXPECT_EQ(OpenSockets(), before);
}

TEST_F(ConnectSupportDatabaseTest, RefusedCredentials) {
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  WriteDatabaseName(server->database);
  struct Case {
    const char* name;
    std::string u, p;
  } cases[] = {
      {"empty user and password", "", ""},
      {"unknown user", FreshUserName("check"), server->password},
      {"empty password", FreshUserName("empty"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Check(c.u, c.p));
    EXPECT_FALSE(module_.DBVOK.Connected());
  }
}

}  // namespace
