#include "log/log_on_exception.hpp"

#include <stdexcept>

#include "log/log.hpp"

namespace zephlin::log {

void LogException(const char* task, std::exception_ptr e) {
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  Root().With("task", task).WithError(Error::New(what)).Error("coroutine ended by an exception");
}

}  // namespace zephlin::log
