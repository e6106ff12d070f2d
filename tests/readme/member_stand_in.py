#!/usr/bin/env python3
"""A stand-in of the member service for trying the workbench and for the
README's test: it enrols any member token.

    member_stand_in.py --dir DIR

Makes a private certificate authority and a server certificate for 127.0.0.1
in DIR (openssl), serves HTTPS on a free loopback port, moves to the
background once it listens and prints the two settings the workbench needs,
as shell lines to `eval`:

    export VEXLO_API_BASE_URL=https://127.0.0.1:PORT
    export SSL_CERT_FILE=DIR/ca.pem

DIR/pid holds the server's process id (stop it with `kill`), DIR/enrolments
one JSON line per enrolment (the token's SHA-256, never the token).

Enrolment is POST <base>/backtester/nodes/enroll with {"bootstrapToken", ...};
the answer names a node whose WebSocket address has nothing listening, so the
node link enrols and then keeps retrying its connection, which sign-in does
not need. Every other request gets 404.
"""
import argparse
import hashlib
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys

ENROLL_SUFFIX = "/backtester/nodes/enroll"
# Port 9 (discard): nothing listens there on a test machine.
NODE_SOCKET = "wss://127.0.0.1:9/node"
MAX_BODY_BYTES = 65536


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder):
    """ca.pem (the authority) and server.pem/server.key for 127.0.0.1 and localhost."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vexlo member stand-in authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w", encoding="utf-8") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
                  "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)


class Enrolment(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not self.path.endswith(ENROLL_SUFFIX) or length > MAX_BODY_BYTES:
            self.answer(404, {"detail": "Not Found"})
            return
        try:
            request = json.loads(self.rfile.read(length))
            token = request["bootstrapToken"]
        except (ValueError, KeyError, TypeError):
            self.answer(400, {"detail": "bootstrapToken required"})
            return
        if not isinstance(token, str) or not token.strip():
            self.answer(400, {"detail": "bootstrapToken required"})
            return
        digest = hashlib.sha256(token.encode()).hexdigest()
        with open(os.path.join(self.folder, "enrolments"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"tokenSha256": digest, "displayName": request.get("displayName")}) + "\n")
        self.answer(200, {"nodeId": "node-" + digest[:12], "nodeToken": secrets.token_urlsafe(32),
                          "wsUrl": NODE_SOCKET})

    def do_GET(self):
        self.answer(404, {"detail": "Not Found"})

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="folder for the certificates, pid and enrolment log")
    folder = os.path.abspath(parser.parse_args().dir)
    os.makedirs(folder, exist_ok=True)
    make_certificates(folder)

    Enrolment.folder = folder
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Enrolment)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]

    # Listening already: the parent prints the settings and returns to the
    # shell; the child serves on, out of the caller's terminal and output.
    child = os.fork()
    if child:
        with open(os.path.join(folder, "pid"), "w", encoding="utf-8") as pid:
            pid.write(f"{child}\n")
        print(f"export VEXLO_API_BASE_URL=https://127.0.0.1:{port}")
        print(f"export SSL_CERT_FILE={os.path.join(folder, 'ca.pem')}")
        return 0
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
