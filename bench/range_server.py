#!/usr/bin/env python3
"""A loopback archive of one data set of one file, for what a client does
with ranged requests when the server is slow or odd about them.

    range_server.py [--port-file F] [--size BYTES] [--rate MBPS]
                    [--late-first MS] [--stall-first-range] [--ignore-if-range]
                    [--version-file F]

Serves /Rng001/index.txt (one line, a.fits) and /Rng001/a.fits over
HTTP/1.1, one thread per connection, every answer ended by a close. The file
is SIZE bytes (8 MiB by default) of a version's own bytes, its Last-Modified
a day per version after 2020-01-01, its Date an hour after that. Each
connection sends at most RATE MB/s (4 by default), in 64 KiB steps.

--late-first MS   the first request for the file without Range is answered
                  MS milliseconds late (an archive staging from tape)
--stall-first-range  the first request with Range is never answered
--ignore-if-range    ranges are served from the file as it is now, whatever
                  If-Range says (as some servers and caches do); otherwise a
                  stale If-Range gets the whole file, as nginx does
--version-file F  the file's version is the number in F (0 when absent),
                  read at each request: a test replaces the file by writing it

Only Python's standard library is used. Stop it with SIGTERM.
"""
import argparse
import email.utils
import http.server
import os
import random
import re
import signal
import socketserver
import sys
import threading
import time

MAGIC = "Rng001"
STEP = 64 << 10


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--size", type=int, default=8 << 20)
    ap.add_argument("--rate", type=float, default=4.0)
    ap.add_argument("--late-first", type=float, default=0.0)
    ap.add_argument("--stall-first-range", action="store_true")
    ap.add_argument("--ignore-if-range", action="store_true")
    ap.add_argument("--version-file")
    args = ap.parse_args()

    bodies = {}
    lock = threading.Lock()
    state = {"plain": 0, "ranged": 0}

    def version():
        if not args.version_file:
            return 0
        try:
            with open(args.version_file) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def body(v):
        with lock:
            if v not in bodies:
                bodies[v] = random.Random(v + 1).randbytes(args.size)
            return bodies[v]

    def stamp(v, hours=0):
        return email.utils.formatdate(1577836800 + v * 86400 + hours * 3600, usegmt=True)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def head(self, code, fields):
            self.send_response(code)
            for k, val in fields:
                self.send_header(k, val)
            self.send_header("Connection", "close")
            self.end_headers()

        def paced(self, data):
            for at in range(0, len(data), STEP):
                t0 = time.monotonic()
                self.wfile.write(data[at:at + STEP])
                self.wfile.flush()
                left = STEP / (args.rate * 1e6) - (time.monotonic() - t0)
                if left > 0:
                    time.sleep(left)

        def do_GET(self):
            self.close_connection = True
            if self.path == f"/{MAGIC}/index.txt":
                text = b"a.fits\n"
                self.head(200, [("Content-Length", len(text))])
                self.wfile.write(text)
                return
            if self.path != f"/{MAGIC}/a.fits":
                self.head(404, [("Content-Length", 0)])
                return
            v = version()
            data = body(v)
            dated = [("Last-Modified", stamp(v)), ("Date", stamp(v, 1))]
            rng = self.headers.get("Range")
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng or "")
            fresh = self.headers.get("If-Range") in (None, stamp(v))
            if m and (fresh or args.ignore_if_range):
                with lock:
                    state["ranged"] += 1
                    first_range = state["ranged"] == 1
                if first_range and args.stall_first_range:
                    time.sleep(3600)
                    return
                a = int(m.group(1))
                b = int(m.group(2)) + 1 if m.group(2) else len(data)
                b = min(b, len(data))
                if a >= len(data):
                    self.head(416, [("Content-Range", f"bytes */{len(data)}"), ("Content-Length", 0)])
                    return
                self.head(206, [("Content-Length", b - a),
                                ("Content-Range", f"bytes {a}-{b - 1}/{len(data)}")] + dated)
                self.paced(data[a:b])
                return
            with lock:
                state["plain"] += 1
                first_plain = state["plain"] == 1
            if first_plain and args.late_first:
                time.sleep(args.late_first / 1000)
            self.head(200, [("Content-Length", len(data))] + dated)
            self.paced(data)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 64

        def handle_error(self, request, client_address):
            # A client that closes a range it no longer needs is no error.
            pass

    srv = Server(("127.0.0.1", 0), Handler)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(srv.server_address[1]))
        os.rename(args.port_file + ".tmp", args.port_file)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    try:
        srv.serve_forever(poll_interval=0.05)
    except (SystemExit, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
