#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ (run from anywhere;
existing seeds of the same name are overwritten, others are kept, so crash inputs stay)."""
import gzip
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(v):
    u = ((v << 1) ^ (v >> 63)) & ((1 << 64) - 1)
    out = bytearray()
    while u >= 0x80:
        out.append((u & 0x7F) | 0x80)
        u >>= 7
    out.append(u)
    return bytes(out)


DATA, CONNECT, ERROR, ADDCLIENT, REMOVECLIENT = 1, 2, 3, 4, 5


def frame(fid, conn, kind, payload=b""):
    extra = varint(15000) if kind in (DATA, CONNECT) else b""
    return varint(fid) + varint(conn) + varint(kind) + extra + payload


FRAMES = {
    "connect": frame(1, 1, CONNECT, b"tcp/127.0.0.1:80"),
    "data": frame(2, 1, DATA, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
    "data-empty": frame(3, 1, DATA),
    "error": frame(4, 1, ERROR, b"EOF"),
    "addclient": frame(5, 0, ADDCLIENT, b"client/42"),
    "removeclient": frame(6, 0, REMOVECLIENT, b"client/42"),
    "unknown-type": frame(7, 1, 9, b"x"),
    "negative-ids": frame(-1, -5, DATA, b"x"),
    "huge-varint": b"\xff" * 11,
    "truncated": frame(8, 1, CONNECT)[:3],
}

HTTP = {
    "get": b"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n",
    "post-length": b"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
    "post-chunked": b"POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n",
    "cl-te": b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "two-cl": b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
    "obs-fold": b"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n",
    "bare-lf": b"GET / HTTP/1.1\nHost: a\n\n",
    "absolute": b"GET http://b.example:8080/p?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
    "connect": b"CONNECT b.example:443 HTTP/1.1\r\nHost: b.example:443\r\n\r\n",
    "options-star": b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
    "http10": b"\r\n\r\nGET /x%20y HTTP/1.0\r\n\r\n",
    "upgrade": b"GET /tunnel HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "pipelined": b"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n",
}

CHUNKED = {
    "simple": b"5\r\nhello\r\n0\r\n\r\n",
    "extensions": b"3;a=b;c\r\nabc\r\n0;x\r\n\r\n",
    "trailers": b"1\r\nx\r\n0\r\nA: b\r\nC: d\r\n\r\n",
    "upper-hex": b"A\r\n0123456789\r\n0\r\n\r\n",
    "leading-zeros": b"0005\r\nhello\r\n0\r\n\r\n",
    "overflow": b"ffffffffffffffffff\r\nx\r\n0\r\n\r\n",
    "bare-lf": b"5\nhello\n0\n\n",
    "ext-crlf": b"5;a=\"\r\n\"\r\nhello\r\n0\r\n\r\n",
    "missing-crlf": b"5\r\nhelloX0\r\n\r\n",
}

DOC = b"<!DOCTYPE html><HTML><HEAD><TITLE>t</TITLE><SCRIPT>if (a<b) x='</p>';</SCRIPT></HEAD>" \
      b"<BODY BGCOLOR=white><A HREF='/x?a=1&amp;b=2' onclick=\"f()\">link</A><IMG SRC=a.png alt>" \
      b"<svg><![CDATA[<x>]]></svg><!-- <a href=no> --><textarea><b></textarea><p a=\"&#34;\"></BODY></HTML>"

HTML = {
    "plain": b"\x00" + DOC,
    "gzip": b"\x01" + DOC,
    "deflate": b"\x02" + DOC,
    "gzip-body": b"\x00" + gzip.compress(DOC),
    "deflate-body": b"\x00" + zlib.compress(DOC, 9),
    "raw-deflate-body": b"\x00" + zlib.compress(DOC)[2:-4],
    "cut-tag": b"\x00<a href=\"x",
    "bomb": b"\x00" + gzip.compress(b"\0" * (4 << 20)),
}

HANDSHAKE = {
    "one-mapping": b"X-Zephlin-Id: 6f1c\nX-Zephlin-Upstream: a.example=http://127.0.0.1:8080\n",
    "default-and-options": b"X-Zephlin-Id: c1\nX-Zephlin-Upstream: =https://10.0.0.1:8443\n"
                           b"X-Rewrite-Host: true\nX-Disable-Certificate-Check: T\n",
    "many": b"X-Zephlin-Id: c2\n" + b"".join(b"X-Zephlin-Upstream: d%d.example=127.0.0.1:%d\n" % (i, 8000 + i)
                                             for i in range(8)),
    "no-id": b"X-Zephlin-Upstream: a=b\n",
    "ca-header": b"X-Zephlin-Id: c3\nX-Zephlin-Upstream: =https://h:1\nX-Tunnel-Ca-Certificate: TUlJQg==\n",
    "upstream-flag": b"a=localhost:3000, b=https://x:1,localhost:9000",
    "odd-flag": b"==,=,a==b,,",
}

PROXY = {
    "plain": b"http://proxy:3128\nhttps://proxy:3129\nexample.com,.internal\nexample.com:443\nwss://example.com/tunnel",
    "no-scheme": b"proxy:3128\n\n*\n10.0.0.1:80\nws://10.0.0.1:8080/tunnel",
    "cidr": b"socks5://p:1080\nhttp://u:p@p:1\n10.0.0.0/8,::1,[fe80::1]:443\nfe80::1:443\nwss://[fe80::1]/x",
    "ports": b"http://p\nhttp://p\n.a.b:8080,a.b\nx.a.b:8080\nws://x.a.b:8080/",
    "loopback": b"http://p:1\n\n\nlocalhost:80\nws://localhost/",
}

DURATION = {
    "seconds": b"1s", "fraction": b"1.5s", "mixed": b"-2m30s", "millis": b"300ms",
    "micro": "10µs".encode(), "micro2": "7μs".encode(), "zero": b"0", "hours": b"1h2m3.004005006s",
    "overflow": b"9223372036854775807ns", "over": b"99999999999999999999h", "bad": b"1x", "dot": b".s",
    "plus": b"+5m", "empty": b"",
}


def ws(messages, side=0):
    out = bytearray([side])
    for text, payload in messages:
        n = len(payload)
        out += bytes([(0x80 if text else 0) | (n >> 8), n & 0xFF]) + payload
    return bytes(out)


WS = {
    "connect-data-close": ws([(False, frame(1, 1, CONNECT, b"tcp/127.0.0.1:9")),
                              (False, frame(2, 1, DATA, b"hello")), (False, frame(3, 1, ERROR, b"EOF"))]),
    "client-connect-unannounced": ws([(False, frame(1, 1, CONNECT, b"tcp/10.0.0.1:22"))], 1),
    "client-connect-announced": ws([(False, frame(1, 1, CONNECT, b"tcp/127.0.0.1:9")),
                                    (False, frame(2, 1, DATA, b"x" * 100))], 1),
    "addclient": ws([(False, frame(1, 0, ADDCLIENT, b"k/1")), (False, frame(2, 0, REMOVECLIENT, b"k/1"))], 1),
    "text-message": ws([(True, b"hello")]),
    "bad-frame": ws([(False, b"\xff\xff\xff")]),
    "data-unknown-conn": ws([(False, frame(1, 99, DATA, b"x"))]),
    "empty-message": ws([(False, b"")]),
}

def wsf(opcode, payload=b"", fin=True, key=None):
    """One websocket frame as a peer sends it; masked with `key` (4 bytes) if given."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    mask = 0x80 if key else 0
    if n < 126:
        head += bytes([mask | n])
    elif n <= 0xFFFF:
        head += bytes([mask | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask | 127]) + struct.pack(">Q", n)
    if key:
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + payload


KEY = b"\x12\x34\x56\x78"
WS_FRAMES = {
    # byte 0: bit 0 the peer masks, bit 1 a 300-byte message limit; byte 1 the read sizes' seed
    "masked-messages": b"\x01\x07" + wsf(2, b"hello", key=KEY) + wsf(9, b"ping", key=KEY) +
                       wsf(2, b"x" * 70000, key=KEY) + wsf(8, b"\x03\xe8bye", key=KEY),
    "fragments": b"\x00\x03" + wsf(1, b"ab", fin=False) + wsf(10, b"") + wsf(0, b"cd", fin=False) +
                 wsf(0, b"ef") + wsf(8),
    "too-big": b"\x02\x01" + wsf(2, b"y" * 200, fin=False) + wsf(0, b"y" * 200),
    "bad-close": b"\x00\x09" + wsf(8, b"\x03\xed"),
}

SETS = {
    "fuzz_frame": FRAMES, "fuzz_ws_frames": WS_FRAMES, "fuzz_http_request": {k: b"\x00" + v for k, v in HTTP.items()},
    "fuzz_chunked": {k: b"\x03" + v for k, v in CHUNKED.items()}, "fuzz_html": HTML,
    "fuzz_handshake": HANDSHAKE, "fuzz_proxy": PROXY, "fuzz_duration": DURATION, "fuzz_ws_session": WS,
}

for target, seeds in SETS.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
