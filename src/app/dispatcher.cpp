/*
 * Routes each invocation by name to its command entry. A sync entry runs on the caller's thread;
 * any other entry runs as a pool task. Both use the state as loaded at dispatch, and the atomic
 * pointer lets set_state race with dispatch.
 */
#include "app/dispatcher.hpp"

#include "app/command_bodies.hpp"
#include "app/command_table.hpp"

namespace vorn {

Dispatcher::Dispatcher(AppHandle app, std::shared_ptr<WorkerPool> pool)
    : app_(std::move(app)), pool_(std::move(pool)) {}

void Dispatcher::set_state(std::shared_ptr<AppState> state) { state_.store(std::move(state)); }

std::shared_ptr<AppState> Dispatcher::state() const { return state_.load(); }

bool Dispatcher::dispatch(Invocation invocation) {
  const CommandDef* entry = find_command(invocation.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::sync) {
    // Before set_state this is empty, and the entry receives a null state.
    auto state = state_.load();
    auto answer = entry->run(invocation, app_, state.get());
    invocation.resolve(std::move(answer));
    return true;
  }
  // The task owns copies of what it needs, so it may outlive the dispatcher.
  pool_->submit([entry, app = app_, state = state_.load(), invocation = std::move(invocation)]() mutable {
    auto answer = entry->run(invocation, app, state.get());
    invocation.resolve(std::move(answer));
  });
  return true;
}

}  // namespace vorn
