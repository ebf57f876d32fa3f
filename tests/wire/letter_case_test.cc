// Names in another letter case through vok-httpd and the real extension: the
// batch finds the store folder on disk, and a store on a drive that does not
// exist is never written.
#include <gtest/gtest.h>

#include <filesystem>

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

std::string Fields(const std::string& loja) {
  return "loja=" + loja + "&tag=TM0001&representante=92345&coddh=56789312345000001&totallote=00012345";
}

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

}  // namespace
