// The support-database connection component of a web-module instance. One
// instance per module; not thread-safe (an instance serves one request at a
// time). The connection stays open until Close or destruction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok {

class TQuorIBDatabase {
 public:
  TQuorIBDatabase() = default;
  TQuorIBDatabase(const TQuorIBDatabase&) = delete;
  TQuorIBDatabase& operator=(const TQuorIBDatabase&) = delete;
  ~TQuorIBDatabase();

  // The database name in the server's notation ("host:path"), passed unchanged.
  void SetDatabaseName(std::string name) { database_name_ = std::move(name); }
  // "name=value" entries; "user_name" and "password" are understood.
  std::vector<std::string>& Params() noexcept { return params_; }

  // Attaches the database with the parameters. Throws platform::Error with the
  // client library's message on failure; nothing stays open then.
  void Open();
  // Detaches when attached; never throws.
  void Close() noexcept;
  bool Connected() const noexcept { return handle_ != 0; }

 private:
  std::string database_name_;
  std::vector<std::string> params_;
  uint32_t handle_ = 0;  // the client library's attachment handle
};

}  // namespace vok
