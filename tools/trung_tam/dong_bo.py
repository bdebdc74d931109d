"""The sync store (docs/sync-protocol.md): leases with a TTL, versions and
manifests in SQLite, chunks in a directory behind presigned-style URLs that the
server signs (HMAC) and that expire. Manifests and chunks arrive encrypted by
the runner; the server only sees chunk names, sizes and version numbers."""
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import sqlite3
import threading
import time
import urllib.parse

TTL_MAC_DINH = 30.0          # lease length, seconds
URL_SONG = 600               # a signed chunk URL is good this long, seconds
KHUC_TOI_DA = 8 * 1024 * 1024 + 1024
MANIFEST_TOI_DA = 16 * 1024 * 1024
TEN_KHUC = re.compile(r"^[0-9a-f]{64}$")
ID_HO_SO = re.compile(r"^[A-Za-z0-9_-]{1,64}$")

_BANG = """
CREATE TABLE IF NOT EXISTS ho_so (id TEXT PRIMARY KEY, khoa BLOB NOT NULL, phien_ban INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS thue (ho_so TEXT PRIMARY KEY, nut TEXT NOT NULL, ma TEXT NOT NULL, het REAL NOT NULL);
CREATE TABLE IF NOT EXISTS ban (ho_so TEXT NOT NULL, phien_ban INTEGER NOT NULL, nut TEXT NOT NULL,
                                luc REAL NOT NULL, manifest BLOB NOT NULL, khuc TEXT NOT NULL,
                                PRIMARY KEY (ho_so, phien_ban));
"""


class LoiDongBo(Exception):
    def __init__(self, ma, loi, **them):
        super().__init__(loi)
        self.ma = ma
        self.than = dict(loi=loi, **them)


class KhoDongBo:
    """Metadata in SQLite, chunks as files under thu_muc/khuc/<profile>/<name>."""

    def __init__(self, thu_muc, ttl=TTL_MAC_DINH):
        self.thu_muc = thu_muc
        os.makedirs(os.path.join(thu_muc, "khuc"), mode=0o700, exist_ok=True)
        self.lock = threading.Lock()
        self.db = sqlite3.connect(os.path.join(thu_muc, "dong-bo.sqlite"), check_same_thread=False,
                                  isolation_level=None)
        self.db.executescript(_BANG)
        self.ttl = ttl
        self.cham_khuc = 0.0     # test switch: seconds each chunk upload is held
        self.tra_ma = None       # test switch: every sync call answers this status (an outage)
        self.so_bi_ep = 0        # sync calls answered with it
        self.so_khuc_gui = 0     # chunks stored, and chunk bytes in and out, for tests
        self.byte_gui = 0
        self.byte_ve = 0
        self.bi_mat = secrets.token_bytes(32)  # signs chunk URLs; new at every start

    # -- leases

    def thue(self, ho_so, nut, ma=None):
        """Takes or renews the lease of ho_so for nut; refused while another
        node holds an unexpired one."""
        bay_gio = time.time()
        with self.lock:
            dong = self.db.execute("SELECT nut, ma, het FROM thue WHERE ho_so = ?", (ho_so,)).fetchone()
            if dong and dong[0] != nut and dong[2] > bay_gio:
                raise LoiDongBo(409, "ho so dang mo tren may khac (%s)" % dong[0], ly_do="dang-mo", nut=dong[0])
            if not (dong and dong[0] == nut and ma and dong[1] == ma):
                ma = secrets.token_hex(16)
            self.db.execute("INSERT OR REPLACE INTO thue (ho_so, nut, ma, het) VALUES (?, ?, ?, ?)",
                            (ho_so, nut, ma, bay_gio + self.ttl))
            khoa, phien_ban = self._ho_so(ho_so)
        return {"ma": ma, "ttl": self.ttl, "khoa": base64.b64encode(khoa).decode(), "phien_ban": phien_ban}

    def tra(self, ho_so, nut, ma):
        with self.lock:
            self.db.execute("DELETE FROM thue WHERE ho_so = ? AND nut = ? AND ma = ?", (ho_so, nut, ma))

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

    def ban_moi_nhat(self, ho_so):
        with self.lock:
            dong = self.db.execute("SELECT phien_ban FROM ho_so WHERE id = ?", (ho_so,)).fetchone()
            phien_ban = dong[0] if dong else 0
            if phien_ban == 0:
                return {"phien_ban": 0, "manifest": None}
            ban = self.db.execute("SELECT manifest, nut, luc FROM ban WHERE ho_so = ? AND phien_ban = ?",
                                  (ho_so, phien_ban)).fetchone()
        return {"phien_ban": phien_ban, "manifest": base64.b64encode(ban[0]).decode(), "nut": ban[1],
                "luc": ban[2]}

    def chot(self, ho_so, nut, ma, goc, manifest, khuc):
        """Compare-and-swap: the new version is goc + 1, only if goc is the
        latest, the caller holds the lease and every chunk is stored."""
        with self.lock:
            self._can_thue(ho_so, nut, ma)
            _, hien = self._ho_so(ho_so)
            if goc != hien:
                raise LoiDongBo(409, "phien ban goc %d khong phai moi nhat (%d)" % (goc, hien),
                                ly_do="xung-dot", phien_ban=hien)
            thieu = [k for k in khuc if not os.path.isfile(self._duong_khuc(ho_so, k))]
            if thieu:
                raise LoiDongBo(409, "thieu %d khuc tren kho" % len(thieu), ly_do="thieu-khuc", thieu=thieu[:100])
            moi = hien + 1
            self.db.execute("BEGIN IMMEDIATE")
            try:
                self.db.execute("INSERT INTO ban (ho_so, phien_ban, nut, luc, manifest, khuc) VALUES (?, ?, ?, ?, ?, ?)",
                                (ho_so, moi, nut, time.time(), manifest, "\n".join(khuc)))
                self.db.execute("UPDATE ho_so SET phien_ban = ? WHERE id = ? AND phien_ban = ?", (moi, ho_so, hien))
                self.db.execute("COMMIT")
            except Exception:
                self.db.execute("ROLLBACK")
                raise
        return {"phien_ban": moi}

    # -- chunks

    def _duong_khuc(self, ho_so, ten):
        return os.path.join(self.thu_muc, "khuc", ho_so, ten)

    def ky(self, phuong_thuc, ho_so, ten, het):
        chu = ("%s\n%s\n%s\n%d" % (phuong_thuc, ho_so, ten, het)).encode()
        return hmac.new(self.bi_mat, chu, hashlib.sha256).hexdigest()

    def url_khuc(self, phuong_thuc, ho_so, ten):
        het = int(time.time()) + URL_SONG
        return "/kho/%s/%s?het=%d&ky=%s" % (ho_so, ten, het, self.ky(phuong_thuc, ho_so, ten, het))

    def can(self, ho_so, nut, ma, khuc):
        """Of the chunks named, those the store lacks, each with a URL to PUT it."""
        with self.lock:
            self._can_thue(ho_so, nut, ma)
        thieu = [k for k in dict.fromkeys(khuc) if not os.path.isfile(self._duong_khuc(ho_so, k))]
        return {"thieu": thieu, "url": {k: self.url_khuc("PUT", ho_so, k) for k in thieu}}

    def lay(self, ho_so, nut, ma, khuc):
        with self.lock:
            self._can_thue(ho_so, nut, ma)
        return {"url": {k: self.url_khuc("GET", ho_so, k) for k in dict.fromkeys(khuc)}}

    def kiem_url(self, phuong_thuc, duong, hoi):
        """The chunk path of a signed URL, or None when the signature or its
        time does not hold."""
        phan = duong.split("/")
        if len(phan) != 4 or not ID_HO_SO.match(phan[2]) or not TEN_KHUC.match(phan[3]):
            return None
        try:
            het = int(hoi.get("het", [""])[0])
        except ValueError:
            return None
        ky = hoi.get("ky", [""])[0]
        if het < time.time() or not hmac.compare_digest(ky, self.ky(phuong_thuc, phan[2], phan[3], het)):
            return None
        return phan[2], phan[3]

    def trang_thai(self):
        with self.lock:
            ra = {}
            for hid, pb in self.db.execute("SELECT id, phien_ban FROM ho_so"):
                ra[hid] = {"phien_ban": pb}
            for hid, nut, het in self.db.execute("SELECT ho_so, nut, het FROM thue"):
                ra.setdefault(hid, {})["thue"] = {"nut": nut, "con_giay": round(het - time.time(), 1)}
            return {"thu_muc": self.thu_muc, "ttl": self.ttl, "cham_khuc": self.cham_khuc, "tra_ma": self.tra_ma, "ho_so": ra,
                    "so_khuc_gui": self.so_khuc_gui, "byte_gui": self.byte_gui, "byte_ve": self.byte_ve,
                    "so_bi_ep": self.so_bi_ep}


class DongBo:
    """Handler part for the sync store; mixed into the request handler."""

    def _post_dong_bo(self, duong, than):
        if duong == "/api/thu/dong-bo":
            kho = self.tt.kho
            if isinstance(than.get("ttl"), (int, float)) and than["ttl"] > 0:
                kho.ttl = float(than["ttl"])
            if isinstance(than.get("cham_khuc"), (int, float)) and than["cham_khuc"] >= 0:
                kho.cham_khuc = float(than["cham_khuc"])
            if "tra_ma" in than:
                kho.tra_ma = than["tra_ma"] if isinstance(than["tra_ma"], int) else None
            self._json(kho.trang_thai())
            return True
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
                self._json(kho.ban_moi_nhat(ho_so))
            elif lam == "can":
                self._json(kho.can(ho_so, nut, ma, khuc))
            elif lam == "lay":
                self._json(kho.lay(ho_so, nut, ma, khuc))
            elif lam == "chot":
                goc = than.get("goc")
                try:
                    manifest = base64.b64decode(than.get("manifest") or "", validate=True)
                except ValueError:
                    manifest = b""
                if not isinstance(goc, int) or isinstance(goc, bool) or goc < 0 or not manifest \
                        or len(manifest) > MANIFEST_TOI_DA:
                    self._json({"loi": "can goc (so nguyen) va manifest (base64)"}, 400)
                else:
                    self._json(kho.chot(ho_so, nut, ma, goc, manifest, khuc))
            else:
                self._json({"loi": "khong co"}, 404)
        except LoiDongBo as e:
            self._json(e.than, e.ma)
        return True

    def _get_dong_bo(self, duong, hoi):
        if duong == "/api/thu/dong-bo":
            self._json(self.tt.kho.trang_thai())
            return True
        if not duong.startswith("/kho/"):
            return False
        kho = self.tt.kho
        cho = kho.kiem_url("GET", duong, hoi)
        if cho is None:
            self._json({"loi": "chu ky URL sai hoac het han"}, 403)
            return True
        try:
            with open(kho._duong_khuc(*cho), "rb") as f:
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
        cho = kho.kiem_url("PUT", url.path, urllib.parse.parse_qs(url.query)) if url.path.startswith("/kho/") else None
        if cho is None:
            return self._tu_choi_put(403, "chu ky URL sai hoac het han")
        n = int(self.headers.get("Content-Length") or -1)
        if n < 0 or n > KHUC_TOI_DA:
            return self._tu_choi_put(413, "khuc qua lon hoac thieu Content-Length")
        du_lieu = self.rfile.read(n)
        if len(du_lieu) != n:
            self.close_connection = True
            return None
        if kho.cham_khuc:
            time.sleep(kho.cham_khuc)
        dich = kho._duong_khuc(*cho)
        os.makedirs(os.path.dirname(dich), mode=0o700, exist_ok=True)
        # Whole or not at all: a chunk cut short never takes the name.
        tam = "%s.%s.tam" % (dich, secrets.token_hex(4))
        with open(tam, "wb") as f:
            f.write(du_lieu)
        os.replace(tam, dich)
        with kho.lock:
            kho.so_khuc_gui += 1
            kho.byte_gui += n
        self._json({"ok": True})
