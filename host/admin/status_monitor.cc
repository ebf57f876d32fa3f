#include "host/admin/status_monitor.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "host/admin/admin_metrics.h"
#include "host/common/version.h"
#include "host/server/metrics.h"

namespace host {

using Steady = std::chrono::steady_clock;

void RefusalHistory::Add(Steady::time_point at, Figures figures) {
  samples_.push_back(Sample{at, std::move(figures)});
  while (samples_.size() > 1 && samples_[1].at <= at - kRefusalWindow) samples_.pop_front();
}

RefusalHistory::Figures RefusalHistory::Since(Steady::time_point now, const Figures& current,
                                              std::chrono::seconds& covered) const {
  const Sample* base = samples_.empty() ? nullptr : &samples_.front();
  for (const Sample& s : samples_) {
    if (s.at <= now - kRefusalWindow) base = &s;
  }
  covered = std::chrono::duration_cast<std::chrono::seconds>(
      base ? std::min<Steady::duration>(now - base->at, kRefusalWindow) : Steady::duration{});
  Figures rise;
  for (const auto& [kind, n] : current) {
    uint64_t before = 0;
    if (base) {
      for (const auto& [k, m] : base->figures) {
        if (k == kind) before = m;
      }
    }
    rise.emplace_back(kind, n - std::min(n, before));
  }
  return rise;
}

StatusMonitor::StatusMonitor(const std::string& drive_root, const std::string& settings,
                             std::function<std::string()> not_ready, Steady::duration interval,
                             StoreActivity& activity)
    : not_ready_(std::move(not_ready)), interval_(interval), activity_(activity) {
  ConfigureStoreScan(drive_root, settings);
  // The time zone is read here, before the threads that ask for local times
  // run; later reads then find it read and change nothing.
  tzset();
  // The stores of the settings have their rows before the server serves
  // anyone, not only once the first scan has ended.
  activity_.SetNamedStores(StoreCodes(), std::chrono::system_clock::now());
}

StatusMonitor::~StatusMonitor() { Stop(); }

void StatusMonitor::SetAddresses(std::string listen, std::string admin) {
  listen_ = std::move(listen);
  admin_ = std::move(admin);
}

// The figures the refusal window covers: each refusal kind of the host,
// the 503 answers of every cause, the failed login checks.
RefusalHistory::Figures StatusMonitor::Figures() {
  const Metrics& metrics = ProcessMetrics();
  RefusalHistory::Figures figures;
  for (const auto& [kind, n] : metrics.RefusalCounts()) figures.emplace_back(std::string(kind), n);
  figures.emplace_back("answers_503", metrics.AnswersWithStatus(503));
  figures.emplace_back("login_checks_failed", ProcessAdminMetrics().LoginChecksFailed());
  return figures;
}

void StatusMonitor::Start() {
  {
    std::lock_guard lock(mutex_);
    refusals_.Add(Steady::now(), Figures());
  }
  thread_ = std::thread([this] { Run(); });
}

void StatusMonitor::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancel_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusMonitor::Run() {
  pthread_setname_np(pthread_self(), "vok-status");
  // The scan yields the processors to the requests: this thread alone runs
  // at the lowest priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    ScanLimits limits;
    limits.cancel = &cancel_;
    auto scan = std::make_shared<ScanResult>(ScanStores(std::chrono::system_clock::now(), limits));
    ProcessAdminMetrics().Scanned(scan->Failed(), scan->took);
    // The stores of the settings keep their rows, whatever codes clients
    // send; a settings file that could not be read changes none.
    if (scan->error.empty()) {
      std::vector<std::string> named;
      named.reserve(scan->stores.size());
      for (const StoreFolderScan& store : scan->stores) named.push_back(store.store);
      activity_.SetNamedStores(named, std::chrono::system_clock::now());
    }
    auto figures = Figures();
    lock.lock();
    latest_ = std::move(scan);
    refusals_.Add(Steady::now(), std::move(figures));
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

StatusView StatusMonitor::View() const {
  StatusView view;
  view.version = kVersion;
  view.now = std::chrono::system_clock::now();
  view.started = started_;
  view.listen = listen_;
  view.admin = admin_;
  view.not_ready = not_ready_ ? not_ready_() : std::string();
  view.refresh = std::chrono::duration_cast<std::chrono::seconds>(interval_);
  if (view.refresh.count() < 1) view.refresh = std::chrono::seconds(1);
  view.activity = activity_.Today(view.now, view.all);

  // The refusals since the newest sample at least a window old, up to now.
  auto figures = Figures();
  std::lock_guard lock(mutex_);
  view.scan = latest_;
  view.refusals = refusals_.Since(Steady::now(), figures, view.refusal_window);
  return view;
}

}  // namespace host
