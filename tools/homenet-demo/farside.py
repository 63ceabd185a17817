#!/usr/bin/env python3
"""The device maker's servers on the internet side of the simulated home network, for the main job:
an HTTP server whose "/ip" answers with the caller's address (the external-address check) and
which serves the files of a directory (the UPnP router database).

usage: farside.py ADDRESS PORT DIRECTORY
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    directory = "."

    def do_GET(self):
        if self.path == "/ip":
            body = self.client_address[0].encode()
        else:
            name = os.path.basename(self.path.split("?", 1)[0])
            path = os.path.join(self.directory, name)
            if not name or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("farside: %s %s\n" % (self.client_address[0], fmt % args))


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    Handler.directory = sys.argv[3]
    server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
