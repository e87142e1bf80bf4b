#!/usr/bin/env python3
"""Soak run of the real zephlin binary (`make soak`): a server, one client and a loopback
upstream, then two phases.

1. Virtual connections: CONNECTIONS requests (default 10,000), CONCURRENCY (64) at a time, each
   on a fresh public connection and so a fresh virtual connection in the tunnel. Each uploads a
   random 0..4 MiB and downloads a random 0..4 MiB; SHA-256 is compared on both ends (the
   upstream reports what it received and what it sent). Every one must arrive intact: 0 lost.
2. Mixed traffic for MINUTES (default 30): small GETs, uploads, server-sent events and websocket
   echo from a few workers at once, while the server's and the client's RSS and open file
   descriptors are sampled. Bounds (after a warm-up of the first tenth, at least 30 s): RSS
   within the warm-up's peak plus 64 MiB, open descriptors within the idle baseline plus four
   per worker; 30 s after the traffic stops the descriptors are back at the baseline (plus 4).
   No request may fail.

Prints the figures and exits 1 when a bound or a check fails. Everything runs on 127.0.0.1 with
kernel-chosen ports; the whole run is bounded by PHASE1_LIMIT plus MINUTES plus a minute.
"""
import argparse
import base64
import concurrent.futures
import hashlib
import http.client
import http.server
import json
import os
import random
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from hostile_support import (BINARY, CLOSE, WS_GUID, read_head, read_ws_frame, status_of,  # noqa: E402
                             ws_frame)

MIB = 1 << 20
# Random bytes that bodies are cut from (a random offset and length each time).
POOL = os.urandom(8 * MIB)


def body_slice(rng, n):
    off = rng.randrange(0, len(POOL) - n + 1)
    return memoryview(POOL)[off:off + n]


# ---------------------------------------------------------------------------- upstream process

class SoakHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _read_body(self):
        h = hashlib.sha256()
        left = int(self.headers.get("Content-Length") or 0)
        n = 0
        while left:
            chunk = self.rfile.read(min(left, MIB))
            if not chunk:
                break
            h.update(chunk)
            n += len(chunk)
            left -= len(chunk)
        return h.hexdigest(), n

    def do_POST(self):
        got, n = self._read_body()
        down = int(self.path.partition("down=")[2] or 0)
        seed = int(self.headers.get("X-Seed") or 0)
        data = body_slice(random.Random(seed), down)
        self.send_response(200)
        self.send_header("Content-Length", str(down))
        self.send_header("X-Received-Sha256", got)
        self.send_header("X-Received-Length", str(n))
        self.send_header("X-Sent-Sha256", hashlib.sha256(data).hexdigest())
        self.end_headers()
        for i in range(0, down, MIB):
            self.wfile.write(data[i:i + MIB])

    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self._websocket()
        if self.path.startswith("/sse"):
            n = int(self.path.partition("n=")[2] or 3)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            for i in range(n):
                self.wfile.write(f"data: {i}\n\n".encode())
                self.wfile.flush()
            self.close_connection = True
            return
        body = b"ok " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _websocket(self):
        key = self.headers["Sec-WebSocket-Key"].encode()
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        sock = self.connection
        try:
            while True:
                op, _, payload = read_ws_frame(sock)
                if op == CLOSE:
                    sock.sendall(ws_frame(CLOSE, payload, mask=False))
                    break
                sock.sendall(ws_frame(op, payload, mask=False))
        except (EOFError, OSError):
            pass
        self.close_connection = True


class SoakUpstream(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256


def run_upstream(port_file):
    srv = SoakUpstream(("127.0.0.1", 0), SoakHandler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()


# ------------------------------------------------------------------------------------ helpers

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, what, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit(f"soak: timed out waiting for {what}")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Proc:
    def __init__(self, args, env, name):
        self.dir = tempfile.mkdtemp(prefix=f"zephlin-soak-{name}.")
        self.err = open(os.path.join(self.dir, "stderr"), "wb")
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                  env=env, start_new_session=True)

    def stderr(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.err.close()


# ------------------------------------------------------------------------------ phase 1 worker

def one_connection(port, index, seed):
    """One request on a fresh connection; returns None when intact, else what went wrong."""
    rng = random.Random(seed * 1000003 + index)
    up = rng.randrange(0, 4 * MIB + 1)
    down = rng.randrange(0, 4 * MIB + 1)
    data = body_slice(rng, up)
    sent_sha = hashlib.sha256(data).hexdigest()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.putrequest("POST", f"/soak?down={down}", skip_host=True)
        c.putheader("Host", "soak.test")
        c.putheader("Content-Length", str(up))
        c.putheader("Connection", "close")
        c.putheader("X-Seed", str(index))
        c.endheaders()
        for i in range(0, up, MIB):
            c.send(data[i:i + MIB])
        r = c.getresponse()
        h = hashlib.sha256()
        n = 0
        while True:
            chunk = r.read(MIB)
            if not chunk:
                break
            h.update(chunk)
            n += len(chunk)
        c.close()
    except (OSError, http.client.HTTPException) as e:
        return f"#{index}: {e!r}"
    if r.status != 200:
        return f"#{index}: status {r.status}"
    if r.getheader("X-Received-Sha256") != sent_sha or r.getheader("X-Received-Length") != str(up):
        return f"#{index}: upload of {up} bytes arrived changed"
    if n != down or h.hexdigest() != r.getheader("X-Sent-Sha256"):
        return f"#{index}: download of {down} bytes arrived changed ({n} bytes)"
    return None


def phase1_chunk(args):
    port, indices, seed, threads = args
    with concurrent.futures.ThreadPoolExecutor(threads) as ex:
        return [e for e in ex.map(lambda i: one_connection(port, i, seed), indices) if e]


# ------------------------------------------------------------------------------ phase 2 worker

def ws_echo(port, rng):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /echo HTTP/1.1\r\nHost: soak.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head, rest = read_head(s)
        if status_of(head) != 101 or rest:
            return f"websocket upgrade: {head[:80]!r}"
        for _ in range(rng.randrange(1, 6)):
            msg = bytes(body_slice(rng, rng.randrange(0, 70000)))
            s.sendall(ws_frame(BINARY, msg))
            op, _, payload = read_ws_frame(s)
            if payload != msg:
                return "websocket echo changed"
        s.sendall(ws_frame(CLOSE, b"\x03\xe8"))
        read_ws_frame(s)
        return None
    finally:
        s.close()


def mixed_one(port, rng):
    kind = rng.choice(("get", "get", "get", "upload", "sse", "ws"))
    try:
        if kind == "ws":
            return kind, ws_echo(port, rng)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        hdr = {"Host": "soak.test"}
        if kind == "get":
            c.request("GET", f"/small/{rng.randrange(1000)}", headers=hdr)
            r = c.getresponse()
            ok = r.status == 200 and r.read().startswith(b"ok /small/")
        elif kind == "upload":
            data = bytes(body_slice(rng, rng.randrange(0, 256 * 1024)))
            c.request("POST", "/soak?down=16", body=data, headers=hdr)
            r = c.getresponse()
            r.read()
            ok = r.status == 200 and r.getheader("X-Received-Sha256") == hashlib.sha256(data).hexdigest()
        else:
            n = rng.randrange(1, 8)
            c.request("GET", f"/sse?n={n}", headers=hdr)
            r = c.getresponse()
            ok = r.status == 200 and r.read() == b"".join(f"data: {i}\n\n".encode() for i in range(n))
        c.close()
        return kind, None if ok else f"{kind}: wrong answer"
    except (OSError, http.client.HTTPException, EOFError) as e:
        return kind, f"{kind}: {e!r}"


# -------------------------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("ZEPHLIN_BINARY", os.path.join(HERE, "..", "build", "zephlin")))
    ap.add_argument("--connections", type=int, default=int(os.environ.get("SOAK_CONNECTIONS", 10000)))
    ap.add_argument("--concurrency", type=int, default=64)
    ap.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", 30)))
    ap.add_argument("--workers", type=int, default=16, help="concurrent workers of the mixed phase")
    ap.add_argument("--phase1-limit", type=float, default=float(os.environ.get("SOAK_PHASE1_LIMIT", 1800)),
                    help="seconds the virtual-connection phase may take")
    ap.add_argument("--upstream", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.upstream:
        return run_upstream(a.upstream)

    failures = []
    tmp = tempfile.mkdtemp(prefix="zephlin-soak.")
    port_file = os.path.join(tmp, "upstream-port")
    upstream = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--upstream", port_file],
                                start_new_session=True)
    server = client = None
    try:
        up_port = int(wait_for(lambda: os.path.exists(port_file) and open(port_file).read(), "the upstream"))
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(TOKEN="soak-token", TUNNELS_MIDDLEWARE_AUTH_TOKEN="soak-control")
        server = Proc([a.binary, "server", "--control-addr", "127.0.0.1", "--port", str(port)], env, "server")
        wait_for(lambda: "listening" in server.stderr(), "the server")
        client = Proc([a.binary, "client", "--url", f"ws://127.0.0.1:{port}", "--insecure", "--token", "soak-token",
                       "--upstream", f"soak.test=http://127.0.0.1:{up_port}"], env, "client")
        wait_for(lambda: "Tunnel connected to" in client.stderr(), "the client")
        pids = {"server": server.p.pid, "client": client.p.pid}

        # Phase 1.
        print(f"soak: phase 1: {a.connections} virtual connections, 0..4 MiB each way, {a.concurrency} at a time",
              flush=True)
        peaks = {n: [0.0, 0] for n in pids}
        sampling = threading.Event()

        def sample_peaks():
            while not sampling.wait(1.0):
                for n, p in pids.items():
                    peaks[n][0] = max(peaks[n][0], rss_mib(p))
                    peaks[n][1] = max(peaks[n][1], fds(p))

        sampler = threading.Thread(target=sample_peaks, daemon=True)
        sampler.start()
        t0 = time.time()
        procs = 8
        per = -(-a.connections // procs)
        jobs = [(port, range(i * per, min(a.connections, (i + 1) * per)), 1, a.concurrency // procs)
                for i in range(procs)]
        with concurrent.futures.ProcessPoolExecutor(procs) as ex:
            futs = [ex.submit(phase1_chunk, j) for j in jobs]
            errors = []
            for f in futs:
                errors += f.result(timeout=max(1, a.phase1_limit - (time.time() - t0)))
        took = time.time() - t0
        sampling.set()
        sampler.join()
        # Both directions: the mean of a uniform 0..4 MiB is 2 MiB.
        print(f"soak: phase 1: {a.connections - len(errors)}/{a.connections} intact, {len(errors)} lost, "
              f"{took:.0f} s, about {a.connections * 4 / 1024:.0f} GiB moved", flush=True)
        print("soak: phase 1 peaks: " + ", ".join(f"{n} {r:.1f} MiB / {f} fds" for n, (r, f) in peaks.items()),
              flush=True)
        for e in errors[:10]:
            print(f"soak:   {e}")
        if errors:
            failures.append(f"{len(errors)} virtual connections lost or changed")
        if took > a.phase1_limit:
            failures.append(f"phase 1 took {took:.0f} s, over {a.phase1_limit:.0f} s")

        # Phase 2.
        time.sleep(2)  # let the connections of phase 1 wind down before the baseline
        base = {n: (rss_mib(p), fds(p)) for n, p in pids.items()}
        print(f"soak: phase 2: mixed traffic for {a.minutes:g} min with {a.workers} workers; idle baseline "
              + ", ".join(f"{n} {r:.1f} MiB / {f} fds" for n, (r, f) in base.items()), flush=True)
        duration = a.minutes * 60
        warmup = max(30.0, duration / 10)
        stop = threading.Event()
        counts, errors2, lock = {}, [], threading.Lock()

        def worker(wid):
            rng = random.Random(wid)
            while not stop.is_set():
                kind, err = mixed_one(port, rng)
                with lock:
                    counts[kind] = counts.get(kind, 0) + 1
                    if err:
                        errors2.append(err)

        threads = [threading.Thread(target=worker, args=(w,), daemon=True) for w in range(a.workers)]
        t0 = time.time()
        for t in threads:
            t.start()
        samples = []  # (t, {name: (rss, fds)})
        while time.time() - t0 < duration:
            time.sleep(min(5.0, max(0.1, duration - (time.time() - t0))))
            samples.append((time.time() - t0, {n: (rss_mib(p), fds(p)) for n, p in pids.items()}))
        stop.set()
        for t in threads:
            t.join(120)
        total = sum(counts.values())
        print(f"soak: phase 2: {total} exchanges ({', '.join(f'{k} {v}' for k, v in sorted(counts.items()))}), "
              f"{len(errors2)} failed", flush=True)
        for e in errors2[:10]:
            print(f"soak:   {e}")
        if errors2:
            failures.append(f"{len(errors2)} mixed exchanges failed")

        for name in pids:
            warm = [s[name] for t, s in samples if t <= warmup] or [base[name]]
            after = [s[name] for t, s in samples if t > warmup]
            peak_warm = max(r for r, _ in warm)
            rss_bound = peak_warm + 64
            fd_bound = base[name][1] + 4 * a.workers
            if after:
                rss_max = max(r for r, _ in after)
                fd_max = max(f for _, f in after)
                print(f"soak: {name}: RSS warm-up peak {peak_warm:.1f} MiB, after warm-up "
                      f"{min(r for r, _ in after):.1f}..{rss_max:.1f} MiB (bound {rss_bound:.1f}); "
                      f"fds after warm-up {min(f for _, f in after)}..{fd_max} (bound {fd_bound})", flush=True)
                if rss_max > rss_bound:
                    failures.append(f"{name} RSS grew to {rss_max:.1f} MiB")
                if fd_max > fd_bound:
                    failures.append(f"{name} held {fd_max} fds")
        for name, pid in pids.items():
            limit = base[name][1] + 4
            try:
                wait_for(lambda: fds(pid) <= limit, f"{name} fds back at baseline", timeout=30)
            except SystemExit:
                failures.append(f"{name} fds not back at baseline: {fds(pid)} > {limit}")
            print(f"soak: {name}: after the traffic {rss_mib(pid):.1f} MiB, {fds(pid)} fds "
                  f"(baseline {base[name][0]:.1f} MiB, {base[name][1]} fds)", flush=True)
        for name, p in (("server", server), ("client", client)):
            if p.p.poll() is not None:
                failures.append(f"{name} ended with status {p.p.returncode}")
    finally:
        for p in (client, server):
            if p:
                p.stop()
        upstream.terminate()
        upstream.wait()
    if failures:
        print("soak: FAILED: " + "; ".join(failures))
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
