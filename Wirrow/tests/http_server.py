#!/usr/bin/env python3
"""Loopback HTTP/1.0 server for the load test: prints its port on stdout, then logs each request as
"<request line>|<ClientID header>" on stderr. Serves the directory given as first argument."""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("%s|%s\n" % (self.requestline, self.headers.get("ClientID") if self.headers else None))
        sys.stderr.flush()


server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
