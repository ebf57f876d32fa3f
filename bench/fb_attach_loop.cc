// The bare cost of the support login check: N threads, each attaching and
// detaching the same database with a user name and password for T seconds
// through the client library. Prints the checks per second on its first line;
// a failed attach stops the program with the server's message.
//
//   fb_attach_loop --database DB --user U --password P [--threads N] [--seconds T]
#include <ibase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string database, user, password;
  int threads = 8;
  double seconds = 10;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: fb_attach_loop --database DB --user U --password P"
               " [--threads N] [--seconds T]\n");
  std::exit(2);
}

void AddParam(std::string& dpb, char tag, const std::string& value) {
  dpb += tag;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

[[noreturn]] void FailWith(const ISC_STATUS* status) {
  char text[512];
  const ISC_STATUS* cursor = status;
  std::fprintf(stderr, "fb_attach_loop: attach failed:");
  while (fb_interpret(text, sizeof text, &cursor) > 0) std::fprintf(stderr, " %s", text);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

long Run(const Options& o, std::chrono::steady_clock::time_point deadline) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  AddParam(dpb, isc_dpb_user_name, o.user);
  AddParam(dpb, isc_dpb_password, o.password);
  long done = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ISC_STATUS_ARRAY status;
    isc_db_handle db = 0;
    if (isc_attach_database(status, 0, o.database.c_str(), &db,
                            static_cast<short>(dpb.size()), dpb.data()))
      FailWith(status);
    isc_detach_database(status, &db);
    ++done;
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--database") o.database = v;
    else if (a == "--user") o.user = v;
    else if (a == "--password") o.password = v;
    else if (a == "--threads") o.threads = std::atoi(v.c_str());
    else if (a == "--seconds") o.seconds = std::atof(v.c_str());
    else Usage();
  }
  if (o.database.empty() || o.threads < 1 || o.seconds <= 0) Usage();

  std::atomic<long> total{0};
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back([&] { total += Run(o, deadline); });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f checks/s (%ld attach and detach, %d threads, %.2f s)\n", total / elapsed,
              total.load(), o.threads, elapsed);
  return 0;
}
