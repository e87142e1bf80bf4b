#!/usr/bin/python3
"""The demo's private service: a small HTTP app, plus a statsd sink that prints the gauges
the tunnel server reports."""
import argparse
import http.server
import json
import socket
import socketserver
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _send(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/events"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            for i in range(5):
                self.wfile.write(f"data: tick {i} at {time.strftime('%H:%M:%S')}\n\n".encode())
                self.wfile.flush()
                time.sleep(1)
            self.close_connection = True
            return
        if self.path.startswith("/json"):
            body = json.dumps({"host": self.headers.get("Host"),
                               "path": self.path,
                               "forwardedFor": self.headers.get("X-Forwarded-For"),
                               "requestId": self.headers.get("X-Zephlin-Id")}).encode()
            self._send(200, "application/json", body + b"\n")
            return
        body = (f"Hello from the private demo service behind the zephlin tunnel!\n"
                f"You asked for {self.path} on host {self.headers.get('Host')}.\n").encode()
        self._send(200, "text/plain; charset=utf-8", body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length)
        self._send(200, "text/plain", f"received {len(data)} bytes\n".encode())

    def log_message(self, fmt, *args):
        sys.stderr.write("demo-upstream: " + (fmt % args) + "\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def statsd_sink(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    while True:
        data, _ = s.recvfrom(65536)
        for line in data.decode(errors="replace").splitlines():
            sys.stderr.write("statsd: " + line + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=3000)
    ap.add_argument("--statsd-port", type=int, default=0)
    args = ap.parse_args()
    if args.statsd_port:
        threading.Thread(target=statsd_sink, args=(args.statsd_port,), daemon=True).start()
    srv = Server(("127.0.0.1", args.port), Handler)
    sys.stderr.write(f"demo-upstream: listening on 127.0.0.1:{args.port}\n")
    srv.serve_forever()


if __name__ == "__main__":
    main()
