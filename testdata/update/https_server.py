#!/usr/bin/env python3
"""A local HTTPS server for the updater's tests and benchmark.

It makes a throw-away CA and a certificate for 127.0.0.1 with openssl in ROOT/tls, listens on two
ports of 127.0.0.1 (the sources "mirror" and "github") and prints one line
    READY <mirror port> <github port> <CA file>
on standard output. Every request is appended to ROOT/requests.log as "<source> <method> <path>",
and to ROOT/connections.log as "<source> <connection> <path>", where <connection> numbers the TLS
connections the server accepted (from 1, over both sources), so a test can tell which requests
shared a connection. A connection is numbered before any of its requests is answered.

What each path answers comes from ROOT/routes.json, read afresh for every request:
    {"mirror": {"/latest-v2.json": ROUTE, ...}, "github": {...}}
ROUTE members (all optional):
    status       HTTP status (200)
    body         the body as text
    file         the body from this file (relative to ROOT)
    location     a Location header (with status 302 when no status is given)
    wait_for     hold the answer until this file (relative to ROOT) exists
    no_body      send the headers, then nothing until the client goes away
    first_bytes  send this many bytes of the body, then nothing until the client goes away
    truncate     send this many bytes of the body, then close the connection
    rate         send the body at about this many bytes a second
A path with no route answers 404.
"""
import argparse
import itertools
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOLD_LIMIT = 120  # a held answer ends after this long even when the client stays


def make_tls(d):
    os.makedirs(d, exist_ok=True)
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(d, "srv.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=tarnwick test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


def handler_for(name, root, log_lock, connections):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # As HTTPS servers in service do: the headers and a short body leave at once, instead of
        # the body waiting for the client's delayed acknowledgement of the headers (about 40 ms).
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            # One handler serves one accepted connection, its handshake done.
            with log_lock:
                self.connection_number = next(connections)

        def route(self):
            try:
                with open(os.path.join(root, "routes.json")) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            return routes.get(name, {}).get(self.path.split("?")[0])

        def hold(self, until=None):
            end = time.monotonic() + HOLD_LIMIT
            while time.monotonic() < end:
                if until and os.path.exists(until):
                    return True
                time.sleep(0.05)
            return False

        def do_GET(self):
            with log_lock:
                with open(os.path.join(root, "requests.log"), "a") as f:
                    f.write(f"{name} GET {self.path}\n")
                with open(os.path.join(root, "connections.log"), "a") as f:
                    f.write(f"{name} {self.connection_number} {self.path}\n")
            r = self.route()
            if r is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "wait_for" in r and not self.hold(os.path.join(root, r["wait_for"])):
                return
            if "file" in r:
                path = os.path.join(root, r["file"])
                size = os.path.getsize(path)
                body = open(path, "rb")
            else:
                data = r.get("body", "").encode()
                size = len(data)
                import io
                body = io.BytesIO(data)
            status = r.get("status", 302 if "location" in r else 200)
            self.send_response(status)
            if "location" in r:
                self.send_header("Location", r["location"])
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.flush()
            try:
                if r.get("no_body"):
                    self.hold()
                    return
                limit = size
                if "first_bytes" in r:
                    limit = r["first_bytes"]
                if "truncate" in r:
                    limit = r["truncate"]
                rate = r.get("rate")
                sent = 0
                start = time.monotonic()
                while sent < limit:
                    n = min(limit - sent, 1 << 20 if not rate else max(1, rate // 20))
                    chunk = body.read(n)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    sent += len(chunk)
                    if rate:
                        ahead = sent / rate - (time.monotonic() - start)
                        if ahead > 0:
                            time.sleep(ahead)
                if "first_bytes" in r:
                    self.hold()
                if "truncate" in r:
                    self.close_connection = True
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
            finally:
                body.close()

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    ca, cert, key = make_tls(os.path.join(root, "tls"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    log_lock = threading.Lock()
    connections = itertools.count(1)
    ports = []
    for name in ("mirror", "github"):
        srv = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(name, root, log_lock, connections))
        srv.daemon_threads = True
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        ports.append(srv.server_address[1])
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"READY {ports[0]} {ports[1]} {ca}", flush=True)
    # Runs until its standard input closes (the test ended) or it is killed.
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
