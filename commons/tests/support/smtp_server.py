#!/usr/bin/python3
"""A test SMTP server on 127.0.0.1 (aiosmtpd), driven by a JSON settings file.

Usage: smtp_server.py SETTINGS.json EVENTS.log
Settings: {"mode": "plain" | "tls" | "silent", "cert": path, "key": path,
           "user": text, "password": text, "mechanisms": ["PLAIN", "LOGIN", "CRAM-MD5"],
           "offer_starttls": bool, "refuse_noop": bool}
Prints the port on standard output once it listens; appends one JSON object per event
(ehlo, auth, noop, starttls, quit) to EVENTS.log.
"""
import asyncio
import json
import logging
import socket
import ssl
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
# aiosmtpd logs a deprecation notice at every successful login.
logging.getLogger("mail.log").setLevel(logging.ERROR)

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

settings = json.load(open(sys.argv[1]))
events_path = sys.argv[2]


def record(**event):
    with open(events_path, "a") as out:
        out.write(json.dumps(event) + "\n")


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record(event="ehlo", name=hostname)
        session.host_name = hostname
        return responses

    async def handle_NOOP(self, server, session, envelope, arg):
        record(event="noop")
        return "554 5.5.0 Not today" if settings.get("refuse_noop") else "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        record(event="quit")
        return "221 Bye"

    async def auth_CRAM__MD5(self, server, args):
        record(event="auth", mechanism="CRAM-MD5")
        return AuthResult(success=False, handled=False)


class RecordingSMTP(SMTP):
    async def smtp_STARTTLS(self, arg):
        record(event="starttls")
        return await super().smtp_STARTTLS(arg)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == settings.get("user", "")
          and auth_data.password.decode() == settings.get("password", ""))
    record(event="auth", mechanism=mechanism, login=auth_data.login.decode(), success=ok)
    return AuthResult(success=ok, handled=False)


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(settings["cert"], settings["key"])
    return ctx


async def main():
    mode = settings.get("mode", "plain")
    if mode == "silent":
        # Accepts TCP connections (the kernel completes them) and never says a word.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((settings.get("listen", "127.0.0.1"), 0))
        sock.listen(16)
        print(sock.getsockname()[1], flush=True)
        while True:
            await asyncio.sleep(3600)
    mechanisms = settings.get("mechanisms", ["PLAIN", "LOGIN"])
    excluded = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in mechanisms]
    handler = Handler()

    def factory():
        return RecordingSMTP(
            handler,
            hostname="mail.test",
            authenticator=authenticator,
            auth_require_tls=False,
            auth_exclude_mechanism=excluded,
            tls_context=tls_context() if settings.get("offer_starttls") else None,
        )

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, host=settings.get("listen", "127.0.0.1"), port=0,
                                      ssl=tls_context() if mode == "tls" else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
