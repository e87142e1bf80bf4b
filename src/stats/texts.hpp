#pragma once
// The fixed texts of statistics reporting: the environment it reads, what it sends to the
// statsd agent and what it logs. Texts with {} are format strings; const char* where a text is
// joined with + or handed on as a C string.

#include <string_view>

namespace zephlin::stats::texts {

// Environment variables and the values of those unset or empty.
inline constexpr const char* kStatsdHostVar = "VELMOR_PLATFORM_STATSD_HOST";
inline constexpr const char* kStatsdPortVar = "VELMOR_PLATFORM_STATSD_PORT";
inline constexpr const char* kFlushIntervalVar = "STATS_FLUSH_INTERVAL";
inline constexpr const char* kInstanceIdVar = "VELMOR_INSTANCE_ID";
inline constexpr const char* kServiceVersionVar = "VELMOR_SERVICE_VERSION";
inline constexpr const char* kEnvironmentVar = "VELMOR_ENV";
inline constexpr const char* kEnvironmentTypeVar = "VELMOR_ENVTYPE";
inline constexpr const char* kDeploymentIdVar = "VELMOR_DEPLOYMENT_ID";
inline constexpr const char* kGroupVar = "VELMOR_GROUP";
inline constexpr const char* kStackNameVar = "VELMOR_STACK_NAME";
inline constexpr const char* kRegionVar = "VELMOR_AWS_REGION";
inline constexpr const char* kServiceVar = "VELMOR_SERVICE";
inline constexpr std::string_view kDefaultStatsdHost = "0.0.0.0";
inline constexpr std::string_view kDefaultStatsdPort = "8125";
inline constexpr std::string_view kDefaultFlushInterval = "1s";
inline constexpr std::string_view kDefaultLocal = "local";  // instance id, environment and its type
inline constexpr std::string_view kDefaultGroup = "WebServer";
inline constexpr std::string_view kDefaultService = "tunnel";

// The common tags' names, each followed by its value.
inline constexpr const char* kInstanceIdTag = "instance_id:";
inline constexpr const char* kServiceVersionTag = "velmor_service_version:";
inline constexpr const char* kRegionTag = "region:";
inline constexpr const char* kEnvironmentTag = "environment:";
inline constexpr const char* kEnvironmentTypeTag = "environment_type:";
inline constexpr const char* kGroupTag = "velmor_group:";
inline constexpr const char* kDeploymentIdTag = "deployment_id:";
inline constexpr const char* kStackNameTag = "stack_name:";

// Metrics: a service's metric name, the gauge line and the mark before its tags.
inline constexpr std::string_view kServiceMetric = "{}.{}";
inline constexpr std::string_view kActiveConnectionsMetric = "ActiveConnections";
inline constexpr std::string_view kGaugeLine = "{}:{:f}|g";
inline constexpr std::string_view kTagsMark = "|#";

// Tasks, as named in the report of an escaping exception.
inline constexpr const char* kMonitorTask = "active connections monitor";
inline constexpr const char* kFlushLoopTask = "statsd flush loop";

// Log records and errors.
inline constexpr std::string_view kMonitoringStarts = "Starting active connections monitoring";
inline constexpr std::string_view kFlushError = "{} error: could not write to statsd: {}\n";
inline constexpr std::string_view kLookupFailed = "dial udp {}: lookup {}: {}";
inline constexpr std::string_view kDialFailed = "dial udp {}: {}";
inline constexpr const char* kCouldNotConnect = "Couldn't connect to statsd: ";

// The metrics listener.
inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kBadMetricsAddress = "invalid metrics address \"{}\": want host:port";

}  // namespace zephlin::stats::texts
