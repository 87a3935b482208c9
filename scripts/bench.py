#!/usr/bin/env python3
"""Bundling and deploy benchmark, every figure side by side with its
reference from the same run.

For each fixture shape (text-heavy docs: the Python documentation from
Debian's python3-doc, or a generated one without it; media-heavy with several
files over 4 MiB; 100,000 small files) it runs our bundling, `zip -q -r -5` and the
stored-aware single-thread floor (vt-bench floor) in alternating order,
RUNS times each, and prints medians. Then it deploys an existing .zip to
vt-devservice with vt-deploy, alternating with `curl -T` of the same file to
an upload URL of the same service. Peak memory is each program's own,
measured with wait4 on a child forked from this small process.

usage: bench.py BUILD_DIR [--runs N] [--large]
  --large   also bundle a fixture over 4 GiB (real zip64 offsets) and check
            the archive with unzip -t, Python's zipfile and 7z t
Fixtures are made once under $VT_BENCH_DIR (default /tmp/vt-bench) and reused.
"""
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
LARGE = "--large" in sys.argv
ROOT = os.environ.get("VT_BENCH_DIR", "/tmp/vt-bench")
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def run(argv, env=None, cwd=None):
    """Runs argv; gives (wall seconds, peak RSS in KiB, stdout)."""
    out = tempfile.TemporaryFile()
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            os.dup2(out.fileno(), 1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.execvpe(argv[0], argv, env if env is not None else os.environ)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - t0
    out.seek(0)
    text = out.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed ({os.waitstatus_to_exitcode(status)}): {text}")
    return seconds, usage.ru_maxrss, text


def real_docs():
    """A real documentation site from a Debian package, when installed."""
    import glob
    found = sorted(glob.glob("/usr/share/doc/python3.*/html"))
    return found[-1] if found else None


def fixture(shape):
    path = os.path.join(ROOT, shape)
    if shape == "docs" and not os.path.isdir(path) and real_docs():
        print(f"copying the Python documentation ({real_docs()}) to {path} …", flush=True)
        subprocess.run(["cp", "-rL", real_docs(), path], check=True)
    if not os.path.isdir(path):
        print(f"making the {shape} fixture in {path} …", flush=True)
        subprocess.run([os.path.join(BUILD, "vt-bench"), "make", shape, path], check=True)
    files = sum(len(f) for _, _, f in os.walk(path))
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)
    return path, files, size


def alternating(contenders):
    """Runs each contender RUNS times, rotating the order every round."""
    results = {name: [] for name, _ in contenders}
    for r in range(RUNS):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for name, fn in order:
            results[name].append(fn())
    return results


def bundling(shape):
    path, files, size = fixture(shape)
    scratch_zip = os.path.join(SCRATCH, "vt-bench-zip.zip")

    def ours():
        s, peak, out = run([os.path.join(BUILD, "vt-bench"), "bundle", path])
        return s, peak, int(out.split()[1])

    def floor():
        s, peak, out = run([os.path.join(BUILD, "vt-bench"), "floor", path])
        return s, peak, int(out.split()[1])

    def infozip():
        if os.path.exists(scratch_zip):
            os.remove(scratch_zip)
        s, peak, _ = run(["zip", "-q", "-r", "-5", scratch_zip, "."], cwd=path)
        return s, peak, os.path.getsize(scratch_zip)

    res = alternating([("ours", ours), ("floor", floor), ("zip", infozip)])
    if os.path.exists(scratch_zip):
        os.remove(scratch_zip)
    med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    archive = res["ours"][0][2]
    peak = max(x[1] for x in res["ours"])
    print(f"\n{shape}: {files} files, {size / 2**20:.1f} MiB   (median of {RUNS} alternating runs)")
    print(f"  {'':36s} {'seconds':>8s} {'output MiB':>11s}")
    for name, label in [("ours", "vt-deploy bundling"), ("floor", "single-thread floor (stored-aware)"),
                        ("zip", "zip -q -r -5")]:
        print(f"  {label:36s} {med[name]:8.3f} {res[name][0][2] / 2**20:11.1f}")
    print(f"  ours / floor = {med['ours'] / med['floor']:.2f} (target <= 1.1)   "
          f"zip / ours = {med['zip'] / med['ours']:.2f}" + ("  (target >= 2)" if shape == "docs" else ""))
    print(f"  peak RSS of ours: {peak / 1024:.1f} MiB = archive ({archive / 2**20:.1f} MiB) + "
          f"{peak / 1024 - archive / 2**20:.1f} MiB (target <= +32)")


def zip_deploy():
    path, _, _ = fixture("media")
    archive = os.path.join(SCRATCH, "vt-bench-media.zip")
    run([os.path.join(BUILD, "vt-bench"), "bundle", path, archive])
    size = os.path.getsize(archive)
    work = tempfile.mkdtemp(prefix="vt-bench-svc-")
    port_file = os.path.join(work, "port")
    svc = subprocess.Popen([os.path.join(BUILD, "vt-devservice"), "--port", "0", "--data", os.path.join(work, "svc"),
                            "--port-file", port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        base = "http://127.0.0.1:" + open(port_file).read().strip()
        token = subprocess.run([os.path.join(BUILD, "vt-devservice"), "token", "--data", os.path.join(work, "svc"),
                                "--site", "bench.local"], capture_output=True, check=True, text=True).stdout.strip()
        env = {"PATH": os.environ.get("PATH", ""), "VANTREEL_TOKEN": token}

        def deploy():
            s, peak, out = run([os.path.join(BUILD, "vt-deploy"), "--yes", "--json", archive], env)
            assert json.loads(out)["status"] == "published"
            return s, peak, 0

        def curl():
            req = urllib.request.Request(base + "/v1/releases", data=b"", method="POST",
                                         headers={"Authorization": "Bearer " + token})
            upload = json.load(urllib.request.urlopen(req))["uploadUrl"]
            s, peak, _ = run(["curl", "-sS", "-f", "-T", archive, "-o", "/dev/null", upload])
            return s, peak, 0

        res = alternating([("deploy", deploy), ("curl", curl)])
    finally:
        svc.terminate()
        svc.wait()
        os.remove(archive)
    med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    peak = max(x[1] for x in res["deploy"])
    print(f"\n.zip deploy of {size / 2**20:.1f} MiB to vt-devservice   (median of {RUNS} alternating runs)")
    print(f"  vt-deploy --yes archive.zip (create, upload, wait, publish) {med['deploy']:8.3f} s")
    print(f"  curl -T archive.zip to an upload URL of the same service    {med['curl']:8.3f} s")
    print(f"  deploy / curl = {med['deploy'] / med['curl']:.2f} (target <= 1.3)   peak RSS of vt-deploy: "
          f"{peak / 1024:.1f} MiB = archive + {peak / 1024 - size / 2**20:.1f} MiB")


def large():
    path, files, size = fixture("large")
    out = os.path.join(tempfile.gettempdir(), "vt-bench-large.zip")
    s, peak, text = run([os.path.join(BUILD, "vt-bench"), "bundle", path, out])
    archive = int(text.split()[1])
    print(f"\nlarge: {files} files, {size / 2**30:.2f} GiB: bundled in {s:.1f} s, archive {archive / 2**30:.2f} GiB, "
          f"peak RSS = archive + {peak / 1024 - archive / 2**20:.1f} MiB")
    checks = [("unzip -t", ["unzip", "-tq", out]),
              ("python zipfile", ["python3", "-c", "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                  "bad=z.testzip(); print(len(z.infolist()), 'entries'); sys.exit(bad is not None)", out]),
              ("7z t", ["7z", "t", "-bd", out])]
    for label, argv in checks:
        p = subprocess.run(argv, capture_output=True, text=True)
        print(f"  {label:16s} {'ok' if p.returncode == 0 else 'FAILED: ' + (p.stdout + p.stderr)[-300:]}")
    os.remove(out)


def main():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}")
    for shape in ("docs", "media", "small"):
        bundling(shape)
    zip_deploy()
    if LARGE:
        large()


if __name__ == "__main__":
    main()
