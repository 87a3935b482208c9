"""What the tests' loopback HTTP peers share: a quiet handler base, and a
server on a free loopback port that writes the port to a file (whole, once
it listens) and serves until it is killed."""
import http.server, os


class Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(handler, port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    with open(port_file + ".tmp", "w") as p:
        p.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()
