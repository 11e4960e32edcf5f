#!/usr/bin/python3
"""A scripted HTTP/2 archive for the end-to-end tests, over TLS on loopback.

It serves the files under ROOT (ROOT/MAGIC/index.txt and the files the index
names, as scripts/make-dataset lays them out) to HTTP/2 clients: TLS offers
ALPN "h2" alone, and a connection that did not pick it is logged ("no-h2")
and closed. Each answer carries Content-Length, Last-Modified (the file's
modification time), Date and Accept-Ranges; a request with "range:
bytes=A-" or "bytes=A-B" is answered 206 with Content-Range, unless its
"if-range" differs from the file's Last-Modified (then 200, the whole file).
A missing file is answered 404. The server never sends more than the
client's flow-control windows allow (the h2 package refuses to), so a client
that does not open its windows gets nothing past the first 65535 bytes.

Faults, each met once in the server's life, so that a second run against the
same server goes well:
  --refuse N[,N...]   RST_STREAM REFUSED_STREAM on the server's Nth request
  --goaway N          when the Nth request arrives, GOAWAY on its connection
                      with the last stream whose answer was begun (that
                      request and any later one on the connection are never
                      answered); the streams at or below it are finished and
                      the connection then closed
  --close-after N     once the Nth request's answer has sent its first DATA,
                      the TCP connection is closed at once, streams under way
  --reset NAME:K[:CODE]  after K body bytes of NAME's answer, RST_STREAM CODE
                      (an h2 error code name, default INTERNAL_ERROR)
  --short NAME:K      NAME's answer announces its length but ends its stream
                      after K bytes
  --silent NAME       NAME's answer sends its headers, then no DATA at all
  --max-streams N     SETTINGS_MAX_CONCURRENT_STREAMS N (default 100), held to
                      once the client has acknowledged it
  --goaway-mid NAME:K after K body bytes of NAME's answer, GOAWAY with the
                      last stream below NAME's: NAME's answer and those above
                      it go no further, those below are finished and the
                      connection then closed
NAME is the end of a request's path (its index line); N counts requests in
the order the server received them, from 1, over all connections.

A hostile server, for every request but the index's, every time
(--hostile MODE):
  refuse              RST_STREAM REFUSED_STREAM before any head
  reset               RST_STREAM INTERNAL_ERROR before any head
  503, 429            that status, with a short body
  two-status          a head with two :status fields
  no-status           a head without :status
  upper-case          a head with a field name in upper case
  transfer-encoding   a head with transfer-encoding: chunked
The heads that break HTTP/2 end no stream and are followed by nothing.

--plain serves HTTP/1.1 without TLS instead, one answer per connection, and
writes the bytes each connection sent before its answer to RAW/conn-C.

The bound port (--port 0: the kernel's choice) goes to --port-file once the
server listens. The log (--log) gets one line per event, tab-separated:
  request C S PATH HEADERS   (HEADERS: "name: value" sorted, joined by "|")
  answer C S PATH STATUS SENT    refused C S PATH    dropped C S PATH
  goaway C LAST    reset C S PATH CODE SENT    short C S PATH SENT
  silent C S PATH    cut C    cancelled C S CODE (the client reset a stream)
  hostile C S PATH MODE
  peak C OPEN (a new most streams open at once)    no-h2 C ALPN
  error C MESSAGE (the client broke the protocol)
where C numbers connections from 1 in the order accepted and S is a stream.
"""

import argparse
import email.utils
import http
import os
import select
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
from hyperframe.frame import GoAwayFrame

CHUNK = 16384


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def __call__(self, *fields):
        with self.lock:
            self.file.write("\t".join(str(f) for f in fields) + "\n")
            self.file.flush()


class Faults:
    """The scenario: the faults not met yet, and the count of requests."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.count = 0
        self.refuse = {int(n) for n in args.refuse.split(",")} if args.refuse else set()
        self.goaway = {args.goaway} if args.goaway else set()
        self.close_after = {args.close_after} if args.close_after else set()
        self.reset = {}
        for item in args.reset:
            name, k, *code = item.split(":")
            self.reset[name] = (int(k), h2.errors.ErrorCodes[code[0] if code else "INTERNAL_ERROR"])
        self.short = {name: int(k) for name, k in (s.split(":") for s in args.short)}
        self.silent = {name: None for name in args.silent}
        self.goaway_mid = {name: int(k) for name, k in (s.split(":") for s in args.goaway_mid)}

    def next_request(self):
        with self.lock:
            self.count += 1
            return self.count

    def once(self, table, n):
        """True the first time request N meets the fault TABLE (a set of numbers)."""
        with self.lock:
            if n in table:
                table.discard(n)
                return True
        return False

    def for_path(self, table, path):
        """The value of the fault TABLE (name -> value) for PATH, once; None when none."""
        with self.lock:
            for name in table:
                if path.endswith("/" + name):
                    return (table.pop(name),)
        return None


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def answer_for(root, path, headers):
    """STATUS, header list and body for a GET of PATH."""
    local = os.path.normpath(os.path.join(root, path.lstrip("/")))
    if not local.startswith(root + os.sep) or not os.path.isfile(local):
        body = b"not found\n"
        return 404, [("content-type", "text/plain"), ("content-length", str(len(body)))], body
    with open(local, "rb") as f:
        data = f.read()
    stamp = http_date(os.stat(local).st_mtime)
    common = [("last-modified", stamp), ("accept-ranges", "bytes"),
              ("content-type", "application/octet-stream")]
    rng = headers.get("range", "")
    if_range = headers.get("if-range")
    if rng.startswith("bytes=") and (if_range is None or if_range == stamp):
        first, _, last = rng[len("bytes="):].partition("-")
        try:
            first = int(first)
            last = min(int(last), len(data) - 1) if last else len(data) - 1
        except ValueError:
            first, last = -1, -1
        if 0 <= first <= last < len(data):
            body = data[first:last + 1]
            return 206, common + [("content-range", f"bytes {first}-{last}/{len(data)}"),
                                  ("content-length", str(len(body)))], body
        return 416, [("content-range", f"bytes */{len(data)}"), ("content-length", "0")], b""
    return 200, common + [("content-length", str(len(data)))], data


# Heads no HTTP/2 server may send, by --hostile mode.
BROKEN_HEADS = {
    "two-status": [(":status", "200"), (":status", "200"), ("content-length", "0")],
    "no-status": [("content-type", "application/octet-stream")],
    "upper-case": [(":status", "200"), ("Content-Type", "application/octet-stream")],
    "transfer-encoding": [(":status", "200"), ("transfer-encoding", "chunked")],
}
HOSTILE = ["refuse", "reset", "503", "429"] + list(BROKEN_HEADS)


class Answer:
    def __init__(self, sid, path, status, body):
        self.sid, self.path, self.status, self.body, self.sent = sid, path, status, body, 0
        self.stop_at = len(body)     # where the stream ends, or the fault strikes
        self.fault = None            # ("reset", code), ("short", None), ("silent", None), ("goaway", None)
        self.cut = False             # close the connection after the first DATA


class H2Connection:
    def __init__(self, server, sock, number):
        self.server, self.sock, self.c = server, sock, number
        self.log = server.log
        # A hostile server sends heads as they are written, however broken.
        faithful = server.args.hostile in BROKEN_HEADS
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=not faithful,
                                           normalize_outbound_headers=not faithful)
        self.h2 = h2.connection.H2Connection(config=config)
        self.answers = {}            # stream -> Answer, in the order begun
        self.begun = 0               # the highest stream whose answer was begun
        self.goaway_last = None      # set once this connection sent GOAWAY
        self.peak = 0

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def run(self):
        self.h2.initiate_connection()
        if self.server.args.max_streams is not None:
            # Held to from the client's acknowledgement on, as it may send
            # before it has read the server's SETTINGS.
            self.h2.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.server.args.max_streams})
        self.flush()
        while True:
            if self.pump() == "cut":
                return
            self.flush()
            if self.goaway_last is not None and not self.answers:
                self.close()
                return
            busy = any(self.sendable(a) for a in self.answers.values())
            if not self.sock.pending():
                ready, _, _ = select.select([self.sock], [], [], 0 if busy else None)
                if not ready:
                    continue
            self.sock.setblocking(False)
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            finally:
                self.sock.setblocking(True)
            if not data:
                return
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.TooManyStreamsError:
                self.log("error", self.c, "more streams open than SETTINGS_MAX_CONCURRENT_STREAMS "
                         f"{self.h2.local_settings.max_concurrent_streams}")
                return
            except h2.exceptions.ProtocolError as e:
                self.log("error", self.c, f"{type(e).__name__}: {e}")
                self.flush()
                return
            for event in events:
                self.on_event(event)

    def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.on_request(event.stream_id, dict(event.headers), event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.log("cancelled", self.c, event.stream_id, getattr(event.error_code, "name", event.error_code))
            self.answers.pop(event.stream_id, None)

    def on_request(self, sid, headers, raw):
        faults, path = self.server.faults, headers.get(":path", "")
        n = faults.next_request()
        shown = "|".join(f"{k}: {v}" for k, v in sorted(raw))
        self.log("request", self.c, sid, path, shown)
        open_now = self.h2.open_inbound_streams
        if open_now > self.peak:
            self.peak = open_now
            self.log("peak", self.c, open_now)
        if self.goaway_last is not None:
            self.log("dropped", self.c, sid, path)
            return
        mode = self.server.args.hostile
        if mode and not path.endswith("/index.txt"):
            self.log("hostile", self.c, sid, path, mode)
            if mode == "refuse":
                self.h2.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
                self.log("refused", self.c, sid, path)
                return
            if mode == "reset":
                self.h2.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
                self.log("reset", self.c, sid, path, "INTERNAL_ERROR", 0)
                return
            if mode in BROKEN_HEADS:
                self.h2.send_headers(sid, BROKEN_HEADS[mode])
                return
            body = f"{mode} busy\n".encode()
            self.h2.send_headers(sid, [(":status", mode), ("content-type", "text/plain"),
                                       ("content-length", str(len(body)))])
            self.answers[sid] = Answer(sid, path, int(mode), body)
            return
        if faults.once(faults.refuse, n):
            self.h2.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
            self.log("refused", self.c, sid, path)
            return
        if faults.once(faults.goaway, n):
            self.goaway_last = self.begun
            self.flush()
            frame = GoAwayFrame(0)
            frame.last_stream_id = self.begun
            frame.error_code = 0
            self.log("goaway", self.c, self.begun)
            self.log("dropped", self.c, sid, path)
            self.sock.sendall(frame.serialize())
            return
        status, fields, body = answer_for(self.server.root, path, headers)
        fields = [(":status", str(status)), ("date", http_date(None))] + fields
        self.begun = max(self.begun, sid)
        answer = Answer(sid, path, status, body)
        if status in (200, 206):
            reset = faults.for_path(faults.reset, path)
            short = None if reset else faults.for_path(faults.short, path)
            silent = None if reset or short else faults.for_path(faults.silent, path)
            goaway = None if reset or short or silent else faults.for_path(faults.goaway_mid, path)
            if goaway:
                answer.fault, answer.stop_at = ("goaway", None), min(goaway[0], len(body))
            elif reset:
                k, code = reset[0]
                answer.fault, answer.stop_at = ("reset", code), min(k, len(body))
            elif short:
                answer.fault, answer.stop_at = ("short", None), min(short[0], len(body))
            elif silent:
                answer.fault, answer.stop_at = ("silent", None), 0
                self.log("silent", self.c, sid, path)
        answer.cut = faults.once(faults.close_after, n)
        self.h2.send_headers(sid, fields, end_stream=not body)
        if body:
            self.answers[sid] = answer
        else:
            self.log("answer", self.c, sid, path, status, 0)

    def sendable(self, answer):
        """Whether ANSWER has bytes to send now, or its end to write."""
        if answer.fault and answer.fault[0] == "silent":
            return False
        return answer.sent >= answer.stop_at or self.h2.local_flow_control_window(answer.sid) > 0

    def pump(self):
        """Sends one frame's worth of each answer the windows allow."""
        for answer in list(self.answers.values()):
            sid = answer.sid
            if answer.fault and answer.fault[0] == "silent":
                continue
            room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size,
                       CHUNK, answer.stop_at - answer.sent)
            if room > 0:
                self.h2.send_data(sid, answer.body[answer.sent:answer.sent + room])
                answer.sent += room
                if answer.cut:
                    self.flush()
                    self.log("cut", self.c)
                    self.sock.close()
                    return "cut"
            if answer.sent < answer.stop_at:
                continue
            del self.answers[sid]
            if answer.fault is None:
                self.h2.end_stream(sid)
                self.log("answer", self.c, sid, answer.path, answer.status, answer.sent)
            elif answer.fault[0] == "reset":
                self.h2.reset_stream(sid, answer.fault[1])
                self.log("reset", self.c, sid, answer.path, answer.fault[1].name, answer.sent)
            elif answer.fault[0] == "goaway":
                self.go_away_below(answer)
                return None
            else:
                self.h2.end_stream(sid)
                self.log("short", self.c, sid, answer.path, answer.sent)
        return None

    def go_away_below(self, cut):
        """GOAWAY with the last stream below CUT's, which is half answered:
        it and the answers above it go no further."""
        last = max(cut.sid - 2, 0)
        self.goaway_last = last
        self.log("dropped", self.c, cut.sid, cut.path)
        for sid in [s for s in self.answers if s > last]:
            self.log("dropped", self.c, sid, self.answers.pop(sid).path)
        self.flush()
        frame = GoAwayFrame(0)
        frame.last_stream_id = last
        frame.error_code = 0
        self.log("goaway", self.c, last)
        self.sock.sendall(frame.serialize())

    def close(self):
        """Closes as a server does after its GOAWAY's last streams: TLS
        close_notify and FIN, then reads to the client's end, so that no
        unread byte turns the close into a reset."""
        self.sock.settimeout(30)
        try:
            plain = self.sock.unwrap()
        except (OSError, ValueError):
            plain = self.sock
        plain.shutdown(socket.SHUT_WR)
        while plain.recv(65536):
            pass


class Server:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.log = Log(args.log)
        self.faults = Faults(args)
        self.count = 0
        self.lock = threading.Lock()
        self.tls = None
        if not args.plain:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
            self.tls.load_cert_chain(args.cert, args.key)
            self.tls.set_alpn_protocols(["h2"])

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(128)
        tmp = self.args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{listener.getsockname()[1]}\n")
        os.rename(tmp, self.args.port_file)
        while True:
            sock, _ = listener.accept()
            with self.lock:
                self.count += 1
                number = self.count
            threading.Thread(target=self.connection, args=(sock, number), daemon=True).start()

    def connection(self, sock, number):
        try:
            if self.args.plain:
                self.plain(sock, number)
                return
            sock = self.tls.wrap_socket(sock, server_side=True)
            if sock.selected_alpn_protocol() != "h2":
                self.log("no-h2", number, sock.selected_alpn_protocol())
                return
            H2Connection(self, sock, number).run()
        except (OSError, ssl.SSLError):
            pass
        finally:
            sock.close()

    def plain(self, sock, number):
        got = b""
        while b"\r\n\r\n" not in got:
            data = sock.recv(65536)
            if not data:
                break
            got += data
        if not got:
            return
        with open(os.path.join(self.args.raw, f"conn-{number}"), "wb") as f:
            f.write(got)
        lines = got.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        path = parts[1] if len(parts) == 3 else "/"
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        status, fields, body = answer_for(self.root, path, headers)
        head = f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
        head += "".join(f"{k.title()}: {v}\r\n" for k, v in
                        [("date", http_date(None))] + fields + [("connection", "close")])
        sock.sendall(head.encode() + b"\r\n" + body)
        self.log("answer", number, 0, path, status, len(body))
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(30)
        while sock.recv(65536):
            pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--root", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--plain", action="store_true")
    p.add_argument("--raw")
    p.add_argument("--refuse")
    p.add_argument("--goaway", type=int)
    p.add_argument("--close-after", type=int)
    p.add_argument("--reset", action="append", default=[])
    p.add_argument("--short", action="append", default=[])
    p.add_argument("--silent", action="append", default=[])
    p.add_argument("--max-streams", type=int)
    p.add_argument("--goaway-mid", action="append", default=[])
    p.add_argument("--hostile", choices=HOSTILE)
    args = p.parse_args()
    if args.plain and not args.raw:
        p.error("--plain needs --raw")
    if not args.plain and not (args.cert and args.key):
        p.error("TLS needs --cert and --key")
    Server(args).serve()


if __name__ == "__main__":
    sys.exit(main())
