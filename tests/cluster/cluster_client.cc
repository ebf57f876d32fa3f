// The device and back-office side of the cluster test: drives two vok-httpd
// hosts (directly or through the load balancer) over 127.0.0.1 and checks the
// store folder on the shared volume afterwards. Run by cluster_test.sh.
//
//   cluster_client race  --a HOST:PORT --b HOST:PORT --dir FOLDER --batches N
//   cluster_client load  --url HOST:PORT --batches N --threads T --log FILE
//   cluster_client check --dir FOLDER --log FILE
//   cluster_client share --read HOST:PORT --import HOST:PORT --arq WINPATH
//                        --size BYTES --seconds S
//
// Every batch of store CLUSTER is TM0001 / 1234 / coddh / totallote, so its
// files are TM00011234<coddh><totallote><digit>.xml and .dwl; coddh is a run
// prefix and the batch number, and the XML text names the coddh. Exit status
// 0 when every check holds; each failure is one line on stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStore = "CLUSTER";
constexpr std::string_view kKeyHead = "TM00011234";  // tag and agent code
constexpr std::string_view kStatusOk = "HTTP/1.1 200 OK";
constexpr int kSocketTimeoutSeconds = 30;
constexpr int kUploadTries = 20;
constexpr int kVerifyTries = 20;

int failures = 0;
std::mutex failure_mutex;

void Fail(const std::string& what) {
  std::lock_guard lock(failure_mutex);
  ++failures;
  if (failures <= 20) std::cerr << "FAIL " << what << "\n";
}

// ------------------------------------------------------------------ HTTP --

struct Answer {
  bool received = false;  // a whole answer came back
  std::string status_line;
  std::string body;
};

std::string FormEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name + "=" + FormEncode(value);
  }
  return out;
}

// Removes the chunk framing of a chunked body; empty optional when malformed.
std::optional<std::string> Unchunk(std::string_view body) {
  std::string out;
  for (;;) {
    const size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0) return out;
    if (body.size() < size + 2) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// One request on its own connection ("Connection: close"). Connecting and
// sending are apart so that two clients can send at the same instant.
class Exchange {
 public:
  Exchange(const std::string& host_port, std::string_view path, const std::string& form) {
    const size_t colon = host_port.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
    inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    request_ = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_port +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
  }
  ~Exchange() { close(fd_); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Answer Run() {
    Answer answer;
    if (!connected_) return answer;
    for (size_t sent = 0; sent < request_.size();) {
      const ssize_t n = send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return answer;
      sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return answer;  // reset or timed out: no answer
      if (n == 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
    const size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    const std::string head = raw.substr(0, head_end + 2);
    answer.status_line = head.substr(0, head.find("\r\n"));
    answer.body = raw.substr(head_end + 4);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      std::optional<std::string> body = Unchunk(answer.body);
      if (!body) return answer;
      answer.body = *body;
    } else if (const size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      if (answer.body.size() != std::stoul(lower.substr(at + 18))) return answer;
    }
    answer.received = true;
    return answer;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string request_;
};

Answer Post(const std::string& host_port, std::string_view path, const std::string& form) {
  return Exchange(host_port, path, form).Run();
}

// A device's answer from the server: received whole with status 200. A 502
// or 503 of the load balancer is no answer of ours.
bool Answered(const Answer& a) { return a.received && a.status_line == kStatusOk; }

// --------------------------------------------------------------- batches --

struct Batch {
  std::string coddh;
  std::string totallote;

  std::string KeyStem() const { return std::string(kKeyHead) + coddh + totallote; }
  std::string Xml() const {
    // About 4 KiB with Windows-1252 letters, as a device sends it.
    std::string xml = "<pedido coddh=\"" + coddh + "\">";
    for (int i = 0; i < 64; ++i) xml += "<item>Conce\xE7\xE3o & filhos, p\xE3o de a\xE7\xFA" "car</item>";
    return xml + "</pedido>";
  }
  std::string FileContent() const { return Xml() + "\r\n"; }
  std::string Fields(bool with_xml) const {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"loja", std::string(kStore)}, {"tag", "TM0001"}, {"representante", "1234"},
        {"coddh", coddh}, {"totallote", totallote}};
    if (with_xml) fields.emplace_back("xmldata", Xml());
    return Form(fields);
  }
  std::string TotalAnswer() const {
    const int hundredths = std::stoi(totallote);
    char text[64];
    snprintf(text, sizeof text, "Total do Lote: %d,%02d", hundredths / 100, hundredths % 100);
    return text;
  }
};

// Batch `n` of the run `prefix` (nine digits): a 17-digit coddh and a total
// below 1000 so that no thousands separator appears.
Batch MakeBatch(const std::string& prefix, int n) {
  char coddh[32], total[16];
  snprintf(coddh, sizeof coddh, "%s%08d", prefix.c_str(), n);
  snprintf(total, sizeof total, "%08d", 1000 + n % 90000);
  return {coddh, total};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ------------------------------------------------------------- commands --

struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end()) throw std::runtime_error("missing --" + name);
    return it->second;
  }
  int Int(const std::string& name) const { return std::stoi(Get(name)); }
};

std::string RunPrefix() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(100000000 + std::chrono::duration_cast<std::chrono::seconds>(now).count() %
                                        900000000);
}

// Uploads through `a`, then confirms through `a` and `b` at the same instant:
// one "Total do Lote" and one "Erro" for every batch, and the .xml on disk
// holds exactly what was uploaded.
void Race(const Options& o) {
  const std::string a = o.Get("a"), b = o.Get("b"), prefix = RunPrefix();
  const fs::path dir = o.Get("dir");
  const int batches = o.Int("batches");
  for (int n = 0; n < batches; ++n) {
    const Batch batch = MakeBatch(prefix, n);
    const Answer up = Post(a, "/uploadxml", batch.Fields(true));
    if (!Answered(up) || !up.body.empty()) {
      Fail("race upload " + batch.coddh + ": " + up.status_line);
      continue;
    }
    Answer answers[2];
    std::latch ready(3);
    std::vector<std::jthread> sides;
    for (int side = 0; side < 2; ++side) {
      sides.emplace_back([&, side] {
        Exchange exchange(side == 0 ? a : b, "/xmlverify", batch.Fields(false));
        ready.arrive_and_wait();
        answers[side] = exchange.Run();
      });
    }
    ready.arrive_and_wait();
    sides.clear();
    int wins = 0, errors = 0;
    for (const Answer& answer : answers) {
      if (!Answered(answer)) continue;
      if (answer.body == batch.TotalAnswer()) ++wins;
      if (answer.body == "Erro") ++errors;
    }
    if (wins != 1 || errors != 1) {
      Fail("race " + batch.coddh + ": answers '" + answers[0].body + "' and '" +
           answers[1].body + "'");
    }
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(batch.KeyStem(), 0) != 0) continue;
      if (name.ends_with(".xml") && ReadFile(entry.path()) == batch.FileContent()) found = true;
      else Fail("race " + batch.coddh + ": unexpected " + name);
    }
    if (!found) Fail("race " + batch.coddh + ": no .xml with the uploaded content");
  }
  std::cout << "race: " << batches << " batches, " << failures << " failures\n";
}

// One device per thread, each batch uploaded (again after no answer) and then
// confirmed (again only after no answer: once an answer may have been lost,
// the batch is never uploaded again). The log line of a batch is its coddh
// and the number of "Total do Lote" answers it received.
void Load(const Options& o) {
  const std::string url = o.Get("url"), prefix = RunPrefix();
  const int batches = o.Int("batches"), threads = o.Int("threads");
  std::ofstream log(o.Get("log"));
  std::mutex log_mutex;
  std::atomic<int> next{0}, confirmed{0}, lost{0};
  std::vector<std::jthread> devices;
  for (int t = 0; t < threads; ++t) {
    devices.emplace_back([&] {
      for (int n; (n = next.fetch_add(1)) < batches;) {
        const Batch batch = MakeBatch(prefix, n);
        bool uploaded = false;
        for (int i = 0; i < kUploadTries && !uploaded; ++i) {
          uploaded = Answered(Post(url, "/uploadxml", batch.Fields(true)));
          if (!uploaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int totals = 0;
        std::string last;
        for (int i = 0; uploaded && i < kVerifyTries; ++i) {
          const Answer answer = Post(url, "/xmlverify", batch.Fields(false));
          if (!Answered(answer)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
          }
          last = answer.body;
          if (answer.body == batch.TotalAnswer()) ++totals;
          else if (answer.body != "Erro") Fail("load " + batch.coddh + ": answer '" + answer.body + "'");
          break;
        }
        if (totals > 0) ++confirmed;
        else ++lost;
        std::lock_guard lock(log_mutex);
        log << batch.coddh << " " << batch.totallote << " " << totals << "\n";
      }
    });
  }
  devices.clear();
  std::cout << "load: " << batches << " batches, " << confirmed << " confirmed, " << lost
            << " without a confirmation answer\n";
}

// The store folder after a load: every confirmed batch exactly once as .xml
// with its content and never confirmed twice; no .xml with other content, no
// .dwl beside its .xml, no hidden entry.
void Check(const Options& o) {
  const fs::path dir = o.Get("dir");
  std::ifstream log(o.Get("log"));
  std::map<std::string, Batch> known;  // by key stem
  std::map<std::string, int> totals;
  std::string coddh, totallote;
  int count;
  while (log >> coddh >> totallote >> count) {
    const Batch batch{coddh, totallote};
    known.emplace(batch.KeyStem(), batch);
    totals[batch.KeyStem()] = count;
    if (count > 1) Fail("check " + coddh + ": confirmed " + std::to_string(count) + " times");
  }
  std::map<std::string, int> xml_files;
  std::vector<std::string> pending;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) {
      Fail("check: hidden entry " + name + " left in the store folder");
      continue;
    }
    const std::string stem = name.substr(0, kKeyHead.size() + 25);
    const auto it = known.find(stem);
    if (it == known.end()) {
      Fail("check: unknown file " + name);
    } else if (name.ends_with(".xml")) {
      ++xml_files[stem];
      if (ReadFile(entry.path()) != it->second.FileContent()) Fail("check: wrong content in " + name);
    } else if (name.ends_with(".dwl")) {
      pending.push_back(stem);
    } else {
      Fail("check: unexpected file " + name);
    }
  }
  for (const std::string& stem : pending) {
    if (xml_files.count(stem)) Fail("check: " + stem + " is both .dwl and .xml");
  }
  for (const auto& [stem, count] : totals) {
    if (count > 0 && xml_files[stem] != 1) {
      Fail("check: confirmed batch " + stem + " has " + std::to_string(xml_files[stem]) + " .xml files");
    }
  }
  std::cout << "check: " << known.size() << " batches, " << xml_files.size() << " confirmed on disk, "
            << pending.size() << " pending, " << failures << " failures\n";
}

// Reads the file at `arq` through one host again and again while the other
// host marks it as imported: the mark must fail with the sharing answer at
// least once, and every read that succeeds returns the whole file.
void Share(const Options& o) {
  const std::string reader = o.Get("read"), importer = o.Get("import"), arq = o.Get("arq");
  const size_t size = std::stoul(o.Get("size"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.Int("seconds"));
  const size_t slash = arq.rfind('\\');
  std::string renamed = arq.substr(slash + 1);
  for (size_t at; (at = renamed.find("TM")) != std::string::npos;) renamed.replace(at, 2, "TF");
  renamed = arq.substr(0, slash + 1) + renamed;
  const std::string refused = "N\xE3o foi poss\xEDvel renomear o arquivo: " + renamed;
  const std::string done = "Conclu\xED" "do: ";

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::jthread reading([&] {
    while (!stop) {
      const Answer answer = Post(reader, "/lerxml", Form({{"arq", arq}}));
      if (Answered(answer)) {
        ++reads;
        if (answer.body.size() != size) Fail("share: lerxml gave " + std::to_string(answer.body.size()) + " bytes");
      }
    }
  });
  int imports = 0;
  bool refused_seen = false;
  while (!refused_seen && std::chrono::steady_clock::now() < deadline) {
    if (reads == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const Answer answer = Post(importer, "/importarxml", Form({{"arquivoxml", arq}}));
    ++imports;
    if (Answered(answer) && answer.body == refused) {
      refused_seen = true;
    } else if (Answered(answer) && answer.body == done + renamed) {
      // Between two reads: mark it back and try again.
      const Answer back = Post(importer, "/importarxml", Form({{"arquivoxml", renamed}}));
      if (!Answered(back) || back.body != done + arq) Fail("share: marking back gave '" + back.body + "'");
    } else {
      Fail("share: importarxml gave " + answer.status_line + " '" + answer.body + "'");
      break;
    }
  }
  stop = true;
  reading.join();
  if (!refused_seen) Fail("share: no sharing answer in " + std::to_string(imports) + " marks");
  std::cout << "share: " << reads << " reads, " << imports << " marks, sharing answer "
            << (refused_seen ? "seen" : "not seen") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cluster_client race|load|check|share --name value ...\n";
    return 2;
  }
  Options options;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--")) {
      std::cerr << "bad argument " << name << "\n";
      return 2;
    }
    options.values[name.substr(2)] = argv[i + 1];
  }
  const std::string command = argv[1];
  try {
    if (command == "race") Race(options);
    else if (command == "load") Load(options);
    else if (command == "check") Check(options);
    else if (command == "share") Share(options);
    else throw std::runtime_error("unknown command " + command);
  } catch (const std::exception& e) {
    std::cerr << "cluster_client " << command << ": " << e.what() << "\n";
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
