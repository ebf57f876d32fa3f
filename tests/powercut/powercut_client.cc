// The load and the check of the power-cut rounds (scripts/powercut-test.sh).
//
//   powercut_client settings THREADS FILE
//     Writes the settings file: the store sections the load's batches go to,
//     all with PathXML=D:\Lojas.
//   powercut_client load PORT MOUNT THREADS CUT_MS CONFIRMED_FILE UPLOADED_FILE
//     THREADS clients upload and confirm distinct batches over 127.0.0.1:PORT,
//     each into a new store folder every few batches, so that folders are
//     being made up to the cut; CUT_MS milliseconds in, the file system
//     mounted at MOUNT is shut down as by a power cut (everything not yet
//     committed to its journal is dropped); the clients go on briefly, then
//     stop. Every batch whose confirmation answered the total is written to
//     CONFIRMED_FILE, every one whose upload was answered before the cut to
//     UPLOADED_FILE, one serial a line.
//   powercut_client check FOLDER CONFIRMED_FILE UPLOADED_FILE
//     After the file system was mounted again: every confirmed batch is in
//     its store folder under FOLDER with its exact content, every uploaded
//     one there pending or confirmed (an answered upload was synced), and
//     every file there that carries a batch name holds its batch's whole
//     content in its own store's folder. Prints one summary line; exits 1 on
//     any loss or damage, 2 on a usage or set-up error.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/host_harness.h"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace {

namespace fs = std::filesystem;

// Clients keep going this long after the cut, so that answers sent around
// it are seen too.
constexpr int kAfterCutMs = 300;
constexpr int kSerialsPerThread = 10000;  // serials stay within the six digits of "coddh"
constexpr int kBatchesPerStore = 4;       // a new store folder after this many batches of a client
constexpr int kStoresPerThread = 500;     // the stores of one client; its last one takes the rest

// The store of a batch: the client's next one every kBatchesPerStore batches.
std::string Store(int serial) {
  const int thread = serial / kSerialsPerThread;
  const int store = std::min((serial % kSerialsPerThread) / kBatchesPerStore, kStoresPerThread - 1);
  return "L" + std::to_string(thread * kStoresPerThread + store);
}

// With a 17-character "coddh" the key has 35 characters and ends with the
// total; positions 7, 16 and 21 hold 9, 3 and 5, so the check digit is 5.
std::string Fields(int serial) {
  char coddh[32];
  std::snprintf(coddh, sizeof coddh, "56789312345%06d", serial);
  return "loja=" + Store(serial) + "&tag=TM0001&representante=92345&coddh=" + coddh + "&totallote=00012345";
}

std::string FileStem(int serial) {
  char key[64];
  std::snprintf(key, sizeof key, "TM0001923456789312345%06d000123455", serial);
  return key;
}

// The batch's XML: its serial, then a body whose length varies with it; one
// in sixteen spans many blocks.
std::string Content(int serial) {
  const size_t length = serial % 16 == 0 ? 100000 : 300 + static_cast<size_t>(serial % 977) * 7;
  std::string body(length, 'a');
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (serial + i) % 26);
  return "<lote n=" + std::to_string(serial) + ">" + body + "</lote>";
}

// The form encoding of Content: only "<", ">" and "=" need escaping.
std::string Encoded(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    if (ch == '<') out += "%3C";
    else if (ch == '>') out += "%3E";
    else if (ch == '=') out += "%3D";
    else out += ch;
  }
  return out;
}

// Uploads and confirms one batch; sets `uploaded` when the upload was
// answered before the cut began. (After the cut an upload whose store folder
// cannot be made is answered alike, empty, with nothing written.)
bool Confirm(std::unique_ptr<wire_test::Client>& client, int port, int serial, const std::atomic<bool>& cut,
             bool& uploaded) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!client || !client->connected()) client = std::make_unique<wire_test::Client>(port, 2000);
    const std::string fields = Fields(serial);
    if (!client->Send(wire_test::Post("/uploadxml", fields + "&xmldata=" + Encoded(Content(serial))))) {
      client.reset();
      continue;
    }
    const std::string up = client->ReadResponse();
    if (!up.starts_with("HTTP/1.1 200 OK\r\n")) {
      client.reset();
      return false;
    }
    uploaded = !cut;
    if (!client->Send(wire_test::Post("/xmlverify", fields))) {
      client.reset();
      return false;
    }
    const std::string answer = client->ReadResponse();
    if (answer.ends_with("\r\n\r\nTotal do Lote: 123,45")) return true;
    if (answer.empty()) client.reset();
    return false;
  }
  return false;
}

int WriteSettings(int threads, const char* file) {
  std::ofstream out(file, std::ios::binary);
  for (int store = 0; store < threads * kStoresPerThread; ++store) {
    out << "[VOK.Mobile.L" << store << "]\r\nPathXML=D:\\Lojas\r\n";
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file);
    return 2;
  }
  return 0;
}

// Writes `serials` to `file`, one a line.
bool WriteSerials(const std::vector<int>& serials, const char* file) {
  std::ofstream out(file);
  for (int serial : serials) out << serial << "\n";
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", file);
  return static_cast<bool>(out);
}

int Load(int port, const char* mount, int threads, int cut_ms, const char* confirmed_file,
         const char* uploaded_file) {
  if (threads < 1 || threads > 99) {
    std::fprintf(stderr, "THREADS must be 1 to 99\n");
    return 2;
  }
  const int mount_fd = open(mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount_fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", mount, std::strerror(errno));
    return 2;
  }
  std::mutex mutex;
  std::vector<int> confirmed, uploaded;
  std::atomic<bool> stop{false};
  std::atomic<bool> cut_begun{false};  // set before the cut: what was answered earlier came before it
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      std::unique_ptr<wire_test::Client> client;
      for (int i = 0; !stop && i < kSerialsPerThread; ++i) {
        const int serial = t * kSerialsPerThread + i;
        bool answered = false;
        const bool done = Confirm(client, port, serial, cut_begun, answered);
        std::lock_guard lock(mutex);
        if (done) confirmed.push_back(serial);
        if (answered) uploaded.push_back(serial);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(cut_ms));
  uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
  cut_begun = true;
  const int cut = ioctl(mount_fd, EXT4_IOC_SHUTDOWN, &flags);
  const int cut_errno = errno;
  std::this_thread::sleep_for(std::chrono::milliseconds(kAfterCutMs));
  stop = true;
  for (auto& c : clients) c.join();
  close(mount_fd);
  if (cut != 0) {
    std::fprintf(stderr, "the shutdown ioctl failed: %s\n", std::strerror(cut_errno));
    return 2;
  }
  if (!WriteSerials(confirmed, confirmed_file) || !WriteSerials(uploaded, uploaded_file)) return 2;
  std::printf("%zu\n", confirmed.size());
  return 0;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The serial of a batch file's stem, or -1 when the name is no batch name.
int SerialOf(const std::string& stem) {
  const std::string probe = FileStem(0);
  if (stem.size() != probe.size() || stem.compare(0, 21, probe, 0, 21) != 0) return -1;
  int serial = 0;
  for (size_t i = 21; i < 27; ++i) {
    if (stem[i] < '0' || stem[i] > '9') return -1;
    serial = serial * 10 + (stem[i] - '0');
  }
  return stem == FileStem(serial) ? serial : -1;
}

// Reads one serial a line from `file` into `serials`; false when it cannot be read.
bool ReadSerials(const char* file, std::set<int>& serials) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return false;
  }
  for (int serial; in >> serial;) serials.insert(serial);
  return true;
}

int Check(const char* folder, const char* confirmed_file, const char* uploaded_file) {
  std::set<int> confirmed, uploaded;
  if (!ReadSerials(confirmed_file, confirmed) || !ReadSerials(uploaded_file, uploaded)) return 2;

  std::set<int> confirmed_on_disk, on_disk;
  size_t lost = 0, damaged = 0, stray = 0, pending = 0, hidden = 0, stores = 0;
  // A store folder the cut took away holds nothing: every batch in it is lost.
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  if (!exists && !ec) std::printf("the stores' folder %s is gone\n", folder);
  for (const auto& store : exists ? fs::directory_iterator(folder, ec) : fs::directory_iterator()) {
    ++stores;
    for (const auto& entry : fs::directory_iterator(store.path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) {
        ++hidden;  // a temporary: never a batch name
        continue;
      }
      const std::string ext = entry.path().extension().string();
      const int serial = SerialOf(entry.path().stem().string());
      if ((ext != ".dwl" && ext != ".xml") || serial < 0 || store.path().filename() != Store(serial)) {
        std::printf("stray file: %s\n", entry.path().c_str());
        ++stray;
        continue;
      }
      const std::string content = ReadFile(entry.path());
      if (content != Content(serial) + "\r\n") {
        std::printf("damaged: %s holds %zu bytes, not its %zu\n", entry.path().c_str(), content.size(),
                    Content(serial).size() + 2);
        ++damaged;
      }
      on_disk.insert(serial);
      if (ext == ".xml") confirmed_on_disk.insert(serial);
      else ++pending;
    }
    if (ec) break;
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", folder, ec.message().c_str());
    return 2;
  }
  for (int serial : confirmed) {
    if (confirmed_on_disk.count(serial)) continue;
    std::printf("lost: %s/%s.xml was confirmed to its client\n", Store(serial).c_str(), FileStem(serial).c_str());
    ++lost;
  }
  for (int serial : uploaded) {
    if (on_disk.count(serial)) continue;
    std::printf("lost: %s/%s.dwl was answered to its client\n", Store(serial).c_str(), FileStem(serial).c_str());
    ++lost;
  }
  std::printf("%zu confirmed, %zu uploaded, %zu lost, %zu damaged, %zu stray; on disk %zu store folders, "
              "%zu confirmed, %zu pending, %zu hidden\n",
              confirmed.size(), uploaded.size(), lost, damaged, stray, stores, confirmed_on_disk.size(), pending,
              hidden);
  return lost + damaged + stray == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "settings" && argc == 4) return WriteSettings(std::atoi(argv[2]), argv[3]);
  if (mode == "load" && argc == 8) {
    return Load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6], argv[7]);
  }
  if (mode == "check" && argc == 5) return Check(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: powercut_client settings THREADS FILE\n"
               "       powercut_client load PORT MOUNT THREADS CUT_MS CONFIRMED_FILE UPLOADED_FILE\n"
               "       powercut_client check FOLDER CONFIRMED_FILE UPLOADED_FILE\n");
  return 2;
}
