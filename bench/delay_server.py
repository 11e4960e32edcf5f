#!/usr/bin/env python3
"""The benchmark's own file server: answers each file after a delay of its own.

    delay_server.py ROOT [--port N] [--port-file F] [--max-delay-ms MS] [--seed N]

Serves the files under ROOT on 127.0.0.1 over HTTP/1.1, one thread per
connection. Every file under an obj/ folder is answered after a delay drawn
once for its path, uniformly from 0 to MS milliseconds (50 by default), from
the seed: every client, in every round, meets the same delay for the same
file, whatever the order it asks in. Other paths (index.txt) are answered at
once. Connections are kept open for further requests unless the client asks
for Connection: close (or speaks HTTP/1.0 without keep-alive); the answer
then says Connection: close and the connection ends. Each answer, header and
body, goes out in one write, with TCP_NODELAY. A missing file is a 404.

--port 0 (the default) picks a free port; --port-file writes the port
chosen once the server listens. Only Python's standard library is used. Stop
it with SIGTERM.
"""
import argparse
import hashlib
import http.server
import os
import signal
import socketserver
import sys
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--max-delay-ms", type=float, default=50.0)
    ap.add_argument("--seed", default="1")
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    top = args.max_delay_ms / 1000.0
    seed = args.seed.encode()

    def delay_of(path):
        # A hash rather than a shared random stream: the delay of a file
        # does not depend on which file was asked for before it.
        h = hashlib.sha256(seed + b"\0" + path.encode("utf-8", "surrogateescape")).digest()
        return int.from_bytes(h[:8], "big") / 2.0**64 * top

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True
        server_version = "delay_server"
        sys_version = ""

        def log_message(self, *a):
            pass

        def answer(self, body_wanted):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            rel = os.path.normpath(path).lstrip("/")
            full = os.path.join(root, rel)
            body = None
            if not rel.startswith("..") and os.path.isfile(full):
                try:
                    with open(full, "rb") as f:
                        body = f.read()
                except OSError:
                    body = None
            if body is not None and "/obj/" in "/" + rel:
                time.sleep(delay_of(rel))
            status = "200 OK" if body is not None else "404 Not Found"
            if body is None:
                body = b""
            head = [
                "HTTP/1.1 " + status,
                "Content-Type: application/octet-stream",
                "Content-Length: %d" % len(body),
            ]
            if self.close_connection:
                head.append("Connection: close")
            elif self.request_version == "HTTP/1.0":
                head.append("Connection: keep-alive")
            data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
            if body_wanted:
                data += body
            self.wfile.write(data)
            self.wfile.flush()

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        # A deep listen queue: this server is about answer delays, not about
        # connections turned away.
        request_queue_size = 1024

    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
