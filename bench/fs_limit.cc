// The file system's own limit for order batches: in one process, N threads
// each do for T seconds what one batch costs on disk (a hidden temporary
// written with 4 KiB, renamed to the pending name, renamed without replacing
// to the confirmed name), with the same syncs the server makes in durable mode
// when --sync is given. Prints the batches per second on its first line.
//
//   fs_limit --dir DIR [--threads N] [--seconds T] [--sync] [--stores]
//
// --stores gives every thread its own folder DIR/s<i>; without it all threads
// share DIR. Folders are created when missing; the files are left behind.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string dir;
  int threads = 8;
  double seconds = 10;
  bool sync = false;
  bool stores = false;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fs_limit: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: fs_limit --dir DIR [--threads N] [--seconds T] [--sync] [--stores]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--dir") o.dir = value();
    else if (a == "--threads") o.threads = std::atoi(value().c_str());
    else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--sync") o.sync = true;
    else if (a == "--stores") o.stores = true;
    else Usage();
  }
  if (o.dir.empty() || o.threads < 1 || o.seconds <= 0) Usage();
  return o;
}

// Renames without replacing; where the file system lacks the flag, a hard
// link and an unlink give the same outcome.
void RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) Fail("renameat2 " + to);
  if (link(from.c_str(), to.c_str()) != 0) Fail("link " + to);
  if (unlink(from.c_str()) != 0) Fail("unlink " + from);
}

// One thread's loop; returns the number of batches it completed.
long Run(const Options& o, const std::string& folder, int id,
         std::chrono::steady_clock::time_point deadline) {
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + folder);
  int dir_fd = -1;
  if (o.sync) {
    dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) Fail("open " + folder);
  }
  std::string content(4094, 'x');
  content += "\r\n";
  long done = 0;
  char name[64];
  while (std::chrono::steady_clock::now() < deadline) {
    std::snprintf(name, sizeof name, "TM%02d%012ld", id, done);
    std::string base = folder + "/" + name;
    std::string temp = folder + "/." + name + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("open " + temp);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      Fail("write " + temp);
    if (o.sync && fsync(fd) != 0) Fail("fsync " + temp);
    if (close(fd) != 0) Fail("close " + temp);
    if (rename(temp.c_str(), (base + ".dwl").c_str()) != 0) Fail("rename " + base);
    RenameNoReplace(base + ".dwl", base + ".xml");
    if (o.sync && fsync(dir_fd) != 0) Fail("fsync " + folder);
    ++done;
  }
  if (dir_fd >= 0) close(dir_fd);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + o.dir);

  std::atomic<long> total{0};
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    std::string folder = o.stores ? o.dir + "/s" + std::to_string(i) : o.dir;
    threads.emplace_back([&, folder, i] { total += Run(o, folder, i, deadline); });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f batches/s (%ld batches, %d threads, %.2f s%s%s)\n", total / elapsed,
              total.load(), o.threads, elapsed, o.sync ? ", sync" : "",
              o.stores ? ", one folder per thread" : "");
  return 0;
}
