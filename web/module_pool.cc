#include "web/module_pool.h"

#include <utility>
#include <vector>

namespace vok {

ModulePool::~ModulePool() {
  std::vector<TQuorIBDatabase*> databases;
  try {
    for (const auto& module : idle_) databases.push_back(&module->DBVOK);
  } catch (...) {
    // Without the list each instance closes its own connection as it goes.
  }
  TQuorIBDatabase::CloseAll(databases);
}

std::unique_ptr<TWM1> ModulePool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (in_use_ >= kMaxModules) throw ServerBusyError();
    ++in_use_;
    if (!idle_.empty()) {
      std::unique_ptr<TWM1> module = std::move(idle_.front());
      idle_.pop_front();
      return module;
    }
  }
  // The slot is reserved; the new instance is built outside the lock so that
  // a slow construction holds up no other request.
  try {
    return std::make_unique<TWM1>();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --in_use_;
    throw;
  }
}

void ModulePool::Release(std::unique_ptr<TWM1> module) noexcept {
  std::lock_guard lock(mutex_);
  --in_use_;
  // Should the idle list fail to grow, the instance is dropped instead (it
  // is destroyed with the parameter, after the lock is released).
  try {
    if (module) idle_.push_back(std::move(module));
  } catch (...) {
  }
}

size_t ModulePool::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

ModulePool& GlobalModulePool() {
  static ModulePool pool;
  return pool;
}

}  // namespace vok
