/*
 * Reports an answered request and looks up the server variables an extension may ask for, both
 * from the state the request has gathered. Log feeds the metrics first, then the observer, then
 * the access log, each later step under its own condition. Variable tries a fixed table of names
 * before it searches the parsed header.
 */
#include "host/server/request_state.h"

#include <cctype>
#include <utility>

namespace host {

void RequestState::Log(int code, uint64_t bytes) const {
  ProcessMetrics().Answered(action, code, body_length, bytes, std::chrono::steady_clock::now() - started);
  // A HEAD request is counted in the metrics but not shown to the observer.
  if (!head && conn.server.observer) {
    conn.server.observer->Answered(AnsweredRequest{path_info, body, code, answer_head, bytes});
  }
  if (!conn.server.log.enabled()) return;
  const auto& fields = parser.get().base();
  AccessRecord record;
  record.remote_addr = client_addr;
  record.request_line = method + " " + target + " " + protocol;
  record.status = code;
  record.body_bytes = bytes;
  record.referer = std::string(fields[http::field::referer]);
  record.user_agent = std::string(fields[http::field::user_agent]);
  conn.server.log.Write(record);
}

// Returns false with value untouched when the name is unknown or the request lacks that header.
bool RequestState::Variable(std::string_view name, std::string& value) const {
  using Getter = std::string (*)(const RequestState&);
  static const std::pair<std::string_view, Getter> kVariables[] = {
      {"REQUEST_METHOD", [](const RequestState& r) { return r.method; }},
      {"QUERY_STRING", [](const RequestState& r) { return r.query; }},
      {"PATH_INFO", [](const RequestState& r) { return r.path_info; }},
      {"URL", [](const RequestState& r) { return r.url; }},
      {"CONTENT_LENGTH", [](const RequestState& r) { return std::to_string(r.body_length); }},
      {"CONTENT_TYPE", [](const RequestState& r) { return r.content_type; }},
      {"SERVER_PROTOCOL", [](const RequestState& r) { return r.protocol; }},
      {"REMOTE_ADDR", [](const RequestState& r) { return r.client_addr; }},
      {"REMOTE_HOST", [](const RequestState& r) { return r.client_addr; }},
      {"REMOTE_PORT", [](const RequestState& r) { return r.conn.remote_port; }},
      {"SERVER_PORT", [](const RequestState& r) { return r.conn.local_port; }},
      {"HTTPS", [](const RequestState& r) { return std::string(r.conn.stream.tls() ? "on" : "off"); }},
      {"SERVER_PORT_SECURE", [](const RequestState& r) { return std::string(r.conn.stream.tls() ? "1" : "0"); }},
      {"SERVER_SOFTWARE", [](const RequestState&) { return std::string(kServerName); }},
  };
  for (const auto& [key, getter] : kVariables) {
    if (name == key) {
      value = getter(*this);
      return true;
    }
  }
  // HTTP_<NAME>: the request header NAME, "_" standing for "-"; repeated
  // headers joined with ", ".
  if (!name.starts_with("HTTP_") || name.size() == 5) return false;
  std::string_view wanted = name.substr(5);
  bool found = false;
  for (const auto& field : parser.get().base()) {
    std::string_view field_name = field.name_string();
    if (field_name.size() != wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i) {
      // Only the header's side is mapped, so HTTP_USER_AGENT finds User-Agent, while
      // HTTP_USER-AGENT finds nothing.
      char c = field_name[i] == '-' ? '_' : field_name[i];
      same = std::toupper(static_cast<unsigned char>(c)) == std::toupper(static_cast<unsigned char>(wanted[i]));
    }
    if (!same) continue;
    // The first match clears what the caller left in value; later ones append, so two X-Tag
    // headers a and b give "a, b".
    if (found) value += ", ";
    else value.clear();
    value += std::string(field.value());
    found = true;
  }
  return found;
}

}  // namespace host
