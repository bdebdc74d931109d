#!/usr/bin/env python3
"""Sync benchmark: a ~200 MB profile (a real Chromium profile after a few pages,
plus incompressible IndexedDB-like files) through the stand-in's sync store on
loopback, beside plain tar + curl in the same run. Prints ratios and the goals:

  first upload   / tar c | curl -T (then a flush)                          goal <= 1.2
  open elsewhere / the same work done plainly: download the archive from the
                   same store, SHA-256 it, unpack it, flush every file    goal <= 1.2
  after a 1 MB change: bytes uploaded <= 3 MB, time <= 10 % of the first upload
  runner memory during sync: peak - idle <= 64 MB
  and the first upload with 4, 8 and 16 transfers at once, the open with 1,
  2, 4, 8 and 16 (the runner's choice is 4 each way), each with its memory

Both references put and get the same bytes in the same store as the runner:
--kho thu-muc (default): chunks in the stand-in's directory; the reference
archive goes to and comes from a server of the same make (Python's
http.server) on loopback.
--kho s3: chunks in Ceph's S3 gateway (scripts/ceph.sh, started here unless
--ceph DIR names a running one); the reference archive is one object in the
same bucket, put (tar c | curl -T, one PUT of a known length: the gateway
refuses a body of unknown length) and fetched through presigned URLs.

Run: cmake --build build-test --target run_dong_bo_bench (needs chromium, node, curl)."""
import argparse
import http.server
import json
import os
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
TOKEN = "token-bench"
HS = "hs-bench"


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
    """The reference: PUT stores the body under a file, GET serves it back."""
    thu_muc = None

    def log_message(self, *a):
        pass

    def do_PUT(self):
        dich = os.path.join(self.thu_muc, "ref.tar")
        with open(dich, "wb") as f:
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
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        p = os.path.join(self.thu_muc, "ref.tar")
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(p)))
        self.end_headers()
        with open(p, "rb") as f:
            shutil.copyfileobj(f, self.wfile, 1 << 20)


def tao_ho_so(thu_muc, goc_trang, mb):
    """A real Chromium profile after a few pages, then IndexedDB-like files of
    random bytes until it weighs about mb megabytes."""
    trinh_duyet = shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")
    args = [trinh_duyet, "--headless", "--no-first-run", "--user-data-dir=%s" % thu_muc, "--password-store=basic",
            "--remote-debugging-port=0"]
    if os.getuid() == 0:
        args.append("--no-sandbox")
    for i, trang in enumerate(["/", "/khac", "/thu/cookie?nhan=bench&dat=1"]):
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
    return co


def buoc(node, lam, goc, nut, home, env, hs=HS):
    ra = subprocess.run([node, "--expose-gc", str(NGUON / "bench" / "dong-bo.js"), lam, goc, nut, TOKEN, str(home), hs],
                        capture_output=True, text=True, env=env)
    if ra.returncode:
        sys.exit("step %s failed: %s" % (lam, ra.stderr[-2000:]))
    kq = json.loads(ra.stdout.strip().splitlines()[-1])
    print("  %s: phases began at %s ms" % (lam, kq["giai_doan"]))
    return kq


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


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mb", type=int, default=200)
    p.add_argument("--node", default=shutil.which("node"))
    p.add_argument("--may-chay-src", default=str(NGUON / "may-chay" / "src"))
    p.add_argument("--kho", choices=("thu-muc", "s3"), default="thu-muc", help="where the chunks are kept")
    p.add_argument("--ceph", help="a running scripts/ceph.sh directory (--kho s3); default: one started here")
    a = p.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each figure as it comes, into a log too
    tmp = Path(tempfile.mkdtemp(prefix="kv-bench-dong-bo-"))
    cong = cong_trong()
    goc = "http://127.0.0.1:%d" % cong
    lenh = [sys.executable, str(NGUON / "tools" / "trung-tam.py"), "--port", str(cong), "--quiet",
            "--sync-dir", str(tmp / "kho")]
    moi_truong = None
    ceph_cua_ta = None
    s3 = None
    if a.kho == "s3":
        sys.path.insert(0, str(NGUON / "tools"))
        from trung_tam.kho_khuc import KhoS3
        thu_muc = a.ceph
        if not thu_muc:
            thu_muc = ceph_cua_ta = str(tmp / "ceph")
            subprocess.run([str(NGUON / "scripts" / "ceph.sh"), "start", thu_muc], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(thu_muc, "env")) as f:
            c = dict(d.strip().split("=", 1) for d in f if "=" in d)
        bucket = "kv-bench-%d" % cong
        lenh += ["--sync-s3", c["S3_URL"], "--sync-bucket", bucket]
        moi_truong = dict(os.environ, KV_S3_KHOA=c["S3_KHOA"], KV_S3_BI_MAT=c["S3_BI_MAT"])
        s3 = KhoS3(c["S3_URL"], bucket, c["S3_KHOA"], c["S3_BI_MAT"])
    srv = subprocess.Popen(lenh, env=moi_truong, stdout=subprocess.DEVNULL)
    ThamChieu.thu_muc = str(tmp)
    ref = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ThamChieu)
    threading.Thread(target=ref.serve_forever, daemon=True).start()
    url_ref = "http://127.0.0.1:%d/ref.tar" % ref.server_address[1]
    env = dict(os.environ, KV_MAY_CHAY_SRC=a.may_chay_src)
    tai_truoc = os.getloadavg()[0]

    def byte_gui():
        # Chunk bytes stored: counted by the stand-in, or (chunks going
        # straight to the object store, never replaced) the store's total.
        if s3:
            return sum(s3.cac_khuc(HS, kich_thuoc=True).values())
        return trang_thai(goc)["byte_gui"]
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
        home_a, home_b = tmp / "may-a", tmp / "may-b"
        ho_so = home_a / "ho-so" / HS
        ho_so.mkdir(parents=True)
        co = tao_ho_so(str(ho_so), goc, a.mb)
        print("profile: %.1f MB, %d files" % (co / 1048576, sum(1 for f in ho_so.rglob("*") if f.is_file())))
        subprocess.run("sync", shell=True)

        # First upload, beside tar c | curl -T to the same store (both read
        # the same files, warm in the page cache).
        so_ref = [0]

        def len_ref():
            if not s3:
                return dong_ho("tar cf - -C '%s' . | curl -sSf -T - '%s' -o /dev/null" % (ho_so, url_ref))
            so_ref[0] += 1
            n = int(subprocess.run("tar cf - -C '%s' . | wc -c" % ho_so, shell=True, check=True,
                                   capture_output=True, text=True).stdout)
            return dong_ho("tar cf - -C '%s' . | curl -sSf -T - -H 'Content-Length: %d' -H 'Transfer-Encoding:' "
                           "-H 'If-None-Match: *' '%s' -o /dev/null"
                           % (ho_so, n, s3.url("PUT", "tham-chieu", "%064x" % so_ref[0])))
        if s3:
            len_ref()  # the first PUT into a new bucket is slow once (2.4 s instead of 0.46): not timed
        t_ref_len = len_ref()
        len1 = buoc(a.node, "len", goc, "may-a", home_a, env)
        print("first upload (%s store): %.0f ms, tar c | curl -T to the same store: %.0f ms, ratio %.2f (goal <= 1.2); "
              "%.1f MB of chunks sent" % (a.kho, len1["ms"], t_ref_len, len1["ms"] / t_ref_len, byte_gui() / 1048576))
        if s3:
            # The reference the goal was first set against, as the directory
            # run has it: one PUT to a plain HTTP server on loopback.
            t_cho = dong_ho("tar cf - -C '%s' . | curl -sSf -T - '%s' -o /dev/null" % (ho_so, url_ref))
            print("  the same against tar c | curl -T to a plain HTTP server on loopback: %.0f ms, ratio %.2f"
                  % (t_cho, len1["ms"] / t_cho))
        for n in (4, 8, 16):
            # Another profile each time (a copy: links would change the
            # files' ctime, and the 1 MB change below would read them all).
            ban_sao = ho_so.parent / ("%s-len%d" % (HS, n))
            subprocess.run(["cp", "-a", str(ho_so), str(ban_sao)], check=True)
            t_ref = len_ref()
            ln = buoc(a.node, "len", goc, "may-a", home_a, dict(env, KV_DONG_THOI=str(n)), hs=ban_sao.name)
            shutil.rmtree(ban_sao)
            print("  first upload with %d transfer(s) at once: %.0f ms, ratio %.2f to its reference (%.0f ms); "
                  "peak - idle %.1f MB" % (n, ln["ms"], ln["ms"] / t_ref, t_ref, ln["dinh_mb"] - ln["nghi_mb"]))

        # The reference archive, in the same store as the chunks.
        ban_tar = tmp / "ref.tar"
        if s3:
            subprocess.run("tar cf '%s' -C '%s' ." % (ban_tar, ho_so), shell=True, check=True)
        bam = subprocess.run(["sha256sum", str(ban_tar)], check=True, capture_output=True, text=True).stdout.split()[0]
        if s3:
            ten_ref = "f" * 64
            subprocess.run(["curl", "-sSf", "-T", str(ban_tar), "-H", "If-None-Match: *", "-o", "/dev/null",
                            s3.url("PUT", "tham-chieu", ten_ref)], check=True)
            url_ref = s3.url("GET", "tham-chieu", ten_ref)
        # Open on a new machine, beside the same work done plainly; then the
        # open again with each number of transfers at once.
        ra_ref = tmp / "ref-ra"
        ra_ref.mkdir()
        t_ref_ve = tai_ve_thang(url_ref, ra_ref, bam, tmp)
        ve = buoc(a.node, "ve", goc, "may-b", home_b, env)
        print("open on a new machine: %.0f ms, download + SHA-256 + unpack + flush: %.0f ms, ratio %.2f (goal <= 1.2)"
              % (ve["ms"], t_ref_ve, ve["ms"] / t_ref_ve))
        for n in (1, 2, 4, 8, 16):
            home_n = tmp / ("may-n%d" % n)
            shutil.rmtree(ra_ref)
            ra_ref.mkdir()
            t_ref = tai_ve_thang(url_ref, ra_ref, bam, tmp)
            vn = buoc(a.node, "ve", goc, "may-n%d" % n, home_n, dict(env, KV_DONG_THOI_VE=str(n)))
            shutil.rmtree(home_n)
            print("  open with %d transfer(s) at once: %.0f ms, ratio %.2f to its reference (%.0f ms); peak - idle "
                  "%.1f MB" % (n, vn["ms"], vn["ms"] / t_ref, t_ref, vn["dinh_mb"] - vn["nghi_mb"]))

        # A 1 MB change in the middle of one large file.
        tep = sorted((ho_so / "Default" / "IndexedDB").rglob("*.ldb"))[len(list((ho_so / "Default" / "IndexedDB").rglob("*.ldb"))) // 2]
        with open(tep, "r+b") as f:
            f.seek(1 << 20)
            f.write(os.urandom(1 << 20))
        truoc = byte_gui()
        len2 = buoc(a.node, "len", goc, "may-a", home_a, env)
        gui = (byte_gui() - truoc) / 1048576
        print("after a 1 MB change: %.2f MB uploaded (goal <= 3), %.0f ms = %.1f %% of the first upload (goal <= 10 %%)"
              % (gui, len2["ms"], 100 * len2["ms"] / len1["ms"]))
        lr = json.loads(subprocess.run([a.node, str(NGUON / "bench" / "dong-bo.js"), "lan-rong"], env=env, check=True,
                                       capture_output=True, text=True).stdout)
        print("  the same change in 100 seeded 4 MiB files: median %.2f MB, 90th percentile %.2f MB, largest %.2f MB, "
              "over 3 MB in %.0f %%" % (lr["trung_vi"], lr["p90"], lr["lon_nhat"], 100 * lr["tren_3mb"]))
        tang = max(s["dinh_mb"] - s["nghi_mb"] for s in (len1, ve, len2))
        print("runner memory during sync: idle %.1f MB, peak %.1f MB, peak - idle %.1f MB (goal <= 64)"
              % (len1["nghi_mb"], max(s["dinh_mb"] for s in (len1, ve, len2)), tang))
        print("machine load (1 min average) before and after: %.2f, %.2f (2 cores; figures are only comparable "
              "at similar load)" % (tai_truoc, os.getloadavg()[0]))
    finally:
        srv.terminate()
        srv.wait(5)
        ref.shutdown()
        if s3 and not ceph_cua_ta:
            # A Ceph of the caller's keeps running: what this run stored goes.
            for tien_to in [HS, "tham-chieu"] + ["%s-len%d" % (HS, n) for n in (4, 8, 16)]:
                for ten in s3.cac_khuc(tien_to):
                    s3.xoa(tien_to, ten)
        if ceph_cua_ta:
            subprocess.run([str(NGUON / "scripts" / "ceph.sh"), "stop", ceph_cua_ta])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
