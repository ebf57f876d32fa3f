// The admin listener of vok-httpd: GET /healthz, /readyz, /metrics and the
// status page on an address of its own (--admin-listen), so that the public
// address serves the extension's paths alone. One thread of its own serves
// it; Listen, Start and Stop are called from the controlling thread.
//
//   /             the status page (HTML), when a StatusPages is given
//   /status.json  the same figures as JSON
//   /healthz      200 "ok" while the process serves
//   /readyz       200 "ready", or 503 with a one-line reason from `not_ready`
//   /metrics      the process's counters in the Prometheus text format
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace host {

// The status page and its JSON (the StatusMonitor's), as the listener asks
// for them on its thread.
class StatusPages {
 public:
  virtual std::string Html() const = 0;
  virtual std::string Json() const = 0;

 protected:
  ~StatusPages() = default;
};

class AdminListener {
 public:
  // `not_ready` returns why the host cannot serve, or empty text when it
  // can; it is called on the listener's thread. `status`, when given, must
  // outlive the listener.
  AdminListener(std::string host, std::string port, std::function<std::string()> not_ready,
                const StatusPages* status = nullptr);
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Listens on the socket handed over for the admin listener, or else binds
  // the address (OpenListener). Returns false with `error` set when the
  // address cannot be resolved or bound.
  bool Listen(std::string& error);

  // Returns the bound address as "HOST:PORT" ("[V6]:PORT" for IPv6).
  std::string LocalAddress() const;

  // Starts serving on the listener's thread.
  void Start();

  // Closes every connection and joins the thread. Safe to call twice.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
