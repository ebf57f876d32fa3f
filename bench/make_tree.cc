// Lays out the tree of the listing benchmark: FILES empty files spread evenly
// over FOLDERS sub-folders of DIR, half of them ending in ".xml" and the rest
// in ".dwl" and ".txt". Prints the number of ".xml" files made.
//
//   make_tree DIR [--folders N] [--files N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "make_tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long folders = 1000, files = 100000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--folders" || a == "--files") && i + 1 < argc) {
      (a == "--folders" ? folders : files) = std::atol(argv[++i]);
    } else if (dir.empty() && a[0] != '-') {
      dir = a;
    } else {
      std::fprintf(stderr, "usage: make_tree DIR [--folders N] [--files N]\n");
      return 2;
    }
  }
  if (dir.empty() || folders < 1 || files < 0) return 2;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + dir);

  static const char* const kEndings[] = {".xml", ".dwl", ".xml", ".txt"};
  long xml = 0;
  for (long f = 0; f < folders; ++f) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "/P%04ld", f);
    std::string path = dir + folder;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + path);
    // Files f, f + folders, f + 2 * folders, ... go into folder f.
    for (long n = f; n < files; n += folders) {
      const char* ending = kEndings[n % 4];
      char name[64];
      std::snprintf(name, sizeof name, "/TM%09ld%s", n, ending);
      std::string file = path + name;
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) Fail("open " + file);
      close(fd);
      if (ending[1] == 'x') ++xml;
    }
  }
  std::printf("%ld\n", xml);
  return 0;
}
