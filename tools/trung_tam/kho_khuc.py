"""Where the sync store keeps chunk bytes: a directory behind URLs this server
signs (the default), or an S3-compatible object store behind SigV4 presigned
URLs. The runner only ever sees URLs, so it cannot tell them apart.

Both refuse to overwrite a name: the directory answers 412 itself; an S3 PUT
carries If-None-Match: * (the runner sends it), which the store answers 412."""
import datetime
import hashlib
import hmac
import http.client
import os
import re
import secrets
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

TEN_KHUC = re.compile(r"^[0-9a-f]{64}\Z")
ID_HO_SO = re.compile(r"^[A-Za-z0-9_-]{1,64}\Z")
KY_HEX = re.compile(r"^[0-9a-f]{32}\Z")


def _dong_bo_thu_muc(thu_muc):
    fd = os.open(thu_muc, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class KhoThuMuc:
    """Chunks as files under thu_muc/khuc/<profile>/<name>; the server answers
    /kho/<profile>/<name>?het=<unix time>&ky=<hmac> itself.

    A PUT is answered once its bytes are written under a temporary name; a
    flusher thread then flushes such chunks in batches and only then gives
    them their names (a name on disk is always a durable chunk), flushing
    each directory once per batch. Until then a chunk is pending: it counts
    as stored for `co` and `cac_khuc`, is served from its temporary file,
    and `ben` (which a commit calls first) flushes it at once. A crash loses
    pending chunks only: their temporary files are removed at the next
    start, and a commit that counted on them is refused (thieu-khuc)."""

    loai = "thu-muc"

    def __init__(self, thu_muc, url_song):
        self.goc = os.path.join(thu_muc, "khuc")
        os.makedirs(self.goc, mode=0o700, exist_ok=True)
        self.url_song = url_song
        self.bi_mat = secrets.token_bytes(32)  # signs chunk URLs; new at every start
        for ho_so in os.listdir(self.goc):
            thu = os.path.join(self.goc, ho_so)
            for ten in os.listdir(thu) if os.path.isdir(thu) else ():
                if ten.endswith(".tam"):
                    os.unlink(os.path.join(thu, ten))
        self._cho = {}                      # (profile, name) -> temporary path, not yet flushed
        self._khoa_cho = threading.Lock()   # guards _cho
        self._khoa_xa = threading.Lock()    # one flush at a time
        self._co_cho = threading.Event()
        threading.Thread(target=self._vong_xa, daemon=True).start()

    def duong(self, ho_so, ten):
        return os.path.join(self.goc, ho_so, ten)

    def mo(self, ho_so, ten):
        """The chunk's file opened for reading (pending ones too)."""
        with self._khoa_cho:
            tam = self._cho.get((ho_so, ten))
            if tam is not None:
                return open(tam, "rb")
        return open(self.duong(ho_so, ten), "rb")

    def co(self, ho_so, ten):
        with self._khoa_cho:
            if (ho_so, ten) in self._cho:
                return True
        return os.path.isfile(self.duong(ho_so, ten))

    def cac_khuc(self, ho_so):
        """{name: time stored} of every chunk of ho_so, pending ones too."""
        with self._khoa_cho:
            bay_gio = time.time()
            ra = {ten: bay_gio for (h, ten) in self._cho if h == ho_so}
        try:
            with os.scandir(os.path.join(self.goc, ho_so)) as it:
                for e in it:
                    if TEN_KHUC.match(e.name):
                        ra[e.name] = e.stat().st_mtime
        except FileNotFoundError:
            pass
        return ra

    def xoa(self, ho_so, ten):
        try:
            os.unlink(self.duong(ho_so, ten))
        except FileNotFoundError:
            pass

    def _ky(self, phuong_thuc, ho_so, ten, het):
        # HMAC-SHA256 cut to 128 bits: as hard to forge, and an address in
        # every `can` and `lay` answer is 32 bytes shorter.
        chu = ("%s\n%s\n%s\n%d" % (phuong_thuc, ho_so, ten, het)).encode()
        return hmac.new(self.bi_mat, chu, hashlib.sha256).hexdigest()[:32]

    def url(self, phuong_thuc, ho_so, ten):
        het = int(time.time()) + self.url_song
        return "/kho/%s/%s?het=%d&ky=%s" % (ho_so, ten, het, self._ky(phuong_thuc, ho_so, ten, het))

    def kiem_url(self, phuong_thuc, duong, hoi):
        """(profile, name) of a signed URL, or None when the signature or its
        time does not hold."""
        phan = duong.split("/")
        if len(phan) != 4 or not ID_HO_SO.match(phan[2]) or not TEN_KHUC.match(phan[3]):
            return None
        het, ky = hoi.get("het", [""])[0], hoi.get("ky", [""])[0]
        if not het.isascii() or not het.isdigit() or not KY_HEX.match(ky):
            return None
        if int(het) < time.time() or not hmac.compare_digest(ky, self._ky(phuong_thuc, phan[2], phan[3], int(het))):
            return None
        return phan[2], phan[3]

    def ghi(self, ho_so, ten, du_lieu):
        """Stores the chunk whole, pending its flush; False when the name is
        stored or pending (it is never replaced)."""
        dich = self.duong(ho_so, ten)
        os.makedirs(os.path.dirname(dich), mode=0o700, exist_ok=True)
        tam = "%s.%s.tam" % (dich, secrets.token_hex(4))
        with open(tam, "wb") as f:
            f.write(du_lieu)
        with self._khoa_cho:
            if (ho_so, ten) in self._cho or os.path.isfile(dich):
                os.unlink(tam)
                return False
            self._cho[(ho_so, ten)] = tam
        self._co_cho.set()
        return True

    def _xa(self, chon=None):
        """Flushes the pending chunks (those of chon, a set of (profile,
        name), or all) and names them; each directory is flushed once."""
        with self._khoa_xa:
            with self._khoa_cho:
                lo = [(k, t) for k, t in self._cho.items() if chon is None or k in chon]
            thu_muc = set()
            for (ho_so, ten), tam in lo:
                try:
                    f = open(tam, "rb")
                except FileNotFoundError:
                    continue  # removed behind the server's back: lost, and a commit naming it is refused
                with f:
                    os.fsync(f.fileno())
                try:
                    # A link, unlike a rename, fails when the name is taken.
                    os.link(tam, self.duong(ho_so, ten))
                except FileExistsError:
                    pass
                thu_muc.add(os.path.dirname(tam))
            for d in thu_muc:
                _dong_bo_thu_muc(d)
            with self._khoa_cho:
                for k, tam in lo:
                    del self._cho[k]
                    try:
                        os.unlink(tam)
                    except FileNotFoundError:
                        pass

    def _vong_xa(self):
        while True:
            self._co_cho.wait()
            self._co_cho.clear()
            try:
                self._xa()
            except OSError as e:  # left pending: a commit flushes them itself, or fails
                sys.stderr.write("trung-tam: flush of chunks failed: %s\n" % e)
                time.sleep(1)
                self._co_cho.set()

    def ben(self, ho_so, khuc):
        """Returns once every named chunk that is stored is durable too."""
        chon = {(ho_so, k) for k in khuc}
        with self._khoa_cho:
            if chon.isdisjoint(self._cho):
                return
        self._xa(chon)


def _q(s):
    return urllib.parse.quote(s, safe="-_.~")


class KhoS3:
    """An S3-compatible store, path-style: <endpoint>/<bucket>/<profile>/<name>.
    Every request, the runner's and this server's own, goes through a SigV4
    presigned URL."""

    loai = "s3"

    def __init__(self, diem, bucket, khoa_truy_cap, bi_mat, vung="us-east-1", url_song=600):
        u = urllib.parse.urlsplit(diem)
        if u.scheme != "http" and u.scheme != "https":
            raise ValueError("S3 endpoint must be http(s)://host[:port]")
        self.diem = "%s://%s" % (u.scheme, u.netloc)
        self.host = u.netloc
        self.https = u.scheme == "https"
        self.bucket = bucket
        self.khoa_truy_cap = khoa_truy_cap
        self.bi_mat = bi_mat
        self._the = Credentials(khoa_truy_cap, bi_mat)
        self.vung = vung
        self.url_song = url_song
        self._rieng = threading.local()

    def ky(self, phuong_thuc, duong, hoi=None, song=None):
        """A SigV4 presigned URL (query-string auth, payload unsigned; botocore's
        signer) for duong, a path already percent-encoded. A PUT's URL also
        signs `If-None-Match: *`, so it can only create a name, never replace one."""
        url = self.diem + duong
        if hoi:
            url += "?" + "&".join("%s=%s" % (_q(k), _q(v)) for k, v in sorted(hoi.items()))
        yc = AWSRequest(method=phuong_thuc, url=url, headers={"If-None-Match": "*"} if phuong_thuc == "PUT" else {})
        S3SigV4QueryAuth(self._the, "s3", self.vung, expires=song or self.url_song).add_auth(yc)
        return yc.url

    def _duong(self, ho_so=None, ten=None):
        return "/" + "/".join(_q(p) for p in (self.bucket, ho_so, ten) if p is not None)

    def url(self, phuong_thuc, ho_so, ten):
        return self.ky(phuong_thuc, self._duong(ho_so, ten))

    def _goi(self, phuong_thuc, url, than=None, dau=None):
        # One kept connection per server thread.
        kn = getattr(self._rieng, "kn", None)
        for lan in range(2):
            if kn is None:
                lop = http.client.HTTPSConnection if self.https else http.client.HTTPConnection
                kn = self._rieng.kn = lop(self.host, timeout=30)
            try:
                kn.request(phuong_thuc, url[len(self.diem):], body=than,
                           headers=dict({"Content-Length": str(len(than or b""))}, **(dau or {})))
                tl = kn.getresponse()
                return tl.status, tl.read()
            except (OSError, http.client.HTTPException):
                kn.close()
                kn = self._rieng.kn = None
                if lan:
                    raise

    def tao_bucket(self):
        ma, than = self._goi("PUT", self.ky("PUT", self._duong()), dau={"If-None-Match": "*"})
        if ma not in (200, 409):
            raise OSError("tao bucket %s: %d %s" % (self.bucket, ma, than[:200]))

    def co(self, ho_so, ten):
        ma, _ = self._goi("HEAD", self.url("HEAD", ho_so, ten))
        if ma not in (200, 404):
            raise OSError("HEAD khuc: %d" % ma)
        return ma == 200

    def cac_khuc(self, ho_so, kich_thuoc=False):
        """{name: time stored}, or {name: size} with kich_thuoc."""
        ra = {}
        tiep = None
        while True:
            hoi = {"list-type": "2", "prefix": ho_so + "/", "max-keys": "1000"}
            if tiep:
                hoi["continuation-token"] = tiep
            ma, than = self._goi("GET", self.ky("GET", self._duong(), hoi))
            if ma != 200:
                raise OSError("liet ke khuc: %d %s" % (ma, than[:200]))
            goc = ET.fromstring(than)
            ns = goc.tag[:goc.tag.index("}") + 1] if goc.tag.startswith("{") else ""
            for c in goc.iter(ns + "Contents"):
                ten = c.findtext(ns + "Key")[len(ho_so) + 1:]
                luc = c.findtext(ns + "LastModified")
                if TEN_KHUC.match(ten):
                    ra[ten] = (int(c.findtext(ns + "Size")) if kich_thuoc else
                               datetime.datetime.fromisoformat(luc.replace("Z", "+00:00")).timestamp())
            if goc.findtext(ns + "IsTruncated") != "true":
                return ra
            tiep = goc.findtext(ns + "NextContinuationToken")

    def xoa(self, ho_so, ten):
        ma, than = self._goi("DELETE", self.url("DELETE", ho_so, ten))
        if ma not in (200, 204, 404):
            raise OSError("xoa khuc: %d %s" % (ma, than[:200]))

    def ben(self, ho_so, khuc):
        """A stored object is durable once its PUT is answered."""

    def ghi(self, ho_so, ten, du_lieu):
        """For tests and tools: a PUT that never replaces."""
        url = self.url("PUT", ho_so, ten)
        kn = (http.client.HTTPSConnection if self.https else http.client.HTTPConnection)(self.host, timeout=30)
        try:
            kn.request("PUT", url[len(self.diem):], body=du_lieu, headers={"If-None-Match": "*"})
            tl = kn.getresponse()
            tl.read()
            return tl.status
        finally:
            kn.close()
