#!/usr/bin/env python3
"""Patch sets against the full archive, over real release builds of this project.

Three releases are built by tools/phat-hanh.sh from a copy of the sources, in one
reused build directory: A; B with only a string of the application's code changed
(src/); C with a page changed too. For B over A and C over B, the update runs as the
application runs it (ban_va_bench: check, then download and install), by the patch
set and by the full archive, alternately, each over a fresh copy of the previous
release, against the stand-in server on loopback. Prints the bytes ratio (goal
<= 5 % for the application-only release), the time ratio (goal <= 0.5x) and both
peak memories, with the size of each object of the patch set.

With --goi BUNDLE no release is built: the three releases are that built bundle
(packed by phat-hanh.sh --goi) and two copies whose executable has the same edits
made in place, with equal lengths (the string of src/, then a page's embedded
text, and the version in the embedded manifest and Info.plist). Quicker, and
closer to a best case than a rebuild, which also moves code.

usage: ban_va.py --driver PATH [--rounds N] [--work DIR] [--keep] [--goi BUNDLE]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

NGUON = Path(__file__).resolve().parent.parent


def cong_trong():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sua(tep, cu, moi):
    chu = tep.read_text(encoding="utf-8")
    if cu not in chu:
        sys.exit("ban_va: %r is not in %s" % (cu, tep))
    tep.write_text(chu.replace(cu, moi, 1), encoding="utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", help="work directory, kept between runs so the release build is reused")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--goi", help="a built bundle: edit copies of it instead of building releases")
    a = ap.parse_args()

    lam = Path(a.work or tempfile.mkdtemp(prefix="kv-ban-va-"))
    lam.mkdir(parents=True, exist_ok=True)
    nguon, ra = lam / "nguon", lam / "ra"
    shutil.rmtree(ra, ignore_errors=True)
    ra.mkdir()
    # A fixed port lets a reused release build keep its configured origin.
    cong = int(os.environ.get("KV_BAN_VA_CONG") or cong_trong())
    goc = "http://127.0.0.1:%d" % cong
    env = dict(os.environ, KV_PHAT_HANH_DIR=str(lam / "phat-hanh"))

    def phat_hanh(ban):
        t0 = time.time()
        r = subprocess.run([str(nguon / "tools" / "phat-hanh.sh"), ban, str(ra), goc], env=env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("ban_va: release %s failed:\n%s" % (ban, r.stderr[-4000:]))
        shutil.copy(ra / "latest.json", ra / ("latest-%s.json" % ban))
        print("release %s built in %.0f s" % (ban, time.time() - t0), flush=True)

    # The sources as they are, with their modification times, so the build is reused.
    shutil.rmtree(nguon, ignore_errors=True)
    nguon.mkdir(parents=True)
    subprocess.run("tar -C '%s' --exclude=./.git --exclude=./.dev-key --exclude='./build*' --exclude=./out -cf - . | tar -C '%s' -xf -"
                   % (NGUON, nguon), shell=True, check=True)
    if (NGUON / ".dev-key").is_dir():
        shutil.copytree(NGUON / ".dev-key", nguon / ".dev-key")
    # Release A must not keep a reused build's objects of B or C: the files edited below get
    # a fresh time, which their older copies from the sources would not be rebuilt over.
    for tep in (nguon / "src" / "cap_nhat.cpp", nguon / "giao-dien" / "cap-nhat.html"):
        os.utime(tep)
    if a.goi:
        ban = goi_sua(a.goi, lam, ra, goc, env, nguon)
    else:
        ban = ["90.0.0", "90.0.1", "90.0.2"]
        phat_hanh(ban[0])
        sua(nguon / "src" / "cap_nhat.cpp", "the application is not inside a bundle: ",
            "the application is not inside its bundle: ")
        phat_hanh(ban[1])
        sua(nguon / "giao-dien" / "cap-nhat.html", "font-size: 17px", "font-size: 18px")
        phat_hanh(ban[2])

    pubkey = subprocess.run(["base64", "-w0", str(nguon / ".dev-key" / "minisign.pub")], capture_output=True,
                            text=True, check=True).stdout
    may_chu = subprocess.Popen([sys.executable, str(nguon / "tools" / "trung-tam.py"), "--port", str(cong),
                                "--releases", str(ra), "--quiet"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", cong), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        for cu, moi, ten in [(ban[0], ban[1], "application only"), (ban[1], ban[2], "application and pages")]:
            do(a, ra, lam, goc, pubkey, cu, moi, ten, nguon)
    finally:
        may_chu.kill()
        may_chu.wait()
    if not a.keep and not a.work:
        shutil.rmtree(lam, ignore_errors=True)


def goi_sua(goi, lam, ra, goc, env, nguon):
    """Three releases from one built bundle, edited in place; returns their versions."""
    goi = Path(goi).resolve()
    plist = (goi / "Contents" / "Info.plist").read_text()
    hien = re.search(r"<key>CFBundleShortVersionString</key>\s*<string>([^<]+)</string>", plist).group(1)
    so = hien.split(".")
    ban = [hien] + ["%s.%s.%d" % (so[0], so[1], int(so[2]) + i) for i in (1, 2)]
    sua_exe = [[], [(b"not inside a bundle", b"not within a bundle")],
               [(b"not inside a bundle", b"not within a bundle"), (b"font-size: 17px", b"font-size: 18px")]]
    for i, v in enumerate(ban):
        dich = lam / ("goi-" + v) / "Kestrova.app"
        shutil.rmtree(dich.parent, ignore_errors=True)
        dich.parent.mkdir(parents=True)
        subprocess.run(["cp", "-a", str(goi), str(dich)], check=True)
        exe = dich / "Contents" / "MacOS" / "kv-profiler"
        du_lieu = exe.read_bytes()
        for cu, moi in sua_exe[i] + [(('"version": "%s"' % hien).encode(), ('"version": "%s"' % v).encode())]:
            if len(cu) != len(moi):
                continue
            du_lieu = du_lieu.replace(cu, moi)
        exe.write_bytes(du_lieu)
        (dich / "Contents" / "Info.plist").write_text(plist.replace("<string>%s</string>" % hien,
                                                                    "<string>%s</string>" % v))
        r = subprocess.run([str(nguon / "tools" / "phat-hanh.sh"), "--goi", str(dich), v, str(ra), goc],
                           env=dict(env, KV_CONG_CU_GOI=str(goi.parent / "shell" / "kv-bundle")),
                           capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("ban_va: packing %s failed:\n%s" % (v, r.stderr[-4000:]))
        shutil.copy(ra / "latest.json", ra / ("latest-%s.json" % v))
    return ban


def do(a, ra, lam, goc, pubkey, cu, moi, ten, nguon):
    shutil.copy(ra / ("latest-%s.json" % moi), ra / "latest.json")
    tep = ra / ("Kestrova-%s.tar.gz" % moi)
    manifest = json.loads((ra / "va" / ("Kestrova-%s-tu-%s.json" % (moi, cu))).read_text())
    cai = lam / "cai"
    # The installed version's manifest: the driver runs as that version.
    mo = lam / "mo-cu"
    shutil.rmtree(mo, ignore_errors=True)
    mo.mkdir()
    with tarfile.open(ra / ("Kestrova-%s.tar.gz" % cu)) as t:
        t.extractall(mo)
    ung_dung = lam / "ung-dung.json"
    # The configured manifest of the build that made the releases.
    cau_hinh = Path(a.goi).resolve().parent / "ung-dung.json" if a.goi else lam / "phat-hanh" / "build" / "ung-dung.json"
    d = json.loads(cau_hinh.read_text())
    d["version"] = cu
    ung_dung.write_text(json.dumps(d))

    ket_qua = {"patch": [], "full": []}
    for _ in range(a.rounds):
        for cach in ("patch", "full"):
            shutil.rmtree(cai, ignore_errors=True)
            cai.mkdir()
            subprocess.run(["cp", "-a", str(mo / "Kestrova.app"), str(cai)], check=True)
            r = subprocess.run([a.driver, goc + "/update/{{target}}/{{arch}}/{{current_version}}", pubkey,
                                str(ung_dung), str(cai / "Kestrova.app"), cach], capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("ban_va: %s update failed: %s" % (cach, r.stderr))
            ket_qua[cach].append(json.loads(r.stdout))
    va = {k: statistics.median(x[k] for x in ket_qua["patch"]) for k in ("byte", "giay", "rss_kb")}
    du = {k: statistics.median(x[k] for x in ket_qua["full"]) for k in ("byte", "giay", "rss_kb")}
    print("\n%s: %s -> %s (median of %d, load %.2f)" % (ten, cu, moi, a.rounds, os.getloadavg()[0]))
    print("  full archive   %10d bytes  %.3f s  peak %d KiB" % (du["byte"], du["giay"], du["rss_kb"]))
    print("  patch set      %10d bytes  %.3f s  peak %d KiB" % (va["byte"], va["giay"], va["rss_kb"]))
    print("  bytes ratio %.2f %% (goal <= 5 %% for the application-only release)" % (100 * va["byte"] / du["byte"]))
    print("  time ratio %.2fx (goal <= 0.5x)" % (va["giay"] / du["giay"]))
    print("  peak memory ratio %.2f (goal <= 1)" % (va["rss_kb"] / du["rss_kb"]))
    for f in manifest["files"]:
        if f.get("how") in ("patch", "whole"):
            print("    %-6s %9d bytes  %s (%d bytes)" % (f["how"], f["object_size"], f["path"], f["size"]))


if __name__ == "__main__":
    main()
