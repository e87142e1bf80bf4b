#!/usr/bin/env python3
"""The command tree of the real binary: exact output and exit statuses."""
import http.server
import os
import pty
import re
import subprocess
import tempfile
import threading
import unittest

from harness import BINARY, SOURCE_DIR, WAIT, Process, free_port, run

ART = (" _____ _____ ____  _   _ _     ___ _   _\n"
       "|__  /| ____|  _ \\| | | | |   |_ _| \\ | |\n"
       "  / / |  _| | |_) | |_| | |    | ||  \\| |\n"
       " / /_ | |___|  __/|  _  | |___ | || |\\  |\n"
       "/____||_____|_|   |_| |_|_____|___|_| \\_|\n")
# The bare root's banner is coloured wherever it goes; `version`'s only on a terminal.
BANNER = "\x1b[37m" + ART + "\x1b[0m\n"
PLAIN_BANNER = ART + "\n"

ROOT_USAGE = """Usage:
  zephlin [flags]
  zephlin [command]

Available Commands:
  client      Start the tunnel client.
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  server      Start the tunnel server.
  version     Display the clients version information.

Flags:
  -h, --help   help for zephlin

Use "zephlin [command] --help" for more information about a command.
"""

ROOT_HELP = ("\nExpose your local endpoints to the Internet by creating a tunnel between \n"
             "your local machine and an exit-server with its own public IP address.\n\n" + ROOT_USAGE)



def project_version():
    """The release version that CMakeLists.txt's project() names."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(zephlin VERSION ([0-9.]+)", f.read()).group(1)


VERSION_RE = re.compile(r"Version: (.*)\nGit Commit: (.*)\n")


def pending(command):
    """True while the command is still the stand-in of an unfinished build."""
    return "not implemented yet" in run(command, "--upstream", "x").err


class RootAndVersion(unittest.TestCase):
    def check(self, args, status, out, err):
        r = run(*args)
        self.assertEqual((r.status, r.out, r.err), (status, out, err), args)

    def test_bare_root_prints_banner_and_help(self):
        self.check([], 0, BANNER + ROOT_HELP, "")

    def test_help_flag_prints_help_without_banner(self):
        for flag in ("--help", "-h"):
            self.check([flag], 0, ROOT_HELP, "")

    def test_help_command(self):
        self.check(["help"], 0, ROOT_HELP, "")
        r = run("help", "version")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertEqual(r.out, "Display the clients version information.\n\nUsage:\n  zephlin version [flags]\n\n"
                                "Flags:\n  -h, --help   help for version\n")

    def check_version(self, out):
        """out is the plain banner, the build's release version and the commit it was built from."""
        self.assertTrue(out.startswith(PLAIN_BANNER), out)
        m = VERSION_RE.fullmatch(out[len(PLAIN_BANNER):])
        self.assertIsNotNone(m, out)
        version, commit = m.groups()
        self.assertEqual(version, project_version())
        if subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse"], capture_output=True).returncode != 0:
            self.assertEqual(commit, "")  # built outside a git checkout
            return
        self.assertRegex(commit, r"^[0-9a-f]{12}(-dirty)?$")
        named = subprocess.run(["git", "-C", SOURCE_DIR, "cat-file", "-e", commit.split("-")[0] + "^{commit}"],
                               capture_output=True)
        self.assertEqual(named.returncode, 0, f"{commit} names no commit of {SOURCE_DIR}")

    def test_version_and_the_version_flag(self):
        for args in (["version"], ["--version"], ["version", "extra"], ["version", "server", "--"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.status, r.err), (0, ""))
                self.check_version(r.out)

    def test_unknown_command(self):
        msg = 'unknown command "nope" for "zephlin"'
        self.check(["nope"], 1, "", f"Error: {msg}\nRun 'zephlin --help' for usage.\nError:\n{msg}\n")

    def test_unknown_command_with_suggestion(self):
        msg = 'unknown command "serer" for "zephlin"\n\nDid you mean this?\n\tserver\n'
        self.check(["serer"], 1, "", f"Error: {msg}\nRun 'zephlin --help' for usage.\nError:\n{msg}\n")

    def test_unknown_flag_shows_usage(self):
        self.check(["--nope"], 1, "", f"Error: unknown flag: --nope\n{ROOT_USAGE}\nError:\nunknown flag: --nope\n")

    def test_version_is_coloured_only_on_a_terminal(self):
        # A file as stdout, like a pipe, gets no colour codes.
        with tempfile.TemporaryFile() as f:
            status = subprocess.run([BINARY, "version"], stdout=f, stderr=subprocess.DEVNULL, timeout=WAIT).returncode
            f.seek(0)
            out = f.read().decode()
        self.assertEqual(status, 0)
        self.assertNotIn("\x1b", out)
        self.check_version(out)
        # A terminal does.
        master, slave = pty.openpty()
        try:
            status = subprocess.run([BINARY, "version"], stdout=slave, stderr=subprocess.DEVNULL,
                                    timeout=WAIT).returncode
            os.close(slave)
            slave = None
            got = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's other side is closed and drained
                    break
                if not chunk:
                    break
                got += chunk
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(status, 0)
        text = got.decode().replace("\r\n", "\n")  # the terminal turns line feeds into CR LF
        self.assertTrue(text.startswith(BANNER), text)
        self.assertEqual(VERSION_RE.fullmatch(text[len(BANNER):]).group(1), project_version())


class Completion(unittest.TestCase):
    def complete(self, words):
        script = f"""
source <("{BINARY}" completion bash)
COMP_WORDS=({words})
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
_zephlin
echo "${{COMPREPLY[*]}}"
"""
        p = subprocess.run(["bash", "--noprofile", "--norc", "-c", script], capture_output=True, timeout=WAIT)
        self.assertEqual(p.stderr.decode(), "")
        return p.stdout.decode().strip()

    def test_bash_script_is_sourceable_and_completes_the_tree(self):
        self.assertEqual(self.complete("zephlin ''"), "client completion help server version")
        self.assertEqual(self.complete("zephlin ver"), "version")
        self.assertEqual(self.complete("zephlin completion ''"), "bash fish zsh")
        self.assertEqual(self.complete("zephlin version --h"), "--help")

    def test_bash_script_knows_the_flags_of_the_modes(self):
        if pending("server") or pending("client"):
            self.skipTest("server and client commands still being built")
        self.assertIn("--control-port", self.complete("zephlin server --c").split())
        self.assertIn("--strict-forwarding", self.complete("zephlin client --s").split())


class RefusingServer(http.server.BaseHTTPRequestHandler):
    """Answers every request, websocket upgrades included, with 401."""

    def do_GET(self):
        body = b"Unauthorized\n"
        self.send_response(401)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ModeErrors(unittest.TestCase):
    def need(self, command):
        if pending(command):
            self.skipTest(f"{command} command still being built")

    def test_client_errors_are_reported_by_the_entry_alone(self):
        self.need("client")
        r = run("client")
        self.assertEqual(r.status, 1)
        self.assertTrue(r.err.endswith("Error:\nupstream is missing in the client argument\n"), r.err)
        self.assertNotIn("Error: upstream", r.err)
        self.assertNotIn("Usage:", r.err)

    def test_client_flag_errors_skip_the_parser_report(self):
        self.need("client")
        r = run("client", "--nope")
        self.assertEqual((r.status, r.out, r.err), (1, "", "Error:\nunknown flag: --nope\n"))

    def test_server_flag_errors_get_the_parser_report_too(self):
        self.need("server")
        r = run("server", "--nope")
        self.assertEqual(r.status, 1)
        self.assertTrue(r.err.startswith("Error: unknown flag: --nope\nUsage:\n  zephlin server [flags]\n"), r.err)
        self.assertTrue(r.err.endswith("\nError:\nunknown flag: --nope\n"), r.err)

    def test_refused_handshake_exits_with_41(self):
        self.need("client")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RefusingServer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            port = server.server_address[1]
            with Process("client", "--url", f"ws://127.0.0.1:{port}", "--upstream", f"127.0.0.1:{free_port()}",
                         "--token", "wrong", "--insecure") as client:
                status = client.wait()
                err = client.stderr()
            self.assertEqual(status, 41, err)
            self.assertIn("Error:\n", err)
            self.assertIn("websocket: bad handshake", err)
            self.assertNotIn("Error: websocket", err)
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
