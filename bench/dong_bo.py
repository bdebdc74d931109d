#!/usr/bin/env python3
"""Sync benchmark: three profiles through the stand-in's sync store, on
loopback and through an emulated link (bench/lien_ket.py, checked first
against size / bandwidth + round trips), each beside the same work done
plainly through the same link in the same run.

Profiles (made once and kept in --work, with how they were made):
  lon  a real Chromium profile after a few pages plus random IndexedDB-like
       files of 4 MiB, about 200 MB (--mb)
  nho  2,200 files of 2-60 KB (seeded bytes) in the directory shapes of
       LevelDB, IndexedDB, Service Worker and Local Storage
  nen  a compressible profile written by Chromium driven through local pages
       (bench/ho_so_nen.py: cookies, localStorage, IndexedDB with
       attachments, Cache Storage, history; no padding)
Links: a = 100 Mbit/s both ways, 20 ms round trip; b = 5 Mbit/s up, 20 down,
60 ms; loopback = no emulator.

For each profile and link: the first upload, the open on a new machine and
the upload after a 1 MB change, each as
  runner / floor      floor = synced bytes / bandwidth + 2 round trips
                      (1 MiB for the change); goal <= 1.1 (change <= 1.5)
  runner / reference  the plain tool through the same link: tar c | curl -T
                      to a server that flushes it before it answers (upload), curl | tee >(sha256sum) | tar x + a flush of
                      every file (open), one curl -T of the changed bytes
(and the change again, closed by a runner that has closed profiles before:
each step otherwise starts a fresh runner whose code is not yet compiled)
and the bytes each way and the requests the runner made, counted by the
emulator; beside them the compressed floor (tar c | zstd -3 bytes /
bandwidth + 2 round trips) and the bytes sent against tar c | zstd -3.
Every curl upload sends an empty Expect: (Python's http.server never answers
100-continue; curl would wait a second). The references and the floors use
the files a snapshot keeps (the runner's exclusion list).
On loopback (the lon profile): the runner's choice of transfers at once
against 4, 8, 16 (uploads) and 1-16 (opens), the spread of a 1 MB change,
and the per-byte work (chunking, keyed hashes, AES-256-GCM) in MB/s on one
core. Runner memory: peak - idle during each sync, goal <= 64 MB.

--kho s3 puts the chunks in Ceph's S3 gateway (scripts/ceph.sh, started here
unless --ceph DIR names a running one): loopback only, as the gateway's URLs
do not pass the emulator.

  cmake --build build-test --target run_dong_bo_bench
  python3 bench/dong_bo.py --work DIR [--lien a,b,loopback] [--ho-so lon,nho,nen]
      [--may-chay-src DIR] [--trung-tam tools/trung-tam.py] [--bang FILE]
"""
import argparse
import collections
import fcntl
import http.server
import json
import os
import random
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

NGUON = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(NGUON / "bench"))
import ho_so_nen  # noqa: E402
import lien_ket  # noqa: E402

TOKEN = "token-bench"
# Mbit/s up, Mbit/s down, round trip ms.
LIEN = {"a": (100, 100, 20), "b": (5, 20, 60)}
# How each kept profile is made: a change here makes it again.
CACH = {"lon": "chromium 3 pages + random 4 MiB .ldb, %d MB", "nho": "2200 files 2-60 KB seed 35 v1",
        "nen": "ho_so_nen.py 120 pages seed 35 v1"}
LOAI_TRU_MAC_DINH = ["Cache", "Code Cache", "GPUCache", "ScriptCache", "GrShaderCache", "ShaderCache",
                     "GraphiteDawnCache", "DawnCache", "DawnGraphiteCache", "DawnWebGPUCache", "component_crx_cache",
                     "extensions_crx_cache", "Crashpad", "Crash Reports", "BrowserMetrics",
                     "BrowserMetrics-spare.pma", "SingletonLock", "SingletonSocket", "SingletonCookie",
                     "DevToolsActivePort", "LOCK", "lockfile"]


def cong_trong():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def api(goc, duong, than):
    yc = urllib.request.Request(goc + duong, data=json.dumps(than).encode(), method="POST")
    with urllib.request.urlopen(yc, timeout=10) as r:
        return json.loads(r.read())


def trang_thai(goc):
    with urllib.request.urlopen(goc + "/api/thu/dong-bo", timeout=10) as r:
        return json.loads(r.read())


class ThamChieu(http.server.BaseHTTPRequestHandler):
    """The reference: PUT /<name> stores the body under that name (flushed
    before it answers), GET serves it."""
    thu_muc = None

    def log_message(self, *a):
        pass

    def _tep(self):
        return os.path.join(self.thu_muc, os.path.basename(self.path.split("?")[0]) or "ref")

    def do_PUT(self):
        with open(self._tep(), "wb") as f:
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    n = int(self.rfile.readline().strip(), 16)
                    if n == 0:
                        self.rfile.readline()
                        break
                    f.write(self.rfile.read(n))
                    self.rfile.readline()
            else:
                con = int(self.headers["Content-Length"])
                while con:
                    b = self.rfile.read(min(con, 1 << 20))
                    f.write(b)
                    con -= len(b)
            # Durable before the answer, as the sync store's chunks are
            # before a commit.
            f.flush()
            os.fsync(f.fileno())
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        p = self._tep()
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(p)))
        self.end_headers()
        with open(p, "rb") as f:
            shutil.copyfileobj(f, self.wfile, 1 << 20)


# ---- profiles ---------------------------------------------------------------

def tao_lon(thu_muc, goc_trang, mb):
    """A real Chromium profile after a few pages, then IndexedDB-like files of
    random bytes until it weighs about mb megabytes."""
    trinh_duyet = shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")
    args = [trinh_duyet, "--headless", "--no-first-run", "--user-data-dir=%s" % thu_muc, "--password-store=basic",
            "--remote-debugging-port=0"]
    if os.getuid() == 0:
        args.append("--no-sandbox")
    for trang in ["/", "/khac", "/thu/cookie?nhan=bench&dat=1"]:
        p = subprocess.Popen(args + [goc_trang + trang], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(4)
        p.send_signal(signal.SIGTERM)
        p.wait(20)
    idb = Path(thu_muc) / "Default" / "IndexedDB" / "http_127.0.0.1_0.indexeddb.leveldb"
    idb.mkdir(parents=True, exist_ok=True)
    co = sum(f.stat().st_size for f in Path(thu_muc).rglob("*") if f.is_file())
    i = 0
    while co < mb * 1048576:
        n = min(4 * 1048576, mb * 1048576 - co)
        (idb / ("%06d.ldb" % i)).write_bytes(os.urandom(n))
        co += n
        i += 1


def tao_nho(thu_muc, so=2200, hat=35):
    """Small files in the shapes a browser keeps them: LevelDB tables and logs
    of IndexedDB and Local Storage, Service Worker's script and cache entries."""
    r = random.Random(hat)
    goc = Path(thu_muc) / "Default"
    noi = []
    for k in range(40):
        noi.append(goc / "IndexedDB" / ("https_site%02d.vi-du.test_0.indexeddb.leveldb" % k))
    noi.append(goc / "Local Storage" / "leveldb")
    noi.append(goc / "Session Storage")
    for k in range(12):
        noi.append(goc / "Service Worker" / "CacheStorage" / ("%040x" % r.getrandbits(160)) /
                   ("%08x-%04x-4%03x-a%03x-%012x" % tuple(r.getrandbits(b) for b in (32, 16, 12, 12, 48))))
    noi.append(goc / "Service Worker" / "Database")
    for i in range(so):
        d = noi[r.randrange(len(noi))]
        if "CacheStorage" in str(d):
            ten = "%016x_%d" % (r.getrandbits(64), r.randrange(2))
        else:
            ten = "%06d.%s" % (i, r.choice(["ldb", "ldb", "ldb", "log"]))
        d.mkdir(parents=True, exist_ok=True)
        (d / ten).write_bytes(r.randbytes(r.randrange(2048, 60 * 1024 + 1)))
    for d in noi:
        if "CacheStorage" not in str(d):
            (d / "CURRENT").write_bytes(b"MANIFEST-000001\n")
            (d / "MANIFEST-000001").write_bytes(r.randbytes(r.randrange(64, 2048)))


def loai_tru(src, node):
    """The names a snapshot leaves out, from the runner itself when it says."""
    try:
        ra = subprocess.run([node, "-e", "console.log(JSON.stringify([...require(process.argv[1]).LOAI_TRU]))",
                             os.path.join(src, "chup.js")], capture_output=True, text=True, check=True, timeout=20)
        return json.loads(ra.stdout)
    except (subprocess.SubprocessError, ValueError, OSError):
        return LOAI_TRU_MAC_DINH


def tep_giu(thu_muc, bo):
    """The regular files a snapshot keeps."""
    for goc, dirs, files in os.walk(thu_muc):
        dirs[:] = [d for d in dirs if d not in bo]
        for f in files:
            p = os.path.join(goc, f)
            if f not in bo and os.path.isfile(p) and not os.path.islink(p):
                yield p


def lenh_tar(thu_muc, bo):
    return "tar cf - -C %s %s ." % (shlex.quote(str(thu_muc)), " ".join("--exclude=" + shlex.quote(n) for n in bo))


def chuan_bi_ho_so(work, ten, goc_trang, mb, bo):
    """The kept profile ten under work (made now if missing or made another
    way), with its synced bytes, files, and tar c | zstd -3 bytes."""
    thu_muc = work / "ho-so" / ten
    tep_mo_ta = work / "ho-so" / (ten + ".json")
    cach = CACH[ten] % mb if ten == "lon" else CACH[ten]
    with open(work / "khoa", "w") as khoa:
        fcntl.flock(khoa, fcntl.LOCK_EX)
        try:
            mo_ta = json.loads(tep_mo_ta.read_text())
            if mo_ta["cach"] == cach and mo_ta["loai_tru"] == bo and thu_muc.is_dir():
                return thu_muc, mo_ta
        except (OSError, ValueError, KeyError):
            pass
        shutil.rmtree(thu_muc, ignore_errors=True)
        thu_muc.mkdir(parents=True)
        t = time.time()
        if ten == "lon":
            tao_lon(str(thu_muc), goc_trang, mb)
        elif ten == "nho":
            tao_nho(str(thu_muc))
        else:
            ho_so_nen.tao(str(thu_muc), 120)
        giu = list(tep_giu(thu_muc, set(bo)))
        nen = int(subprocess.run("set -o pipefail; %s | zstd -3 -c | wc -c" % lenh_tar(thu_muc, bo), shell=True,
                                 executable="/bin/bash", check=True, capture_output=True, text=True).stdout)
        mo_ta = {"cach": cach, "loai_tru": bo, "byte": sum(os.path.getsize(p) for p in giu), "so_tep": len(giu),
                 "zstd3": nen, "tao_giay": round(time.time() - t)}
        tep_mo_ta.write_text(json.dumps(mo_ta))
        print("  made profile %s in %d s (kept in %s)" % (ten, mo_ta["tao_giay"], thu_muc))
        return thu_muc, mo_ta


def doi_1mb(ho_so, ten, bo, hat=7):
    """A 1 MB change: in the lon profile 1 MiB from offset 1 MiB of the middle
    .ldb; elsewhere 1 MiB in the middle of the largest kept file of 2 MiB or
    more, or else whole small files rewritten until 1 MiB. Returns the new
    bytes (what a plain tool would send)."""
    r = random.Random(hat)
    giu = sorted(tep_giu(ho_so, set(bo)))
    if ten == "lon":
        ldb = sorted(p for p in giu if p.endswith(".ldb") and "/IndexedDB/" in p)
        lon = [(ldb[len(ldb) // 2], 1 << 20)]
    else:
        to = max(giu, key=os.path.getsize)
        lon = [(to, os.path.getsize(to) // 2 - (1 << 19))] if os.path.getsize(to) >= 2 << 20 else []
    moi = b""
    if lon:
        tep, tu = lon[0]
        moi = r.randbytes(1 << 20)
        with open(tep, "r+b") as f:
            f.seek(tu)
            f.write(moi)
        return moi
    r.shuffle(giu)
    for tep in giu:
        if len(moi) >= 1 << 20:
            break
        b = r.randbytes(os.path.getsize(tep))
        Path(tep).write_bytes(b)
        moi += b
    return moi


# ---- steps ------------------------------------------------------------------

def buoc(node, lam, goc, nut, home, env, hs):
    ra = subprocess.run([node, "--expose-gc", str(NGUON / "bench" / "dong-bo.js"), lam, goc, nut, TOKEN, str(home), hs],
                        capture_output=True, text=True, env=env)
    if ra.returncode:
        sys.exit("step %s of %s failed: %s" % (lam, hs, ra.stderr[-2000:]))
    return json.loads(ra.stdout.strip().splitlines()[-1])


def dong_ho(lenh, **kw):
    t = time.perf_counter()
    subprocess.run(["bash", "-c", "set -eo pipefail; " + lenh], check=True, **kw)
    return (time.perf_counter() - t) * 1000


def tai_ve_thang(url, dich, bam_mong, tmp):
    """The fair yardstick of an open: the archive downloaded, hashed while it
    streams, unpacked, every file flushed (sync FILE...), the hash checked."""
    fifo = tmp / "bam.fifo"
    if not fifo.exists():
        os.mkfifo(fifo)
    ms = dong_ho("sha256sum < '%s' > '%s/bam' & curl -sSf '%s' | tee '%s' | tar xf - -C '%s'; wait $!; "
                 "find '%s' -type f -exec sync {} +" % (fifo, tmp, url, fifo, dich, dich))
    bam = (tmp / "bam").read_text().split()[0]
    if bam != bam_mong:
        sys.exit("the reference archive came down different (%s)" % bam)
    return ms


class Dem:
    """What went through an emulator during one step."""

    def __init__(self, lk):
        self.lk = lk
        self.truoc = lk.so_lieu() if lk else None

    def xong(self):
        if not self.lk:
            return None
        s, t = self.lk.so_lieu(), self.truoc
        yc = collections.Counter(s["yeu_cau"])
        yc.subtract(t["yeu_cau"])
        return {"len": s["len"] - t["len"], "xuong": s["xuong"] - t["xuong"], "ket_noi": s["ket_noi"] - t["ket_noi"],
                "yeu_cau": {k: v for k, v in yc.items() if v}}


def qua(lk, fn):
    d = Dem(lk)
    kq = fn()
    return kq, d.xong()


def mb(n):
    return n / 1e6


def ta_yeu_cau(dem):
    yc = dem["yeu_cau"]
    return "%d requests (%s) on %d connections" % (
        sum(yc.values()), ", ".join("%s %d" % kv for kv in sorted(yc.items(), key=lambda kv: -kv[1])), dem["ket_noi"])


class Chay:
    """One run: the stand-in, the reference server, and the rows measured."""

    def __init__(self, a, tmp):
        self.a, self.tmp = a, tmp
        self.hang = []
        self.ghi_chu = []


def mot_o(c, ten, lien, thu_muc_goc, mo_ta, bo):
    """One profile over one link (or loopback): upload, open, 1 MB change."""
    a, tmp = c.a, c.tmp / ("%s-%s" % (ten, lien))
    tmp.mkdir()
    thong_so = LIEN.get(lien)
    hs = "hs-%s-%s" % (ten, lien)
    home_a, home_b = tmp / "may-a", tmp / "may-b"
    ho_so = home_a / "ho-so" / hs
    ho_so.parent.mkdir(parents=True)
    subprocess.run(["cp", "-a", str(thu_muc_goc), str(ho_so)], check=True)
    subprocess.run(["sync"], check=True)
    S, Z = mo_ta["byte"], mo_ta["zstd3"]
    lk = lk_ref = None
    goc, url_ref = c.goc, c.goc_ref
    if thong_so:
        lk = lien_ket.LienKet(("127.0.0.1", c.cong), *thong_so)
        goc = "http://127.0.0.1:%d" % lk.chay_nen()
        lk_ref = lien_ket.LienKet(("127.0.0.1", c.cong_ref), *thong_so)
        url_ref = "http://127.0.0.1:%d" % lk_ref.chay_nen()
        up, down, rtt = thong_so[0] * 1e6 / 8, thong_so[1] * 1e6 / 8, thong_so[2] / 1000
    env = dict(os.environ, KV_MAY_CHAY_SRC=a.may_chay_src)
    tar = lenh_tar(ho_so, bo)
    ten_lien = "loopback" if not thong_so else "%s (%g/%g Mbit/s, %g ms)" % ((lien,) + thong_so)
    print("\n== %s profile (%.1f MB kept, %d files; tar c | zstd -3: %.1f MB), %s" %
          (ten, mb(S), mo_ta["so_tep"], mb(Z), ten_lien))
    o = {"ho_so": ten, "lien": lien, "S": S, "Z": Z, "so_tep": mo_ta["so_tep"]}

    def san(byte_, bw):
        return (byte_ / bw + 2 * rtt) * 1000

    # First upload: the reference alone first, then the runner.
    t_ref, d_ref = qua(lk_ref, lambda: dong_ho("%s | curl -sSf -H 'Expect:' -T - '%s/%s.tar' -o /dev/null"
                                               % (tar, url_ref, hs)))
    byte0 = trang_thai(c.goc)["byte_gui"]
    len1, d_len = qua(lk, lambda: buoc(a.node, "len", goc, "may-a", home_a, env, hs))
    gui = trang_thai(c.goc)["byte_gui"] - byte0
    o["len"] = {"ms": len1["ms"], "ref_ms": t_ref, "dem": d_len, "ref_dem": d_ref, "khuc": gui,
                "bo_nho": len1["dinh_mb"] - len1["nghi_mb"], "cpu_ms": len1["cpu_ms"]}
    dong = "first upload: %.0f ms; tar c | curl -T: %.0f ms; runner / reference %.2f" % (len1["ms"], t_ref,
                                                                                       len1["ms"] / t_ref)
    if thong_so:
        f, fz = san(S, up), san(Z, up)
        o["len"].update(san=f, san_nen=fz)
        dong += ("; floor %.0f ms: runner / floor %.2f (goal <= 1.1), reference / floor %.2f; compressed floor "
                 "%.0f ms: runner / it %.2f" % (f, len1["ms"] / f, t_ref / f, fz, len1["ms"] / fz))
    else:
        dong += " (goal <= 1.2); %.0f MB/s, %.0f MB/s per CPU second of the runner" % (
            mb(S) / (len1["ms"] / 1000), mb(S) / (len1["cpu_ms"] / 1000))
    print(dong)
    if d_len:
        print("  sent %.2f MB up (tar c | zstd -3: %.2f MB, ratio %.2f, goal <= 1.1), %.2f MB down; %s; chunk bytes "
              "stored %.2f MB; the reference sent %.2f MB in %s" % (
                  mb(d_len["len"]), mb(Z), d_len["len"] / Z, mb(d_len["xuong"]), ta_yeu_cau(d_len), mb(gui),
                  mb(d_ref["len"]), ta_yeu_cau(d_ref)))
    else:
        print("  chunk bytes stored %.2f MB (tar c | zstd -3 of the same files: %.2f MB, ratio %.2f)"
              % (mb(gui), mb(Z), gui / Z))
    print("  runner memory: peak - idle %.1f MB; phases began at %s ms" % (o["len"]["bo_nho"], len1["giai_doan"]))

    if not thong_so and ten == "lon" and a.quet:
        for n in (4, 8, 16):
            # Another profile each time (a copy: links would change the
            # files' ctime, and the 1 MB change below would read them all).
            ban_sao = ho_so.parent / ("%s-len%d" % (hs, n))
            subprocess.run(["cp", "-a", str(ho_so), str(ban_sao)], check=True)
            t_r = dong_ho("%s | curl -sSf -H 'Expect:' -T - '%s/q.tar' -o /dev/null" % (lenh_tar(ban_sao, bo), url_ref))
            ln = buoc(a.node, "len", goc, "may-a", home_a, dict(env, KV_DONG_THOI=str(n)), ban_sao.name)
            shutil.rmtree(ban_sao)
            print("  first upload with %d transfer(s) at once: %.0f ms, ratio %.2f to its reference (%.0f ms); "
                  "peak - idle %.1f MB" % (n, ln["ms"], ln["ms"] / t_r, t_r, ln["dinh_mb"] - ln["nghi_mb"]))

    # Open on a new machine, beside the archive the reference uploaded.
    ban_tar = c.tmp / "tham-chieu" / (hs + ".tar")
    bam = subprocess.run(["sha256sum", str(ban_tar)], check=True, capture_output=True, text=True).stdout.split()[0]
    ra_ref = tmp / "ref-ra"
    ra_ref.mkdir()
    t_ref, d_ref = qua(lk_ref, lambda: tai_ve_thang("%s/%s.tar" % (url_ref, hs), ra_ref, bam, tmp))
    shutil.rmtree(ra_ref)
    ve, d_ve = qua(lk, lambda: buoc(a.node, "ve", goc, "may-b", home_b, env, hs))
    o["ve"] = {"ms": ve["ms"], "ref_ms": t_ref, "dem": d_ve, "ref_dem": d_ref, "bo_nho": ve["dinh_mb"] - ve["nghi_mb"]}
    dong = "open on a new machine: %.0f ms; download + SHA-256 + unpack + flush: %.0f ms; runner / reference %.2f" % (
        ve["ms"], t_ref, ve["ms"] / t_ref)
    if thong_so:
        f, fz = san(S, down), san(Z, down)
        o["ve"].update(san=f, san_nen=fz)
        dong += ("; floor %.0f ms: runner / floor %.2f (goal <= 1.1), reference / floor %.2f; compressed floor "
                 "%.0f ms: runner / it %.2f" % (f, ve["ms"] / f, t_ref / f, fz, ve["ms"] / fz))
    else:
        dong += " (goal <= 1.2)"
    print(dong)
    if d_ve:
        print("  %.2f MB down, %.2f MB up; %s; the reference took %.2f MB in %s"
              % (mb(d_ve["xuong"]), mb(d_ve["len"]), ta_yeu_cau(d_ve), mb(d_ref["xuong"]), ta_yeu_cau(d_ref)))
    print("  runner memory: peak - idle %.1f MB; phases began at %s ms" % (o["ve"]["bo_nho"], ve["giai_doan"]))
    if not thong_so and ten == "lon" and a.quet:
        for n in (1, 2, 4, 8, 16):
            home_n = tmp / ("may-n%d" % n)
            ra_ref.mkdir()
            t_r = tai_ve_thang("%s/%s.tar" % (url_ref, hs), ra_ref, bam, tmp)
            shutil.rmtree(ra_ref)
            vn = buoc(a.node, "ve", goc, "may-n%d" % n, home_n, dict(env, KV_DONG_THOI_VE=str(n)), hs)
            shutil.rmtree(home_n)
            print("  open with %d transfer(s) at once: %.0f ms, ratio %.2f to its reference (%.0f ms); peak - idle "
                  "%.1f MB" % (n, vn["ms"], vn["ms"] / t_r, t_r, vn["dinh_mb"] - vn["nghi_mb"]))
    shutil.rmtree(home_b)

    # A 1 MB change, then the upload; the reference sends the new bytes.
    moi = doi_1mb(ho_so, ten, bo)
    tep_doi = tmp / "doi.bin"
    tep_doi.write_bytes(moi)
    t_ref, d_ref = qua(lk_ref, lambda: dong_ho("curl -sSf -H 'Expect:' -T '%s' '%s/%s-doi' -o /dev/null"
                                               % (tep_doi, url_ref, hs)))
    byte0 = trang_thai(c.goc)["byte_gui"]
    len2, d_len2 = qua(lk, lambda: buoc(a.node, "len", goc, "may-a", home_a, env, hs))
    gui = trang_thai(c.goc)["byte_gui"] - byte0
    o["doi"] = {"ms": len2["ms"], "ref_ms": t_ref, "dem": d_len2, "ref_dem": d_ref, "khuc": gui, "moi": len(moi),
                "bo_nho": len2["dinh_mb"] - len2["nghi_mb"]}
    dong = "after a %.2f MB change: %.0f ms, %.2f MB of chunks stored; curl -T of the new bytes: %.0f ms; " \
           "runner / reference %.2f" % (mb(len(moi)), len2["ms"], mb(gui), t_ref, len2["ms"] / t_ref)
    if thong_so:
        f = san(1 << 20, up)
        o["doi"]["san"] = f
        dong += "; floor (1 MiB) %.0f ms: runner / floor %.2f (goal <= 1.5)" % (f, len2["ms"] / f)
    else:
        dong += "; %.1f %% of the first upload" % (100 * len2["ms"] / len1["ms"])
    print(dong)
    if d_len2:
        print("  %.2f MB up (goal <= 2), %.2f MB down; %s" % (mb(d_len2["len"]), mb(d_len2["xuong"]),
                                                             ta_yeu_cau(d_len2)))
    print("  runner memory: peak - idle %.1f MB" % o["doi"]["bo_nho"])
    # Another 1 MB change, closed by a runner that has closed profiles before
    # (the steps above each start a fresh runner, its code not yet compiled).
    doi_1mb(ho_so, ten, bo, hat=8)
    am = buoc(a.node, "len", goc, "may-a", home_a, dict(env, KV_AM="1"), hs)
    o["doi"]["am_ms"] = am["ms"]
    dong = "another 1 MB change, in a runner that has closed profiles before: %.0f ms" % am["ms"]
    if thong_so:
        dong += "; runner / floor %.2f (goal <= 1.5)" % (am["ms"] / o["doi"]["san"])
    print(dong)
    c.hang.append(o)
    shutil.rmtree(tmp, ignore_errors=True)


def bang(c):
    """The figures as a markdown table, for notes."""
    d = ["| profile | link | upload / floor | upload / ref | open / floor | open / ref | 1 MB change / floor "
         "| change in a warm runner / floor | change / ref | upload / compressed floor | open / compressed floor "
         "| sent / zstd -3 "
         "| upload: MB up, down, requests | open: MB down, up, requests | change: MB up, requests | peak - idle MB |",
         "|" + "---|" * 16]
    for o in c.hang:
        L, V, D = o["len"], o["ve"], o["doi"]
        ts = LIEN.get(o["lien"])
        r = lambda x, k="ms", m="san": "%.2f" % (x[k] / x[m]) if m in x else "-"
        yc = lambda x: sum(x["dem"]["yeu_cau"].values()) if x["dem"] else "-"
        ten = "%s (%.0f MB, %d files)" % (o["ho_so"], mb(o["S"]), o["so_tep"])
        lien = "loopback" if not ts else "%s: %g/%g Mbit/s, %g ms" % ((o["lien"],) + ts)
        am = "%.2f" % (D["am_ms"] / D["san"]) if "san" in D and "am_ms" in D else "-"
        d.append("| %s | %s | %s | %.2f | %s | %.2f | %s | %s | %.2f | %s | %s | %s | %s | %s | %s | %.0f |" % (
            ten, lien, r(L), L["ms"] / L["ref_ms"], r(V), V["ms"] / V["ref_ms"], r(D), am, D["ms"] / D["ref_ms"],
            r(L, m="san_nen"), r(V, m="san_nen"),
            "%.2f" % (L["dem"]["len"] / o["Z"]) if L["dem"] else "%.2f (stored)" % (L["khuc"] / o["Z"]),
            "%.1f, %.1f, %s" % (mb(L["dem"]["len"]), mb(L["dem"]["xuong"]), yc(L)) if L["dem"] else "-",
            "%.1f, %.1f, %s" % (mb(V["dem"]["xuong"]), mb(V["dem"]["len"]), yc(V)) if V["dem"] else "-",
            "%.2f, %s" % (mb(D["dem"]["len"]), yc(D)) if D["dem"] else "%.2f stored" % mb(D["khuc"]),
            max(L["bo_nho"], V["bo_nho"], D["bo_nho"])))
    return "\n".join(d + [""] + c.ghi_chu) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mb", type=int, default=200, help="size of the lon profile")
    p.add_argument("--node", default=shutil.which("node"))
    p.add_argument("--may-chay-src", default=str(NGUON / "may-chay" / "src"), help="the runner measured")
    p.add_argument("--trung-tam", default=str(NGUON / "tools" / "trung-tam.py"), help="the stand-in it syncs with")
    p.add_argument("--work", help="where the profiles are kept between runs (default: made afresh, then removed)")
    p.add_argument("--lien", default="loopback,a,b")
    p.add_argument("--ho-so", default="lon,nho,nen")
    p.add_argument("--khong-quet", dest="quet", action="store_false",
                   help="skip the loopback runs with other numbers of transfers at once")
    p.add_argument("--bang", help="also write the table of figures to this file")
    p.add_argument("--kho", choices=("thu-muc", "s3"), default="thu-muc", help="where the chunks are kept")
    p.add_argument("--ceph", help="a running scripts/ceph.sh directory (--kho s3); default: one started here")
    a = p.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each figure as it comes, into a log too
    cac_lien = [x for x in a.lien.split(",") if x]
    cac_ho_so = [x for x in a.ho_so.split(",") if x]
    if any(x not in LIEN and x != "loopback" for x in cac_lien) or any(x not in CACH for x in cac_ho_so):
        sys.exit("--lien takes a, b, loopback; --ho-so lon, nho, nen")
    if a.kho == "s3":
        return chay_s3(a)
    tmp = Path(tempfile.mkdtemp(prefix="kv-bench-dong-bo-"))
    work = Path(a.work) if a.work else tmp / "work"
    work.mkdir(parents=True, exist_ok=True)
    c = Chay(a, tmp)
    c.cong = cong_trong()
    c.goc = "http://127.0.0.1:%d" % c.cong
    srv = subprocess.Popen([sys.executable, a.trung_tam, "--port", str(c.cong), "--quiet", "--sync-dir",
                            str(tmp / "kho")], stdout=subprocess.DEVNULL)
    (tmp / "tham-chieu").mkdir()
    ThamChieu.thu_muc = str(tmp / "tham-chieu")
    ref = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ThamChieu)
    threading.Thread(target=ref.serve_forever, daemon=True).start()
    c.cong_ref = ref.server_address[1]
    c.goc_ref = "http://127.0.0.1:%d" % c.cong_ref
    tai_truoc = os.getloadavg()[0]
    try:
        han = time.time() + 20
        while True:
            try:
                api(c.goc, "/api/may-chay/dang-ky", {"nut": "may-a", "token": TOKEN})
                break
            except OSError:
                if time.time() > han:
                    raise
                time.sleep(0.1)
        print("runner: %s; stand-in: %s" % (a.may_chay_src, a.trung_tam))
        # The emulator checks itself on each link before it measures anything.
        for lien in cac_lien:
            if lien in LIEN and not lien_ket.kiem_tra(*LIEN[lien]):
                sys.exit("the link emulator is off its floor on link %s: no figure would be fair" % lien)
        bo = loai_tru(a.may_chay_src, a.node)
        if "loopback" in cac_lien:
            cv = json.loads(subprocess.run([a.node, str(NGUON / "bench" / "dong-bo.js"), "cong-viec"],
                                           env=dict(os.environ, KV_MAY_CHAY_SRC=a.may_chay_src), check=True,
                                           capture_output=True, text=True).stdout)
            ghi = ("per-byte work on one core (64 MiB of seeded bytes, best of 3): chunking %.0f MB/s, keyed hashes "
                   "(HMAC-SHA256) %.0f MB/s, AES-256-GCM %.0f MB/s; all three in turn %.0f MB/s"
                   % (cv["chia"], cv["ten"], cv["ma_hoa"], cv["ca_ba"]))
            print(ghi)
            c.ghi_chu.append(ghi)
        for ten in cac_ho_so:
            thu_muc, mo_ta = chuan_bi_ho_so(work, ten, c.goc, a.mb, bo)
            for lien in cac_lien:
                mot_o(c, ten, lien, thu_muc, mo_ta, bo)
            if ten == "lon" and "loopback" in cac_lien and a.quet:
                lr = json.loads(subprocess.run([a.node, str(NGUON / "bench" / "dong-bo.js"), "lan-rong"],
                                               env=dict(os.environ, KV_MAY_CHAY_SRC=a.may_chay_src), check=True,
                                               capture_output=True, text=True).stdout)
                ghi = ("a 1 MB change in 100 seeded 4 MiB files: median %.2f MB, 90th percentile %.2f MB, largest "
                       "%.2f MB, over 3 MB in %.0f %%" % (lr["trung_vi"], lr["p90"], lr["lon_nhat"],
                                                         100 * lr["tren_3mb"]))
                print(ghi)
                c.ghi_chu.append(ghi)
        ghi = ("machine load (1 min average) before and after: %.2f, %.2f (figures are only comparable at similar "
               "load)" % (tai_truoc, os.getloadavg()[0]))
        print(ghi)
        c.ghi_chu.append(ghi)
        print()
        print(bang(c))
        if a.bang:
            Path(a.bang).write_text(bang(c))
    finally:
        srv.terminate()
        srv.wait(5)
        ref.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


def chay_s3(a):
    """The loopback run of the lon profile with the chunks in Ceph's S3 gateway;
    the reference archive is one object in the same bucket, put (one PUT of a
    known length: the gateway refuses a body of unknown length) and fetched
    through presigned URLs."""
    sys.path.insert(0, str(Path(a.trung_tam).resolve().parent))
    from trung_tam.kho_khuc import KhoS3
    tmp = Path(tempfile.mkdtemp(prefix="kv-bench-dong-bo-"))
    work = Path(a.work) if a.work else tmp / "work"
    work.mkdir(parents=True, exist_ok=True)
    cong = cong_trong()
    goc = "http://127.0.0.1:%d" % cong
    hs = "hs-bench"
    thu_muc = a.ceph
    ceph_cua_ta = None
    if not thu_muc:
        thu_muc = ceph_cua_ta = str(tmp / "ceph")
        subprocess.run([str(NGUON / "scripts" / "ceph.sh"), "start", thu_muc], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(thu_muc, "env")) as f:
        cf = dict(d.strip().split("=", 1) for d in f if "=" in d)
    bucket = "kv-bench-%d" % cong
    srv = subprocess.Popen([sys.executable, a.trung_tam, "--port", str(cong), "--quiet", "--sync-dir",
                            str(tmp / "kho"), "--sync-s3", cf["S3_URL"], "--sync-bucket", bucket],
                           env=dict(os.environ, KV_S3_KHOA=cf["S3_KHOA"], KV_S3_BI_MAT=cf["S3_BI_MAT"]),
                           stdout=subprocess.DEVNULL)
    s3 = KhoS3(cf["S3_URL"], bucket, cf["S3_KHOA"], cf["S3_BI_MAT"])
    env = dict(os.environ, KV_MAY_CHAY_SRC=a.may_chay_src)
    try:
        han = time.time() + 20
        while True:
            try:
                api(goc, "/api/may-chay/dang-ky", {"nut": "may-a", "token": TOKEN})
                break
            except OSError:
                if time.time() > han:
                    raise
                time.sleep(0.1)
        bo = loai_tru(a.may_chay_src, a.node)
        goc_ho_so, mo_ta = chuan_bi_ho_so(work, "lon", goc, a.mb, bo)
        home_a, home_b = tmp / "may-a", tmp / "may-b"
        ho_so = home_a / "ho-so" / hs
        ho_so.parent.mkdir(parents=True)
        subprocess.run(["cp", "-a", str(goc_ho_so), str(ho_so)], check=True)
        ban_tar = tmp / "ref.tar"
        subprocess.run("%s > '%s'" % (lenh_tar(ho_so, bo), ban_tar), shell=True, check=True)
        n = ban_tar.stat().st_size
        so = [0]

        def len_ref():
            so[0] += 1
            return dong_ho("curl -sSf -T '%s' -H 'Expect:' -H 'If-None-Match: *' '%s' -o /dev/null"
                           % (ban_tar, s3.url("PUT", "tham-chieu", "%064x" % so[0])))
        len_ref()  # the first PUT into a new bucket is slow once (2.4 s instead of 0.46): not timed
        t_ref = len_ref()
        len1 = buoc(a.node, "len", goc, "may-a", home_a, env, hs)
        print("first upload (s3 store): %.0f ms, one PUT of the %.1f MB archive to the same store: %.0f ms, ratio "
              "%.2f; peak - idle %.1f MB" % (len1["ms"], n / 1e6, t_ref, len1["ms"] / t_ref,
                                             len1["dinh_mb"] - len1["nghi_mb"]))
        bam = subprocess.run(["sha256sum", str(ban_tar)], check=True, capture_output=True, text=True).stdout.split()[0]
        url_ref = s3.url("GET", "tham-chieu", "%064x" % so[0])
        ra_ref = tmp / "ref-ra"
        ra_ref.mkdir()
        t_ref = tai_ve_thang(url_ref, ra_ref, bam, tmp)
        ve = buoc(a.node, "ve", goc, "may-b", home_b, env, hs)
        print("open on a new machine (s3 store): %.0f ms, download + SHA-256 + unpack + flush: %.0f ms, ratio %.2f; "
              "peak - idle %.1f MB" % (ve["ms"], t_ref, ve["ms"] / t_ref, ve["dinh_mb"] - ve["nghi_mb"]))
        truoc = sum(s3.cac_khuc(hs, kich_thuoc=True).values())
        doi_1mb(ho_so, "lon", bo)
        len2 = buoc(a.node, "len", goc, "may-a", home_a, env, hs)
        print("after a 1 MB change: %.2f MB of chunks stored, %.0f ms = %.1f %% of the first upload"
              % ((sum(s3.cac_khuc(hs, kich_thuoc=True).values()) - truoc) / 1048576, len2["ms"],
                 100 * len2["ms"] / len1["ms"]))
    finally:
        srv.terminate()
        srv.wait(5)
        if not ceph_cua_ta:
            # A Ceph of the caller's keeps running: what this run stored goes.
            for tien_to in (hs, "tham-chieu"):
                for ten in s3.cac_khuc(tien_to):
                    s3.xoa(tien_to, ten)
        else:
            subprocess.run([str(NGUON / "scripts" / "ceph.sh"), "stop", ceph_cua_ta])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
