#!/usr/bin/env python3
"""Bundling, deploy and hosting benchmark, every figure side by side with
its reference from the same run (alternating runs, medians).

Bundling, on five fixture shapes: text-heavy docs (the Python documentation
from Debian's python3-doc), real media (Debian's desktop wallpapers as PNG,
JPEG and WebP, web fonts, MP4 and WebM videos made by ffmpeg, HTML pages),
100,000 small files, a script-heavy application (Debian's TypeScript,
MathJax, Babel and PDF.js, with a source map for every large script) and
real PDFs (Debian's TeX Live documentation). Each runs our bundling,
`zip -q -r -5`, the floor (vt-bench floor: the same archive, byte for byte,
made with the least work, told which files vt-deploy stored) and reading
with CRC-32 alone (vt-bench plain), so compressing's own cost shows. Then a
scaling run on a million files (time and memory per file), an existing .zip
deployed beside `curl -T` of the same file to a sink that discards at memory
speed (with the kernel's huge pages allowed, and with them off for the
process) and to vt-devservice, the same folder deployed to vt-devservice and
to the sink, and vt-devservice as a static host beside nginx configured as
a user would (wrk from one address: 64 connections, and 256 and 1,000 for
every page in turn, the load average beside each case; the same with both
servers held to the same two cores and wrk on three others, so that the
servers, not wrk's one thread, are the limit; and 10, 100 and 1,000 sites
in rotation). Peak memory is each program's own,
as GNU time reads it from its child.

usage: bench.py BUILD_DIR [--runs N] [--large] [--only PART,...]
  --large   also bundle a fixture over 4 GiB (real zip64 offsets) and check
            the archive with unzip -t, Python's zipfile and 7z t
  --only    run only these parts: bundling, million, zip, folder, host, limit, sites, gzip
Fixtures are made once under $VT_BENCH_DIR (default /tmp/vt-bench) and reused.
"""
import base64
import ctypes
import filecmp
import glob
import json
import re
import shutil
import signal
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

BUILD = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
LARGE = "--large" in sys.argv
SHAPES = (sys.argv[sys.argv.index("--shapes") + 1].split(",") if "--shapes" in sys.argv else
          ["docs", "realmedia", "small", "scripts", "nodemodules", "pdfs"])
ONLY = set(sys.argv[sys.argv.index("--only") + 1].split(",")) if "--only" in sys.argv else None
ROOT = os.environ.get("VT_BENCH_DIR", "/tmp/vt-bench")
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


PR_SET_THP_DISABLE = 41

# The cores this bench may use, and the one the current alternating round
# runs its programs on. A virtual machine's cores need not be equally fast
# (one may share its physical core with another guest), so every contender
# of a round runs on the same core, the rounds take the cores in turn, and
# each ratio is the median of the rounds' own ratios.
CPUS = sorted(os.sched_getaffinity(0))
round_cpu = None


def on_round_cpu():
    """Keeps the calling (forked) process on the current round's core."""
    if round_cpu is not None:
        os.sched_setaffinity(0, {round_cpu})


def held_to(cpus):
    """What keeps a forked process on `cpus` before it execs; None for no
    bound."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def run(argv, env=None, cwd=None, no_huge_pages=False):
    """Runs argv; gives (wall seconds, peak RSS in KiB, stdout). With
    no_huge_pages the program runs with transparent huge pages off, as on a
    host whose setting is "never" (prctl PR_SET_THP_DISABLE, kept across exec).
    The peak is the program's own, as GNU time reads it from its child: a
    child forked from this interpreter counts the interpreter's pages (100
    MiB and more once the fixtures are made) as its own until it execs."""
    out = tempfile.TemporaryFile()
    peak_file = tempfile.NamedTemporaryFile(prefix="vt-bench-peak-", dir=SCRATCH)
    timed = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.name] + argv
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            on_round_cpu()
            if no_huge_pages:
                ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)
            if cwd:
                os.chdir(cwd)
            os.dup2(out.fileno(), 1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.execvpe(timed[0], timed, env if env is not None else os.environ)
        finally:
            os._exit(127)
    _, status, _ = os.wait4(pid, 0)
    seconds = time.perf_counter() - t0
    out.seek(0)
    text = out.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed ({os.waitstatus_to_exitcode(status)}): {text}")
    return seconds, int(open(peak_file.name).read().split()[-1]), text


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


def make_scripts(path):
    """A script-heavy application as a build leaves it: Debian's TypeScript,
    MathJax, Babel and PDF.js, and a source map beside every script over
    256 KiB (version 3, its source inlined, a mapping for every line)."""
    sources = ["/usr/share/nodejs/typescript", "/usr/share/javascript/mathjax", "/usr/share/nodejs/@babel",
               "/usr/share/javascript/pdf", "/usr/share/nodejs/pdfjs-dist"]
    for src in sources:
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(path, os.path.basename(src)), symlinks=False,
                            ignore_dangling_symlinks=True, dirs_exist_ok=True)
    for dirpath, _, names in os.walk(path):
        for n in names:
            f = os.path.join(dirpath, n)
            if n.endswith(".js") and os.path.getsize(f) > 256 << 10:
                text = open(f, encoding="utf-8", errors="replace").read()
                lines = text.count("\n") + 1
                mappings = ";".join("AAAA,CAAC,EAAE,GAAG" if i % 3 else "AACA,KAAK,MAAM" for i in range(lines))
                json.dump({"version": 3, "file": n, "sources": ["../src/" + n.replace(".js", ".ts")],
                           "sourcesContent": [text], "names": [], "mappings": mappings}, open(f + ".map", "w"))


def make_nodemodules(path):
    """A JavaScript application with its dependencies as npm leaves them: every
    package Debian installs under /usr/share/nodejs (the bench's packages and
    what they depend on) in node_modules, each with its package.json, README,
    licence, sources, type declarations and maps, beside a small build."""
    shutil.copytree("/usr/share/nodejs", os.path.join(path, "node_modules"), symlinks=False,
                    ignore_dangling_symlinks=True)
    dist = os.path.join(path, "dist")
    os.makedirs(dist)
    for n in ("index.html", "_static/basic.css", "_static/doctools.js"):
        shutil.copyfile(os.path.join(real_docs(), n), os.path.join(dist, os.path.basename(n)))


def make_pdfs(path):
    """Real PDFs: Debian's TeX Live documentation."""
    os.makedirs(path)
    for f in sorted(glob.glob("/usr/share/doc/texlive-doc/**/*.pdf", recursive=True)):
        if not os.path.islink(f):
            shutil.copyfile(f, os.path.join(path, os.path.relpath(f, "/usr/share/doc/texlive-doc").replace("/", "-")))


def fixture(shape):
    os.makedirs(ROOT, exist_ok=True)
    path = os.path.join(ROOT, shape)
    made = {"realmedia": make_real_media, "scripts": make_scripts, "nodemodules": make_nodemodules, "pdfs": make_pdfs}
    if shape in made and not os.path.isdir(path):
        print(f"assembling the {shape} fixture in {path} …", flush=True)
        shutil.rmtree(path + ".partial", ignore_errors=True)
        os.makedirs(path + ".partial", exist_ok=True)
        if shape == "pdfs":
            os.rmdir(path + ".partial")
        made[shape](path + ".partial")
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


def alternating(contenders, prime_mib=0):
    """Runs each contender RUNS times, rotating the order every round; the
    programs of a round run on one core, the rounds on each core in turn.
    With prime_mib, each run is preceded by `vt-bench prime`: that much
    memory just written and freed (the archive's size and more), so that no
    run finds its memory warmer or colder than another's for what ran
    before it."""
    global round_cpu
    results = {name: [] for name, _ in contenders}
    try:
        for r in range(RUNS):
            round_cpu = CPUS[r % len(CPUS)]
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            for name, fn in order:
                if prime_mib:
                    run([os.path.join(BUILD, "vt-bench"), "prime", str(prime_mib)])
                results[name].append(fn())
    finally:
        round_cpu = None
    return results


def paired(results, a, b, i=0):
    """The median over the rounds of a's figure `i` over b's, each round's
    pair measured on the same core."""
    return statistics.median(x[i] / y[i] for x, y in zip(results[a], results[b]))


def served_figures(results):
    """Each server's medians of wrk's figures (req/s, p99, errors, CPU a
    request) over the rounds, and its errors summed over them."""
    med = {k: [statistics.median(x[i] for x in v) for i in range(4)] for k, v in results.items()}
    errors = {k: sum(x[2] for x in v) for k, v in results.items()}
    return med, errors


def spread(results, a, b, i=0):
    """The rounds' ratios of a over b, lowest and highest, as text."""
    ratios = [x[i] / y[i] for x, y in zip(results[a], results[b])]
    return f"rounds {min(ratios):.3f}-{max(ratios):.3f}"


def core_speeds():
    """Seconds for the same work (Deflate of 1.5 MB of text, 60 times) on
    each core, to show how far apart the cores are: on a virtual machine a
    core may share its physical core with another guest."""
    import zlib
    text, times = " ".join(str(i * i % 977) for i in range(400000)).encode(), []
    before = os.sched_getaffinity(0)
    try:
        for cpu in CPUS:
            os.sched_setaffinity(0, {cpu})
            t0 = time.perf_counter()
            for _ in range(60):
                zlib.compress(text, 5)
            times.append(time.perf_counter() - t0)
    finally:
        os.sched_setaffinity(0, before)
    return times


def stored_names(archive):
    """The entries of vt-deploy's archive that it stored: Deflate data exactly
    as long as stored blocks of the content (a first part of 4 MiB and a
    byte, then the rest, and an empty final block past it). The floor is
    given them, and its archive is checked to be the same byte for byte."""
    first_part, block = (4 << 20) + 1, 0xFFFF
    names = []
    with zipfile.ZipFile(archive) as z:
        for i in z.infolist():
            n = i.file_size
            if n == 0:
                continue
            blocks = -(-n // block) if n < first_part else -(-first_part // block) + -(-(n - first_part) // block) + 1
            if i.compress_size == n + 5 * blocks:
                names.append(i.filename)
    return names


def bundling(shape):
    """Ours, the floor, reading and CRC-32 alone, and zip -5 on one shape."""
    path, files, size = fixture(shape)
    scratch_zip = os.path.join(SCRATCH, "vt-bench-zip.zip")
    bench = os.path.join(BUILD, "vt-bench")
    ours_zip, floor_zip = os.path.join(SCRATCH, "vt-bench-ours.zip"), os.path.join(SCRATCH, "vt-bench-floor.zip")
    stored_list = os.path.join(SCRATCH, "vt-bench-stored.list")
    run([bench, "bundle", path, ours_zip])
    stored = stored_names(ours_zip)
    open(stored_list, "w").write("".join(n + "\n" for n in stored))
    run([bench, "floor", path, stored_list, floor_zip])
    same = filecmp.cmp(ours_zip, floor_zip, shallow=False)
    prime_mib = os.path.getsize(ours_zip) // 2**20 + 64
    os.remove(ours_zip)
    os.remove(floor_zip)

    def ours():
        s, peak, out = run([bench, "bundle", path])
        return s, peak, int(out.split()[1])

    def floor():
        s, peak, out = run([bench, "floor", path, stored_list])
        return s, peak, int(out.split()[1])

    def plain():
        s, peak, out = run([bench, "plain", path])
        return s, peak, int(out.split()[1])

    def infozip():
        if os.path.exists(scratch_zip):
            os.remove(scratch_zip)
        s, peak, _ = run(["zip", "-q", "-r", "-5", scratch_zip, "."], cwd=path)
        return s, peak, os.path.getsize(scratch_zip)

    res = alternating([("ours", ours), ("floor", floor), ("plain", plain), ("zip", infozip)], prime_mib)
    if os.path.exists(scratch_zip):
        os.remove(scratch_zip)
    med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    archive = res["ours"][0][2]
    peak = max(x[1] for x in res["ours"])
    print(f"\n{shape}: {files} files, {size / 2**20:.1f} MiB, {len(stored)} stored   "
          f"(median of {RUNS} alternating runs, load average {os.getloadavg()[0]:.2f})")
    print(f"  {'':40s} {'seconds':>8s} {'output MiB':>11s}")
    for name, label in [("ours", "vt-deploy bundling"), ("floor", "floor: the same archive"),
                        ("plain", "reading and CRC-32 alone"), ("zip", "zip -q -r -5")]:
        print(f"  {label:40s} {med[name]:8.3f} {res[name][0][2] / 2**20:11.1f}")
    print(f"  ours / floor = {paired(res, 'ours', 'floor'):.3f} (target <= 1.03; {spread(res, 'ours', 'floor')})   compressing: "
          f"{med['floor'] - med['plain']:.3f} s   zip -5 / ours = {paired(res, 'zip', 'ours'):.2f}")
    print(f"  archives of ours and the floor: {'the same, byte for byte' if same else 'DIFFERENT'};   "
          f"peak RSS of ours: archive ({archive / 2**20:.1f} MiB) + {peak / 1024 - archive / 2**20:.1f} MiB "
          f"(target <= +32)")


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

    @staticmethod
    def free_port():
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def __init__(self, kind, parent=None, cpus=None):
        """`parent`: the folder to keep its data in (a host's beside nginx's
        files, on the same file system); `cpus`: the cores it may run on."""
        self.work = tempfile.mkdtemp(prefix="vt-bench-svc-", dir=parent)
        port_file = os.path.join(self.work, "port")
        data = os.path.join(self.work, "svc")
        argv = ([os.path.join(BUILD, "vt-bench"), "sink", port_file] if kind == "sink" else
                [os.path.join(BUILD, "vt-devservice"), "--port", "0", "--data", data, "--port-file", port_file])
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=held_to(cpus))
        self.pids = [self.proc.pid]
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

    def deploy(self, path, no_huge_pages=False):
        env = {"PATH": os.environ.get("PATH", ""), "VANTREEL_TOKEN": self.token}
        s, peak, out = run([os.path.join(BUILD, "vt-deploy"), "--yes", "--json", path], env,
                           no_huge_pages=no_huge_pages)
        assert json.loads(out)["status"] == "published"
        return s, peak, 0

    def upload_url(self):
        req = urllib.request.Request(self.base + "/v1/releases", data=b"", method="POST",
                                     headers={"Authorization": "Bearer " + self.token})
        return json.load(urllib.request.urlopen(req))["uploadUrl"]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def held(peak_kib, archive):
    """Peak memory of a .zip deploy: the process's own, and the archive. An
    archive read into a memory file is held outside the process's resident
    set, so it is counted beside it."""
    extra = peak_kib / 1024 - archive / 2**20
    if extra >= 0:
        return f"peak RSS of vt-deploy: archive + {extra:.1f} MiB (target <= +32)"
    return (f"peak RSS of vt-deploy: {peak_kib / 1024:.1f} MiB, the archive held besides it in a memory file "
            f"(target: archive + 32 MiB at most)")


def zip_deploy():
    """An existing .zip deployed, beside curl -T of the same file, against
    the discarding sink (the client's own cost), with the kernel's huge
    pages allowed and with them off for both programs, and against
    vt-devservice."""
    path, _, _ = fixture("realmedia")
    archive = os.path.join(SCRATCH, "vt-bench-realmedia.zip")
    run([os.path.join(BUILD, "vt-bench"), "bundle", path, archive])
    size = os.path.getsize(archive)
    thp = open("/sys/kernel/mm/transparent_hugepage/enabled").read().strip()
    try:
        for kind, no_huge in (("sink", False), ("sink", True), ("vt-devservice", False)):
            svc = Service(kind)
            try:
                def curl():
                    url = svc.upload_url()
                    s, peak, _ = run(["curl", "-sS", "-f", "-T", archive, "-o", "/dev/null", url],
                                     no_huge_pages=no_huge)
                    return s, peak, 0
                res = alternating([("deploy", lambda: svc.deploy(archive, no_huge)), ("curl", curl)],
                                  size // 2**20 + 64)
            finally:
                svc.close()
            med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
            peak = max(x[1] for x in res["deploy"])
            pages = "huge pages off for the process" if no_huge else f"huge pages as the host has them: {thp}"
            print(f"\n.zip deploy of {size / 2**20:.1f} MiB to {kind}, {pages}   (median of {RUNS} alternating runs)")
            print(f"  vt-deploy --yes archive.zip (create, upload, wait, publish) {med['deploy']:8.3f} s")
            print(f"  curl -T archive.zip to an upload URL of the same peer        {med['curl']:8.3f} s")
            print(f"  deploy / curl = {paired(res, 'deploy', 'curl'):.2f}" + (" (target <= 1.5)" if kind == "sink" else "") +
                  "   " + held(peak, size))
    finally:
        os.remove(archive)


def standin_as_peer():
    """The same deploy of 100,000 small files to vt-devservice and to the
    sink: what the stand-in's receiving, checking and indexing add."""
    path, files, _ = fixture("small")
    sink, standin = Service("sink"), Service("vt-devservice")
    try:
        res = alternating([("sink", lambda: sink.deploy(path)), ("standin", lambda: standin.deploy(path))], 256)
    finally:
        sink.close()
        standin.close()
    med = {k: statistics.median(x[0] for x in v) for k, v in res.items()}
    print(f"\nfolder deploy of {files} small files   (median of {RUNS} alternating runs)")
    print(f"  to the discarding sink {med['sink']:8.3f} s")
    print(f"  to vt-devservice       {med['standin']:8.3f} s   stand-in / sink = {paired(res, 'standin', 'sink'):.2f}")


WRK_PATHS = """
local paths, i = {}, 0
for line in io.lines(os.getenv("VT_PATHS")) do paths[#paths + 1] = line end
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
"""


def cpu_seconds(pids):
    """User and system time so far of these processes, all their threads."""
    ticks = 0
    for pid in pids:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def wrk(url, paths=None, headers=(), connections=64, server=(), threads=1, cpus=None):
    """wrk -t`threads` with `connections` connections for 10 s, on the
    round's core or on `cpus`: requests a second, p99 latency (ms), errors
    (connect, read, write and time-out errors, and answers not 2xx), and
    the CPU time the `server` processes spent a request (us)."""
    argv = ["wrk", f"-t{threads}", f"-c{connections}", "-d10s", "--latency", "--timeout", "2s", url]
    for h in headers:
        argv[1:1] = ["-H", h]
    env = dict(os.environ)
    if paths:
        script = os.path.join(SCRATCH, "vt-bench-paths.lua")
        open(script, "w").write(WRK_PATHS)
        env["VT_PATHS"] = paths
        argv[1:1] = ["-s", script]
    before = cpu_seconds(server)
    out = subprocess.run(argv, capture_output=True, text=True, check=True, env=env,
                         preexec_fn=held_to(cpus) or on_round_cpu).stdout
    spent = cpu_seconds(server) - before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99ms = float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    errors += sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)", out))
    return rps, p99ms, errors, spent / max(1, requests) * 1e6


class Nginx:
    """nginx configured as a user would (a worker per core, sendfile,
    keep-alive), serving `root` on a free loopback port, with `more` in its
    server block; held to `cpus` with a worker for each (this nginx's
    "auto" counts the machine's cores, not those it may run on)."""

    def __init__(self, root, more="", cpus=None):
        self.dir = tempfile.mkdtemp(prefix="vt-bench-nginx-")
        self.port = Service.free_port()
        d = self.dir
        open(os.path.join(d, "nginx.conf"), "w").write(f"""
daemon off;
worker_processes {len(cpus) if cpus else "auto"};
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{ listen 127.0.0.1:{self.port}; root {root}; {more} }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=held_to(cpus))
        time.sleep(0.5)
        self.base = f"http://127.0.0.1:{self.port}"

    @property
    def pids(self):
        """Its workers, which serve."""
        pid = self.proc.pid
        return [int(c) for c in open(f"/proc/{pid}/task/{pid}/children").read().split()]

    def close(self):
        self.proc.send_signal(signal.SIGQUIT)
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def raw_get(url, headers):
    """The body of a GET as sent, not decoded."""
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers)) as r:
        return r.read(), r.headers.get("Content-Encoding")


def gzip_vs_nginx():
    """Compressed on the wire: every page, script and style sheet of the
    docs site asked for with Accept-Encoding: gzip, from vt-devservice (each
    file's deflate stream straight out of the archive, in a gzip header and
    trailer) and from nginx with gzip_static (a .gz beside each file, made
    by gzip -5, the archive's level); the bytes served in all, and wrk's
    requests/s for every file in turn."""
    import gzip
    docs, _, _ = fixture("docs")
    site = tempfile.mkdtemp(prefix="vt-bench-site-", dir=SCRATCH)
    shutil.copytree(docs, site, dirs_exist_ok=True)
    files = sorted(os.path.relpath(os.path.join(d, f), site) for d, _, fs in os.walk(site) for f in fs
                   if f.endswith((".html", ".css", ".js")))
    standin = Service("vt-devservice", SCRATCH)
    nginx = None
    try:
        standin.deploy(site)
        for f in files:
            subprocess.run(["gzip", "-5", "-k", "-n", "-f", os.path.join(site, f)], check=True)
        nginx = Nginx(site, "gzip_static on;")
        bases = {"vt-devservice": standin.base + "/s/bench.local/", "nginx": nginx.base + "/"}
        served = {}
        for name, base in bases.items():
            total = 0
            for f in files:
                body, encoding = raw_get(base + f, {"Accept-Encoding": "gzip"})
                plain = open(os.path.join(site, f), "rb").read()
                assert (gzip.decompress(body) if encoding == "gzip" else body) == plain, (name, f)
                total += len(body)
            served[name] = total
        plain_total = sum(os.path.getsize(os.path.join(site, f)) for f in files)
        lists = {}
        for name, prefix in (("vt-devservice", "/s/bench.local/"), ("nginx", "/")):
            lists[name] = os.path.join(nginx.dir, name + ".paths")
            open(lists[name], "w").write("".join(prefix + f + "\n" for f in files))
        servers = {"vt-devservice": standin.pids, "nginx": nginx.pids}
        res = alternating([(name, (lambda n=name: wrk(bases[n], lists[n], ["Accept-Encoding: gzip"],
                                                       server=servers[n])))
                           for name in ("vt-devservice", "nginx")])
        med, errors = served_figures(res)
        print(f"\ngzip on the wire: {len(files)} pages, scripts and style sheets ({plain_total / 2**20:.1f} MiB) "
              f"with Accept-Encoding: gzip; wrk -t1 -c64 -d10s every file in turn, {RUNS} alternating rounds, medians")
        for name in ("vt-devservice", "nginx"):
            print(f"  {name:14s} served {served[name] / 2**20:7.2f} MiB   {med[name][0]:9.0f} req/s   "
                  f"p99 {med[name][1]:8.2f} ms   errors {errors[name]}   CPU {med[name][3]:5.1f} us a request")
        print(f"  bytes vt-devservice / nginx gzip_static = {served['vt-devservice'] / served['nginx']:.3f}; "
              f"req/s = {paired(res, 'vt-devservice', 'nginx'):.2f}")
    finally:
        standin.close()
        if nginx:
            nginx.close()
        shutil.rmtree(site, ignore_errors=True)


def beside_nginx(label, load, note=""):
    """One case of wrk against vt-devservice and nginx in alternating
    rounds (`load(name)` runs it against one): medians, errors summed, and
    the load average at its end."""
    res = alternating([(name, (lambda n=name: load(n))) for name in ("vt-devservice", "nginx")])
    med, errors = served_figures(res)
    print(f"  {label} (load average {os.getloadavg()[0]:.2f}):")
    for name in ("vt-devservice", "nginx"):
        print(f"    {name:14s} {med[name][0]:9.0f} req/s   p99 {med[name][1]:8.2f} ms   errors {errors[name]}   "
              f"CPU {med[name][3]:5.1f} us a request")
    print(f"    vt-devservice / nginx = {paired(res, 'vt-devservice', 'nginx'):.2f} "
          f"({spread(res, 'vt-devservice', 'nginx')}){note}")


def print_peak(service):
    """The service's peak resident set so far."""
    status = open(f"/proc/{service.proc.pid}/status").read()
    peak = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    print(f"  vt-devservice peak resident set: {peak / 1024:.1f} MiB")


HOST_CASES = [("one hot page", "library/os.html", False, 64),
              ("every page in turn, 64 connections", "", True, 64),
              ("every page in turn, 256 connections", "", True, 256),
              ("every page in turn, 1,000 connections", "", True, 1000),
              ("a 5.7 MB file", "large.json", False, 64)]


def host_vs_nginx(cases=HOST_CASES, cpus=None, client=None):
    """vt-devservice serving a deployed site beside nginx configured as a
    user would (a worker per core, sendfile, keep-alive, the same files on
    the same file system): one hot page, every page in turn, and a large
    file; wrk with one thread and 64 connections. With `cpus`, both servers
    are held to those cores and wrk runs with a thread on each of the
    `client` cores: what each server can do on the same cores, wrk's one
    thread no longer the limit."""
    docs, _, _ = fixture("docs")
    site = tempfile.mkdtemp(prefix="vt-bench-site-", dir=SCRATCH)
    shutil.copytree(docs, site, dirs_exist_ok=True)
    large = os.path.join(site, "large.json")
    with open(large, "w") as f:
        n = 0
        while f.tell() < 5_700_000:
            f.write(json.dumps({"id": n, "name": f"item {n}", "tags": ["a", "b", str(n % 97)]}) + ",\n")
            n += 1
    standin = Service("vt-devservice", SCRATCH, cpus)
    nginx = None
    try:
        standin.deploy(site)
        nginx = Nginx(site, cpus=cpus)
        nginx_dir, port = nginx.dir, nginx.port
        pages = sorted(os.path.relpath(os.path.join(d, f), site) for d, _, fs in os.walk(site) for f in fs
                       if f.endswith(".html"))
        lists = {}
        for name, prefix in (("vt-devservice", "/s/bench.local/"), ("nginx", "/")):
            lists[name] = os.path.join(nginx_dir, name + ".paths")
            open(lists[name], "w").write("".join(prefix + p + "\n" for p in pages))
        bases = {"vt-devservice": standin.base + "/s/bench.local/", "nginx": f"http://127.0.0.1:{port}/"}
        servers = {"vt-devservice": standin.pids, "nginx": nginx.pids}
        threads = len(client) if client else 1
        if cpus:
            print(f"\nat the limit: vt-devservice and nginx (a worker per core) each held to the same {len(cpus)} cores "
                  f"({', '.join(map(str, sorted(cpus)))}), wrk -t{threads} on {threads} others, serving the same "
                  f"{len(pages)} pages; {RUNS} alternating rounds, medians")
        else:
            print(f"\nvt-devservice beside nginx (worker_processes auto, sendfile, keep-alive) serving the same "
                  f"{len(pages)} pages; wrk -t1 -d10s from one address, {RUNS} alternating rounds, medians")
        for label, path, every, conns in cases:
            beside_nginx(label, lambda n: wrk(bases[n] + path, lists[n] if every else None, connections=conns,
                                              server=servers[n], threads=threads, cpus=client),
                         " (0 errors wanted)")
        print_peak(standin)
    finally:
        standin.close()
        if nginx:
            nginx.close()
        shutil.rmtree(site, ignore_errors=True)


def at_the_limit():
    """Every page in turn with both servers held to the same two cores and
    wrk on three others: each server's own speed, where with wrk -t1 on a
    machine of many cores the client is the limit and the ratio says how
    cheap each server's replies are to take in."""
    if len(CPUS) < 6:
        print(f"\nat the limit: left out, as it needs 6 cores (2 for the servers, 3 for wrk, 1 for the rest) "
              f"and this machine has {len(CPUS)}")
        return
    host_vs_nginx([c for c in HOST_CASES if c[2]], set(CPUS[-2:]), set(CPUS[-5:-2]))


def sites_in_rotation():
    """Many sites at once: the same small site (80 pages of the docs)
    deployed as 10, 100 and 1,000 sites, and every page of every site asked
    for in turn, beside nginx serving as many copies of it (one folder per
    site); wrk -t1 -c64 from one address. Each of nginx's copies is a copy
    of its own, as each of the stand-in's sites has its own archive: hard
    links would let nginx serve 1,000 sites out of one site's pages in the
    page cache, which stay in the processor's cache, while the stand-in
    reads 1,000 sites' worth out of memory. Where the machine has too
    little memory for that, they are links, and the bench says so."""
    docs, _, _ = fixture("docs")
    pages = sorted(os.path.relpath(os.path.join(d, f), docs) for d, _, fs in os.walk(docs) for f in fs
                   if f.endswith(".html"))[:80]
    site = tempfile.mkdtemp(prefix="vt-bench-small-site-", dir=SCRATCH)
    roots = tempfile.mkdtemp(prefix="vt-bench-roots-", dir=SCRATCH)
    for folder in (site, roots):
        os.chmod(folder, 0o755)  # nginx's workers read them as another user
    for p in pages:
        os.makedirs(os.path.dirname(os.path.join(site, p)), exist_ok=True)
        shutil.copy(os.path.join(docs, p), os.path.join(site, p))
    site_bytes = sum(os.path.getsize(os.path.join(site, p)) for p in pages)
    available = int(re.search(r"MemAvailable:\s+(\d+)", open("/proc/meminfo").read()).group(1)) * 1024
    # nginx's copies, the stand-in's archives and inflated copies of 1,000
    # sites, with room to spare.
    own_copies = 1000 * site_bytes * 3 < available
    copy = shutil.copyfile if own_copies else os.link
    standin = Service("vt-devservice", SCRATCH)
    data = os.path.join(standin.work, "svc")
    nginx = None
    try:
        deployed = 0
        print(f"\nsites in rotation: {len(pages)} pages each ({site_bytes / 2**20:.1f} MiB), every page of every "
              f"site in turn; nginx's sites "
              f"{'each a copy of its own' if own_copies else 'hard links of one (too little memory for copies)'}; "
              f"wrk -t1 -c64 -d10s from one address, {RUNS} alternating rounds, medians")
        for count in (10, 100, 1000):
            while deployed < count:
                name = f"site{deployed}.local"
                token = subprocess.run([os.path.join(BUILD, "vt-devservice"), "token", "--data", data, "--site", name],
                                       capture_output=True, check=True, text=True).stdout.strip()
                subprocess.run([os.path.join(BUILD, "vt-deploy"), "--yes", site], check=True,
                               env={"PATH": os.environ.get("PATH", ""), "VANTREEL_TOKEN": token},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                shutil.copytree(site, os.path.join(roots, name), copy_function=copy)
                deployed += 1
            if nginx is None:
                nginx = Nginx(roots)
            lists = {}
            for name, prefix in (("vt-devservice", "/s/"), ("nginx", "/")):
                lists[name] = os.path.join(nginx.dir, f"{name}-{count}.paths")
                with open(lists[name], "w") as f:
                    for p in pages:
                        for i in range(count):
                            f.write(f"{prefix}site{i}.local/{p}\n")
            bases = {"vt-devservice": standin.base + "/", "nginx": nginx.base + "/"}
            servers = {"vt-devservice": standin.pids, "nginx": nginx.pids}
            beside_nginx(f"{count} sites", lambda n: wrk(bases[n], lists[n], server=servers[n]))
        print_peak(standin)
    finally:
        standin.close()
        if nginx:
            nginx.close()
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(roots, ignore_errors=True)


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
    speeds = core_speeds()
    print("  the same work on each core: " + ", ".join(f"core {c} {t:.3f} s" for c, t in zip(CPUS, speeds)) +
          f"; the programs of each round run on one core, the rounds on {len(CPUS)} cores in turn, "
          "and each ratio is the median of the rounds' ratios")
    def wanted(part):
        return ONLY is None or part in ONLY
    if wanted("bundling"):
        for shape in SHAPES:
            bundling(shape)
    if wanted("million"):
        scaling()
    if wanted("zip"):
        zip_deploy()
    if wanted("folder"):
        standin_as_peer()
    if wanted("host"):
        host_vs_nginx()
    if wanted("limit"):
        at_the_limit()
    if wanted("sites"):
        sites_in_rotation()
    if wanted("gzip"):
        gzip_vs_nginx()
    if LARGE:
        large()


if __name__ == "__main__":
    main()
