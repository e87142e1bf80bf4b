/*
 * Turns an exception pointer into one error record, rethrowing it to reach its text, since an
 * exception_ptr gives no direct access to the object it holds.
 */
#include "log/log_on_exception.hpp"

#include <stdexcept>

#include "log/log.hpp"
#include "log/texts.hpp"

namespace zephlin::log {

void LogException(const char* task, std::exception_ptr e) {
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = texts::kUnknownException;
  }
  Root().With(std::string(texts::kTaskKey), task).WithError(Error::New(what)).Error(texts::kCoroutineEnded);
}

}  // namespace zephlin::log
