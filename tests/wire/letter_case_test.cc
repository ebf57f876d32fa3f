// Names in another letter case through vok-httpd and the real extension: the
// batch finds the store folder on disk, a store on a drive that does not
// exist is never written, a batch sent again is answered as the first, and a
// name another program makes is found in another case by the next request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <optional>
#include <vector>

#include "tests/support/fake_ecb.h"
#include "tests/wire/host_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::Post;

const char kForm[] = "Content-Type: application/x-www-form-urlencoded\r\n";
const char kEmpty[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: *\r\nServer: vok-httpd\r\n"
    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";

std::string Fields(const std::string& loja, const std::string& coddh = "56789312345000001") {
  return "loja=" + loja + "&tag=TM0001&representante=92345&coddh=" + coddh + "&totallote=00012345";
}

std::string TextAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nDate: *\r\nServer: vok-httpd\r\n\r\n" + body;
}

// A host serving store VELDOR from D:\Pedidos\VELDOR.
struct StoreHost {
  StoreHost() {
    drive.WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\PEDIDOS\r\n");
    fs::create_directories(drive.root() / "d" / "Pedidos" / "VELDOR");
  }
  void Start() {
    host.emplace(std::vector<std::string>{"--listen", "127.0.0.1:0", "--drive-root", drive.root().string(),
                                          "--no-fsync", "--extension",
                                          (wire_test::BuildDir() / "lib" / "vokmobile.so").string()});
  }
  vok_test::TempDrive drive;
  std::optional<HostProcess> host;
};

TEST(LetterCaseWireTest, StoreFolderFoundOnDiskAndNoDriveInvented) {
  vok_test::TempDrive drive;
  drive.WriteSettings(
      "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\PEDIDOS\r\n[VOK.Mobile.LONGE]\r\nPathXML=Q:\\Pedidos\r\n");
  fs::create_directories(drive.root() / "d" / "Pedidos" / "VELDOR");
  HostProcess host({"--listen", "127.0.0.1:0", "--drive-root", drive.root().string(), "--extension",
                    (wire_test::BuildDir() / "lib" / "vokmobile.so").string()});
  ASSERT_GT(host.port(), 0) << host.first_line();
  Client client(host.port());

  ASSERT_TRUE(client.Send(Post("/uploadxml", Fields("veldor") + "&xmldata=%3Cl%2F%3E", kForm)));
  EXPECT_EQ(NoDate(client.ReadResponse()), kEmpty);
  ASSERT_TRUE(client.Send(Post("/xmlverify", Fields("VELDOR"), kForm)));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 21\r\nDate: *\r\n"
            "Server: vok-httpd\r\n\r\nTotal do Lote: 123,45");
  EXPECT_EQ(drive.ReadFile("D:\\Pedidos\\VELDOR\\TM0001923456789312345000001000123455.xml"),
            "<l/>\r\n");
  EXPECT_FALSE(fs::exists(drive.root() / "d" / "PEDIDOS"));

  ASSERT_TRUE(client.Send(Post("/uploadxml", Fields("LONGE") + "&xmldata=x", kForm)));
  EXPECT_EQ(NoDate(client.ReadResponse()), kEmpty);
  ASSERT_TRUE(client.Send(Post("/xmlverify", Fields("LONGE"), kForm)));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\nDate: *\r\n"
            "Server: vok-httpd\r\n\r\nErro");
  EXPECT_FALSE(fs::exists(drive.root() / "q"));
}

// A device sends its batch again, twice: a pending file beside the confirmed
// one, then that pending file replaced; each confirmation finds its target
// taken. In a store folder of thousands of batches.
TEST(LetterCaseWireTest, BatchSentAgainIsAnsweredAsTheFirst) {
  StoreHost store;
  for (int i = 0; i < 5000; ++i) std::ofstream(store.drive.root() / "d/Pedidos/VELDOR" / ("TM" + std::to_string(i) + ".xml"));
  store.Start();
  ASSERT_GT(store.host->port(), 0) << store.host->first_line();
  Client client(store.host->port());
  const std::string pending = "D:\\Pedidos\\VELDOR\\TM0001923456789312345000001000123455";
  for (const char* xml : {"%3Cum%2F%3E", "%3Cdois%2F%3E", "%3Ctres%2F%3E"}) {
    SCOPED_TRACE(xml);
    ASSERT_TRUE(client.Send(Post("/uploadxml", Fields("veldor") + "&xmldata=" + xml, kForm)));
    EXPECT_EQ(NoDate(client.ReadResponse()), kEmpty);
    ASSERT_TRUE(client.Send(Post("/xmlverify", Fields("VELDOR"), kForm)));
    const bool first = std::string(xml) == "%3Cum%2F%3E";
    EXPECT_EQ(NoDate(client.ReadResponse()), TextAnswer(first ? "Total do Lote: 123,45" : "Erro"));
  }
  EXPECT_EQ(store.drive.ReadFile(pending + ".xml"), "<um/>\r\n");
  EXPECT_EQ(store.drive.ReadFile(pending + ".dwl"), "<tres/>\r\n");
  ASSERT_TRUE(client.Send(Post("/lerxml", "arq=d%3A%5Cpedidos%5Cveldor%5Ctm0001923456789312345000001000123455.DWL", kForm)));
  EXPECT_EQ(NoDate(client.ReadResponse()), TextAnswer("<tres/>\r\n"));
  EXPECT_EQ(store.drive.HostNames("d/Pedidos/VELDOR").size(), 5002u);  // no temporary left
}

// Another process (this test) makes names in the store folder while the
// server writes batches into it, and asks for each in another case at once:
// found every time.
TEST(LetterCaseWireTest, NameMadeByAnotherProgramIsFoundInAnotherCaseAtOnce) {
  StoreHost store;
  store.Start();
  ASSERT_GT(store.host->port(), 0) << store.host->first_line();
  std::atomic<bool> done{false};
  std::atomic<int> uploads{0};
  std::thread device([&] {
    Client client(store.host->port());
    for (long i = 0; !done.load(); ++i) {
      const std::string coddh = std::to_string(10000000000000000L + i);
      if (!client.Send(Post("/uploadxml", Fields("VELDOR", coddh) + "&xmldata=x", kForm)) ||
          NoDate(client.ReadResponse()) != kEmpty) {
        return;
      }
      if (!client.Send(Post("/xmlverify", Fields("VELDOR", coddh), kForm))) return;
      client.ReadResponse();
      uploads.fetch_add(1);
    }
  });
  Client client(store.host->port());
  int misses = 0;
  std::string first_miss;
  for (int i = 0; i < 2000; ++i) {
    const std::string number = std::to_string(i);
    std::ofstream(store.drive.root() / "d/Pedidos/VELDOR" / ("Outro" + number + ".xml")) << "<o" << number << "/>";
    ASSERT_TRUE(client.Send(Post("/lerxml", "arq=D%3A%5CPEDIDOS%5Cveldor%5COUTRO" + number + ".XML", kForm)));
    const std::string answer = NoDate(client.ReadResponse());
    if (answer != TextAnswer("<o" + number + "/>\r\n")) {
      if (misses++ == 0) first_miss = answer;
    }
  }
  done = true;
  device.join();
  EXPECT_EQ(misses, 0) << first_miss;
  EXPECT_GT(uploads.load(), 0);
}

}  // namespace
