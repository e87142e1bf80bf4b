#pragma once
// The reporting task of server mode: the number of connected tunnel clients as a gauge.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "stats/statsd.hpp"

namespace zephlin::stats {

// Starts a coroutine on the sender's executor that logs "Starting active connections
// monitoring" and then, every `interval`, sends the gauge "<service>.ActiveConnections" with
// count(). Returns at once; the task runs until the sender is closed or the io_context stops.
// count() runs on an io thread and must not block beyond a short lock.
void StartActiveConnectionsMonitoring(std::shared_ptr<StatsSender> sender, std::function<std::size_t()> count,
                                      std::chrono::nanoseconds interval = std::chrono::seconds(10),
                                      std::string service = ProcessSettings().service);

}  // namespace zephlin::stats
