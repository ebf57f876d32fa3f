// The cost of a request's form fields inside the extension: for bodies an
// attacker and a device would send, the most heap in use at once and the time
// of the check and the six lookups of an upload, ours beside a peer that
// decodes every entry into a record first (the usual form parser). Prints one
// line per body with both figures and the ratio ours/peer.
//
//   form_fields [MiB]     size of the large bodies, default 63
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/heap_peak.h"
#include "web/form.h"

namespace {

constexpr const char* kNames[] = {"loja", "tag", "representante", "coddh", "totallote", "xmldata"};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The peer: every entry decoded into a name/value record, then looked up.
size_t Peer(std::string_view text) {
  std::vector<std::pair<std::optional<std::string>, std::string>> fields;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string entry;
    for (size_t i = start; i < end; ++i) {
      if (text[i] == '+') {
        entry += ' ';
      } else if (text[i] == '%' && i + 2 < end) {
        entry += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
        i += 2;
      } else {
        entry += text[i];
      }
    }
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      fields.emplace_back(std::nullopt, std::move(entry));
    } else {
      fields.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    start = end + 1;
  }
  size_t total = 0;
  for (const char* name : kNames) {
    for (const auto& [field, value] : fields) {
      if (field && *field == name) {
        std::string copy = value;
        total += copy.size();
        break;
      }
    }
  }
  return total;
}

size_t Ours(std::string_view text) {
  vok::CheckFormText(text);
  size_t total = 0;
  for (const char* name : kNames) {
    if (auto value = vok::FindFormField(text, name)) total += value->size();
  }
  return total;
}

struct Figure {
  double ms;
  double peak_mib;
};

template <typename Run>
Figure Measure(std::string_view text, Run run) {
  const long long start = heap_peak::Start();
  const auto t0 = std::chrono::steady_clock::now();
  volatile size_t sink = run(text);
  (void)sink;
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          static_cast<double>(heap_peak::peak.load() - start) / (1 << 20)};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = static_cast<size_t>(argc > 1 ? std::atoi(argv[1]) : 63) << 20;
  std::string upload = "loja=VELDOR&tag=TM0001&representante=1234&coddh=20261222000153001"
                       "&totallote=00012345&xmldata=";
  for (size_t i = 0; upload.size() < (1u << 20); ++i) upload += "%3Citem%3E" + std::to_string(i) + "%3C%2Fitem%3E";
  std::string empty_named;
  while (empty_named.size() < size) empty_named += "a=&";
  const std::pair<const char*, std::string> bodies[] = {
      {"device upload, 1 MiB", upload},
      {"only &", std::string(size, '&')},
      {"a=& repeated", empty_named},
      {"one large field", "xmldata=" + std::string(size, 'x')},
  };
  std::printf("%-22s %12s %12s %7s %12s %12s %7s\n", "body", "peer MiB", "ours MiB", "ratio",
              "peer ms", "ours ms", "ratio");
  for (const auto& [name, body] : bodies) {
    const Figure peer = Measure(body, Peer);
    const Figure ours = Measure(body, Ours);
    std::printf("%-22s %12.1f %12.1f %7.3f %12.1f %12.1f %7.3f\n", name, peer.peak_mib,
                ours.peak_mib, ours.peak_mib / peer.peak_mib, peer.ms, ours.ms, ours.ms / peer.ms);
  }
}
