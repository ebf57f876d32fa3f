// A device's upload and confirmation timed, first alone and then while one
// hostile-client attack runs, with the server's resident memory sampled from
// /proc throughout. On 127.0.0.1 only.
//
//   attack_load --port P --pid PID --attack NAME [--seconds T] [--file-body FORM]
//
// Prints one line: NAME quiet_p99_ms attacked_p99_ms peak_resident_kib failures.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/hostile/attacks.h"

int main(int argc, char** argv) {
  int port = 0, seconds = 10;
  pid_t pid = 0;
  std::string attack, file_body = "arq=D%3A%5CPedidos%5CVELDOR%5Cgrande.xml";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--pid") pid = std::atoi(argv[i + 1]);
    else if (flag == "--attack") attack = argv[i + 1];
    else if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (flag == "--file-body") file_body = argv[i + 1];
  }
  if (port <= 0 || pid <= 0 || attack.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: attack_load --port P --pid PID --attack NAME [--seconds T] [--file-body FORM]\n");
    return 2;
  }
  // The device alone, as long as the attack will run.
  hostile::Watch quiet(pid, port);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  quiet.Stop();
  // The device during the attack.
  hostile::Watch attacked(pid, port);
  if (!hostile::RunAttack(attack, port, seconds, file_body)) {
    std::fprintf(stderr, "unknown attack %s\n", attack.c_str());
    return 2;
  }
  attacked.Stop();
  std::printf("%s %.2f %.2f %llu %d\n", attack.c_str(), quiet.quantile_ms(0.99), attacked.quantile_ms(0.99),
              static_cast<unsigned long long>(std::max(quiet.peak_kib(), attacked.peak_kib())),
              quiet.failures() + attacked.failures());
  return 0;
}
