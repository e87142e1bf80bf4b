/*
 * Keeps ten labelled counters in memory and turns them into Prometheus text. A count goes from a
 * free function, which checks the switch, to the accessor of its counter family, and ends as an
 * addition to a map keyed by the label values. The families are built during static
 * initialisation, but DefaultRegistry().Render() shows them only after Register() has put them in
 * the registry. Label values are matched to label names by position alone, so the free functions
 * must pass them in the order the accessors declare. Rendering takes the registry's lock first and
 * then a family's lock, while counting takes just the family's.
 */
#include "mux/metrics.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "mux/texts.hpp"

namespace zephlin::mux::metrics {

namespace {

// Read at static initialisation, before any thread runs.
std::atomic<bool> g_enabled{SwitchFromEnv(std::getenv(texts::kPrometheusMetricsEnv))};

// Label values are written between double quotes, so a quote or newline left as it is would end
// the value or the line early. The value a"b comes out as a\"b, and a backslash is doubled so that
// it isn't read as the start of an escape.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Help text isn't quoted in the exposition format, so double quotes stay as they are. A raw
// newline would end the HELP line and leave the rest to be parsed as something else.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Infinity and NaN are spelled out by hand because fmt would write "inf" and "nan", not the
// spellings used here.
std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// The object is never deleted, so the references given out and the raw pointers in the registry
// stay valid even while other statics are destroyed at exit.
CounterVec& Make(const char* name, const char* help, std::vector<std::string> labels) {
  // Families live for the whole process.
  return *new CounterVec(std::string(texts::kMetricPrefix) + name, help, std::move(labels));
}

}  // namespace

// The null test comes first because getenv returns null for an unset variable and strcmp must not
// be given one. The match is exact: "TRUE" and "1" both leave the switch off.
bool SwitchFromEnv(const char* value) { return value != nullptr && std::strcmp(value, "true") == 0; }
// Relaxed order is enough because the flag publishes no other data; a thread may just notice a
// change slightly late.
bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }
void SetEnabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void CounterVec::Add(const std::vector<std::string>& values, double amount) {
  // Counters only go up.
  if (!(amount >= 0)) return;
  std::lock_guard lock(mu_);
  if (values.size() == labels_.size()) {
    values_[values] += amount;
    return;
  }
  // Brings the key to exactly one value per label, which Render relies on. With three labels,
  // {"k", "tcp"} becomes {"k", "tcp", ""}, and a fourth value would be cut off.
  std::vector<std::string> v(values.begin(),
                             values.begin() + std::min(values.size(), labels_.size()));
  v.resize(labels_.size());
  values_[v] += amount;
}

// Looks the values up as given, without the padding or cutting that Add does, so pass one value
// per label. Using find keeps a query from creating a label set.
double CounterVec::Value(const std::vector<std::string>& values) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(values);
  return it == values_.end() ? 0 : it->second;
}

std::size_t CounterVec::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

// The heading is built before locking because the name and help don't change after construction.
// The map keeps its keys sorted, so label sets come out in a stable order, as lines like
// name{clientkey="a",peer="true"} 3.
std::string CounterVec::Render() const {
  std::string out = fmt::format("# HELP {} {}\n# TYPE {} counter\n", name_, EscapeHelp(help_), name_);
  std::lock_guard lock(mu_);
  for (const auto& [values, v] : values_) {
    out += name_;
    if (!labels_.empty()) {
      out += '{';
      for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (i) out += ',';
        // The index is within bounds because Add stores no key whose length differs from labels_.
        out += fmt::format("{}=\"{}\"", labels_[i], EscapeLabel(values[i]));
      }
      out += '}';
    }
    out += ' ';
    out += FormatValue(v);
    out += '\n';
  }
  return out;
}

// Stores the pointer without taking ownership, so the family must outlive the registry. The check
// and the insertion share one lock, so two threads can't both add the same name.
Error Registry::Register(CounterVec* c) {
  std::lock_guard lock(mu_);
  for (auto* f : families_) {
    if (f->Name() == c->Name()) {
      return Error::New(fmt::format(texts::kDuplicateMetric, c->Name()));
    }
  }
  families_.push_back(c);
  return {};
}

bool Registry::Registered(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (auto* f : families_) {
    if (f->Name() == name) return true;
  }
  return false;
}

std::size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return families_.size();
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (auto* f : families_) out += f->Render();
  return out;
}

Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

CounterVec& TotalAddWS() {
  static CounterVec& c = Make(texts::kAddWsName, texts::kAddWsHelp, {"clientkey", "peer"});
  return c;
}
CounterVec& TotalRemoveWS() {
  static CounterVec& c = Make(texts::kRemoveWsName, texts::kRemoveWsHelp, {"clientkey", "peer"});
  return c;
}
CounterVec& TotalAddConnections() {
  static CounterVec& c = Make(texts::kAddConnectionsName, texts::kAddConnectionsHelp, {"clientkey", "proto", "addr"});
  return c;
}
CounterVec& TotalRemoveConnections() {
  static CounterVec& c = Make(texts::kRemoveConnectionsName, texts::kRemoveConnectionsHelp, {"clientkey", "proto", "addr"});
  return c;
}
CounterVec& TotalTransmitBytes() {
  static CounterVec& c = Make(texts::kTransmitBytesName, texts::kTransmitBytesHelp, {"clientkey"});
  return c;
}
CounterVec& TotalTransmitErrorBytes() {
  static CounterVec& c = Make(texts::kTransmitErrorBytesName, texts::kTransmitErrorBytesHelp, {"clientkey"});
  return c;
}
CounterVec& TotalReceiveBytes() {
  static CounterVec& c = Make(texts::kReceiveBytesName, texts::kReceiveBytesHelp, {"clientkey"});
  return c;
}
CounterVec& TotalPeerAttempt() {
  static CounterVec& c = Make(texts::kPeerAttemptName, texts::kPeerAttemptHelp, {"peer"});
  return c;
}
CounterVec& TotalPeerConnected() {
  static CounterVec& c = Make(texts::kPeerConnectedName, texts::kPeerConnectedHelp, {"peer"});
  return c;
}
CounterVec& TotalPeerDisconnected() {
  static CounterVec& c = Make(texts::kPeerDisconnectedName, texts::kPeerDisconnectedHelp, {"peer"});
  return c;
}

namespace {
// The counters are made at process start whether the switch is on or not.
[[maybe_unused]] const bool g_made = [] {
  // An accessor builds its family on its first call, and later calls return the same object, so it
  // does no harm if another static initialiser got there earlier.
  TotalAddWS(); TotalRemoveWS(); TotalAddConnections(); TotalRemoveConnections();
  TotalTransmitBytes(); TotalTransmitErrorBytes(); TotalReceiveBytes();
  TotalPeerAttempt(); TotalPeerConnected(); TotalPeerDisconnected();
  return true;
}();
}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (CounterVec* c : {&TotalAddWS(), &TotalRemoveWS(), &TotalAddConnections(),
                          &TotalRemoveConnections(), &TotalTransmitBytes(),
                          &TotalTransmitErrorBytes(), &TotalReceiveBytes(), &TotalPeerAttempt(),
                          &TotalPeerConnected(), &TotalPeerDisconnected()}) {
      // An error here means the default registry already holds a family of that name, and the
      // process stops rather than run with a counter missing from the output.
      if (auto err = DefaultRegistry().Register(c)) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        std::abort();
      }
    }
  });
}

// The flag becomes the text "true" or "false" in the second label, so one client key can have two
// separate counts.
void IncSMTotalAddWS(const std::string& clientKey, bool peer) {
  if (!Enabled()) return;
  TotalAddWS().Inc({clientKey, peer ? "true" : "false"});
}
void IncSMTotalRemoveWS(const std::string& clientKey, bool peer) {
  if (!Enabled()) return;
  TotalRemoveWS().Inc({clientKey, peer ? "true" : "false"});
}
void IncSMTotalAddConnectionsForWS(const std::string& clientKey, const std::string& proto,
                                   const std::string& addr) {
  if (!Enabled()) return;
  TotalAddConnections().Inc({clientKey, proto, addr});
}
void IncSMTotalRemoveConnectionsForWS(const std::string& clientKey, const std::string& proto,
                                      const std::string& addr) {
  if (!Enabled()) return;
  TotalRemoveConnections().Inc({clientKey, proto, addr});
}
// The amount is a double, which keeps whole byte totals exact up to 2^53. CounterVec::Add drops a
// negative amount.
void AddSMTotalTransmitBytesOnWS(const std::string& clientKey, double amount) {
  if (!Enabled()) return;
  TotalTransmitBytes().Add({clientKey}, amount);
}
void AddSMTotalTransmitErrorBytesOnWS(const std::string& clientKey, double amount) {
  if (!Enabled()) return;
  TotalTransmitErrorBytes().Add({clientKey}, amount);
}
void AddSMTotalReceiveBytesOnWS(const std::string& clientKey, double amount) {
  if (!Enabled()) return;
  TotalReceiveBytes().Add({clientKey}, amount);
}
void IncSMTotalAddPeerAttempt(const std::string& peer) {
  if (!Enabled()) return;
  TotalPeerAttempt().Inc({peer});
}
void IncSMTotalPeerConnected(const std::string& peer) {
  if (!Enabled()) return;
  TotalPeerConnected().Inc({peer});
}

}  // namespace zephlin::mux::metrics
