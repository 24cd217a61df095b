#!/usr/bin/python3
"""Loopback HTTPS server for the updater's tests and benchmark.

Usage: https_server.py FOLDER

Makes a test CA and a certificate for 127.0.0.1 and localhost signed by it (FOLDER/ca.pem), a
second CA that signed nothing (FOLDER/other-ca.pem), listens on 127.0.0.1 at a free port, prints
that port on one line and serves until it is ended. Every request reads FOLDER/routes.json anew:
{"/path": {"status": 200, "body": "text" | "body_file": "/path", "headers": {...},
           "location": "https://...", "cut_after": N, "no_length": true,
           "wait_for": "/path"}}
and is recorded as one JSON line {"path": ..., "headers": {...}} in FOLDER/requests.jsonl.
A reply with "wait_for" is held until that file exists (at most 60 s).
"""
import datetime
import ipaddress
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

FOLDER = sys.argv[1]
LOG_LOCK = threading.Lock()


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this each reply waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(FOLDER, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(os.path.join(FOLDER, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not here"}
        if "wait_for" in route:
            give_up = time.monotonic() + 60
            while not os.path.exists(route["wait_for"]) and time.monotonic() < give_up:
                time.sleep(0.02)
        if "body_file" in route:
            size = os.path.getsize(route["body_file"])
        else:
            body = route.get("body", "").encode("utf-8")
            size = len(body)
        status = route.get("status", 302 if "location" in route else 200)
        self.send_response(status)
        if "location" in route:
            self.send_header("Location", route["location"])
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = route.get("cut_after", size)
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                sent = 0
                while sent < limit:
                    block = f.read(min(256 * 1024, limit - sent))
                    if not block:
                        break
                    self.wfile.write(block)
                    sent += len(block)
        else:
            self.wfile.write(body[:limit])
        if limit < size:
            self.close_connection = True


def main():
    ca_key, ca_cert = make_ca("Kalvoro test CA")
    _, other_cert = make_ca("Kalvoro other CA")
    key, cert = make_server_cert(ca_key, ca_cert)
    with open(os.path.join(FOLDER, "ca.pem"), "wb") as f:
        f.write(pem(ca_cert))
    with open(os.path.join(FOLDER, "other-ca.pem"), "wb") as f:
        f.write(pem(other_cert))
    with open(os.path.join(FOLDER, "server.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()) + pem(cert))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
