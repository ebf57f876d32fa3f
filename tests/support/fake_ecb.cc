/*
 * Plays the host's side of the extension interface for tests: it builds a control block around an
 * Exchange, lets the extension call back into it and records the answer in the same Exchange. Run
 * and Post go through WithControlBlock, whose callbacks find their Exchange again through ConnID.
 * Request fields have to be set before the run, since the control block points into their strings.
 * TempDrive supplies the file side, mapping Windows paths into a temporary folder that it makes
 * the platform's drive root.
 */
#include "tests/support/fake_ecb.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "platform/config.h"

namespace vok_test {
namespace {

// What ConnID points to during one run. read_offset is the first body byte not yet handed over; it
// starts behind the preloaded part.
struct Connection {
  Exchange* exchange;
  size_t read_offset;
};

Connection* Conn(VokConnection c) { return static_cast<Connection*>(c); }

VOK_BOOL GetVariable(VokConnection c, const char* name, char* buffer, uint32_t* size) {
  Exchange& ex = *Conn(c)->exchange;
  std::string value;
  std::string key = name;
  // Looked up first, so a test's own entry overrides the built-in values, even CONTENT_LENGTH when
  // announce_length is false.
  if (auto it = ex.variables.find(key); it != ex.variables.end()) {
    value = it->second;
  } else if (key == "CONTENT_LENGTH") {
    if (!ex.announce_length) return VOK_FALSE;
    value = std::to_string(ex.body.size());
  } else if (key == "SERVER_PROTOCOL") {
    value = "HTTP/1.1";
  } else if (key == "REQUEST_METHOD") {
    value = ex.method;
  } else if (key == "QUERY_STRING") {
    value = ex.query;
  } else {
    return VOK_FALSE;
  }
  // Sizes include the closing NUL: "HTTP/1.1" needs 9. A shorter buffer stays untouched and *size
  // returns the needed count.
  if (*size < value.size() + 1) {
    *size = static_cast<uint32_t>(value.size() + 1);
    return VOK_FALSE;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  *size = static_cast<uint32_t>(value.size() + 1);
  return VOK_TRUE;
}

VOK_BOOL Write(VokConnection c, const void* buffer, uint32_t* bytes) {
  Exchange& ex = *Conn(c)->exchange;
  ++ex.write_calls;
  // A failed call is counted in write_calls but leaves no size or bytes behind.
  if (ex.fail_writes) return VOK_FALSE;
  ex.body_bytes += *bytes;
  ex.write_sizes.push_back(*bytes);
  if (ex.store_body) ex.response_body.append(static_cast<const char*>(buffer), *bytes);
  return VOK_TRUE;
}

VOK_BOOL Read(VokConnection c, void* buffer, uint32_t* size) {
  Connection& conn = *Conn(c);
  // The hook runs before the body is looked at; it must not make the body shorter than
  // read_offset, or the subtraction below would wrap.
  if (conn.exchange->on_read) conn.exchange->on_read();
  const std::string& body = conn.exchange->body;
  size_t n = std::min<size_t>(*size, body.size() - conn.read_offset);
  std::memcpy(buffer, body.data() + conn.read_offset, n);
  conn.read_offset += n;
  *size = static_cast<uint32_t>(n);
  // The end of the body is also a success, with *size set to 0.
  return VOK_TRUE;
}

// Reads the file range of `t` as the host would send it.
VOK_BOOL Transmit(Exchange& ex, VokTransmitFile& t) {
  if (!ex.take_transmits) return VOK_FALSE;
  // Set before the simulated failure, so that a request taken and then broken off differs from one
  // refused.
  t.accepted = VOK_TRUE;
  ++ex.transmit_calls;
  if (ex.on_transmit) ex.on_transmit();
  if (ex.fail_writes) return VOK_FALSE;
  char chunk[65536];
  uint64_t at = t.offset;
  for (uint64_t left = t.length; left > 0;) {
    ssize_t n = pread(t.fd, chunk, static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk)),
                      static_cast<off_t>(at));
    // End of file or a read error ends the loop; for VOK_TRANSMIT_TO_END this is the only way out,
    // as `left` is never lowered then.
    if (n <= 0) break;
    if (ex.store_body) ex.response_body.append(chunk, static_cast<size_t>(n));
    ex.body_bytes += static_cast<uint64_t>(n);
    t.sent += static_cast<uint64_t>(n);
    at += static_cast<uint64_t>(n);
    if (left != VOK_TRANSMIT_TO_END) left -= static_cast<uint64_t>(n);
  }
  // A fixed range succeeds only when complete: length 100 with 60 bytes left in the file sends 60
  // and fails. t.sent is added to, not reset, so it has to come in as 0.
  return t.length == VOK_TRANSMIT_TO_END || t.sent == t.length ? VOK_TRUE : VOK_FALSE;
}

VOK_BOOL Support(VokConnection c, uint32_t request, void* buffer, uint32_t*, uint32_t*) {
  Exchange& ex = *Conn(c)->exchange;
  if (request == VOK_REQ_REFUSE_NO_MEMORY) {
    // A refusal can only replace the answer, so it is turned down once a header was sent.
    if (!ex.host_refuses || ex.header_calls > 0) return VOK_FALSE;
    ++ex.memory_refusals;
    return VOK_TRUE;
  }
  if (request == VOK_REQ_TRANSMIT_FILE) return Transmit(ex, *static_cast<VokTransmitFile*>(buffer));
  if (request != VOK_REQ_SEND_RESPONSE_HEADER) return VOK_FALSE;
  auto* header = static_cast<VokResponseHeader*>(buffer);
  // Counted and recorded even when fail_writes makes the call fail; a second header overwrites the
  // first, which only header_calls shows.
  ++ex.header_calls;
  ex.status.assign(header->status, header->status_len);
  ex.headers.assign(header->headers, header->headers_len);
  return ex.fail_writes ? VOK_FALSE : VOK_TRUE;
}

}  // namespace

void WithControlBlock(Exchange& ex, const std::function<void(VokControlBlock&)>& body) {
  size_t preload = std::min(ex.preload, ex.body.size());
  // With the default preload of 49152, a body of 60000 bytes leaves 10848 for Read. `conn` and
  // `ecb` live on this stack, so `body` must not keep pointers to them.
  Connection conn{&ex, preload};
  VokControlBlock ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = &conn;
  ecb.lpszMethod = ex.method.c_str();
  ecb.lpszQueryString = ex.query.c_str();
  ecb.lpszPathInfo = ex.path.c_str();
  ecb.cbTotalBytes = static_cast<uint32_t>(ex.body.size());
  ecb.cbAvailable = static_cast<uint32_t>(preload);
  // Points at the whole body; cbAvailable alone marks how much counts as handed over.
  ecb.lpbData = reinterpret_cast<const unsigned char*>(ex.body.data());
  ecb.lpszContentType = "application/x-www-form-urlencoded";
  ecb.GetServerVariable = GetVariable;
  ecb.WriteClient = Write;
  ecb.ReadClient = Read;
  ecb.ServerSupportFunction = Support;
  body(ecb);
  ex.status_code = ecb.dwHttpStatusCode;
}

void Run(Exchange& ex) {
  WithControlBlock(ex, [&ex](VokControlBlock& ecb) { ex.result = HttpExtensionProc(&ecb); });
}

Exchange Post(std::string_view path, std::string_view body) {
  Exchange ex;
  ex.path = path;
  ex.body = body;
  Run(ex);
  return ex;
}

std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    // Unsigned, because a negative char would be invalid for isalnum and as an index into kHex.
    // Byte 0xE7 becomes "%E7".
    for (unsigned char ch : value) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
  }
  return out;
}

std::string Wire(const Exchange& ex) {
  return ex.status + "\r\n" + ex.headers + ex.response_body;
}

TempDrive::TempDrive() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vok-drive-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // Drives C: and D: exist, as on the machine the system serves; other drives
  // and shares are made by the tests that need them.
  std::filesystem::create_directory(root_ / "c");
  std::filesystem::create_directory(root_ / "d");
  platform::Config config;
  config.drive_root = root_.string();
  config.sync = false;
  platform::SetConfig(config);
}

TempDrive::~TempDrive() {
  std::error_code ignored;
  // Gives the owner access to the root again in case a test took it away, since removal would fail
  // otherwise. The error_code overloads keep both calls from throwing file system errors out of
  // the destructor.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempDrive::Host(std::string_view win_path) const {
  std::string p(win_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && p[1] == ':') {
    // "D:\x" and "D:x" both give <root>/d/x: the substring starts behind the slash if there is
    // one, since an absolute right side would replace root_.
    return root_ / std::string(1, static_cast<char>(std::tolower(p[0]))) / p.substr(p.size() > 2 && p[2] == '/' ? 3 : 2);
  }
  return root_ / "c" / (p.starts_with('/') ? p.substr(1) : p);
}

void TempDrive::WriteSettings(std::string_view text) const {
  WriteFile("C:\\VOK\\VOK.Net\\Config\\VOK.Config", text);
}

void TempDrive::WriteFile(std::string_view win_path, std::string_view content) const {
  std::filesystem::path host = Host(win_path);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDrive::ReadFile(std::string_view win_path) const {
  std::ifstream in(Host(win_path), std::ios::binary);
  // Keeps a file that cannot be opened apart from an empty one, which gives "".
  if (!in) return "<absent>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> TempDrive::HostNames(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_ / relative)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vok_test
