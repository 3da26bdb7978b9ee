#pragma once
// Calls a command through the real dispatcher and waits for its one answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.hpp"

namespace vorn::testing {

inline CommandResult invoke(Dispatcher& dispatcher, std::string command, Json args = Json::object(),
                            std::string window = "main") {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  Invocation inv{std::move(command), std::move(args), false, Caller{std::move(window), true},
                 [promise](CommandResult r) { promise->set_value(std::move(r)); }};
  if (!dispatcher.dispatch(std::move(inv))) return fail("not dispatched");
  // Only a guard against a hang: a command moving 100 MiB takes a minute on a busy machine.
  if (answer.wait_for(std::chrono::minutes(10)) != std::future_status::ready) return fail("no answer in 10 minutes");
  return answer.get();
}

}  // namespace vorn::testing
