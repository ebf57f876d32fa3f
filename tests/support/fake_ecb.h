// Test doubles for the extension interface: a control block that records what
// the extension sends, and a temporary drive root with a settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/vok_extension.h"

namespace vok_test {

// One request as the host would hand it over, and what came back.
struct Exchange {
  // Request.
  std::string path;
  std::string method = "POST";
  std::string query;
  std::string body;
  size_t preload = 48 * 1024;  // bytes handed over in lpbData; the rest via ReadClient
  bool announce_length = true;  // CONTENT_LENGTH present
  std::map<std::string, std::string> variables;  // extra server variables
  bool fail_writes = false;     // WriteClient reports a gone client
  std::function<void()> on_read;  // called at the start of every ReadClient
  bool store_body = true;       // false: WriteClient bytes are only counted
  bool host_refuses = true;     // the host takes VOK_REQ_REFUSE_NO_MEMORY
  // True: the transmit-file request is taken, its bytes read from the file
  // and recorded as WriteClient bytes are (not as a write call); false: it
  // is refused, as by a host without it.
  bool take_transmits = false;
  std::function<void()> on_transmit;  // called as a taken transmit request begins

  // Answer.
  uint32_t result = 0;          // HttpExtensionProc's return value
  uint32_t status_code = 0;     // dwHttpStatusCode
  std::string status;           // status string of the header call
  std::string headers;          // header block of the header call
  std::string response_body;    // every WriteClient byte
  uint64_t body_bytes = 0;      // WriteClient bytes accepted, stored or not
  std::vector<uint32_t> write_sizes;  // the byte count of every WriteClient call
  int header_calls = 0;
  int memory_refusals = 0;      // VOK_REQ_REFUSE_NO_MEMORY calls the host took
  int write_calls = 0;
  int transmit_calls = 0;       // transmit requests taken
};

// Runs `exchange` through HttpExtensionProc and fills in its answer.
void Run(Exchange& exchange);

// Calls `body` with a control block for `exchange` (as Run hands to
// HttpExtensionProc), for driving the request and answer objects directly;
// the answer fields of `exchange` record what is sent through it.
void WithControlBlock(Exchange& exchange,
                      const std::function<void(VokControlBlock&)>& body);

// Shorthand: POSTs `body` to `path`.
Exchange Post(std::string_view path, std::string_view body);

// Returns a form-encoded body of the pairs ("%XX" for every byte outside
// letters, digits and "-_.~", "+" for a blank).
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Returns "<status>\r\n<headers><body>", the answer as one text for comparisons.
std::string Wire(const Exchange& exchange);

// A fresh drive root under the temporary folder, made the platform's drive
// root with the settings file at its mapped fixed path; its drives C: and D:
// exist. Removed afterwards.
class TempDrive {
 public:
  TempDrive();
  ~TempDrive();
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Host path of a Windows path under this root ("D:\\x" -> <root>/d/x).
  std::filesystem::path Host(std::string_view win_path) const;
  // Writes the settings file (Windows-1252 text, as given).
  void WriteSettings(std::string_view text) const;
  // Writes a file at a Windows path, creating its folders.
  void WriteFile(std::string_view win_path, std::string_view content) const;
  // Returns the content of the file at a Windows path, or "<absent>".
  std::string ReadFile(std::string_view win_path) const;
  // Returns the sorted names in the host folder `relative` to the root ("d/Pedidos").
  std::vector<std::string> HostNames(const std::string& relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace vok_test
