"""The sync store (docs/sync-protocol.md): leases with a TTL, versions and
manifests in SQLite, chunks in a chunk store (kho_khuc: a directory, or an
S3-compatible object store) behind URLs the server signs and that expire.
Manifests and chunks arrive encrypted by the runner; the server only sees
chunk names, sizes and version numbers.

Retention: the last giu_ban versions, every version of the last giu_ngay days,
the latest, and the version every open lease was taken at are kept; the rest are dropped,
and so are chunks no kept version names, except those stored, or reported
present by `can` or handed out by `lay`, within the last an_han seconds (an
upload in flight counts on them)."""
import base64
import json
import os
import secrets
import sqlite3
import sys
import threading
import time
import urllib.parse

from .kho_khuc import ID_HO_SO, TEN_KHUC, KhoThuMuc

TTL_MAC_DINH = 30.0          # lease length, seconds
URL_SONG = 600               # a signed chunk URL is good this long, seconds
CHO_THUE_TOI_DA = 20.0       # longest hold of a take waiting for a same-node holder to go quiet
KHUC_TOI_DA = 8 * 1024 * 1024 + 1024
MANIFEST_TOI_DA = 16 * 1024 * 1024
THAN_TOI_DA = 32 * 1024 * 1024   # a JSON call: a manifest in base64 and its chunk list
KEM_TOI_DA = 8 * 1024 * 1024     # chunk bytes a commit may carry itself (chot-kem)
GIU_BAN = 20                 # versions kept, at least
GIU_NGAY = 7.0               # and every version this recent, days
AN_HAN = 3600.0              # grace of a chunk stored or reported present, seconds; longer than any upload
CHU_KY_DON = 300.0           # collection period, seconds (0: only on request)

_BANG = """
CREATE TABLE IF NOT EXISTS ho_so (id TEXT PRIMARY KEY, khoa BLOB NOT NULL, phien_ban INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS thue (ho_so TEXT PRIMARY KEY, nut TEXT NOT NULL, ma TEXT NOT NULL, het REAL NOT NULL,
                                 gia_han REAL NOT NULL DEFAULT 0, goc INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ban (ho_so TEXT NOT NULL, phien_ban INTEGER NOT NULL, nut TEXT NOT NULL,
                                luc REAL NOT NULL, manifest BLOB NOT NULL, khuc TEXT NOT NULL,
                                kich_thuoc INTEGER, so_tep INTEGER,
                                PRIMARY KEY (ho_so, phien_ban));
CREATE TABLE IF NOT EXISTS bao_co (ho_so TEXT NOT NULL, ten TEXT NOT NULL, luc REAL NOT NULL,
                                   PRIMARY KEY (ho_so, ten));
"""


class LoiDongBo(Exception):
    def __init__(self, ma, loi, **them):
        super().__init__(loi)
        self.ma = ma
        self.than = dict(loi=loi, **them)


class KhoDongBo:
    """Metadata in SQLite under thu_muc; chunks in khuc (a KhoThuMuc under
    thu_muc/khuc/<profile>/<name> unless another store is given)."""

    def __init__(self, thu_muc, ttl=TTL_MAC_DINH, khuc=None):
        self.thu_muc = thu_muc
        os.makedirs(thu_muc, mode=0o700, exist_ok=True)
        self.khuc = khuc or KhoThuMuc(thu_muc, URL_SONG)
        self.lock = threading.Lock()
        self.doi = threading.Condition(self.lock)
        self.db = sqlite3.connect(os.path.join(thu_muc, "dong-bo.sqlite"), check_same_thread=False,
                                  isolation_level=None)
        # A commit is its journal's deletion: without EXTRA that deletion is
        # not flushed, and a power cut right after a commit rolls it back.
        self.db.execute("PRAGMA synchronous = EXTRA")
        self.db.executescript(_BANG)
        self.ttl = ttl
        self.giu_ban = GIU_BAN
        self.giu_ngay = GIU_NGAY
        self.an_han = AN_HAN
        self.chu_ky_don = CHU_KY_DON
        self.lan_don = None      # what the last collection did
        self.cham_khuc = 0.0     # test switch: seconds each chunk upload is held, one upload at a time (an object store: each `can`, twice)
        self.khoa_cham = threading.Lock()
        self.tra_ma = None       # test switch: every sync call answers this status (an outage)
        self.so_bi_ep = 0        # sync calls answered with it
        self.so_khuc_gui = 0     # chunks stored, and chunk bytes in and out, for tests
        self.byte_gui = 0
        self.byte_ve = 0

    # -- leases

    def thue(self, ho_so, nut, ma=None):
        """Takes (ma None) or renews (ma the lease id held) the lease of ho_so.

        A renewal holds only with the current id: after `tra`, an expiry taken
        over, or a hand-over it fails with mat-thue and takes nothing. A take
        is refused while another node holds an unexpired lease; one held by
        this node (a restarted runner) is handed over only once its holder has
        missed a renewal (it renews every TTL/3): the take waits for that,
        and is refused if the holder renews meanwhile."""
        with self.lock:
            cho_tu = None
            bat_dau = time.time()
            while True:
                bay_gio = time.time()
                dong = self.db.execute("SELECT nut, ma, het, gia_han FROM thue WHERE ho_so = ?", (ho_so,)).fetchone()
                con_han = dong is not None and dong[2] > bay_gio
                if ma is not None:
                    if not (dong and dong[0] == nut and dong[1] == ma):
                        them = {"nut": dong[0]} if con_han else {}
                        raise LoiDongBo(409, "mat quyen mo ho so nay (ma thue cu)", ly_do="mat-thue", **them)
                    break
                if not con_han:
                    ma = secrets.token_hex(16)
                    break
                if dong[0] != nut:
                    raise LoiDongBo(409, "ho so dang mo tren may khac (%s)" % dong[0], ly_do="dang-mo", nut=dong[0])
                if cho_tu is not None and dong[3] != cho_tu:
                    raise LoiDongBo(409, "ho so dang mo boi mot may chay khac cua nut nay (%s)" % nut,
                                    ly_do="dang-mo", nut=nut)
                cho_tu = dong[3]
                con = dong[3] + self.ttl / 2 - bay_gio
                if con <= 0:
                    ma = secrets.token_hex(16)
                    break
                if bay_gio + con - bat_dau > CHO_THUE_TOI_DA:
                    # Longer than a call may be held: the caller asks again later.
                    raise LoiDongBo(409, "ho so dang mo boi mot may chay khac cua nut nay (%s)" % nut,
                                    ly_do="dang-mo", nut=nut)
                self.doi.wait(con)
            khoa, phien_ban = self._ho_so(ho_so)
            self.db.execute("INSERT OR REPLACE INTO thue (ho_so, nut, ma, het, gia_han, goc) VALUES (?, ?, ?, ?, ?, "
                            "COALESCE((SELECT goc FROM thue WHERE ho_so = ? AND ma = ?), ?))",
                            (ho_so, nut, ma, bay_gio + self.ttl, bay_gio, ho_so, ma, phien_ban))
            self.doi.notify_all()
        return {"ma": ma, "ttl": self.ttl, "khoa": base64.b64encode(khoa).decode(), "phien_ban": phien_ban}

    def tra(self, ho_so, nut, ma):
        with self.lock:
            self.db.execute("DELETE FROM thue WHERE ho_so = ? AND nut = ? AND ma = ?", (ho_so, nut, ma))
            self.doi.notify_all()

    def _ho_so(self, ho_so):
        dong = self.db.execute("SELECT khoa, phien_ban FROM ho_so WHERE id = ?", (ho_so,)).fetchone()
        if dong:
            return dong
        khoa = secrets.token_bytes(32)
        self.db.execute("INSERT INTO ho_so (id, khoa) VALUES (?, ?)", (ho_so, khoa))
        return khoa, 0

    def _can_thue(self, ho_so, nut, ma):
        dong = self.db.execute("SELECT nut, ma, het FROM thue WHERE ho_so = ?", (ho_so,)).fetchone()
        if not dong or dong[0] != nut or dong[1] != ma or dong[2] <= time.time():
            raise LoiDongBo(409, "khong giu quyen mo ho so nay", ly_do="mat-thue")

    # -- versions

    def ban(self, ho_so, phien_ban=None):
        """The latest version, or the one asked for (404 once dropped)."""
        with self.lock:
            dong = self.db.execute("SELECT phien_ban FROM ho_so WHERE id = ?", (ho_so,)).fetchone()
            moi_nhat = dong[0] if dong else 0
            if phien_ban is None:
                phien_ban = moi_nhat
                if phien_ban == 0:
                    return {"phien_ban": 0, "manifest": None}
            ban = self.db.execute("SELECT manifest, nut, luc FROM ban WHERE ho_so = ? AND phien_ban = ?",
                                  (ho_so, phien_ban)).fetchone()
        if ban is None:
            raise LoiDongBo(404, "khong co phien ban %d" % phien_ban, ly_do="khong-co-phien-ban")
        return {"phien_ban": phien_ban, "manifest": base64.b64encode(ban[0]).decode(), "nut": ban[1],
                "luc": ban[2], "moi_nhat": moi_nhat}

    def lich_su(self, ho_so):
        """The versions kept, newest first."""
        with self.lock:
            dong = self.db.execute("SELECT phien_ban FROM ho_so WHERE id = ?", (ho_so,)).fetchone()
            cac = self.db.execute("SELECT phien_ban, luc, nut, kich_thuoc, so_tep FROM ban WHERE ho_so = ? "
                                  "ORDER BY phien_ban DESC", (ho_so,)).fetchall()
        return {"moi_nhat": dong[0] if dong else 0,
                "ban": [{"phien_ban": p, "luc": luc, "nut": n, "kich_thuoc": k, "so_tep": s}
                        for p, luc, n, k, s in cac]}

    def chot(self, ho_so, nut, ma, goc, manifest, khuc, kich_thuoc=None, so_tep=None, tra=False):
        """Compare-and-swap: the new version is goc + 1, only if goc is the
        latest, the caller holds the lease and every chunk is in the store.
        tra: the lease is given back with the commit (one round trip less at
        a close); the answer says so."""
        if self.cham_khuc and self.khuc.loai != "thu-muc":
            # With an object store the last check can answer before the chunks
            # are up: a slowed upload must still be unfinished at its commit.
            time.sleep(2 * self.cham_khuc)
        with self.lock:
            self._can_thue(ho_so, nut, ma)
            _, hien = self._ho_so(ho_so)
            if goc != hien:
                raise LoiDongBo(409, "phien ban goc %d khong phai moi nhat (%d)" % (goc, hien),
                                ly_do="xung-dot", phien_ban=hien)
            # Chunks still pending their flush are flushed first: a version
            # is never committed before every chunk it names is durable.
            self.khuc.ben(ho_so, khuc)
            co = self.khuc.cac_khuc(ho_so)
            thieu = [k for k in dict.fromkeys(khuc) if k not in co]
            if thieu:
                raise LoiDongBo(409, "thieu %d khuc tren kho" % len(thieu), ly_do="thieu-khuc", thieu=thieu[:100])
            moi = hien + 1
            self.db.execute("BEGIN IMMEDIATE")
            try:
                self.db.execute("INSERT INTO ban (ho_so, phien_ban, nut, luc, manifest, khuc, kich_thuoc, so_tep) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                (ho_so, moi, nut, time.time(), manifest, "\n".join(khuc), kich_thuoc, so_tep))
                # The lease keeps the version it was taken at (retention keeps that one while it lives).
                self.db.execute("UPDATE ho_so SET phien_ban = ? WHERE id = ? AND phien_ban = ?", (moi, ho_so, hien))
                if tra:
                    self.db.execute("DELETE FROM thue WHERE ho_so = ? AND nut = ? AND ma = ?", (ho_so, nut, ma))
                self.db.execute("COMMIT")
            except Exception:
                self.db.execute("ROLLBACK")
                raise
            if tra:
                self.doi.notify_all()
        return {"phien_ban": moi, "tra": True} if tra else {"phien_ban": moi}

    # -- chunks

    def ghi_kem(self, ho_so, nut, ma, kem):
        """The chunks a commit carries, stored as PUTs would store them (never
        over a name), by the lease holder only; the commit that follows names
        them. Stored before its checks: a refused commit's chunks are there
        for the one sent again."""
        with self.lock:
            self._can_thue(ho_so, nut, ma)
        for ten, du_lieu in kem:
            if self.cham_khuc:
                with self.khoa_cham:
                    time.sleep(self.cham_khuc)
            try:
                moi = self.khuc.ghi(ho_so, ten, du_lieu)
            except OSError as e:
                raise LoiDongBo(503, "kho khuc loi: %s" % e)
            if moi is True or moi == 200:
                with self.lock:
                    self.so_khuc_gui += 1
                    self.byte_gui += len(du_lieu)
            elif moi is not False and moi != 412:
                raise LoiDongBo(503, "kho khuc tra %s" % moi)

    def _nho_bao_co(self, ho_so, khuc):
        bay_gio = time.time()
        # One transaction for the batch: row by row, each name cost a flush of its own.
        self.db.execute("BEGIN")
        try:
            self.db.executemany("INSERT OR REPLACE INTO bao_co (ho_so, ten, luc) VALUES (?, ?, ?)",
                                [(ho_so, k, bay_gio) for k in khuc])
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")

    def can(self, ho_so, nut, ma, khuc):
        """Of the chunks named, those the store lacks, each with a URL to PUT it.
        Those it has are protected from collection for an_han seconds."""
        khuc = list(dict.fromkeys(khuc))
        if self.cham_khuc and self.khuc.loai != "thu-muc":
            # Chunks go straight to the object store, past this server: an
            # upload is slowed at its checks instead, one per batch.
            time.sleep(2 * self.cham_khuc)
        with self.lock:
            self._can_thue(ho_so, nut, ma)
            co = self.khuc.cac_khuc(ho_so) if len(khuc) > 8 else None
            thieu = [k for k in khuc if not (k in co if co is not None else self.khuc.co(ho_so, k))]
            thieu_set = set(thieu)
            self._nho_bao_co(ho_so, [k for k in khuc if k not in thieu_set])
        return {"thieu": thieu, "url": {k: self.khuc.url("PUT", ho_so, k) for k in thieu}}

    def lay(self, ho_so, nut, ma, khuc):
        khuc = list(dict.fromkeys(khuc))
        with self.lock:
            self._can_thue(ho_so, nut, ma)
            self._nho_bao_co(ho_so, khuc)
        return {"url": {k: self.khuc.url("GET", ho_so, k) for k in khuc}}

    # -- retention and collection

    def don(self):
        """Drops the versions the policy does not keep, then the chunks no
        kept version names and no upload in flight may count on."""
        with self.lock:
            bay_gio = time.time()
            ra = {"luc": bay_gio, "ban_xoa": 0, "khuc_xoa": 0, "khuc_giu": 0}
            for (ho_so,) in self.db.execute("SELECT id FROM ho_so").fetchall():
                cac = self.db.execute("SELECT phien_ban, luc FROM ban WHERE ho_so = ? ORDER BY phien_ban DESC",
                                      (ho_so,)).fetchall()
                giu = {p for p, _ in cac[:max(1, self.giu_ban)]}
                giu |= {p for p, luc in cac if luc >= bay_gio - self.giu_ngay * 86400}
                giu |= {g for (g,) in self.db.execute("SELECT goc FROM thue WHERE ho_so = ? AND het > ?",
                                                      (ho_so, bay_gio))}
                bo = [p for p, _ in cac if p not in giu]
                self.db.executemany("DELETE FROM ban WHERE ho_so = ? AND phien_ban = ?", [(ho_so, p) for p in bo])
                ra["ban_xoa"] += len(bo)
                dung = set()
                for (k,) in self.db.execute("SELECT khuc FROM ban WHERE ho_so = ?", (ho_so,)):
                    dung.update(k.split("\n") if k else ())
                moi = {t for (t,) in self.db.execute("SELECT ten FROM bao_co WHERE ho_so = ? AND luc > ?",
                                                     (ho_so, bay_gio - self.an_han))}
                for ten, luc in self.khuc.cac_khuc(ho_so).items():
                    if ten in dung:
                        continue
                    if ten in moi or luc > bay_gio - self.an_han:
                        ra["khuc_giu"] += 1
                        continue
                    self.khuc.xoa(ho_so, ten)
                    ra["khuc_xoa"] += 1
            self.db.execute("DELETE FROM bao_co WHERE luc <= ?", (bay_gio - self.an_han,))
            self.lan_don = ra
        return ra

    def chay_don(self):
        """Collects every chu_ky_don seconds, in a thread of its own."""
        def vong():
            while True:
                time.sleep(self.chu_ky_don if self.chu_ky_don > 0 else 5)
                if self.chu_ky_don > 0:
                    try:
                        self.don()
                    except Exception as e:  # the store unreachable: next time
                        sys.stderr.write("trung-tam: thu gom loi: %s\n" % e)
        threading.Thread(target=vong, daemon=True).start()

    def trang_thai(self):
        with self.lock:
            ra = {}
            for hid, pb in self.db.execute("SELECT id, phien_ban FROM ho_so"):
                ra[hid] = {"phien_ban": pb}
            for hid, nut, het in self.db.execute("SELECT ho_so, nut, het FROM thue"):
                ra.setdefault(hid, {})["thue"] = {"nut": nut, "con_giay": round(het - time.time(), 1)}
            return {"thu_muc": self.thu_muc, "kho": self.khuc.loai, "ttl": self.ttl, "cham_khuc": self.cham_khuc,
                    "tra_ma": self.tra_ma, "ho_so": ra, "giu_ban": self.giu_ban, "giu_ngay": self.giu_ngay,
                    "an_han": self.an_han, "chu_ky_don": self.chu_ky_don, "lan_don": self.lan_don,
                    "so_khuc_gui": self.so_khuc_gui, "byte_gui": self.byte_gui, "byte_ve": self.byte_ve,
                    "so_bi_ep": self.so_bi_ep}


def _so_nguyen(v, nho_nhat=0):
    return isinstance(v, int) and not isinstance(v, bool) and v >= nho_nhat


class DongBo:
    """Handler part for the sync store; mixed into the request handler."""

    def _post_chot_kem(self):
        """POST /api/dong-bo/chot-kem: a commit with its new chunks. The body
        is each chunk's bytes, one after another, then the JSON (chot's
        fields, and kem: [[name, length], ...] in that order), then the
        JSON's length (4 bytes, big-endian); with Content-Length, or chunked
        (the runner sends the chunks as its snapshot meets them). Nothing is
        stored before the whole body is in."""
        if not self._xac_thuc():
            self.close_connection = True  # its body is left unread
            return None
        toi_da = THAN_TOI_DA + KEM_TOI_DA
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            than = self._doc_chunked(toi_da)
            if than is None:
                return None
        else:
            n = self._do_dai()
            if n is None or self.headers.get("Transfer-Encoding") is not None:
                self.close_connection = True
                return self._json({"loi": "can Content-Length"}, 411)
            if n > toi_da:
                self.close_connection = True
                return self._json({"loi": "than qua lon"}, 413)
            than = self.rfile.read(n)
            if len(than) != n:
                self.close_connection = True
                return None
        n = len(than)
        d, dai = None, 0
        if n >= 4:
            dai = int.from_bytes(than[n - 4:], "big")
            try:
                d = json.loads(than[n - 4 - dai:n - 4]) if 4 + dai <= n else None
            except ValueError:
                d = None
        if not isinstance(d, dict):
            return self._json({"loi": "than khong phai doi tuong JSON"}, 400)
        ds = d.pop("kem", None)
        if not isinstance(ds, list) or not all(
                isinstance(x, list) and len(x) == 2 and isinstance(x[0], str) and TEN_KHUC.match(x[0])
                and _so_nguyen(x[1], 1) and x[1] <= KHUC_TOI_DA for x in ds):
            return self._json({"loi": "kem phai la danh sach [ten, do dai]"}, 400)
        if sum(x[1] for x in ds) != n - 4 - dai or sum(x[1] for x in ds) > KEM_TOI_DA:
            return self._json({"loi": "do dai khuc kem khong khop than"}, 400)
        kem, tu = [], 0
        for ten, m in ds:
            kem.append((ten, than[tu:tu + m]))
            tu += m
        return self._post_dong_bo("/api/dong-bo/chot-kem", d, kem)

    def _doc_chunked(self, toi_da):
        """A chunked body whole, or None (the 4xx sent, or the connection lost)."""
        phan, co = [], 0
        while True:
            dong = self.rfile.readline(100)
            try:
                m = int(dong.split(b";")[0].strip(), 16)
            except ValueError:
                self.close_connection = True
                self._json({"loi": "than chunked sai"}, 400)
                return None
            if m == 0:
                while self.rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(phan)
            co += m
            if co > toi_da:
                self.close_connection = True
                self._json({"loi": "than qua lon"}, 413)
                return None
            b = self.rfile.read(m)
            if len(b) != m or self.rfile.readline(3) not in (b"\r\n", b"\n"):
                self.close_connection = True
                return None
            phan.append(b)

    def _post_dong_bo(self, duong, than, kem=None):
        if duong == "/api/thu/dong-bo":
            return self._thu_dong_bo(than)
        if not duong.startswith("/api/dong-bo/"):
            return False
        if not self._xac_thuc():
            return True
        if self.tt.kho.tra_ma:
            with self.tt.kho.lock:
                self.tt.kho.so_bi_ep += 1
            self._json({"loi": "ma ep buoc"}, self.tt.kho.tra_ma)
            return True
        lam = duong[len("/api/dong-bo/"):]
        nut, ho_so, ma = than.get("nut"), than.get("ho_so"), than.get("ma")
        khuc = than.get("khuc", [])
        if not isinstance(nut, str) or not nut or not isinstance(ho_so, str) or not ID_HO_SO.match(ho_so):
            self._json({"loi": "can nut va ho_so hop le"}, 400)
            return True
        if ma is not None and not isinstance(ma, str):
            self._json({"loi": "ma thue phai la chuoi"}, 400)
            return True
        if not isinstance(khuc, list) or len(khuc) > 100000 or not all(
                isinstance(k, str) and TEN_KHUC.match(k) for k in khuc):
            self._json({"loi": "khuc phai la danh sach ten hex 64 ky tu"}, 400)
            return True
        kho = self.tt.kho
        try:
            if lam == "thue":
                self._json(kho.thue(ho_so, nut, ma))
            elif lam == "tra":
                kho.tra(ho_so, nut, ma or "")
                self._json({"ok": True})
            elif lam == "ban":
                pb = than.get("phien_ban")
                if pb is not None and not _so_nguyen(pb, 1):
                    self._json({"loi": "phien_ban phai la so nguyen duong"}, 400)
                else:
                    self._json(kho.ban(ho_so, pb))
            elif lam == "lich-su":
                self._json(kho.lich_su(ho_so))
            elif lam == "can":
                self._json(kho.can(ho_so, nut, ma, khuc))
            elif lam == "lay":
                self._json(kho.lay(ho_so, nut, ma, khuc))
            elif lam == "chot":
                self._chot(kho, ho_so, nut, ma, khuc, than)
            elif lam == "chot-kem" and kem is not None:
                if not set(t for t, _ in kem) <= set(khuc):
                    self._json({"loi": "khuc kem phai nam trong khuc cua phien ban"}, 400)
                    return True
                kho.ghi_kem(ho_so, nut, ma, kem)
                self._chot(kho, ho_so, nut, ma, khuc, than)
            else:
                self._json({"loi": "khong co"}, 404)
        except LoiDongBo as e:
            self._json(e.than, e.ma)
        return True

    def _chot(self, kho, ho_so, nut, ma, khuc, than):
        goc, chu = than.get("goc"), than.get("manifest")
        kich_thuoc, so_tep = than.get("kich_thuoc"), than.get("so_tep")
        if not _so_nguyen(goc) or not isinstance(chu, str) or not chu:
            return self._json({"loi": "can goc (so nguyen) va manifest (base64)"}, 400)
        if len(chu) > (MANIFEST_TOI_DA + 2) // 3 * 4:
            return self._json({"loi": "manifest qua lon (toi da %d byte)" % MANIFEST_TOI_DA}, 413)
        try:
            manifest = base64.b64decode(chu, validate=True)
        except ValueError:
            return self._json({"loi": "manifest khong phai base64"}, 400)
        if not manifest:
            return self._json({"loi": "manifest rong"}, 400)
        if any(v is not None and not _so_nguyen(v) for v in (kich_thuoc, so_tep)):
            return self._json({"loi": "kich_thuoc va so_tep phai la so nguyen"}, 400)
        tra = than.get("tra", False)
        if not isinstance(tra, bool):
            return self._json({"loi": "tra phai la true hoac false"}, 400)
        self._json(kho.chot(ho_so, nut, ma, goc, manifest, khuc, kich_thuoc, so_tep, tra))

    def _thu_dong_bo(self, than):
        """The test switches; {"don": true} collects now and answers what it did."""
        kho = self.tt.kho
        for k, nho in (("ttl", 1e-3), ("cham_khuc", 0), ("giu_ban", 1), ("giu_ngay", 0), ("an_han", 0),
                       ("chu_ky_don", 0)):
            v = than.get(k)
            if isinstance(v, (int, float)) and not isinstance(v, bool) and v >= nho:
                setattr(kho, k, int(v) if k == "giu_ban" else float(v))
        if "tra_ma" in than:
            kho.tra_ma = than["tra_ma"] if isinstance(than["tra_ma"], int) else None
        if than.get("don") is True:
            kho.don()
        self._json(kho.trang_thai())
        return True

    def _get_dong_bo(self, duong, hoi):
        if duong == "/api/thu/dong-bo":
            self._json(self.tt.kho.trang_thai())
            return True
        if duong.startswith("/api/ho-so/") and duong.endswith("/lich-su") and duong.count("/") == 4:
            # For the panel: the history of one profile (no secrets in it).
            hid = urllib.parse.unquote(duong.split("/")[3])
            if not ID_HO_SO.match(hid):
                self._json({"loi": "ho_so khong hop le"}, 400)
            else:
                self._json(self.tt.kho.lich_su(hid))
            return True
        if not duong.startswith("/kho/"):
            return False
        kho = self.tt.kho
        cho = kho.khuc.kiem_url("GET", duong, hoi) if isinstance(kho.khuc, KhoThuMuc) else None
        if cho is None:
            self._json({"loi": "chu ky URL sai hoac het han"}, 403)
            return True
        try:
            with kho.khuc.mo(*cho) as f:
                du_lieu = f.read()
        except OSError:
            self._json({"loi": "khong co khuc"}, 404)
            return True
        with kho.lock:
            kho.byte_ve += len(du_lieu)
        self._gui(200, du_lieu, "application/octet-stream")
        return True

    def _tu_choi_put(self, ma, loi):
        # The body is left unread: this connection cannot carry another request.
        self._gui(ma, json.dumps({"loi": loi}).encode(), dau={"Connection": "close"})

    def do_PUT(self):
        url = urllib.parse.urlsplit(self.path)
        kho = self.tt.kho
        cho = None
        if url.path.startswith("/kho/") and isinstance(kho.khuc, KhoThuMuc):
            cho = kho.khuc.kiem_url("PUT", url.path, urllib.parse.parse_qs(url.query))
        if cho is None:
            return self._tu_choi_put(403, "chu ky URL sai hoac het han")
        n = self._do_dai()
        if n is None or n > KHUC_TOI_DA:
            return self._tu_choi_put(411 if n is None else 413, "khuc qua lon hoac Content-Length sai")
        if kho.khuc.co(*cho):
            return self._tu_choi_put(412, "khuc da co, khong ghi de")
        du_lieu = self.rfile.read(n)
        if len(du_lieu) != n:
            self.close_connection = True
            return None
        if kho.cham_khuc:
            # One at a time, however many the runner sends at once: an upload
            # stays under way for a while whatever its size.
            with kho.khoa_cham:
                time.sleep(kho.cham_khuc)
        # Whole before the answer, or not at all; never over a name. Flushed
        # in the background, and before any commit that names it.
        if not kho.khuc.ghi(*cho, du_lieu):
            return self._json({"loi": "khuc da co, khong ghi de"}, 412)
        with kho.lock:
            kho.so_khuc_gui += 1
            kho.byte_gui += n
        self._json({"ok": True})
