"""The server itself: shared state, request plumbing, routing to the parts
(trang, may_chay, cap_nhat), and the command line of tools/trung-tam.py."""
import argparse
import json
import os
import re
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import __doc__ as _MO_TA
from .cap_nhat import CHE_DO, MO_TA_CHE_DO, CapNhat
from .dong_bo import THAN_TOI_DA, TTL_MAC_DINH, URL_SONG, DongBo, KhoDongBo
from .kho_khuc import KhoS3
from .may_chay import MayChay, ViecMay
from .trang import CHE_DO_TRANG, Trang


class TrangThai:
    def __init__(self, releases, che_do, cho, tai_giay, che_do_trang="normal", kho=None):
        self.lock = threading.Lock()
        self.kho = kho
        self.che_do_trang = che_do_trang
        self.so_lan_trang = 0  # requests for "/" seen, whatever the answer
        self.luc_trang = []    # when each came (seconds since the epoch)
        self.releases = releases
        self.che_do = che_do
        self.cho = cho
        self.tai_giay = tai_giay
        self.nhat_ky = []
        self.so = 0
        self.viec = []
        self.so_viec = 0
        self.bao = []           # every runner report, oldest first
        self.token_biet = None  # (nut, token) of the last luu_may the page saw
        self.yeu_cau_cap_nhat = []
        self.tai = []
        self.may = ViecMay(self.lock)

    def them_nhat_ky(self, muc):
        with self.lock:
            self.so += 1
            muc["so"] = self.so
            muc["luc"] = time.time()
            self.nhat_ky.append(muc)

    def them_viec(self, viec):
        with self.lock:
            self.so_viec += 1
            viec.setdefault("id", "v%d" % self.so_viec)
            viec.setdefault("trang", "chinh")
            self.viec.append(viec)
            return viec["id"]

    def lay_viec(self, trang):
        with self.lock:
            cua_trang = [v for v in self.viec if v["trang"] == trang]
            self.viec = [v for v in self.viec if v["trang"] != trang]
            return cua_trang


class XuLy(Trang, MayChay, CapNhat, DongBo, BaseHTTPRequestHandler):
    server_version = "TrungTamThu/1"
    # Headers and body go out in separate writes; on a kept connection Nagle
    # would hold the body back for the client's delayed ACK.
    disable_nagle_algorithm = True
    tt: TrangThai = None
    im_lang = False

    # -- plumbing

    def parse_request(self):
        # The sync store's calls and chunk transfers keep their connection, as
        # an object store's would (hundreds of small transfers per profile);
        # everything else answers HTTP/1.0 and closes, as before.
        self.__dict__.pop("protocol_version", None)
        if not super().parse_request():
            return False
        if (self.request_version == "HTTP/1.1" and self.path.startswith(("/kho/", "/api/dong-bo/"))
                and self.headers.get("Connection", "").lower() != "close"):
            self.protocol_version = "HTTP/1.1"
            self.close_connection = False
        return True

    def log_message(self, fmt, *args):
        if not self.im_lang and not self.path.startswith(("/api/viec", "/api/nhat-ky", "/api/may-chay", "/api/ho-so",
                                                                "/api/dong-bo", "/kho/")):
            sys.stderr.write("trung-tam: %s %s\n" % (self.command, fmt % args))

    def _gui(self, ma, than=b"", loai="application/json", dau=None):
        self.send_response(ma)
        if ma != 204:
            self.send_header("Content-Type", loai)
            self.send_header("Content-Length", str(len(than)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        for k, v in (dau or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if ma != 204 and self.command != "HEAD":
            self.wfile.write(than)

    def _json(self, gia_tri, ma=200):
        self._gui(ma, json.dumps(gia_tri, ensure_ascii=False).encode())

    def _html(self, trang):
        self._gui(200, trang.encode(), "text/html; charset=utf-8")

    def _do_dai(self):
        """The request's Content-Length, or None when it is missing or not one
        plain decimal number (a comma list, a sign, other digits)."""
        v = self.headers.get_all("Content-Length") or []
        if len(v) != 1 or not re.fullmatch(r"[0-9]{1,15}", v[0].strip()):
            return None
        return int(v[0])

    def _doc_than(self):
        """The JSON body as an object; otherwise the 4xx has been sent and the
        answer is None."""
        if self.headers.get("Transfer-Encoding") is not None:
            self.close_connection = True
            self._json({"loi": "can Content-Length, khong nhan Transfer-Encoding"}, 411)
            return None
        n = self._do_dai() if self.headers.get("Content-Length") is not None else 0
        if n is None:
            self.close_connection = True
            self._json({"loi": "Content-Length sai"}, 400)
            return None
        if n > THAN_TOI_DA:
            self.close_connection = True
            self._json({"loi": "than qua lon"}, 413)
            return None
        than = self.rfile.read(n) if n else b""
        if len(than) != n:
            self.close_connection = True
            return None
        if not than:
            return {}
        try:
            d = json.loads(than)
        except ValueError:
            d = None
        if not isinstance(d, dict):
            self._json({"loi": "than khong phai doi tuong JSON"}, 400)
            return None
        return d

    def handle_one_request(self):
        # A fault of this server still gets an answer, not a dropped connection.
        try:
            super().handle_one_request()
        except (ConnectionError, TimeoutError):
            self.close_connection = True
        except Exception:
            self.close_connection = True
            traceback.print_exc()
            try:
                self._json({"loi": "loi may chu"}, 500)
            except OSError:
                pass

    # -- verbs

    def do_OPTIONS(self):
        self._gui(204, dau={"Access-Control-Allow-Methods": "GET, POST, DELETE",
                            "Access-Control-Allow-Headers": "Content-Type, Authorization"})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        duong = url.path
        hoi = urllib.parse.parse_qs(url.query)
        for phan in (self._get_trang, self._get_may_chay, self._get_cap_nhat, self._get_dong_bo):
            if phan(duong, hoi):
                return
        self._json({"loi": "khong co"}, 404)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        duong = urllib.parse.urlsplit(self.path).path
        if duong == "/api/dong-bo/chot-kem":
            return self._post_chot_kem()
        than = self._doc_than()
        if than is None:
            return None
        for phan in (self._post_trang, self._post_may_chay, self._post_cap_nhat, self._post_dong_bo):
            if phan(duong, than):
                return
        self._json({"loi": "khong co"}, 404)

    def do_DELETE(self):
        duong = urllib.parse.urlsplit(self.path).path
        with self.tt.lock:
            if not (self._delete_trang(duong) or self._delete_may_chay(duong)):
                return self._json({"loi": "khong co"}, 404)
        self._json({"ok": True})


class MayChu(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The runner opens up to 16 transfers at once; with the default backlog of
    # 5 the kernel drops the extra handshakes, and each waits a second for its
    # SYN to be sent again.
    request_queue_size = 128


def main(argv=None):
    p = argparse.ArgumentParser(description=_MO_TA.split("\n")[0])
    p.add_argument("--port", type=int, default=47831)
    p.add_argument("--releases", help="directory with latest.json and the archives it names")
    p.add_argument("--update-mode", default="normal", choices=CHE_DO,
                   help="; ".join("%s: %s" % kv for kv in MO_TA_CHE_DO.items()))
    p.add_argument("--page-mode", default="normal", choices=list(CHE_DO_TRANG),
                   help="; ".join("%s: %s" % kv for kv in CHE_DO_TRANG.items()))
    p.add_argument("--slow-seconds", type=float, default=30.0, help="delay of the 'slow' mode")
    p.add_argument("--download-seconds", type=float, default=0.0,
                   help="spread each archive download over this many seconds")
    p.add_argument("--quiet", action="store_true", help="no request log")
    p.add_argument("--sync-dir", help="the sync store's directory (SQLite metadata, chunks); default a new temporary one")
    p.add_argument("--sync-ttl", type=float, default=TTL_MAC_DINH, help="lease length of a synced profile, seconds")
    p.add_argument("--sync-s3", metavar="URL",
                   help="keep chunks in this S3-compatible store (path-style endpoint, e.g. http://127.0.0.1:7480); "
                        "its credentials come from KV_S3_KHOA and KV_S3_BI_MAT, the bucket from --sync-bucket")
    p.add_argument("--sync-bucket", default="kestrova-khuc")
    p.add_argument("--keep-versions", type=int, default=None, help="versions kept per profile, at least (20)")
    p.add_argument("--keep-days", type=float, default=None, help="and every version this many days old or newer (7)")
    p.add_argument("--gc-seconds", type=float, default=None, help="collection period, 0 for none (300)")
    a = p.parse_args(argv)
    thu_muc = os.path.abspath(a.sync_dir) if a.sync_dir else tempfile.mkdtemp(prefix="kv-kho-")
    khuc = None
    if a.sync_s3:
        khoa, bi_mat = os.environ.get("KV_S3_KHOA"), os.environ.get("KV_S3_BI_MAT")
        if not khoa or not bi_mat:
            p.error("--sync-s3 needs KV_S3_KHOA and KV_S3_BI_MAT in the environment")
        khuc = KhoS3(a.sync_s3, a.sync_bucket, khoa, bi_mat, url_song=URL_SONG)
        khuc.tao_bucket()
    kho = KhoDongBo(thu_muc, a.sync_ttl, khuc)
    for k, v in (("giu_ban", a.keep_versions), ("giu_ngay", a.keep_days), ("chu_ky_don", a.gc_seconds)):
        if v is not None:
            setattr(kho, k, v)
    kho.chay_don()
    XuLy.tt = TrangThai(os.path.abspath(a.releases) if a.releases else None, a.update_mode,
                        a.slow_seconds, a.download_seconds, a.page_mode, kho)
    XuLy.im_lang = a.quiet
    may_chu = MayChu(("127.0.0.1", a.port), XuLy)
    print("trung-tam: http://127.0.0.1:%d/ (update mode %s)" % (may_chu.server_address[1], a.update_mode),
          flush=True)
    try:
        may_chu.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        may_chu.server_close()
