"""The server's side of the runner protocol (docs/runner-protocol.md): reports,
jobs by long-poll, results, and the profiles panel built on them."""
import select
import socket
import threading
import time
import urllib.parse


# What the panel keeps of a profile and hands to the runner with an open.
TRUONG_MO = ("dia_chi", "proxy", "ngon_ngu", "kich_thuoc", "user_agent", "an", "dong_bo", "mui_gio", "vi_tri")


def an_mat_khau(ho):
    """The profile as the panel shows it: a proxy's password is never sent
    back to a page, only to the runner inside a job."""
    m = dict(ho)
    p = m.get("proxy")
    if isinstance(p, str):
        u = urllib.parse.urlsplit(p)
        if u.password is not None:
            m["proxy"] = "%s://%s:***@%s" % (u.scheme, u.username, p.rsplit("@", 1)[1])
    return m


class ViecMay:
    """The server's side of the runner protocol: jobs per node, handed out by
    long-poll, each answered once; the profiles panel's catalog; the latest
    state of every profile as the runner reported it."""

    CHO_TOI_DA = 25       # longest hold of a poll, seconds
    GIAO_LAI_SAU = 60     # a delivered job with no result is delivered again

    def __init__(self, lock):
        self.lock = lock
        self.doi = threading.Condition(lock)
        self.cho_giao = {}   # nut -> [job] not yet delivered
        self.da_giao = {}    # job id -> (nut, job, time delivered)
        self.ket_qua = {}    # job id -> first result
        self.so = 0
        self.ho_so = {}      # panel catalog: id -> {id, ten, dia_chi, proxy}
        self.so_ho_so = 0
        self.trang_thai = {}  # nut -> {profile id -> state}
        self.gioi_han = 10
        self.tra_ma = None   # forced status for the runner's calls (tests)
        self.hoi_cuc_bo = []  # the runner's local-door requests, oldest first
        self.so_lan_hoi = 0

    # Callers hold self.lock.
    def giao(self, nut, viec, them_id=True):
        self.so += 1
        if them_id and isinstance(viec, dict):
            viec.setdefault("id", "j%d" % self.so)
        self.cho_giao.setdefault(nut, []).append(viec)
        self.doi.notify_all()
        return viec.get("id") if isinstance(viec, dict) else None

    def tra_lai(self, nut, viec):
        """Jobs taken by a poll that can no longer be answered go back to the
        front of the queue, instead of waiting out GIAO_LAI_SAU."""
        for v in viec:
            if isinstance(v, dict):
                self.da_giao.pop(v.get("id"), None)
        self.cho_giao[nut] = list(viec) + self.cho_giao.get(nut, [])
        self.doi.notify_all()

    def lay(self, nut, cho):
        """Jobs for nut, waiting up to cho seconds for the first one."""
        han = time.time() + max(0.0, min(float(cho), self.CHO_TOI_DA))
        while True:
            bay_gio = time.time()
            viec = self.cho_giao.pop(nut, [])
            for vid, (n, v, luc) in list(self.da_giao.items()):
                if n == nut and vid not in self.ket_qua and bay_gio - luc > self.GIAO_LAI_SAU:
                    viec.append(v)
            for v in viec:
                vid = v.get("id") if isinstance(v, dict) else None
                if isinstance(vid, str):
                    self.da_giao[vid] = (nut, v, bay_gio)
            if viec or bay_gio >= han:
                return viec
            self.doi.wait(han - bay_gio)

    def nhan_ket_qua(self, nut, than):
        vid = than.get("id")
        khoa = vid if isinstance(vid, str) else "(khong id %d)" % (len(self.ket_qua) + 1)
        # Idempotent: the first result of a job stands.
        if khoa not in self.ket_qua:
            ghi = {k: than.get(k) for k in ("id", "ok", "ket_qua", "loi")}
            ghi.update(nut=nut, luc=time.time())
            self.ket_qua[khoa] = ghi
        self.doi.notify_all()

    def nhan_bao(self, nut, than):
        if isinstance(than.get("ho_so"), list):
            self.trang_thai[nut] = {h.get("id"): h for h in than["ho_so"] if isinstance(h, dict)}

    def tao_ho_so(self, than):
        self.so_ho_so += 1
        hid = than.get("id") or "hs-%d" % self.so_ho_so
        ho = {"id": hid, "ten": than.get("ten") or hid}
        # Local use (the runner's local door) is refused until allowed.
        ho["cho_cuc_bo"] = than.get("cho_cuc_bo") is True
        for k in TRUONG_MO:
            if than.get(k) not in (None, ""):
                ho[k] = than[k]
        self.ho_so[hid] = ho
        return an_mat_khau(ho)

    def tra_loi_cuc_bo(self, nut, than):
        """The answer to a local open or cookie import: the catalog's options
        for the profile, or a refusal."""
        hid = than.get("ho_so")
        lam = than.get("lam")
        ho = self.ho_so.get(hid) if isinstance(hid, str) else None
        if ho is None:
            tl = {"loi": "ho so khong co trong trung tam"}
        elif not ho.get("cho_cuc_bo"):
            tl = {"loi": "trung tam khong cho dung ho so nay tu cua cuc bo"}
        else:
            tl = {"tuy_chon": {k: ho[k] for k in TRUONG_MO if k in ho}}
        self.hoi_cuc_bo.append({"nut": nut, "ho_so": hid, "lam": lam, "luc": time.time(),
                                "cho_phep": "loi" not in tl})
        del self.hoi_cuc_bo[:-200]
        return tl

    def bang_ho_so(self, nut):
        song = self.trang_thai.get(nut, {})
        ra = []
        for hid, ho in self.ho_so.items():
            m = an_mat_khau(ho)
            m["trang_thai"] = song.get(hid, {"trang_thai": "dong"})
            ra.append(m)
        for hid, st in song.items():
            if hid not in self.ho_so:
                ra.append({"id": hid, "ten": hid, "trang_thai": st})
        return ra


class MayChay:
    """Handler part for the runner protocol; mixed into the request handler."""

    def _get_may_chay(self, duong, hoi):
        tt = self.tt
        if duong == "/api/may-chay":
            self._json(self._may_chay())
        elif duong == "/api/ho-so":
            with tt.lock:
                nut = tt.token_biet[0] if tt.token_biet else None
                self._json({"nut": nut, "gioi_han": tt.may.gioi_han, "ho_so": tt.may.bang_ho_so(nut)})
        elif duong == "/thu/ip":
            # The echo the proxy check fetches: who is asking, as this server sees it.
            self._json({"ip": self.client_address[0]})
        elif duong == "/api/may-chay/cuc-bo":
            with tt.lock:
                self._json({"hoi": list(tt.may.hoi_cuc_bo)})
        elif duong == "/api/may-chay/ket-qua":
            with tt.lock:
                if "id" in hoi:
                    kq = tt.may.ket_qua.get(hoi["id"][0])
                    self._json(kq) if kq else self._json({"loi": "chua co"}, 404)
                else:
                    self._json(dict(tt.may.ket_qua))
        else:
            return False
        return True

    def _post_may_chay(self, duong, than):
        tt = self.tt
        if duong == "/api/may-chay/bao":
            self._bao(than)
        elif duong == "/api/may-chay/viec":
            self._viec_may(than)
        elif duong == "/api/may-chay/ket-qua":
            self._ket_qua_may(than)
        elif duong == "/api/may-chay/cuc-bo":
            if self._xac_thuc():
                with tt.lock:
                    self._json(tt.may.tra_loi_cuc_bo(str(than.get("nut") or ""), than))
        elif duong == "/api/may-chay/giao":
            with tt.lock:
                nut = than.get("nut") or (tt.token_biet[0] if tt.token_biet else "")
                self._json({"id": tt.may.giao(nut, than.get("viec"), not than.get("giu_nguyen"))})
        elif duong == "/api/ho-so":
            with tt.lock:
                self._json(tt.may.tao_ho_so(than))
        elif duong.startswith("/api/ho-so/"):
            self._viec_ho_so(duong, than)
        elif duong == "/api/thu/may-chay":
            with tt.lock:
                if "gioi_han" in than:
                    tt.may.gioi_han = than["gioi_han"]
                if "tra_ma" in than:
                    tt.may.tra_ma = than["tra_ma"]
                self._json({"gioi_han": tt.may.gioi_han, "tra_ma": tt.may.tra_ma,
                            "so_lan_hoi": tt.may.so_lan_hoi})
        elif duong == "/api/may-chay/dang-ky":
            if isinstance(than.get("nut"), str) and isinstance(than.get("token"), str):
                with tt.lock:
                    tt.token_biet = (than["nut"], than["token"])
                self._json({"ok": True})
            else:
                self._json({"loi": "can nut va token"}, 400)
        else:
            return False
        return True

    def _delete_may_chay(self, duong):
        """Callers hold the lock."""
        tt = self.tt
        if duong == "/api/may-chay":
            tt.bao.clear()
        elif duong == "/api/may-chay/ket-qua":
            tt.may.ket_qua.clear()
        elif duong.startswith("/api/ho-so/") and duong.count("/") == 3:
            # Out of the panel's catalog only; the runner's data stays.
            tt.may.ho_so.pop(urllib.parse.unquote(duong.rsplit("/", 1)[1]), None)
        else:
            return False
        return True

    def _bao(self, than):
        tt = self.tt
        xac = self.headers.get("Authorization") or ""
        token = xac[len("Bearer "):] if xac.startswith("Bearer ") else None
        with tt.lock:
            khop = token is not None and tt.token_biet is not None and token == tt.token_biet[1]
            tt.bao.append({"nut": than.get("nut"), "pid": than.get("pid"), "luc": time.time(),
                           "token_khop": khop, "co_token": token is not None,
                           "ho_so": than.get("ho_so"), "ket_thuc": bool(than.get("ket_thuc"))})
            del tt.bao[:-500]
            if khop:
                tt.may.nhan_bao(str(than.get("nut")), than)
        self._json({"ok": khop}, 200 if khop else 401)

    def _xac_thuc(self):
        """True when the caller's Bearer token is the saved one; otherwise the
        refusal has been sent. The token is compared, never stored or echoed."""
        tt = self.tt
        xac = self.headers.get("Authorization") or ""
        token = xac[len("Bearer "):] if xac.startswith("Bearer ") else None
        with tt.lock:
            tt.may.so_lan_hoi += 1
            ep = tt.may.tra_ma
            khop = token is not None and tt.token_biet is not None and token == tt.token_biet[1]
        if ep:
            self._json({"loi": "ma ep buoc"} if ep != 200 else "khong phai doi tuong", ep)
            return False
        if not khop:
            self._json({"loi": "token khong hop le"}, 401)
            return False
        return True

    def _viec_may(self, than):
        if not self._xac_thuc():
            return
        tt = self.tt
        nut = str(than.get("nut") or "")
        cho = than.get("cho") if isinstance(than.get("cho"), (int, float)) else 0
        with tt.lock:
            viec = tt.may.lay(nut, cho)
            gioi_han = tt.may.gioi_han
            # A runner killed while its poll was held has closed the connection.
            if viec and self._da_dong_ket_noi():
                tt.may.tra_lai(nut, viec)
                return None
        self._json({"viec": viec, "gioi_han": gioi_han})

    def _da_dong_ket_noi(self):
        try:
            doc_duoc, _, _ = select.select([self.connection], [], [], 0)
            return bool(doc_duoc) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _ket_qua_may(self, than):
        if not self._xac_thuc():
            return
        with self.tt.lock:
            self.tt.may.nhan_ket_qua(str(than.get("nut") or ""), than)
        self._json({"ok": True})

    def _viec_ho_so(self, duong, than):
        tt = self.tt
        phan = duong.split("/")
        if len(phan) != 5 or phan[4] not in ("mo", "dong", "xoa", "kiem-tra-proxy", "khoi-phuc", "cuc-bo",
                                               "xuat-cookie", "nhap-cookie"):
            return self._json({"loi": "can /api/ho-so/<id>/<mo|dong|xoa|kiem-tra-proxy|khoi-phuc|cuc-bo"
                                      "|xuat-cookie|nhap-cookie>"}, 404)
        hid, lam = urllib.parse.unquote(phan[3]), phan[4]
        with tt.lock:
            if lam == "cuc-bo":
                # The per-profile switch for the runner's local door.
                ho = tt.may.ho_so.get(hid)
                if ho is None:
                    return self._json({"loi": "khong co ho so nay"}, 404)
                ho["cho_cuc_bo"] = than.get("cho_phep") is True
                return self._json(an_mat_khau(ho))
            nut = than.get("nut") or (tt.token_biet[0] if tt.token_biet else None)
            if not nut:
                return self._json({"loi": "may nay chua cau hinh nut"}, 409)
            viec = {"loai": lam, "ho_so": hid}
            ho = tt.may.ho_so.get(hid, {})
            if lam == "mo":
                for k in TRUONG_MO:
                    if k in ho:
                        viec[k] = ho[k]
            elif lam == "khoi-phuc":
                pb = than.get("phien_ban")
                if not isinstance(pb, int) or isinstance(pb, bool) or pb < 1:
                    return self._json({"loi": "can phien_ban (so nguyen duong)"}, 400)
                viec = {"loai": "khoi_phuc", "ho_so": hid, "phien_ban": pb}
            elif lam in ("xuat-cookie", "nhap-cookie"):
                viec = {"loai": lam.replace("-", "_"), "ho_so": hid,
                        "dinh_dang": than.get("dinh_dang") or "json"}
                for k in ("ten_mien", "du_lieu", "dia_chi"):
                    if than.get(k) not in (None, ""):
                        viec[k] = than[k]
                if ho.get("dong_bo"):
                    viec["dong_bo"] = True
            elif lam == "kiem-tra-proxy":
                if not ho.get("proxy"):
                    return self._json({"loi": "ho so nay khong co proxy"}, 409)
                # The echo is this server's own /thu/ip, at the address the page used.
                viec = {"loai": "kiem_tra_proxy", "proxy": ho["proxy"],
                        "dia_chi": "http://%s/thu/ip" % (self.headers.get("Host") or "127.0.0.1")}
            return self._json({"id": tt.may.giao(nut, viec)})

    def _may_chay(self):
        tt = self.tt
        bay_gio = time.time()
        with tt.lock:
            theo_nut = {}
            for b in tt.bao:
                m = theo_nut.setdefault(str(b["nut"]), {"so_lan": 0})
                m.update(pid=b["pid"], luc=b["luc"], token_khop=b["token_khop"], giay_truoc=bay_gio - b["luc"])
                m["so_lan"] += 1
            return {"nut": theo_nut, "bao": list(tt.bao[-50:]), "co_token": tt.token_biet is not None,
                    "nut_da_luu": tt.token_biet[0] if tt.token_biet else None}

    # -- update endpoint and archives
