"""Helpers for tests that run the real zephlin binary: where it is, free loopback ports, one-shot
runs with captured output, and long-running processes awaited by readiness (a TCP connect or a
log line) and always stopped.

    from harness import WAIT, free_port, run, Process

    r = run("version")                        # r.status, r.out, r.err (text)
    with Process("server", "--port", str(port), env={...}) as server:
        server.wait_for_port(port)
        server.wait_for_log("Starting server")
"""
import os
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

SOURCE_DIR = os.environ.get("ZEPHLIN_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# ZEPHLIN_TEST_BINARY, when set, overrides the build's own program (which CTest passes as
# ZEPHLIN_BINARY): `make release-tests` runs the suite against the release program so.
BINARY = (os.environ.get("ZEPHLIN_TEST_BINARY") or os.environ.get("ZEPHLIN_BINARY")
          or os.path.join(SOURCE_DIR, "build", "zephlin"))

# The one maximum wait of a test, in seconds; every wait below is bounded by it.
WAIT = float(os.environ.get("ZEPHLIN_TEST_WAIT", "20"))


def free_port():
    """A TCP port on 127.0.0.1 that the kernel just handed out and nobody holds."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(predicate, what, timeout=WAIT, interval=0.02):
    """Polls predicate until it returns something true, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


def clean_env(extra=None):
    """The test's environment without variables that change what zephlin does, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("TOKEN", "PORT", "TUNNELS_MIDDLEWARE_AUTH_TOKEN", "HTTP_PROXY", "http_proxy",
                        "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy")}
    env.update(extra or {})
    return env


@dataclass
class Result:
    status: int
    out: str
    err: str


def run(*args, env=None, timeout=WAIT, stdin=subprocess.DEVNULL):
    """Runs zephlin to its end and returns its status and output."""
    p = subprocess.run([BINARY, *args], stdin=stdin, capture_output=True, env=clean_env(env),
                       timeout=timeout)
    return Result(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


class Process:
    """zephlin (or any program, with program=...) running in the background, its output in
    files. Use it as a context manager: it is stopped on leaving, test failure or not."""

    def __init__(self, *args, env=None, program=None, name="zephlin"):
        self.dir = tempfile.mkdtemp(prefix=f"zephlin-test-{name}.")
        self._out_path = os.path.join(self.dir, "stdout")
        self._err_path = os.path.join(self.dir, "stderr")
        self._out = open(self._out_path, "wb")
        self._err = open(self._err_path, "wb")
        argv = [program or BINARY, *args]
        # Its own process group, so stop() also reaches anything it started.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
                                     env=clean_env(env), start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        with open(self._out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self._err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def _ready(self, check, what, timeout):
        def probe():
            if check():
                return True
            if not self.alive():
                raise AssertionError(f"process ended with status {self.proc.returncode} before {what}\n"
                                     f"stderr:\n{self.stderr()}")
            return False
        wait_until(probe, what, timeout)

    def wait_for_port(self, port, host="127.0.0.1", timeout=WAIT):
        self._ready(lambda: port_open(port, host), f"{host}:{port} to accept connections", timeout)

    def wait_for_log(self, text, timeout=WAIT):
        """Waits until stderr holds text; returns the stderr seen."""
        self._ready(lambda: text in self.stderr(), f"{text!r} on stderr", timeout)
        return self.stderr()

    def wait(self, timeout=WAIT):
        """Waits for the process to end by itself; returns its status."""
        return self.proc.wait(timeout=timeout)

    def stop(self, grace=2.0):
        """SIGTERM to the group, SIGKILL after grace seconds; returns the status."""
        if self.alive():
            for sig, patience in ((signal.SIGTERM, grace), (signal.SIGKILL, WAIT)):
                try:
                    os.killpg(self.proc.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.proc.wait(timeout=patience)
                    break
                except subprocess.TimeoutExpired:
                    continue
        self._out.close()
        self._err.close()
        return self.proc.returncode
