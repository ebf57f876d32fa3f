// The host's request framing: Beast's request parser as the host sets it up
// (its header limit, no body limit, the body read into a buffer), fed the
// input in pieces whose sizes come from the input's first bytes, as the
// network would cut it. The parser must end in a request, a clean error or
// a wish for more bytes, and never hand out more body than it was given.
//
// Debian's Boost 1.81 asserts in the chunk parser when an empty chunked
// body's last bytes arrive one read at a time (fixed upstream, Beast PR
// #2861); that one assertion is passed over here so that the target keeps
// looking for others. Every other Boost assertion aborts.
#define BOOST_ENABLE_ASSERT_HANDLER

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/beast/http.hpp>

#include "tests/fuzz/fuzz_check.h"

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "basic_parser.ipp")) return;
  std::fprintf(stderr, "%s:%ld: %s: assertion %s failed\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function,
                          char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion %s failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost

namespace {

namespace http = boost::beast::http;

// The host's header limit.
constexpr uint32_t kHeaderLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes: the step of the pieces (1 to 256 bytes) and whether
  // it varies.
  const size_t step = 1 + data[0];
  const bool varying = data[1] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kHeaderLimit);
  char body[4096];
  uint64_t body_bytes = 0;

  // What has arrived and is not yet taken by the parser, as the host's
  // connection buffer holds it.
  std::string pending;
  size_t fed = 0;
  size_t piece = 0;
  while (!parser.is_done()) {
    const bool body_offered = parser.is_header_done();
    if (body_offered) {
      parser.get().body().data = body;
      parser.get().body().size = sizeof body;
    }
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    FUZZ_CHECK(used <= pending.size());
    pending.erase(0, used);
    if (body_offered) body_bytes += sizeof body - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec && ec != http::error::need_more) return 0;  // a clean refusal
    if (!ec && used > 0) continue;
    if (fed == input.size()) {
      // The stream ends here: the parser says whether that completes the
      // request (as the host's reads do, only once it has seen a byte).
      if (parser.got_some()) parser.put_eof(ec);
      break;
    }
    const size_t n = std::min(input.size() - fed, varying ? 1 + (step * ++piece) % 97 : step);
    pending.append(input.substr(fed, n));
    fed += n;
  }
  FUZZ_CHECK(body_bytes <= input.size());
  if (parser.is_done() && parser.content_length()) {
    FUZZ_CHECK(body_bytes == *parser.content_length());
  }
  return 0;
}
