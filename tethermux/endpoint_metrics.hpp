#pragma once
// The counters the endpoints move (session manager, peer loops).

#include <string>

#if __has_include("tethermux/metrics/metrics.hpp")
#include "tethermux/metrics/metrics.hpp"
#else
namespace zephlin::tethermux::metrics {
void IncSMTotalAddWS(const std::string& clientKey, bool peer);
void IncSMTotalRemoveWS(const std::string& clientKey, bool peer);
void IncSMTotalAddPeerAttempt(const std::string& peer);
void IncSMTotalPeerConnected(const std::string& peer);
}  // namespace zephlin::tethermux::metrics
#endif
