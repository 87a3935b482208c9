"""A loopback npm registry for the tests: serves the packages of the
tarballs in a folder (their packuments, made from each package.json, and
the tarballs themselves) and logs every path asked for.
    python3 npm_registry.py TARBALL_DIR PORT_FILE LOG_FILE
"""
import base64, hashlib, json, os, sys, tarfile, urllib.parse

import loopback

folder, port_file, log_file = sys.argv[1:4]
tarballs = {}  # name -> (version, package.json, file)
for f in sorted(os.listdir(folder)):
    if f.endswith(".tgz"):
        with tarfile.open(os.path.join(folder, f)) as t:
            meta = json.load(t.extractfile("package/package.json"))
        tarballs[meta["name"]] = (meta, f)


class Registry(loopback.Quiet):
    def reply(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.unquote(self.path.split("?")[0])
        with open(log_file, "a") as log:
            log.write(path + "\n")
        if path.startswith("/-/"):
            name = os.path.basename(path)
            if name in os.listdir(folder):
                return self.reply(200, open(os.path.join(folder, name), "rb").read(), "application/octet-stream")
        elif path[1:] in tarballs:
            meta, f = tarballs[path[1:]]
            data = open(os.path.join(folder, f), "rb").read()
            version = dict(meta)
            version["dist"] = {
                "tarball": f"http://127.0.0.1:{self.server.server_address[1]}/-/{f}",
                "shasum": hashlib.sha1(data).hexdigest(),
                "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode(),
            }
            doc = {"name": meta["name"], "dist-tags": {"latest": meta["version"]}, "versions": {meta["version"]: version}}
            return self.reply(200, json.dumps(doc).encode(), "application/json")
        self.reply(404, b'{"error":"not found"}', "application/json")


loopback.serve(Registry, port_file)
