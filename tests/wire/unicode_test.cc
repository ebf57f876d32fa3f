// Text beyond ASCII through vok-httpd and the real extension: a settings file
// saved as Unicode, and image names holding a letter Windows-1252 lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"
#include "tests/support/utf16.h"
#include "tests/wire/host_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::Post;

std::unique_ptr<HostProcess> StartRealHost(const vok_test::TempDrive& drive) {
  auto host = std::make_unique<HostProcess>(std::vector<std::string>{
      "--listen", "127.0.0.1:0", "--drive-root", drive.root().string(), "--extension",
      (wire_test::BuildDir() / "lib" / "vokmobile.so").string()});
  EXPECT_GT(host->port(), 0) << host->first_line();
  return host;
}

std::string TextAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nDate: *\r\nServer: vok-httpd\r\n\r\n" + body;
}

const char kFields[] = "tag=TM0001&representante=92345&coddh=56789312345000001&totallote=00012345";
const char kBatch[] = "TM0001923456789312345000001000123455";

// A settings file saved as Unicode, in either byte order, leads the batch
// into the folder it names (with a letter beyond ASCII, "Pedidos" and the
// euro sign) and the listing hands out that folder's Windows-1252 path.
TEST(UnicodeWireTest, SettingsSavedAsUnicode) {
  vok_test::TempDrive drive;
  auto host = StartRealHost(drive);
  Client client(host->port());
  const std::string settings = "; saved as Unicode\r\n[VOK.Mobile.VELDOR]\r\nPathXML = \"D:\\Pedidos\x80\"\r\n";
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16BE" : "UTF-16LE");
    fs::remove_all(drive.root() / "d");
    fs::create_directory(drive.root() / "d");
    drive.WriteSettings(vok_test::Utf16(settings, big_endian));

    ASSERT_TRUE(client.Send(Post("/uploadxml", std::string(kFields) + "&xmldata=%3Cl%2F%3E")));
    EXPECT_EQ(NoDate(client.ReadResponse()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: *\r\nServer: vok-httpd\r\n"
              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    ASSERT_TRUE(client.Send(Post("/xmlverify", kFields)));
    EXPECT_EQ(NoDate(client.ReadResponse()), TextAnswer("Total do Lote: 123,45"));
    // The host's name of the folder is UTF-8.
    EXPECT_EQ(drive.ReadFile("D:\\Pedidos\xE2\x82\xAC\\VELDOR\\" + std::string(kBatch) + ".xml"), "<l/>\r\n");

    ASSERT_TRUE(client.Send(Post("/listaarquivos", "loja=VELDOR&filtro=*.xml")));
    EXPECT_EQ(NoDate(client.ReadResponse()),
              TextAnswer("D:\\Pedidos\x80\\VELDOR\\" + std::string(kBatch) + ".xml\r\n"));
  }
}

// An image whose name holds a letter Windows-1252 lacks is listed with "?"
// in its place, and its own date decides whether it is listed: an old one
// is not offered as changed. Two names listed alike both take the date of
// the first in the folder's order.
TEST(UnicodeWireTest, ImageNamesOutsideWindows1252KeepTheirDates) {
  vok_test::TempDrive drive;
  drive.WriteSettings("[VOK.FrameWork]\r\nPathImagens=D:\\Imagens\r\n");
  const fs::path images = drive.root() / "d" / "Imagens";
  fs::create_directories(images / "Sub");
  const std::pair<const char*, int> files[] = {
      {"antiga\xC4\x81.png", 2020},      // U+0101, old: not listed
      {"nova\xE4\xB8\xAD.png", 2030},    // U+4E2D, in the future: listed
      {"Sub/dupla\xC4\x81.png", 2020},   // the first "dupla?.png": its date decides for both
      {"Sub/dupla\xC4\x82.png", 2030},
      {"Sub/recente\xC5\x93.png", 2030},  // U+0153, which Windows-1252 has
  };
  for (const auto& [name, year] : files) {
    std::ofstream(images / name) << "png";
    ASSERT_TRUE(vok_test::WrittenIn(images / name, year)) << name;
  }
  auto host = StartRealHost(drive);
  Client client(host->port());
  ASSERT_TRUE(client.Send(Post("/imagens", "data=10%2F05%2F2024")));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            TextAnswer("D:\\Imagens\\Sub\\recente\x9C.png\r\nD:\\Imagens\\nova?.png\r\n"));
}

}  // namespace
