// The pool of web-module instances: at most kMaxModules in use at once, idle
// ones reused first-in first-out, a new one built when none is idle. One mutex,
// held only while an instance is taken or put back; any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/adaptive_mutex.h"
#include "platform/errors.h"
#include "web/uwm.h"

namespace vok {

// The refusal when every instance is in use.
class ServerBusyError : public platform::Error {
 public:
  ServerBusyError()
      : Error("Maximum number of concurrent connections exceeded.  "
              "Please try again later") {}
  const char* KindName() const noexcept override { return "ServerBusyError"; }
};

class ModulePool {
 public:
  static constexpr size_t kMaxModules = 32;

  ModulePool() = default;
  // Destroys the idle instances; their database connections are closed all
  // at once (TQuorIBDatabase::CloseAll), so a server that no longer answers
  // holds the unload for one wait, not for one per instance.
  ~ModulePool();
  ModulePool(const ModulePool&) = delete;
  ModulePool& operator=(const ModulePool&) = delete;

  // Returns the instance idle longest, or a new one when none is idle. Throws
  // ServerBusyError when kMaxModules are in use, and whatever building a TWM1
  // throws (std::bad_alloc, ...); the pool is unchanged then.
  std::unique_ptr<TWM1> Acquire();

  // Puts `module` back at the end of the idle list.
  void Release(std::unique_ptr<TWM1> module) noexcept;

  // Returns the number of instances in use.
  size_t InUse() const;

 private:
  mutable platform::AdaptiveMutex mutex_;
  std::deque<std::unique_ptr<TWM1>> idle_;
  size_t in_use_ = 0;
};

// Returns the pool of the library, destroyed (with every idle instance) when
// the library is unloaded.
ModulePool& GlobalModulePool();

// Holds an instance for the length of one request and puts it back on exit.
class ModuleLease {
 public:
  ModuleLease(ModulePool& pool, std::unique_ptr<TWM1> module)
      : pool_(pool), module_(std::move(module)) {}
  ~ModuleLease() { pool_.Release(std::move(module_)); }
  ModuleLease(const ModuleLease&) = delete;
  ModuleLease& operator=(const ModuleLease&) = delete;

  TWM1& module() const noexcept { return *module_; }

 private:
  ModulePool& pool_;
  std::unique_ptr<TWM1> module_;
};

}  // namespace vok
