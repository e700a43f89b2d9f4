#!/usr/bin/python3
"""A mail box on loopback for tests and the local run: an SMTP server (aiosmtpd) that requires
STARTTLS and, with --user, a login, and keeps every message it takes as a file in --dir.

  mailbox.py --port P --cert CERT --key KEY --dir DIR [--host 127.0.0.1] [--user NAME --password SECRET]

The password may come from MAILBOX_PASSWORD instead, which keeps it off the command line that
every local user can read.
"""
import argparse
import os
import pathlib
import ssl
import time
import uuid

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Keep:
    def __init__(self, folder):
        self.folder = folder

    async def handle_DATA(self, server, session, envelope):
        name = f"{time.time():.6f}-{uuid.uuid4().hex[:8]}.eml"
        head = f"X-Envelope-From: {envelope.mail_from}\r\nX-Envelope-To: {', '.join(envelope.rcpt_tos)}\r\n"
        # Written under a temporary name and renamed: a reader never sees half a message.
        partial = self.folder / (name + ".part")
        partial.write_bytes(head.encode() + envelope.original_content)
        partial.rename(self.folder / name)
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default=os.environ.get("MAILBOX_PASSWORD"))
    args = parser.parse_args()
    folder = pathlib.Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and data.login.decode() == args.user and \
            data.password.decode() == args.password
        return AuthResult(success=ok)

    options = {"auth_required": True, "authenticator": authenticate} if args.user else {}
    controller = Controller(Keep(folder), hostname=args.host, port=args.port, tls_context=context,
                            require_starttls=True, auth_require_tls=True, **options)
    controller.start()
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
