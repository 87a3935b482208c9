#!/usr/bin/env python3
"""Bundling and deploy benchmark, every figure side by side with its
reference from the same run (alternating runs, medians).

Bundling, on three fixture shapes: text-heavy docs (the Python documentation
from Debian's python3-doc), real media (Debian's desktop wallpapers as PNG,
JPEG and WebP, web fonts, MP4 and WebM videos made by ffmpeg, HTML pages) and
100,000 small files. Each runs our bundling, `zip -q -r -5` and the
single-thread floor (vt-bench floor: a real archive made with perfect
knowledge of which files are compressed already). Then a scaling run on a
million files (time and memory per file), an existing .zip deployed beside
`curl -T` of the same file, to a sink that discards at memory speed and to
vt-devservice, and the same folder deployed to vt-devservice and to the sink.
Peak memory is each program's own, measured with wait4 on a child forked from
this small process.

usage: bench.py BUILD_DIR [--runs N] [--large]
  --large   also bundle a fixture over 4 GiB (real zip64 offsets) and check
            the archive with unzip -t, Python's zipfile and 7z t
Fixtures are made once under $VT_BENCH_DIR (default /tmp/vt-bench) and reused.
"""
import base64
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


MEDIA_DIRS = ["/usr/share/wallpapers", "/usr/share/backgrounds", "/usr/share/desktop-base"]
FONT_DIRS = ["/usr/share/fonts/woff", "/usr/share/fonts-font-awesome/fonts"]


def make_real_media(path):
    """A site built from real files as a site has them: Debian's desktop
    wallpapers (PNG, JPEG and WebP with their EXIF, ICC and chunk headers),
    web fonts, three MP4 videos and a WebM with real containers (made by
    ffmpeg, moov box first as on the web), and HTML pages with their styles
    and scripts from the Python documentation."""
    import glob
    import shutil
    images = os.path.join(path, "images")
    os.makedirs(images)
    for d in MEDIA_DIRS:
        for dirpath, _, names in os.walk(d):
            for n in names:
                src = os.path.join(dirpath, n)
                if n.lower().endswith((".png", ".jpg", ".jpeg", ".webp")) and os.path.getsize(src) > 100 << 10:
                    flat = os.path.relpath(src, "/usr/share").replace("/", "-")
                    shutil.copyfile(src, os.path.join(images, flat))
    fonts = os.path.join(path, "fonts")
    os.makedirs(fonts)
    for d in FONT_DIRS:
        for dirpath, _, names in os.walk(d):
            for n in names:
                if n.lower().endswith((".woff", ".woff2", ".ttf", ".otf")):
                    shutil.copyfile(os.path.join(dirpath, n), os.path.join(fonts, n))
    video = os.path.join(path, "video")
    os.makedirs(video)
    for i, seconds in enumerate((20, 30, 40)):
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=30:duration={seconds}",
                        "-f", "lavfi", "-i", f"sine=frequency={440 + 110 * i}:duration={seconds}",
                        "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-crf", "26",
                        "-c:a", "aac", "-movflags", "+faststart", os.path.join(video, f"clip{i}.mp4")], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=854x480:rate=30:duration=15",
                    "-vf", "noise=alls=12:allf=t", "-c:v", "libvpx", "-deadline", "realtime", "-b:v", "2M",
                    os.path.join(video, "clip.webm")], check=True)
    docs = real_docs()
    pages = sorted(glob.glob(os.path.join(docs, "library", "*.html")))[:317]
    os.makedirs(os.path.join(path, "docs"))
    for page in pages:
        shutil.copyfile(page, os.path.join(path, "docs", os.path.basename(page)))
    shutil.copytree(os.path.join(docs, "_static"), os.path.join(path, "_static"), symlinks=False)


def fixture(shape):
    path = os.path.join(ROOT, shape)
    if shape == "realmedia" and not os.path.isdir(path):
        print(f"assembling the real-media fixture in {path} …", flush=True)
        make_real_media(path + ".partial")
        os.rename(path + ".partial", path)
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
    for name, label in [("ours", "vt-deploy bundling"), ("floor", "single-thread floor (a real archive)"),
                        ("zip", "zip -q -r -5")]:
        print(f"  {label:36s} {med[name]:8.3f} {res[name][0][2] / 2**20:11.1f}")
    print(f"  ours / floor = {med['ours'] / med['floor']:.2f} (target <= 1.10)   "
          f"zip -5 / ours = {med['zip'] / med['ours']:.2f}")
    print(f"  peak RSS of ours: {peak / 1024:.1f} MiB = archive ({archive / 2**20:.1f} MiB) + "
          f"{peak / 1024 - archive / 2**20:.1f} MiB (target <= +32)")


def scaling():
    """Time and memory per file on a million files: both should stay flat."""
    path, files, size = fixture("million")
    runs = [run([os.path.join(BUILD, "vt-bench"), "bundle", path]) for _ in range(3)]
    seconds = statistics.median(float(r[2].split()[0]) for r in runs)
    archive = int(runs[0][2].split()[1])
    peak = max(r[1] for r in runs) * 1024
    print(f"\nmillion: {files} files, {size / 2**20:.1f} MiB   (median of 3 runs)")
    print(f"  {seconds:.2f} s = {seconds / files * 1e6:.1f} us per file;  peak RSS = archive ({archive / 2**20:.1f} MiB) "
          f"+ {(peak - archive) / 2**20:.1f} MiB = {(peak - archive) / files:.1f} bytes per file (target: archive + 32 MiB)")


class Service:
    """A deploy service for the upload runs: the discarding sink, or
    vt-devservice, each on a free loopback port."""

    def __init__(self, kind):
        self.work = tempfile.mkdtemp(prefix="vt-bench-svc-")
        port_file = os.path.join(self.work, "port")
        data = os.path.join(self.work, "svc")
        argv = ([os.path.join(BUILD, "vt-bench"), "sink", port_file] if kind == "sink" else
                [os.path.join(BUILD, "vt-devservice"), "--port", "0", "--data", data, "--port-file", port_file])
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file) and open(port_file).read().endswith("\n"):
                break
            time.sleep(0.05)
        self.base = "http://127.0.0.1:" + open(port_file).read().strip()
        if kind == "sink":
            # The sink checks no token: any JWT that names it will do.
            claims = json.dumps({"url": self.base + "/v1/releases"}).encode()
            self.token = "e30." + base64.urlsafe_b64encode(claims).decode().rstrip("=") + ".sig"
        else:
            self.token = subprocess.run([os.path.join(BUILD, "vt-devservice"), "token", "--data", data, "--site",
                                         "bench.local"], capture_output=True, check=True, text=True).stdout.strip()

    def deploy(self, path):
        env = {"PATH": os.environ.get("PATH", ""), "VANTREEL_TOKEN": self.token}
        s, peak, out = run([os.path.join(BUILD, "vt-deploy"), "--yes", "--json", path], env)
        assert json.loads(out)["status"] == "published"
        return s, peak, 0

    def upload_url(self):
        req = urllib.request.Request(self.base + "/v1/releases", data=b"", method="POST",
                                     headers={"Authorization": "Bearer " + self.token})
        return json.load(urllib.request.urlopen(req))["uploadUrl"]

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def zip_deploy():
    """An existing .zip deployed, beside curl -T of the same file, against
    the discarding sink (the client's own cost) and against vt-devservice."""
    path, _, _ = fixture("realmedia")
    archive = os.path.join(SCRATCH, "vt-bench-realmedia.zip")
    run([os.path.join(BUILD, "vt-bench"), "bundle", path, archive])
    size = os.path.getsize(archive)
    try:
        for kind in ("sink", "vt-devservice"):
            svc = Service(kind)
            try:
                def curl():
                    url = svc.upload_url()
                    s, peak, _ = run(["curl", "-sS", "-f", "-T", archive, "-o", "/dev/null", url])
                    return s, peak, 0
                res = alternating([("deploy", lambda: svc.deploy(archive)), ("curl", curl)])
            finally:
                svc.close()
            med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
            peak = max(x[1] for x in res["deploy"])
            print(f"\n.zip deploy of {size / 2**20:.1f} MiB to {kind}   (median of {RUNS} alternating runs)")
            print(f"  vt-deploy --yes archive.zip (create, upload, wait, publish) {med['deploy']:8.3f} s")
            print(f"  curl -T archive.zip to an upload URL of the same peer        {med['curl']:8.3f} s")
            print(f"  deploy / curl = {med['deploy'] / med['curl']:.2f}" + (" (target <= 1.3)" if kind == "sink" else "") +
                  f"   peak RSS of vt-deploy: archive + {peak / 1024 - size / 2**20:.1f} MiB (target <= +32)")
    finally:
        os.remove(archive)


def standin_as_peer():
    """The same deploy of 100,000 small files to vt-devservice and to the
    sink: what the stand-in's receiving, checking and indexing add."""
    path, files, _ = fixture("small")
    sink, standin = Service("sink"), Service("vt-devservice")
    try:
        res = alternating([("sink", lambda: sink.deploy(path)), ("standin", lambda: standin.deploy(path))])
    finally:
        sink.close()
        standin.close()
    med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    print(f"\nfolder deploy of {files} small files   (median of {RUNS} alternating runs)")
    print(f"  to the discarding sink {med['sink']:8.3f} s")
    print(f"  to vt-devservice       {med['standin']:8.3f} s   stand-in / sink = {med['standin'] / med['sink']:.2f}")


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
    print(f"machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; Release build")
    for shape in ("docs", "realmedia", "small"):
        bundling(shape)
    scaling()
    zip_deploy()
    standin_as_peer()
    if LARGE:
        large()


if __name__ == "__main__":
    main()
