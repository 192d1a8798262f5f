#!/usr/bin/python3
# A loopback HTTP file server for the model download tests: Range requests, a log of
# each request's Range header, and faults: --drop-after N ends the first transfer after N
# body bytes, --throttle sends the body slowly.
import argparse
import http.server
import os
import socketserver
import time

p = argparse.ArgumentParser()
p.add_argument("root")
p.add_argument("port_file")
p.add_argument("log")
p.add_argument("--drop-after", type=int, default=-1)
p.add_argument("--throttle", action="store_true")
a = p.parse_args()
state = {"dropped": False}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = os.path.basename(self.path)
        path = os.path.join(a.root, name)
        rng = self.headers.get("Range")
        with open(a.log, "a") as log:
            log.write("%s %s\n" % (name, rng or "-"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        start = 0
        if rng:
            start = int(rng[len("bytes="):].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if a.drop_after >= 0 and not state["dropped"]:
            state["dropped"] = True
            self.wfile.write(body[:a.drop_after])
            self.wfile.flush()
            self.close_connection = True
            return
        step = 32768 if a.throttle else 1 << 20
        for i in range(0, len(body), step):
            try:
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return
            if a.throttle:
                time.sleep(0.05)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


s = Server(("127.0.0.1", 0), Handler)
with open(a.port_file + ".tmp", "w") as f:
    f.write(str(s.server_address[1]))
os.rename(a.port_file + ".tmp", a.port_file)
s.serve_forever()
