"""The stand-in central server's sync store (tools/trung_tam: dong_bo.py with
kho_khuc.py's directory store), driven by the simulation in place of its
in-memory server: one request per line on a FIFO, one answer per line on
another. Time is the simulation's (every request carries it), randomness is
seeded, chunks are flushed and named as each PUT is answered (the flusher
thread does not run), and a take that the stand-in would hold (a restarted
runner of the same node) is refused dang-mo at once, as the protocol allows
when the hold would be too long."""
import base64
import json
import os
import random
import shutil
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from trung_tam import dong_bo, kho_khuc  # noqa: E402

T0 = 1.7e9  # the simulation's 0 ms, in seconds


class Gio:
    """time as the stand-in sees it: the simulation's."""
    bay_gio = T0

    @classmethod
    def time(cls):
        return cls.bay_gio

    @staticmethod
    def sleep(_):
        pass


class BiMat:
    """secrets, seeded."""
    nn = random.Random(0)

    @classmethod
    def token_hex(cls, n=32):
        return cls.token_bytes(n).hex()

    @classmethod
    def token_bytes(cls, n=32):
        return bytes(cls.nn.getrandbits(8) for _ in range(n))


class KhongCho(Exception):
    pass


class DieuKien:
    """The lock's condition: a wait (a take held for a same-node holder) is refused instead."""

    def __init__(self, lock):
        self.lock = lock

    def wait(self, _=None):
        raise KhongCho()

    def notify_all(self):
        pass


for m in (dong_bo, kho_khuc):
    m.time = Gio
    m.secrets = BiMat
kho_khuc.KhoThuMuc._vong_xa = lambda self: None

kho = None
thu_muc = None


def moi(d):
    global kho, thu_muc
    if thu_muc:
        shutil.rmtree(thu_muc, ignore_errors=True)
    thu_muc = d["thu_muc"]
    BiMat.nn = random.Random(d["hat"])
    Gio.bay_gio = T0
    kho = dong_bo.KhoDongBo(thu_muc, ttl=float(d["ttl"]))
    kho.doi = DieuKien(kho.lock)
    kho.giu_ban = d["giu_ban"]
    kho.giu_ngay = d["giu_ngay_ms"] / 86400000.0
    kho.an_han = d["an_han_ms"] / 1000.0
    return {}


def api(d):
    lam, than = d["lam"], d["than"]
    ho_so, nut, ma = than.get("ho_so"), than.get("nut"), than.get("ma")
    khuc = than.get("khuc", [])
    try:
        if lam == "thue":
            try:
                return [200, kho.thue(ho_so, nut, ma)]
            except KhongCho:
                return [409, {"loi": "ho so dang mo boi mot may chay khac cua nut nay (%s)" % nut,
                              "ly_do": "dang-mo", "nut": nut}]
        if lam == "tra":
            kho.tra(ho_so, nut, ma or "")
            return [200, {"ok": True}]
        if lam == "ban":
            return [200, kho.ban(ho_so, than.get("phien_ban"))]
        if lam == "can":
            return [200, kho.can(ho_so, nut, ma, khuc)]
        if lam == "lay":
            return [200, kho.lay(ho_so, nut, ma, khuc)]
        if lam == "chot-kem":
            # The chunks it carries, stored as a PUT stores them (on simulated time).
            with kho.lock:
                kho._can_thue(ho_so, nut, ma)
            for t, b in than.get("kem_ban", []):
                ban = base64.b64decode(b)
                if not kho.khuc.co(ho_so, t) and kho.khuc.ghi(ho_so, t, ban):
                    kho.khuc.ben(ho_so, [t])
                    os.utime(kho.khuc.duong(ho_so, t), (Gio.bay_gio, Gio.bay_gio))
        if lam in ("chot", "chot-kem"):
            tra = than.get("tra", False)
            if not isinstance(tra, bool):
                return [400, {"loi": "tra phai la true hoac false"}]
            return [200, kho.chot(ho_so, nut, ma, than["goc"], base64.b64decode(than["manifest"]), khuc,
                                  than.get("kich_thuoc"), than.get("so_tep"), tra)]
        return [404, {"loi": "khong co"}]
    except dong_bo.LoiDongBo as e:
        return [e.ma, e.than]


def kho_goi(d):
    url = urllib.parse.urlsplit(d["url"])
    cho = kho.khuc.kiem_url(d["method"], url.path, urllib.parse.parse_qs(url.query))
    if cho is None:
        return [403, ""]
    if d["method"] == "GET":
        try:
            with kho.khuc.mo(*cho) as f:
                return [200, base64.b64encode(f.read()).decode()]
        except OSError:
            return [404, ""]
    if d["method"] == "PUT":
        ban = base64.b64decode(d["than"])
        if len(ban) > dong_bo.KHUC_TOI_DA:
            return [413, ""]
        if kho.khuc.co(*cho) or not kho.khuc.ghi(*cho, ban):
            return [412, ""]
        kho.khuc.ben(cho[0], [cho[1]])
        os.utime(kho.khuc.duong(*cho), (Gio.bay_gio, Gio.bay_gio))
        return [200, ""]
    return [405, ""]


def hs(d):
    ho_so = d["ho_so"]
    with kho.lock:
        khoa, phien_ban = kho._ho_so(ho_so)
        ban = kho.db.execute("SELECT phien_ban, manifest, luc, nut, khuc FROM ban WHERE ho_so = ? ORDER BY phien_ban",
                             (ho_so,)).fetchall()
        t = kho.db.execute("SELECT ma, nut, het, goc FROM thue WHERE ho_so = ?", (ho_so,)).fetchone()
    return {"khoa": base64.b64encode(khoa).decode(), "phien_ban": phien_ban,
            "ban": [{"phien_ban": p, "manifest": base64.b64encode(m).decode(), "luc": (luc - T0) * 1000, "nut": n,
                     "khuc": k.split("\n") if k else []} for p, m, luc, n, k in ban],
            "thue": {"ma": t[0], "nut": t[1], "het": (t[2] - T0) * 1000, "goc": t[3]} if t else None}


def bo_thue(d):
    with kho.lock:
        kho.db.execute("DELETE FROM thue WHERE ho_so = ?", (d["ho_so"],))
    return {}


def cac_khuc(d):
    goc = os.path.join(thu_muc, "khuc")
    ra = []
    for h in sorted(os.listdir(goc)) if os.path.isdir(goc) else ():
        ra += ["%s/%s" % (h, t) for t in sorted(kho.khuc.cac_khuc(h))]
    return ra


def xoa_khuc(d):
    h, t = d["khoa"].split("/")
    kho.khuc.xoa(h, t)
    return {}


LAM = {"moi": moi, "api": api, "kho": kho_goi, "don": lambda d: kho.don(), "hs": hs, "bo_thue": bo_thue,
       "khuc": cac_khuc, "xoa_khuc": xoa_khuc}


def main():
    vao = open(sys.argv[1], "r")
    ra = open(sys.argv[2], "w")
    for dong in vao:
        d = json.loads(dong)
        if "bay_gio" in d:
            Gio.bay_gio = T0 + d["bay_gio"] / 1000.0
        try:
            kq = {"ok": LAM[d["lam_cau"]](d)}
        except Exception as e:  # reported to the simulation, which fails the seed
            kq = {"loi": "%s: %s" % (type(e).__name__, e)}
        ra.write(json.dumps(kq) + "\n")
        ra.flush()


if __name__ == "__main__":
    main()
