"""A loopback stand-in for the two APIs pull and merge request comments go
through: GitHub's issue comments and GitLab's merge request notes, each
holding one comment of somebody else's at first. Bodies come as JSON or as
a form, as both APIs take them. Requests need the token
"good-token"; each request is logged as "METHOD PATH".
    python3 comments_api.py PORT_FILE LOG_FILE
"""
import json, re, sys, urllib.parse

import loopback

port_file, log_file = sys.argv[1:3]
comments = {}  # thread path -> [comment]
next_id = [100]


def thread(path):
    if path not in comments:
        comments[path] = [{"id": 1, "type": None, "body": "Looks good to me {\"x\": 1}", "user": {"id": 9}, "author": {"id": 9}}]
    return comments[path]


class API(loopback.Quiet):
    def reply(self, status, value):
        body = json.dumps(value, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        path = self.path.split("?")[0]
        with open(log_file, "a") as log:
            log.write(f"{self.command} {path}\n")
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            payload = {k: v[0] for k, v in urllib.parse.parse_qs(raw.decode()).items()}
        else:
            payload = json.loads(raw or b"{}")
        github = re.fullmatch(r"/repos/[^/]+/[^/]+/issues/(\d+)/comments", path)
        github_one = re.fullmatch(r"/repos/[^/]+/[^/]+/issues/comments/(\d+)", path)
        gitlab = re.fullmatch(r"/api/v4/projects/[^/]+/merge_requests/(\d+)/notes", path)
        gitlab_one = re.fullmatch(r"(/api/v4/projects/[^/]+/merge_requests/\d+/notes)/(\d+)", path)
        if github or github_one:
            if self.headers.get("Authorization") != "Bearer good-token":
                return self.reply(403, {"message": "Resource not accessible by integration"})
        elif gitlab or gitlab_one:
            if self.headers.get("PRIVATE-TOKEN") != "good-token":
                return self.reply(403, {"message": "403 Forbidden"})
        if (github or gitlab) and self.command == "GET":
            page = re.search(r"[?&]page=(\d+)", self.path)
            return self.reply(200, thread(path) if not page or page.group(1) == "1" else [])
        if (github or gitlab) and self.command == "POST":
            next_id[0] += 1
            c = {"id": next_id[0], "type": None, "body": payload.get("body", ""), "user": {"id": 1}, "author": {"id": 1},
                 "html_url": f"http://example.invalid{path}#{next_id[0]}"}
            thread(path).append(c)
            return self.reply(201, c)
        if (github_one and self.command == "PATCH") or (gitlab_one and self.command == "PUT"):
            wanted = int((github_one or gitlab_one).groups()[-1])
            for t, cs in comments.items():
                for c in cs:
                    if c["id"] == wanted and (github_one or t == gitlab_one.group(1)):
                        c["body"] = payload.get("body", "")
                        return self.reply(200, c)
            return self.reply(404, {"message": "Not Found"})
        self.reply(404, {"message": "Not Found"})

    do_GET = do_POST = do_PATCH = do_PUT = handle_any


loopback.serve(API, port_file)
