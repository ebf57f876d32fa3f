// The support-database connection component of a web-module instance: an
// attachment to a Firebird server made with a user name and a password, which
// is all the login check needs. One instance per module; not thread-safe (an
// instance serves one request at a time). The connection stays open until
// Close or destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vok {

class TQuorIBDatabase {
 public:
  TQuorIBDatabase() = default;
  TQuorIBDatabase(const TQuorIBDatabase&) = delete;
  TQuorIBDatabase& operator=(const TQuorIBDatabase&) = delete;
  ~TQuorIBDatabase();

  // The database name in the server's notation ("host:path", Windows-1252),
  // handed to the client library as UTF-8 and otherwise unchanged.
  void SetDatabaseName(std::string name) { database_name_ = std::move(name); }
  const std::string& DatabaseName() const noexcept { return database_name_; }
  // "name=value" entries (Windows-1252); "user_name" and "password" are
  // understood, letter case of the name ignored.
  std::vector<std::string>& Params() noexcept { return params_; }

  // Attaches the database with the parameters, through the server only (a
  // name without a host is never opened by an embedded engine); an open
  // connection is closed first. Throws platform::Error with the client
  // library's message on failure, or when an entry is unknown or a value is
  // too long for the attachment's parameter block (255 bytes as UTF-8);
  // nothing stays open then. Waits at most 10 s for the server: a server
  // that has not finished the attach by then fails it, and the attach goes
  // on by itself, detaching whatever it opens; `hold` is kept until that
  // ends, so that a caller can count the attaches still under way.
  void Open(std::shared_ptr<void> hold = nullptr);
  // Detaches when attached, waiting at most as long as Open does (then the
  // detach goes on by itself, keeping `hold`); never throws.
  void Close(std::shared_ptr<void> hold = nullptr) noexcept;
  bool Connected() const noexcept { return handle_ != 0; }

  // Detaches every attached one of `databases` at once and waits for all
  // the detaches together, at most as long as Close waits for one (then
  // they go on by themselves): closing many connections to a server that no
  // longer answers costs one wait, not one each. Never throws.
  static void CloseAll(const std::vector<TQuorIBDatabase*>& databases) noexcept;

 private:
  std::string database_name_;
  std::vector<std::string> params_;
  uint32_t handle_ = 0;  // the client library's attachment handle (isc_db_handle)
};

}  // namespace vok
