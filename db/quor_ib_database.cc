#include "db/quor_ib_database.h"

#include <ibase.h>

#include <dlfcn.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "platform/errors.h"

namespace vok {
namespace {

static_assert(sizeof(isc_db_handle) == sizeof(uint32_t),
              "the attachment handle is kept as a 32-bit number");

// A server that does not answer releases the worker after this many seconds.
constexpr int kConnectTimeoutSeconds = 5;

// The client library bounds only the wait for the server's first answer; a
// server that answers that and then falls silent would hold the caller for
// ever (and the library spins meanwhile). So every call to the server runs on
// a thread of its own, and the caller stops waiting after this long: longer
// than the connect timeout, and than the server's own delay of a refused
// login (about 8 s), so that the answers of a working server always arrive.
constexpr std::chrono::seconds kServerCallDeadline{10};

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

void Detach(isc_db_handle handle) noexcept {
  ISC_STATUS_ARRAY status{};
  // A connection the server already dropped cannot be detached; it is gone
  // either way.
  isc_detach_database(status, &handle);
}

// A thread left behind in the client library must never find the library
// unloaded beneath it: once one is left, this library stays loaded until the
// process ends.
void KeepLibraryLoaded() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) && info.dli_fname) {
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
      }
    });
  } catch (...) {
  }
}

// One attach, shared by the caller and the thread that makes it.
struct AttachCall {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  isc_db_handle handle = 0;
  std::string error;
  std::shared_ptr<void> hold;
};

void RunAttach(const std::shared_ptr<AttachCall>& call, const std::string& name,
               const ParameterBlock& dpb) {
  ISC_STATUS_ARRAY status{};
  isc_db_handle handle = 0;
  std::string error;
  if (isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle,
                          dpb.size(), dpb.data()) != 0 ||
      handle == 0) {
    error = StatusText(status);
    handle = 0;
  }
  std::shared_ptr<void> hold;
  {
    std::lock_guard<std::mutex> lock(call->mutex);
    if (!call->abandoned) {
      call->handle = handle;
      call->error = std::move(error);
      call->done = true;
      call->done_changed.notify_one();
      return;
    }
    hold = std::move(call->hold);
  }
  // Nobody waits for this connection any more.
  if (handle != 0) Detach(handle);
}

// Detaches every one of `handles`, each on a thread of its own, and waits
// for all of them together up to the call deadline; a detach still under way
// then goes on by itself, keeping `hold`. The detach is a call to the server
// too: waited for as long as an attach.
void DetachAll(const std::vector<uint32_t>& handles, std::shared_ptr<void> hold) noexcept {
  if (handles.empty()) return;
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_changed;
    size_t left = 0;
  };
  size_t started = 0;
  std::shared_ptr<Pending> pending;
  try {
    pending = std::make_shared<Pending>();
    pending->left = handles.size();
    for (; started < handles.size(); ++started) {
      std::thread([handle = handles[started], pending, hold]() mutable {
        Detach(handle);
        hold.reset();
        const std::lock_guard<std::mutex> lock(pending->mutex);
        if (--pending->left == 0) pending->done_changed.notify_one();
      }).detach();
    }
  } catch (...) {
    // No thread to be had: the rest detached here, unbounded, as the library does it.
    for (size_t i = started; i < handles.size(); ++i) Detach(handles[i]);
    if (!pending) return;
    const std::lock_guard<std::mutex> lock(pending->mutex);
    pending->left -= handles.size() - started;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done_changed.wait_for(lock, kServerCallDeadline, [&] { return pending->left == 0; })) {
    KeepLibraryLoaded();
  }
}

}  // namespace

TQuorIBDatabase::~TQuorIBDatabase() { Close(); }

void TQuorIBDatabase::Open(std::shared_ptr<void> hold) {
  Close(hold);
  ParameterBlock dpb = BuildParameterBlock(params_);
  std::string name = platform::Cp1252ToUtf8(database_name_);
  if (name.size() > SHRT_MAX) throw platform::Error("database name too long");

  auto call = std::make_shared<AttachCall>();
  call->hold = std::move(hold);
  std::thread(RunAttach, call, std::move(name), std::move(dpb)).detach();

  std::unique_lock<std::mutex> lock(call->mutex);
  if (!call->done_changed.wait_for(lock, kServerCallDeadline, [&] { return call->done; })) {
    call->abandoned = true;
    KeepLibraryLoaded();
    throw platform::Error("the database server did not answer in time");
  }
  // The caller's hold ends with the caller, before Open returns.
  std::shared_ptr<void> caller_hold = std::move(call->hold);
  if (call->handle == 0) throw platform::Error(call->error);
  handle_ = call->handle;
}

void TQuorIBDatabase::Close(std::shared_ptr<void> hold) noexcept {
  if (handle_ == 0) return;
  const isc_db_handle handle = handle_;
  handle_ = 0;
  DetachAll({handle}, std::move(hold));
}

void TQuorIBDatabase::CloseAll(const std::vector<TQuorIBDatabase*>& databases) noexcept {
  std::vector<uint32_t> handles;
  try {
    for (TQuorIBDatabase* db : databases) {
      if (db == nullptr || db->handle_ == 0) continue;
      handles.push_back(db->handle_);
      db->handle_ = 0;
    }
  } catch (...) {
    // No memory for the list: each is closed by itself.
    for (TQuorIBDatabase* db : databases) {
      if (db) db->Close();
    }
    for (uint32_t handle : handles) Detach(handle);
    return;
  }
  DetachAll(handles, nullptr);
}

}  // namespace vok
