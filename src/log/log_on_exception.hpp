#pragma once
// The completion of a spawned coroutine that nobody awaits: a normal ending passes in silence,
// an exception that escapes the coroutine is written to the log instead of being dropped.

#include <exception>

namespace zephlin::log {

// Logs "coroutine ended by an exception" at error level, with the exception's what() as the
// error field and `task` as the task field. Does nothing for a null e.
void LogException(const char* task, std::exception_ptr e);

// A co_spawn completion handler that calls LogException; a coroutine's result, if it has one,
// is ignored. `task` names the coroutine and must outlive it (a string literal).
inline auto LogOnException(const char* task) {
  return [task](std::exception_ptr e, auto&&...) {
    if (e) LogException(task, e);
  };
}

}  // namespace zephlin::log
