#pragma once
// The fixed texts of the command line: the environment it reads, what the two modes log while
// they start, and what the command tree writes and reports. Each command's help (its short and
// long help, examples and flag help) stays where the command is declared, and the layout of
// the usage pages and of the completion scripts stays with their renderers. Texts with {} are
// format strings; const char* where a text is joined with + or handed on as a C string.

#include <string_view>

namespace zephlin::cli::texts {

// Environment variables: the server's token, port and middleware token, and the client's
// proxies (upper-case name first, the first set and non-empty wins).
inline constexpr const char* kTokenVar = "TOKEN";
inline constexpr const char* kPortVar = "PORT";
inline constexpr const char* kMiddlewareTokenVar = "TUNNELS_MIDDLEWARE_AUTH_TOKEN";
inline constexpr const char* kHttpProxyVar = "HTTP_PROXY";
inline constexpr const char* kHttpProxyVarLower = "http_proxy";
inline constexpr const char* kHttpsProxyVar = "HTTPS_PROXY";
inline constexpr const char* kHttpsProxyVarLower = "https_proxy";
inline constexpr const char* kNoProxyVar = "NO_PROXY";
inline constexpr const char* kNoProxyVarLower = "no_proxy";

// Both modes.
inline constexpr std::string_view kWelcome = "Welcome to zephlin!";
inline constexpr const char* kUnableToLoadFile = "unable to load file: ";
// Duration flags: "invalid --flag: <parse error>", "--flag must be positive".
inline constexpr std::string_view kInvalidFlag = "invalid {}";
inline constexpr std::string_view kMustBePositive = "{} must be positive";

// Client mode: errors of its flags, then its start-up records.
inline constexpr const char* kUpstreamMissing = "upstream is missing in the client argument";
inline constexpr const char* kUrlRequired = "--url is required";
inline constexpr const char* kUrlScheme = "--url should be prefixed with ws:// (insecure) or wss:// (secure)";
inline constexpr std::string_view kUsingHttpProxy = "Using HTTP_PROXY: {}";
inline constexpr std::string_view kUsingHttpsProxy = "Using HTTPS_PROXY: {}";
inline constexpr std::string_view kUsingNoProxy = "Using NO_PROXY: {}";
inline constexpr std::string_view kClientToken = "Token: {}";
inline constexpr std::string_view kInsecureMode = "Warning: running in insecure mode, without encryption.";
inline constexpr std::string_view kStartingClient = "Starting client - version {}";
inline constexpr std::string_view kMetricsListening = "Metrics listening on {} (port {})";
inline constexpr std::string_view kUpstream = "Upstream: {} => {}";
inline constexpr std::string_view kUnrecognisedLogLevel = "Unrecognised log level: {}";
inline constexpr std::string_view kUsingLogLevel = "Using log level: {}";
// A ws:// URL without --insecure: the warning before the process ends.
inline constexpr std::string_view kInsecureBox =
    "\n[================================== Warning ==================================]\n"
    "\nYou are trying to connect to an zephlin server without any form of encryption.\n"
    "\nYou can disable this warning with --insecure, but be aware that your data \n"
    "could be read by a third-party.\n"
    "\nYou may benefit from using zephlin PRO which has options for automatic \n"
    "encryption.\n"
    "\n[=============================================================================]\n";
// The error that follows the box: the reason, reported by the entry as an "Error:" line.
inline constexpr const char* kInsecureRefused =
    "refusing to connect to a ws:// URL without --insecure: the tunnel would not be encrypted "
    "(use wss://, or pass --insecure on a trusted network)";

// Server mode: its start-up records (the token notice goes to standard output).
inline constexpr std::string_view kHttpsSupport = "HTTPS support - enabled";
inline constexpr std::string_view kStartingServer = "Starting server - version {}";
inline constexpr std::string_view kTokenFromEnvironment = "Token read from environment variable.\n";
inline constexpr const char* kServerToken = "Server token: ";
inline constexpr std::string_view kMiddlewareTokenMissing =
    "Middleware auth is turned on, but the middleware token is not set - set the "
    "TUNNELS_MIDDLEWARE_AUTH_TOKEN VELMOR brelm variable";
inline constexpr std::string_view kNoStatsSender = "Could not create statsd sender client";
// TLS on the listeners, its reload on SIGHUP, and the graceful stop's signals.
inline constexpr const char* kTlsFlagsTogether = "--tls-cert and --tls-key must be given together";
inline constexpr const char* kInvalidDrainTimeout = "invalid --drain-timeout: ";
inline constexpr std::string_view kTlsEnabled = "TLS enabled on every listener with the certificate of {}";
inline constexpr std::string_view kTlsReloaded = "SIGHUP: TLS certificate and key re-read; new connections use them";
inline constexpr std::string_view kTlsReloadFailed = "SIGHUP: re-reading the TLS files failed; the certificate loaded before stays in use";
inline constexpr std::string_view kNothingToReload = "SIGHUP: no TLS files to re-read";
inline constexpr std::string_view kStopSignal = "Received {}: stopping gracefully";
inline constexpr std::string_view kSecondSignal = "Received {} again: exiting at once";
// Start-up warnings about settings that leave the server open.
inline constexpr std::string_view kNoTunnelToken =
    "No tunnel token is set: any client can open a tunnel and publish domains; set --token, "
    "--token-from or TOKEN";
inline constexpr std::string_view kControlSharesPublicPort =
    "The control API and the tunnel endpoint share the public port {}: /internal/ and /tunnel are "
    "reachable by anyone who reaches the public port; give --control-port (and --control-addr) "
    "to separate them";

// The logo and the version command's lines ("dev" for a build without a version).
inline constexpr std::string_view kBanner =
    " _____ _____ ____  _   _ _     ___ _   _\n"
    "|__  /| ____|  _ \\| | | | |   |_ _| \\ | |\n"
    "  / / |  _| | |_) | |_| | |    | ||  \\| |\n"
    " / /_ | |___|  __/|  _  | |___ | || |\\  |\n"
    "/____||_____|_|   |_| |_|_____|___|_| \\_|\n";
inline constexpr std::string_view kVersion = "Version: {}\nGit Commit: {}\n";
inline constexpr const char* kDevVersion = "dev";

// Error reports: a command's error line (before its usage), and the process's last report.
inline constexpr const char* kErrorLine = "Error: ";
inline constexpr const char* kErrorReport = "Error:\n";
inline constexpr std::string_view kRunForUsage = "Run '{} --help' for usage.\n";

// Parse errors in the usual flag-parser wording.
inline constexpr std::string_view kUnknownCommand = "unknown command {} for {}";
inline constexpr std::string_view kDidYouMean = "\n\nDid you mean this?\n";
inline constexpr std::string_view kUnknownHelpTopic = "Unknown help topic [{}]\n";
inline constexpr const char* kUnknownFlag = "unknown flag: ";
inline constexpr std::string_view kUnknownShorthandFlag = "unknown shorthand flag: '{}' in {}";
inline constexpr const char* kFlagNeedsArgument = "flag needs an argument: ";
inline constexpr std::string_view kInvalidArgument = "invalid argument {} for {} flag";

}  // namespace zephlin::cli::texts
