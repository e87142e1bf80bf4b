#pragma once
// The multiplexer's counters in the Prometheus data model: counter vectors with labels in a
// small registry of our own that renders the text exposition format. Off unless
// KARVEL_PROMETHEUS_METRICS is exactly "true" at process start; off, a count costs one branch.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"

namespace zephlin::mux::metrics {

// A counter vector: one monotonic float counter per label set, made at zero on first use.
// Thread-safe.
class CounterVec {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labels);
  // The values must match the label names in number (extra values are ignored, missing ones
  // are empty).
  void Add(const std::vector<std::string>& values, double amount);
  void Inc(const std::vector<std::string>& values) { Add(values, 1); }
  // The current value for a label set; 0 for one never counted.
  double Value(const std::vector<std::string>& values) const;
  // Number of label sets counted so far.
  std::size_t Size() const;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  // The text exposition of this family (HELP, TYPE and one line per label set).
  std::string Render() const;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;
};

// An ordered set of counter families, by full name.
class Registry {
 public:
  // Refuses a second family of the same name.
  Error Register(CounterVec* c);
  bool Registered(const std::string& name) const;
  std::size_t Size() const;
  // The text exposition format of every family, in registration order.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<CounterVec*> families_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// The switch. Read from the environment once, at the first query, unless SetEnabled ran first
// (process start, tests).
bool Enabled();
void SetEnabled(bool on);
// The switch value an environment text gives: exactly "true" turns it on.
bool SwitchFromEnv(const char* value);

// Registers the ten counters with the default registry (once; later calls do nothing).
void Register();

// The ten counters; they exist whether the switch is on or not.
CounterVec& TotalAddWS();
CounterVec& TotalRemoveWS();
CounterVec& TotalAddConnections();
CounterVec& TotalRemoveConnections();
CounterVec& TotalTransmitBytes();
CounterVec& TotalTransmitErrorBytes();
CounterVec& TotalReceiveBytes();
CounterVec& TotalPeerAttempt();
CounterVec& TotalPeerConnected();
CounterVec& TotalPeerDisconnected();

void IncSMTotalAddWS(const std::string& clientKey, bool peer);
void IncSMTotalRemoveWS(const std::string& clientKey, bool peer);
void IncSMTotalAddConnectionsForWS(const std::string& clientKey, const std::string& proto,
                                   const std::string& addr);
void IncSMTotalRemoveConnectionsForWS(const std::string& clientKey, const std::string& proto,
                                      const std::string& addr);
void AddSMTotalTransmitBytesOnWS(const std::string& clientKey, double amount);
void AddSMTotalTransmitErrorBytesOnWS(const std::string& clientKey, double amount);
void AddSMTotalReceiveBytesOnWS(const std::string& clientKey, double amount);
void IncSMTotalAddPeerAttempt(const std::string& peer);
void IncSMTotalPeerConnected(const std::string& peer);

}  // namespace zephlin::mux::metrics
