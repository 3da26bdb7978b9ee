#pragma once
// The one command handler: matches the name, extracts arguments, runs a
// synchronous body inline or an asynchronous one on the worker pool, and
// resolves the invocation exactly once.
#include <atomic>
#include <memory>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/worker_pool.hpp"

namespace vorn {

class Dispatcher {
 public:
  Dispatcher(AppHandle app, std::shared_ptr<WorkerPool> pool);

  // Setup hands the state over once; until then commands taking "st" fail.
  void set_state(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> state() const;
  const AppHandle& app() const { return app_; }

  // False when the name is none of the 72 commands (the invocation is left unresolved).
  bool dispatch(Invocation invocation);

 private:
  AppHandle app_;
  std::shared_ptr<WorkerPool> pool_;
  std::atomic<std::shared_ptr<AppState>> state_;
};

}  // namespace vorn
