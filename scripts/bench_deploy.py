#!/usr/bin/env python3
"""Deploy benchmark: a whole deploy of the fixture to vt-devservice, against
bundling plus a curl PUT of the same archive to the same service.

usage: bench_deploy.py BUILD_DIR FIXTURE_DIR
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import urllib.request


def timed(cmd, env=None):
    """Runs cmd; gives (seconds, peak RSS of the child in MiB, stdout)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t0 = time.monotonic()
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    seconds = time.monotonic() - t0
    # ru_maxrss of RUSAGE_CHILDREN is the largest child so far; runs are
    # ordered so the deploy is measured before anything bigger.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, max(peak, before) / 1024.0, p.stdout


def main():
    build, fixture = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vt-bench-deploy-")
    port_file = os.path.join(work, "port")
    service = subprocess.Popen([os.path.join(build, "vt-devservice"), "--port", "0", "--data",
                                os.path.join(work, "svc"), "--port-file", port_file],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        base = "http://127.0.0.1:" + open(port_file).read().strip()
        token = subprocess.run([os.path.join(build, "vt-devservice"), "token", "--data", os.path.join(work, "svc"),
                                "--site", "bench.local"], stdout=subprocess.PIPE, check=True, text=True).stdout.strip()
        env = {"PATH": os.environ.get("PATH", ""), "VANTREEL_TOKEN": token}

        runs = []
        for _ in range(3):
            seconds, peak, out = timed([os.path.join(build, "vt-deploy"), "--yes", "--json", fixture], env)
            runs.append((seconds, peak))
            result = json.loads(out)
        deploy_s = min(r[0] for r in runs)
        deploy_peak = max(r[1] for r in runs)

        archive = os.path.join(work, "site.zip")
        bundle_s = min(float(subprocess.run([os.path.join(build, "vt-bench"), "--archive", fixture, archive],
                                            stdout=subprocess.PIPE, check=True, text=True).stdout) for _ in range(3))
        size = os.path.getsize(archive)

        put_s = []
        for _ in range(3):
            req = urllib.request.Request(base + "/v1/releases", data=b"", method="POST",
                                         headers={"Authorization": "Bearer " + token})
            upload_url = json.load(urllib.request.urlopen(req))["uploadUrl"]
            t0 = time.monotonic()
            subprocess.run(["curl", "-sS", "-o", "/dev/null", "-f", "-X", "PUT", "-H", "Content-Type: application/zip",
                            "-H", "Expect:", "--data-binary", "@" + archive, upload_url], check=True)
            put_s.append(time.monotonic() - t0)
        put = min(put_s)
    finally:
        service.terminate()
        service.wait()
        subprocess.run(["rm", "-rf", work])

    budget = 1.2 * (bundle_s + put)
    print("deploy of %s to vt-devservice (release %s)" % (fixture, result["releaseId"]))
    print("  %-44s %7.3f s" % ("vt-deploy --yes, whole deploy", deploy_s))
    print("  %-44s %7.3f s" % ("bundling alone (zipDir)", bundle_s))
    print("  %-44s %7.3f s" % ("curl PUT of the same archive, same service", put))
    print("  deploy / (bundle + PUT) = %.2f (target <= 1.2; budget %.3f s)" % (deploy_s / (bundle_s + put), budget))
    print("  peak memory of vt-deploy: %.1f MiB = archive (%.1f MiB) + %.1f MiB (target <= +32)"
          % (deploy_peak, size / 1048576.0, deploy_peak - size / 1048576.0))


if __name__ == "__main__":
    main()
