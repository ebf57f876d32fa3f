// Upload and confirmation through vok-httpd and the real extension, and a
// crash in the middle of many of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"
#include "tests/wire/host_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::Post;

const char kSettings[] = "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n";

std::unique_ptr<HostProcess> StartRealHost(const vok_test::TempDrive& drive,
                                           std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--drive-root", drive.root().string(),
                                   "--extension", (wire_test::BuildDir() / "lib" / "vokmobile.so").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto host = std::make_unique<HostProcess>(args);
  EXPECT_GT(host->port(), 0) << host->first_line();
  return host;
}

// The identifying fields of one batch. With a 17-character "coddh" the key
// has 35 characters and ends with the total; positions 7, 16 and 21 are the
// digits 9, 3 and 5.
std::string BatchFields(int serial) {
  char coddh[32];
  std::snprintf(coddh, sizeof coddh, "56789312345%06d", serial);
  return vok_test::Form({{"tag", "TM0001"}, {"representante", "92345"}, {"coddh", coddh},
                         {"totallote", "00012345"}});
}

std::string BatchKey(int serial) {
  char key[64];
  std::snprintf(key, sizeof key, "TM0001923456789312345%06d00012345", serial);
  return key;
}

// The real server over the fast paths, and over the fallbacks forced through
// its environment.
class BatchWireTest : public ::testing::TestWithParam<vok_test::FsPaths> {
 protected:
  void SetUp() override {
    if (GetParam() == vok_test::FsPaths::kFallbacks) setenv("VOK_FORCE_FALLBACKS", "1", 1);
  }
  void TearDown() override { unsetenv("VOK_FORCE_FALLBACKS"); }
};

INSTANTIATE_TEST_SUITE_P(FileSystems, BatchWireTest, vok_test::kBothFsPaths,
                         vok_test::FsPathsName);

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(BatchWireTest, UploadThenConfirm) {
  vok_test::TempDrive drive;
  drive.WriteSettings(kSettings);
  auto host = StartRealHost(drive, {"--mount", "/vok/vokmobile.dll"});
  std::string fields = BatchFields(1);
  Client client(host->port());

  ASSERT_TRUE(client.Send(Post("/vok/vokmobile.dll/uploadxml", fields + "&xmldata=%3Clote%2F%3E",
                               "Content-Type: application/x-www-form-urlencoded\r\n")));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: *\r\nServer: vok-httpd\r\n"
            "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(drive.ReadFile("D:\\Pedidos\\VELDOR\\" + BatchKey(1) + "5.dwl"), "<lote/>\r\n");

  ASSERT_TRUE(client.Send(Post("/vok/vokmobile.dll/xmlverify", fields)));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 21\r\nDate: *\r\n"
            "Server: vok-httpd\r\n\r\nTotal do Lote: 123,45");
  EXPECT_EQ(drive.ReadFile("D:\\Pedidos\\VELDOR\\" + BatchKey(1) + "5.xml"), "<lote/>\r\n");
  EXPECT_EQ(drive.ReadFile("D:\\Pedidos\\VELDOR\\" + BatchKey(1) + "5.dwl"), "<absent>");

  // A second confirmation finds no pending file.
  ASSERT_TRUE(client.Send(Post("/vok/vokmobile.dll/xmlverify", fields)));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\nDate: *\r\n"
            "Server: vok-httpd\r\n\r\nErro");
}

// Many uploads and confirmations run while the server is killed with
// SIGKILL. Afterwards every batch file holds one whole uploaded content, and
// every batch confirmed to a client is there under its final name.
TEST_P(BatchWireTest, KillDuringUploadsLeavesNoTruncatedBatch) {
  vok_test::TempDrive drive;
  drive.WriteSettings(kSettings);
  auto host = StartRealHost(drive);

  std::mutex mutex;
  std::map<std::string, std::string> uploaded;   // key -> file content
  std::map<std::string, std::string> confirmed;  // key -> file content
  std::atomic<bool> stop{false};
  auto client_loop = [&](int thread) {
    Client client(host->port(), 2000);
    for (int i = 0; !stop; ++i) {
      int serial = thread * 10000 + i;
      // Some contents exceed the preloaded part of the body.
      std::string xml = "<lote n=\"" + std::to_string(serial) + "\">" +
                        std::string(i % 4 == 0 ? 70000 : 500 + i, 'a' + i % 26) + "</lote>";
      {
        std::lock_guard lock(mutex);
        uploaded[BatchKey(serial)] = xml + "\r\n";
      }
      std::string fields = BatchFields(serial);
      if (!client.Send(Post("/uploadxml", fields + "&" + vok_test::Form({{"xmldata", xml}})))) return;
      if (!client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n")) return;
      if (!client.Send(Post("/xmlverify", fields))) return;
      std::string answer = client.ReadResponse();
      if (!answer.ends_with("\r\n\r\nTotal do Lote: 123,45")) return;
      std::lock_guard lock(mutex);
      confirmed[BatchKey(serial)] = xml + "\r\n";
    }
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) clients.emplace_back(client_loop, t);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host->Stop(SIGKILL), 128 + SIGKILL);
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_GT(confirmed.size(), 10u) << "too few batches before the kill to tell anything";

  // Every batch file holds exactly the content uploaded for its key.
  fs::path folder = drive.Host("D:\\Pedidos\\VELDOR");
  std::map<std::string, std::string> on_disk_xml;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;  // a temporary file the crash left behind
    std::string ext = entry.path().extension().string();
    ASSERT_TRUE(ext == ".dwl" || ext == ".xml") << name;
    std::string key = name.substr(0, name.size() - 5);  // without check digit and extension
    ASSERT_TRUE(uploaded.count(key)) << name;
    EXPECT_EQ(ReadAll(entry.path()), uploaded[key]) << name;
    if (ext == ".xml") on_disk_xml[key] = name;
  }
  // Every confirmed batch is there as .xml.
  for (const auto& [key, content] : confirmed) {
    EXPECT_TRUE(on_disk_xml.count(key)) << key << " was confirmed but is not on disk";
  }

  // The next server's first upload into the folder removes the temporaries
  // the killed one left, and a confirmation cut off between its two names is
  // finished by the next one.
  host = StartRealHost(drive);
  Client client(host->port());
  ASSERT_TRUE(client.Send(Post("/uploadxml", BatchFields(999999) + "&xmldata=x")));
  ASSERT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".")) << name << " left behind";
    if (!name.ends_with(".dwl")) continue;
    fs::path xml = entry.path();
    xml.replace_extension(".xml");
    std::error_code ec;
    if (!fs::equivalent(entry.path(), xml, ec)) continue;
    const std::string key = name.substr(0, name.size() - 5);
    const int serial = std::stoi(key.substr(21, 6));
    ASSERT_TRUE(client.Send(Post("/xmlverify", BatchFields(serial))));
    EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\nTotal do Lote: 123,45")) << name;
    EXPECT_FALSE(fs::exists(entry.path())) << name;
  }
}

// Many devices send their first batch into a store folder that does not exist
// yet, all at once, in several letter cases of the store code. The store is
// new under an existing PathXML folder, or the PathXML folder is missing too,
// or the store's folder of an earlier round was removed by another program.
// Every upload is stored whole in one store folder, and every confirmation
// answers with the batch's total.
TEST_P(BatchWireTest, ConcurrentFirstUploadsIntoMissingFolderAllStored) {
  constexpr int kRounds = 21;
  constexpr int kClients = 32;
  vok_test::TempDrive drive;
  // Round r's store code, and the host folder it lies in.
  auto store_of = [](int round) {
    return round % 3 == 2 ? std::string("VELDOR") : "LOJA" + std::to_string(round);
  };
  auto parent_of = [&](int round) {
    const fs::path pedidos = drive.root() / "d" / "Pedidos";
    return round % 3 == 1 ? drive.root() / "d" / ("Novos" + std::to_string(round)) / "Pedidos"
                          : pedidos;
  };
  std::string settings = "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n";
  for (int round = 0; round < kRounds; ++round) {
    if (round % 3 == 2) continue;
    settings += "[VOK.Mobile." + store_of(round) + "]\r\nPathXML=" +
                (round % 3 == 0 ? std::string("D:\\Pedidos")
                                : "D:\\Novos" + std::to_string(round) + "\\Pedidos") +
                "\r\n";
  }
  drive.WriteSettings(settings);
  fs::create_directories(drive.root() / "d" / "Pedidos");
  auto host = StartRealHost(drive);

  // The entries of `parent` that are the store folder of `store`, in any case.
  auto store_folders = [](const fs::path& parent, const std::string& store) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(parent)) {
      std::string name = entry.path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      if (name == store) folders.push_back(entry.path());
    }
    return folders;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string store = store_of(round);
    if (round % 3 == 2) {
      for (const fs::path& folder : store_folders(parent_of(round), store)) fs::remove_all(folder);
    }
    std::string lower = store;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string cases[] = {store, lower, lower.substr(0, 1) + store.substr(1)};
    auto fields = [&](int c) { return BatchFields(round * 100 + c) + "&loja=" + cases[c % 3]; };

    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<Client>(host->port()));
    std::vector<std::string> answers(kClients);
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        const std::string request =
            Post("/uploadxml", fields(c) + "&xmldata=%3Clote+n%3D" + std::to_string(c) + "%2F%3E");
        start.arrive_and_wait();
        if (clients[c]->Send(request)) answers[c] = clients[c]->ReadResponse();
      });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < kClients; ++c) {
      EXPECT_TRUE(answers[c].starts_with("HTTP/1.1 200 OK\r\n")) << answers[c];
      ASSERT_TRUE(clients[c]->Send(Post("/xmlverify", fields(c))));
      EXPECT_TRUE(clients[c]->ReadResponse().ends_with("\r\n\r\nTotal do Lote: 123,45"))
          << "client " << c;
    }

    // One store folder, whatever the case it was asked in, holding every batch.
    const std::vector<fs::path> folders = store_folders(parent_of(round), store);
    ASSERT_EQ(folders.size(), 1u);
    for (int c = 0; c < kClients; ++c) {
      const std::string name = BatchKey(round * 100 + c) + "5.xml";
      EXPECT_EQ(ReadAll(folders[0] / name), "<lote n=" + std::to_string(c) + "/>\r\n") << name;
    }
  }
}

}  // namespace
