#!/usr/bin/env python3
"""A recording HTTP(S) server for tests, bound to 127.0.0.1 on a free port.

Usage: http_recorder.py LOG ROUTES [CERT KEY]
  LOG     file that receives one JSON line per request: method, path, headers, body
  ROUTES  JSON file: {"METHOD /path": {"status": 200, "body": "...", "headers": {...},
          "delay": seconds}}; "*" matches any request without a route of its own.
Prints the port on the first line of standard output once it listens.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, routes_path = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with open(log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        with open(routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.command + " " + self.path.split("?")[0]) or routes.get("*") or {"status": 404}
        time.sleep(route.get("delay", 0))
        payload = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) >= 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
