#!/usr/bin/env python3
"""Report server of the integration tests: takes a multipart upload under HTTP digest
authentication (MD5, qop auth) and keeps the uploaded file.

    report_server.py ADDRESS PORT DIR

The account is read from DIR/account (user on the first line, password on the second), so it
appears in no command line. The server writes DIR/ready once it listens, keeps each accepted
file as DIR/upload/<base name of its filename>, and appends one line per request to DIR/requests:
"401 challenge", "401 refused", "200 stored NAME" or "400 ...". When the password shows up in
the command line of any process while a request is served, the line gets " cmdline-leak".
"""
import email.parser
import email.policy
import hashlib
import http.server
import os
import re
import secrets
import sys

REALM = "lumo-report"
MAX_BODY = 1 << 20


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def password_in_cmdlines(password):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if password.encode() in f.read():
                    return True
        except OSError:
            pass
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    nonces = set()

    def log_message(self, fmt, *args):
        pass

    def note(self, line):
        if password_in_cmdlines(self.server.password):
            line += " cmdline-leak"
        with open(os.path.join(self.server.dir, "requests"), "a") as f:
            f.write(line + "\n")

    def reply(self, code, extra=None):
        self.send_response(code)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def authorized(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Digest "):
            return None
        fields = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]+))', header[7:])}
        if fields.get("nonce") not in self.nonces or fields.get("username") != self.server.user:
            return False
        ha1 = md5("%s:%s:%s" % (self.server.user, REALM, self.server.password))
        ha2 = md5("%s:%s" % (self.command, fields.get("uri", "")))
        expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, fields["nonce"], fields.get("nc", ""),
                                              fields.get("cnonce", ""), fields.get("qop", ""), ha2))
        return fields.get("qop") == "auth" and secrets.compare_digest(expected, fields.get("response", ""))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > MAX_BODY:
            self.note("400 body size %d" % length)
            return self.reply(400)
        body = self.rfile.read(length)
        ok = self.authorized()
        if not ok:
            nonce = secrets.token_hex(16)
            self.nonces.add(nonce)
            self.note("401 challenge" if ok is None else "401 refused")
            return self.reply(401, {"WWW-Authenticate":
                                    'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, nonce)})
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
        for part in message.iter_parts() if message.is_multipart() else []:
            if part.get_param("name", header="content-disposition") == "uploadedfile":
                name = os.path.basename(part.get_filename() or "")
                if not name:
                    break
                with open(os.path.join(self.server.dir, "upload", name), "wb") as f:
                    f.write(part.get_payload(decode=True))
                self.note("200 stored %s" % name)
                return self.reply(200)
        self.note("400 no uploadedfile")
        return self.reply(400)


def main():
    address, port, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(os.path.join(directory, "account")) as f:
        user, password = f.read().split("\n")[:2]
    os.makedirs(os.path.join(directory, "upload"), exist_ok=True)
    server = http.server.HTTPServer((address, port), Handler)
    server.dir, server.user, server.password = directory, user, password
    with open(os.path.join(directory, "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    server.serve_forever()


if __name__ == "__main__":
    main()
