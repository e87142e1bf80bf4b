// Stand-ins for the server and client commands while their units are being written; each is
// compiled only while its real definition is missing (see CMakeLists.txt).
#include <CLI/CLI.hpp>

#include "cmd/zephlin.hpp"

namespace zephlin::cmd {

namespace {
void AddPending(CLI::App& root, const char* name, const char* short_help, Error* result) {
  auto* c = root.add_subcommand(name, short_help);
  c->allow_extras();
  c->callback([result, name = std::string(name)] {
    *result = Error::New("the " + name + " command is not implemented yet");
  });
}
}  // namespace

#ifdef ZEPHLIN_STUB_SERVER
void AddServerCommand(CLI::App& root, Error* result) {
  AddPending(root, "server", "Start the tunnel server.", result);
}
#endif
#ifdef ZEPHLIN_STUB_CLIENT
void AddClientCommand(CLI::App& root, Error* result) {
  AddPending(root, "client", "Start the tunnel client.", result);
}
#endif

}  // namespace zephlin::cmd
