#!/usr/bin/python3
"""A loopback Kubernetes API for tests: TLS, /version, SelfSubjectAccessReviews with scripted
answers, and server-side apply of namespaces and secrets into an in-memory store.

Usage: kube_api_server.py SETTINGS STATE_DIR
  SETTINGS   JSON: listen (a loopback address), cert, key, client_ca (client certificates
             required when set), token (bearer token required when set), basic ("user:password"
             accepted when set), version ({"major", "minor", "gitVersion"}), objects (seeded
             store entries: [{"object": {...}, "manager": "name"}])
  STATE_DIR  script.json (read on every request): reviews {"group/resource/verb": answer},
             default_review, routes {"METHOD /path": {"status", "body", "headers"}}; an answer
             is "allow", "deny", "no-status", "hold" (never answered) or {"status", "message",
             "reason"}. The server writes requests.log (one JSON line per request),
             connections.log (one JSON line per TLS connection, with "accepted": the wall
             clock time in seconds at which the connection was accepted) and objects.json
             (the store).
Prints the port on the first line of standard output once it listens.

Answers go out without Nagle's delay (TCP_NODELAY) and the listen queue holds 256 connections,
so that a client's timings measure the client: a reply written in two parts would otherwise
wait for the client's delayed acknowledgement, and a full queue costs a connection a SYN retry.
"""
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

settings = json.load(open(sys.argv[1]))
state_dir = sys.argv[2]
lock = threading.Lock()
connection_counter = [0]
store = {}  # key -> {"object": dict, "managers": {json(path list): manager}}


log_files = {}
script_cache = [None, None]


def append(name, record):
    line = json.dumps(record) + "\n"
    with lock:
        f = log_files.get(name)
        if f is None:
            f = log_files[name] = open(os.path.join(state_dir, name), "a")
        f.write(line)
        f.flush()


def read_script():
    # Read on every request (a test may change it between two); parsed again only when its
    # text changed.
    with open(os.path.join(state_dir, "script.json"), "rb") as f:
        text = f.read()
    with lock:
        if script_cache[0] != text:
            script_cache[0], script_cache[1] = text, json.loads(text)
        return script_cache[1]


def save_store():
    path = os.path.join(state_dir, "objects.json")
    with open(path + ".tmp", "w") as f:
        json.dump(store, f)
    os.replace(path + ".tmp", path)


def leaves(value, prefix=()):
    if isinstance(value, dict) and value:
        for k, v in value.items():
            yield from leaves(v, prefix + (k,))
    else:
        yield prefix, value


def set_path(obj, path, value):
    for k in path[:-1]:
        obj = obj.setdefault(k, {})
    obj[path[-1]] = value


def remove_path(obj, path):
    parents = []
    for k in path[:-1]:
        if not isinstance(obj, dict) or k not in obj:
            return
        parents.append((obj, k))
        obj = obj[k]
    if isinstance(obj, dict):
        obj.pop(path[-1], None)
    for parent, k in reversed(parents):
        if parent[k] == {}:
            del parent[k]


def get_path(obj, path):
    for k in path:
        if not isinstance(obj, dict) or k not in obj:
            return None, False
        obj = obj[k]
    return obj, True


def normalise(obj):
    if obj.get("kind") == "Secret" and "stringData" in obj:
        data = obj.setdefault("data", {})
        for k, v in obj.pop("stringData").items():
            data[k] = base64.b64encode(str(v).encode()).decode()
    return obj


def seed():
    for entry in settings.get("objects", []):
        obj = normalise(json.loads(json.dumps(entry["object"])))
        meta = obj.get("metadata", {})
        key = store_key(obj.get("kind"), meta.get("namespace"), meta.get("name"))
        store[key] = {"object": obj, "managers": {json.dumps(list(p)): entry.get("manager", "seed")
                                                   for p, _ in leaves(obj) if p[0] not in ("apiVersion", "kind")}}
    save_store()


def store_key(kind, namespace, name):
    return "namespaces/" + name if kind == "Namespace" else "namespaces/%s/secrets/%s" % (namespace, name)


def status(code, reason, message):
    return code, {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                  "message": message, "reason": reason, "code": code}


def apply(kind, namespace, name, query, content_type, body):
    if content_type != "application/apply-patch+yaml":
        return status(415, "UnsupportedMediaType", "the body of a PATCH is not an apply patch: " + content_type)
    manager = query.get("fieldManager", [""])[0]
    if not manager:
        return status(400, "BadRequest", "fieldManager is required for apply requests")
    force = query.get("force", [""])[0] == "true"
    try:
        obj = yaml.safe_load(body)
    except yaml.YAMLError as e:
        return status(400, "BadRequest", "error decoding YAML: %s" % e)
    if not isinstance(obj, dict) or obj.get("apiVersion") != "v1" or obj.get("kind") != kind:
        return status(400, "BadRequest", "the object is not a v1 %s" % kind)
    meta = obj.get("metadata") or {}
    if meta.get("name") != name:
        return status(400, "BadRequest", "the name of the object does not match the name on the URL")
    if kind == "Secret":
        if meta.get("namespace", namespace) != namespace:
            return status(400, "BadRequest", "the namespace of the object does not match the namespace on the URL")
        if "namespaces/" + namespace not in store:
            return status(404, "NotFound", 'namespaces "%s" not found' % namespace)
    obj = normalise(obj)
    key = store_key(kind, namespace, name)
    with lock:
        existing = store.get(key)
        current = existing["object"] if existing else {"apiVersion": "v1", "kind": kind}
        managers = dict(existing["managers"]) if existing else {}
        applied = {json.dumps(list(p)): v for p, v in leaves(obj) if p[0] not in ("apiVersion", "kind")}
        conflicts = []
        for p, v in applied.items():
            owner = managers.get(p)
            old, present = get_path(current, json.loads(p))
            if present and owner and owner != manager and old != v:
                conflicts.append((owner, p))
        if conflicts and not force:
            text = ", ".join('conflict with "%s": .%s' % (o, ".".join(json.loads(p))) for o, p in conflicts)
            return status(409, "Conflict", "Apply failed with %d conflict(s): %s" % (len(conflicts), text))
        for p, owner in list(managers.items()):
            if owner == manager and p not in applied:
                remove_path(current, json.loads(p))
                del managers[p]
        for p, v in applied.items():
            set_path(current, json.loads(p), v)
            managers[p] = manager
        store[key] = {"object": current, "managers": managers}
        save_store()
        return (200 if existing else 201), current


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        accepted = time.time()
        with lock:
            connection_counter[0] += 1
            self.connection_id = connection_counter[0]
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            self.request = server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            append("connections.log", {"id": self.connection_id, "accepted": accepted, "failed": str(e)})
            raise
        self.client_cn = ""
        peer = self.request.getpeercert()
        if peer:
            for rdn in peer.get("subject", ()):
                for k, v in rdn:
                    if k == "commonName":
                        self.client_cn = v
        append("connections.log", {"id": self.connection_id, "accepted": accepted, "client_cn": self.client_cn,
                                   "version": self.request.version()})
        super().setup()

    def send_json(self, code, payload, headers=None):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(code)
        self.send_header("content-type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(data)))
        # The head and the body in one write (one TLS record, one segment).
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()

    def authorised(self):
        token, basic = settings.get("token"), settings.get("basic")
        if not token and not basic and not settings.get("client_ca"):
            return True
        if settings.get("client_ca") and self.client_cn:
            return True
        given = self.headers.get("authorization", "")
        if token and given == "Bearer " + token:
            return True
        if basic and given == "Basic " + base64.b64encode(basic.encode()).decode():
            return True
        return False

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        append("requests.log", {"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body, "connection": self.connection_id, "client_cn": self.client_cn})
        script = read_script()
        url = urllib.parse.urlsplit(self.path)
        route = script.get("routes", {}).get(self.command + " " + url.path)
        if route is not None:
            payload = route.get("body", "")
            if not isinstance(payload, str):
                payload = json.dumps(payload)
            return self.send_json(route.get("status", 200), payload.encode(), route.get("headers"))
        if not self.authorised():
            return self.send_json(*status(401, "Unauthorized", "Unauthorized"))
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        if self.command == "GET" and url.path == "/version":
            return self.send_json(200, settings.get("version", {"major": "1", "minor": "31", "gitVersion": "v1.31.0"}))
        if self.command == "POST" and url.path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews":
            return self.review(body, script)
        if self.command == "PATCH" and parts[:3] == ["api", "v1", "namespaces"]:
            if len(parts) == 4:
                return self.send_json(*apply("Namespace", None, urllib.parse.unquote(parts[3]), query,
                                             self.headers.get("content-type", ""), body))
            if len(parts) == 6 and parts[4] == "secrets":
                return self.send_json(*apply("Secret", urllib.parse.unquote(parts[3]), urllib.parse.unquote(parts[5]),
                                             query, self.headers.get("content-type", ""), body))
        return self.send_json(*status(404, "NotFound", "the server could not find the requested resource"))

    def review(self, body, script):
        try:
            review = json.loads(body)
            attributes = review["spec"]["resourceAttributes"]
        except (ValueError, KeyError, TypeError):
            return self.send_json(*status(400, "BadRequest", "not a SelfSubjectAccessReview"))
        key = "%s/%s/%s" % (attributes.get("group", ""), attributes.get("resource", ""), attributes.get("verb", ""))
        answer = script.get("reviews", {}).get(key, script.get("default_review", "allow"))
        if answer == "hold":
            threading.Event().wait(3600)
            return
        if isinstance(answer, dict):
            return self.send_json(*status(answer.get("status", 500), answer.get("reason", ""), answer.get("message", "")))
        result = {"kind": "SelfSubjectAccessReview", "apiVersion": "authorization.k8s.io/v1",
                  "metadata": {"creationTimestamp": None}, "spec": review["spec"]}
        if answer == "allow":
            result["status"] = {"allowed": True}
        elif answer == "deny":
            result["status"] = {"allowed": False}
        self.send_json(201, result)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass


listen = settings.get("listen", "127.0.0.1")
if ":" in listen:
    Server.address_family = socket.AF_INET6
server = Server((listen, 0), Handler)
server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server.tls.load_cert_chain(settings["cert"], settings["key"])
if settings.get("client_ca"):
    server.tls.verify_mode = ssl.CERT_REQUIRED
    server.tls.load_verify_locations(settings["client_ca"])
seed()
print(server.server_address[1], flush=True)
server.serve_forever()
