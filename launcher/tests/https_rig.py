#!/usr/bin/env python3
"""A loopback HTTPS server for the launcher's network tests.

Makes a throw-away CA and a certificate for 127.0.0.1 with openssl, serves
on 127.0.0.1 (a free port, printed as "port N"), logs every request (line and
headers, one JSON object a line) and answers from a routes file that is read
again for every request, so a test can change the answers while it runs.

A route is found by the whole path with its query, else by the path alone:
  {"status": 200, "body": "text", "file": "/path", "hex": "ff00",
   "headers": {"K": "V"}, "location": "http://...",
   "endless": bytes without a length, "slow": [chunk bytes, seconds between]}
"""
import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
            "-subj", "/CN=launcher test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
    return ca, cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    folder = args.dir
    routes_path = os.path.join(folder, "routes.json")
    log_path = os.path.join(folder, "requests.log")
    log_lock = threading.Lock()
    _, cert, key = make_certificates(folder)

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def route(self):
            try:
                with open(routes_path) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            return routes.get(self.path) or routes.get(self.path.split("?", 1)[0])

        def do_GET(self):
            with log_lock, open(log_path, "a") as log:
                log.write(json.dumps({"line": self.requestline, "path": self.path,
                                      "headers": dict(self.headers.items())}) + "\n")
            r = self.route()
            if r is None:
                r = {"status": 404, "body": "not found"}
            status = r.get("status", 200)
            if "location" in r:
                status = r.get("status", 302)
            self.send_response(status)
            for k, v in r.get("headers", {}).items():
                self.send_header(k, v)
            if "location" in r:
                self.send_header("Location", r["location"])
            if "endless" in r or "slow" in r:
                self.end_headers()  # no length: the answer ends when the connection closes
                try:
                    if "endless" in r:
                        left = r["endless"]
                        block = b"x" * 65536
                        while left > 0:
                            self.wfile.write(block[:left])
                            left -= min(left, len(block))
                    else:
                        size, pause = r["slow"]
                        while True:
                            self.wfile.write(b"y" * size)
                            self.wfile.flush()
                            time.sleep(pause)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass
                return
            if "file" in r:
                with open(r["file"], "rb") as f:
                    body = f.read()
            elif "hex" in r:
                body = bytes.fromhex(r["hex"])
            else:
                body = r.get("body", "").encode()
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    # Ends with its parent: the test closes our standard input.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
