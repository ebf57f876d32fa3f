// The fixed-rate batch load of figures 1 and 2: batches offered at a steady
// rate whatever the server's answers do (an open loop), so that two servers
// are compared at the same load rather than each at its own maximum. Each
// batch is figure 1's: an upload and its confirmation pipelined on one
// connection (ours: POST /uploadxml and /xmlverify of a distinct batch; dav:
// PUT of the same XML text to <name>.dwl and MOVE to <name>.xml with
// "Overwrite: F"), sent on the first connection of its thread with nothing in
// flight. A batch's latency runs from the moment it was due, not from when a
// connection was free for it, so a server that falls behind pays for the
// wait too.
//
//   fixed_rate --port P --rate BATCHES_PER_S --peer ours|dav --target STORE|FOLDER
//              [--layout one|many] [--threads N] [--connections C] [--seconds T]
//
// Prints "RESULT offered_per_s=.. batches_per_s=.. p50_ms=.. p99_ms=.. errors=.."
// and, for the first wrong answers, "ANSWER STATUS BODY" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int port = 0;
  double rate = 1000;
  bool ours = true;
  std::string target;
  bool many = false;
  int threads = 8;
  int connections = 32;
  double seconds = 10;
};

// About 4 KiB of order XML in Windows-1252, as batch.lua makes it.
std::string BatchXml() {
  std::vector<std::string> parts = {
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?>",
      "<lote versao=\"2.1\" representante=\"1234\" loja=\"VELDOR\">",
      "  <pedido numero=\"000001\" cliente=\"004711\" emissao=\"01/02/2024\" condicao=\"30/60/90\">",
      "    <observacao>Entregar na recep\xe7\xe3o, ap\xf3s as 14h &amp; ligar antes</observacao>",
  };
  auto joined = [&parts] {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "\r\n" : "") + parts[i];
    return text;
  };
  for (int n = 1; joined().size() < 4060; ++n) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "    <item seq=\"%03d\" produto=\"789%010d\" qtd=\"%d\" preco=\"%d,%02d\" desc=\"0,00\"/>", n,
                  n * 7919, n % 12 + 1, n * 3 % 100, n % 100);
    parts.push_back(line);
  }
  parts.push_back("  </pedido>");
  parts.push_back("</lote>");
  return joined();
}

// application/x-www-form-urlencoded: letters, digits and "-._*" stay, a blank
// becomes "+", every other byte "%XX".
std::string FormEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string Request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One answer read off a connection: status and body, once complete.
struct Answer {
  int status = 0;
  std::string body;
};

// Takes one complete answer from the front of `in`; false while it is not whole.
bool TakeAnswer(std::string& in, Answer& answer) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = in.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.status = std::atoi(in.c_str() + 9);
  size_t pos = end + 4;
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    std::string body;
    for (;;) {
      size_t line = in.find("\r\n", pos);
      if (line == std::string::npos) return false;
      size_t size = std::strtoul(in.c_str() + pos, nullptr, 16);
      if (size == 0) {
        if (in.size() < line + 4) return false;
        pos = line + 4;
        break;
      }
      if (in.size() < line + 2 + size + 2) return false;
      body.append(in, line + 2, size);
      pos = line + 2 + size + 2;
    }
    answer.body = body;
  } else {
    size_t length = 0;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    if (in.size() < pos + length) return false;
    answer.body = in.substr(pos, length);
    pos += length;
  }
  in.erase(0, pos);
  return true;
}

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  size_t out_sent = 0;
  bool busy = false;
  Clock::time_point due;
  int answers = 0;
  bool ok = true;
  Answer first_wrong;
};

struct Totals {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  long completed = 0;
  long errors = 0;
  std::vector<std::string> samples;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One load thread: its share of the rate over its connections.
void RunThread(const Settings& s, int id, int connections, Clock::time_point start, Clock::time_point stop,
               Totals& totals) {
  std::string target = s.target;
  if (s.many) target += s.ours ? std::to_string(id) : "/t" + std::to_string(id);
  const std::string xml = BatchXml();
  const std::string store = FormEncode(target), xmldata = FormEncode(xml);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  long counter = 0;
  auto batch = [&] {
    char key[32];
    std::snprintf(key, sizeof key, "%02d%015ld", id, ++counter);
    if (s.ours) {
      std::string fields = "loja=" + store + "&tag=TM0001&representante=1234&coddh=" + key + "&totallote=00012345";
      return Request("POST", "/uploadxml", form, fields + "&xmldata=" + xmldata) +
             Request("POST", "/xmlverify", form, fields);
    }
    std::string name = target + "/" + key;
    return Request("PUT", name + ".dwl", "Content-Type: application/xml\r\n", xml + "\r\n") +
           Request("MOVE", name + ".dwl",
                   "Destination: http://127.0.0.1:" + std::to_string(s.port) + name + ".xml\r\nOverwrite: F\r\n",
                   "");
  };

  int epoll = epoll_create1(0);
  std::vector<Connection> conns(static_cast<size_t>(connections));
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = Connect(s.port);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &event);
  }
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(s.threads / s.rate));
  // Offset the threads' schedules so that they do not all send at once.
  Clock::time_point next = start + interval * id / s.threads;
  std::deque<Clock::time_point> waiting;  // batches due with no connection free
  std::vector<double> latencies;
  long completed = 0;
  long errors = 0;
  std::vector<std::string> samples;

  auto flush = [&](Connection& c) {
    while (c.out_sent < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      c.out_sent += static_cast<size_t>(n);
    }
  };
  auto send_batch = [&](Connection& c, Clock::time_point due) {
    c.out = batch();
    c.out_sent = 0;
    c.busy = true;
    c.due = due;
    c.answers = 0;
    c.ok = true;
    flush(c);
  };
  auto free_connection = [&]() -> Connection* {
    for (auto& c : conns) {
      if (!c.busy) return &c;
    }
    return nullptr;
  };

  while (Clock::now() < stop) {
    // Send what is due.
    for (auto now = Clock::now(); next <= now && next < stop; next += interval) waiting.push_back(next);
    while (!waiting.empty()) {
      Connection* c = free_connection();
      if (c == nullptr) break;
      send_batch(*c, waiting.front());
      waiting.pop_front();
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    epoll_event events[64];
    int ready = epoll_wait(epoll, events, 64, static_cast<int>(std::clamp<long>(wait, 0, 10)));
    for (int e = 0; e < ready; ++e) {
      Connection& c = conns[events[e].data.u64];
      if (events[e].events & EPOLLOUT) flush(c);
      if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      char buffer[65536];
      for (;;) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        c.in.append(buffer, static_cast<size_t>(n));
      }
      Answer answer;
      while (c.busy && TakeAnswer(c.in, answer)) {
        ++c.answers;
        bool good = s.ours ? (c.answers == 1 ? answer.status == 200 && answer.body.empty()
                                             : answer.status == 200 && answer.body.rfind("Total do Lote: ", 0) == 0)
                           : answer.status >= 200 && answer.status < 300;
        if (!good && c.ok) {
          c.ok = false;
          c.first_wrong = answer;
        }
        if (c.answers < 2) continue;
        c.busy = false;
        if (c.ok) {
          ++completed;
          latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.due).count());
        } else {
          ++errors;
          if (samples.size() < 3) {
            samples.push_back(std::to_string(c.first_wrong.status) + " " + c.first_wrong.body.substr(0, 120));
          }
        }
        if (!waiting.empty()) {
          send_batch(c, waiting.front());
          waiting.pop_front();
        }
      }
    }
  }
  // Batches still due or in flight at the end count as answered late: their
  // wait so far is their latency.
  auto end = Clock::now();
  for (auto& c : conns) {
    if (c.busy) latencies.push_back(std::chrono::duration<double, std::milli>(end - c.due).count());
    close(c.fd);
  }
  for (auto due : waiting) latencies.push_back(std::chrono::duration<double, std::milli>(end - due).count());
  close(epoll);
  std::lock_guard lock(totals.mutex);
  totals.latencies_ms.insert(totals.latencies_ms.end(), latencies.begin(), latencies.end());
  totals.errors += errors;
  totals.completed += completed;
  for (auto& sample : samples) {
    if (totals.samples.size() < 5) totals.samples.push_back(sample);
  }
}

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") s.port = std::atoi(value.c_str());
    else if (flag == "--rate") s.rate = std::atof(value.c_str());
    else if (flag == "--peer") s.ours = value == "ours";
    else if (flag == "--target") s.target = value;
    else if (flag == "--layout") s.many = value == "many";
    else if (flag == "--threads") s.threads = std::atoi(value.c_str());
    else if (flag == "--connections") s.connections = std::atoi(value.c_str());
    else if (flag == "--seconds") s.seconds = std::atof(value.c_str());
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (s.port == 0 || s.target.empty() || s.rate <= 0 || s.threads < 1 || s.connections < s.threads) {
    std::fprintf(stderr,
                 "usage: fixed_rate --port P --rate BATCHES_PER_S --peer ours|dav --target STORE|FOLDER "
                 "[--layout one|many] [--threads N] [--connections C] [--seconds T]\n");
    return 2;
  }
  Totals totals;
  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < s.threads; ++t) {
    int share = s.connections / s.threads + (t < s.connections % s.threads ? 1 : 0);
    threads.emplace_back(RunThread, std::cref(s), t + 1, share, start, stop, std::ref(totals));
  }
  for (auto& t : threads) t.join();
  double p50 = Percentile(totals.latencies_ms, 50), p99 = Percentile(totals.latencies_ms, 99);
  std::printf("RESULT offered_per_s=%.1f batches_per_s=%.1f p50_ms=%.3f p99_ms=%.3f errors=%ld\n", s.rate,
              static_cast<double>(totals.completed) / s.seconds, p50, p99, totals.errors);
  for (auto& sample : totals.samples) std::printf("ANSWER %s\n", sample.c_str());
  return 0;
}
