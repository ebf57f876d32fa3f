#include "db/quor_ib_database.h"

#include <ibase.h>

#include <climits>
#include <cstddef>
#include <string_view>

#include "platform/encoding.h"
#include "platform/errors.h"

namespace vok {
namespace {

static_assert(sizeof(isc_db_handle) == sizeof(uint32_t),
              "the attachment handle is kept as a 32-bit number");

// A server that does not answer releases the worker after this many seconds.
constexpr int kConnectTimeoutSeconds = 5;

// Only the remote provider: with the embedded engine in the list, a name
// without a host would open the file directly, and the embedded engine checks
// no password at all.
constexpr std::string_view kProvidersConfig = "Providers=Remote";

// The database parameter block of one attachment.
class ParameterBlock {
 public:
  ParameterBlock() { bytes_.push_back(static_cast<char>(isc_dpb_version1)); }

  // Adds a text item. Throws platform::Error when the value does not fit the
  // block's one-byte length; a credential is never cut short.
  void AddText(char item, std::string_view value, std::string_view what) {
    if (value.size() > UCHAR_MAX) {
      throw platform::Error("database parameter " + std::string(what) +
                            " is longer than 255 bytes");
    }
    bytes_.push_back(item);
    bytes_.push_back(static_cast<char>(value.size()));
    bytes_.append(value);
  }

  void AddFlag(char item) {
    bytes_.push_back(item);
    bytes_.push_back(0);
  }

  // Adds a four-byte number, least significant byte first.
  void AddNumber(char item, uint32_t value) {
    bytes_.push_back(item);
    bytes_.push_back(4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
  }

  const char* data() const noexcept { return bytes_.data(); }
  short size() const noexcept { return static_cast<short>(bytes_.size()); }

 private:
  std::string bytes_;
};

bool NameIs(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// The block for the parameters: credentials as UTF-8 (and said to be so),
// the connect timeout and the provider restriction.
ParameterBlock BuildParameterBlock(const std::vector<std::string>& params) {
  ParameterBlock dpb;
  dpb.AddFlag(isc_dpb_utf8_filename);
  for (const std::string& entry : params) {
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string value =
        eq == std::string::npos ? std::string() : platform::Cp1252ToUtf8(entry.substr(eq + 1));
    if (NameIs(name, "user_name")) {
      dpb.AddText(isc_dpb_user_name, value, "user_name");
    } else if (NameIs(name, "password")) {
      dpb.AddText(isc_dpb_password, value, "password");
    } else {
      throw platform::Error("unknown database parameter " + std::string(name));
    }
  }
  dpb.AddNumber(isc_dpb_connect_timeout, kConnectTimeoutSeconds);
  dpb.AddText(isc_dpb_config, kProvidersConfig, "config");
  return dpb;
}

// Returns the client library's messages of a failed call, one per line.
std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  char buffer[1024];
  const ISC_STATUS* cursor = status;
  while (fb_interpret(buffer, sizeof buffer, &cursor) > 0) {
    if (!text.empty()) text += '\n';
    text += buffer;
  }
  return text.empty() ? std::string("database attach failed") : text;
}

}  // namespace

TQuorIBDatabase::~TQuorIBDatabase() { Close(); }

void TQuorIBDatabase::Open() {
  Close();
  ParameterBlock dpb = BuildParameterBlock(params_);
  std::string name = platform::Cp1252ToUtf8(database_name_);
  if (name.size() > SHRT_MAX) throw platform::Error("database name too long");

  ISC_STATUS_ARRAY status{};
  isc_db_handle handle = 0;
  if (isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle,
                          dpb.size(), dpb.data()) != 0 ||
      handle == 0) {
    throw platform::Error(StatusText(status));
  }
  handle_ = handle;
}

void TQuorIBDatabase::Close() noexcept {
  if (handle_ == 0) return;
  ISC_STATUS_ARRAY status{};
  isc_db_handle handle = handle_;
  isc_detach_database(status, &handle);
  // A connection the server already dropped cannot be detached; it is gone
  // either way.
  handle_ = 0;
}

}  // namespace vok
