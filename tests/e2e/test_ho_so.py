"""Browser profiles: opened, watched and closed by the runner on the central
server's jobs, with a real Chromium on the session's display."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from khung_thu import APP, TRUNG_TAM, KiemThuApp, con_song, lenh_cua

NODE = APP / "Contents" / "MacOS" / "node"
MAY_CHAY = APP / "Contents" / "Resources" / "may-chay"


def devtools(dia_chi, *lenh):
    """Runs a DevTools command through a profile's endpoint (devtools_thu.js)."""
    r = subprocess.run([str(NODE), os.path.join(os.path.dirname(__file__), "devtools_thu.js"), dia_chi, *lenh],
                       env={**os.environ, "NODE_PATH": str(MAY_CHAY / "node_modules"),
                            "KV_MAY_CHAY_SRC": str(MAY_CHAY / "src")},
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("devtools %s: %s" % (lenh, r.stderr))
    return json.loads(r.stdout)


def ma_http(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def nhom_cua(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[2])
    except (OSError, IndexError):
        return None


def co_thu_muc(pid, thu_muc):
    """The process runs with that user-data directory (Chromium rewrites its
    command line as one string, so the switch is looked for as a word)."""
    return (" --user-data-dir=%s " % thu_muc) in " %s " % " ".join(lenh_cua(pid))


def tien_trinh_ho_so(thu_muc):
    """Live processes of a profile's browser: its command line names the
    profile's directory, or it is in the process group of one that does."""
    co = set()
    for ten in os.listdir("/proc"):
        if ten.isdigit() and con_song(int(ten)) and co_thu_muc(int(ten), thu_muc):
            co.add(int(ten))
    nhom = {nhom_cua(p) for p in co}
    for ten in os.listdir("/proc"):
        if ten.isdigit() and con_song(int(ten)) and nhom_cua(int(ten)) in nhom:
            co.add(int(ten))
    return co


class HoSo(KiemThuApp):
    def setUp(self):
        super().setUp()
        self.p.ghi_cau_hinh("nut-hs", "token-hs")
        self.mo_app()
        self.may_chay = self.p.cho_may_chay()
        self.p.cho(lambda: self.p.bao_may_chay()["nut"].get("nut-hs", {}).get("token_khop"), 20,
                   "the runner reports with its token")
        self.goc = self.p.du_lieu / "ho-so"

    # -------------------------------------------------------- helpers

    def giao(self, viec, giu_nguyen=False):
        return self.p.api("POST", "/api/may-chay/giao", {"viec": viec, "giu_nguyen": giu_nguyen})["id"]

    def ket_qua(self, vid, timeout=40):
        def co():
            try:
                return self.p.api("GET", "/api/may-chay/ket-qua?id=" + urllib.parse.quote(vid))
            except urllib.error.HTTPError:
                return None
        return self.p.cho(co, timeout, "the result of job %s" % vid, buoc=0.1)

    def lam(self, viec):
        """Sends a job and returns its result's ket_qua; fails on an error result."""
        kq = self.ket_qua(self.giao(viec))
        self.assertTrue(kq["ok"], "job %r failed: %s" % (viec, kq.get("loi")))
        return kq["ket_qua"]

    def trang_thai(self, hid):
        """The profile's state as the runner last reported it to the server."""
        for h in self.p.api("GET", "/api/ho-so")["ho_so"]:
            if h["id"] == hid:
                return h["trang_thai"]
        return {}

    def cookie_thay(self, tt, nhan, dat=None):
        """Opens a tab of the profile on the server's cookie page through its
        DevTools endpoint; returns the Cookie header the browser sent."""
        url = "%s/thu/cookie?nhan=%s" % (TRUNG_TAM, nhan) + ("&dat=%s" % dat if dat else "")
        devtools(tt["devtools"], "mo-tab", url)
        m = self.p.cho(lambda: self.p.nhat_ky(loai="cookie", ten=nhan), 20, "the page %s is loaded" % nhan)
        return m[0]["gia-tri"]

    def dong_va_cho(self, hid, pid_cu, thu_muc):
        tt = self.lam({"loai": "dong", "ho_so": hid})
        self.assertEqual((tt["trang_thai"], tt["ly_do"]), ("dong", "yeu-cau"))
        self.assertFalse(con_song(pid_cu), "closing ended the browser")
        self.p.cho(lambda: not tien_trinh_ho_so(thu_muc), 5, "no process of the profile remains")

    # -------------------------------------------------------- tests

    def test_mo_dong_hai_ho_so(self):
        self.p.api("POST", "/api/ho-so", {"id": "hs-a", "ten": "A"})
        a = self.ket_qua(self.p.api("POST", "/api/ho-so/hs-a/mo", {})["id"])
        self.assertTrue(a["ok"], a.get("loi"))
        a = a["ket_qua"]
        self.assertEqual(a["trang_thai"], "mo")
        self.assertTrue(a["devtools"].startswith("ws://127.0.0.1:%d/devtools/browser/" % a["cong"]))
        thu_muc_a = self.goc / "hs-a"
        self.assertTrue(co_thu_muc(a["pid"], thu_muc_a), lenh_cua(a["pid"]))
        self.assertIn("Chrome/", devtools(a["devtools"], "phien-ban")["product"])
        # Only the secret address leads in: discovery answers nothing.
        self.assertEqual(ma_http("http://127.0.0.1:%d/json/version" % a["cong"]), (404, b""))
        self.p.cho(lambda: self.trang_thai("hs-a").get("devtools") == a["devtools"], 10,
                   "the server sees the endpoint")
        self.assertEqual(self.lam({"loai": "mo", "ho_so": "hs-a"})["devtools"], a["devtools"],
                         "opening an open profile answers its browser")

        self.assertEqual(self.cookie_thay(a, "a-dat", dat="cua-a"), "")
        b = self.lam({"loai": "mo", "ho_so": "hs-b"})
        self.assertNotEqual(b["cong"], a["cong"])
        self.assertEqual(self.cookie_thay(b, "b-xem"), "", "the cookie of one profile is absent in the other")
        self.assertEqual(self.cookie_thay(a, "a-xem"), "kv=cua-a")
        self.p.chup("hai-ho-so")

        self.dong_va_cho("hs-a", a["pid"], thu_muc_a)
        self.p.cho(lambda: self.trang_thai("hs-a").get("trang_thai") == "dong", 10, "the server sees it closed")
        self.assertTrue(con_song(b["pid"]), "the other profile stays open")
        a2 = self.lam({"loai": "mo", "ho_so": "hs-a"})
        self.assertNotEqual(a2["pid"], a["pid"])
        self.assertEqual(self.cookie_thay(a2, "a-lai"), "kv=cua-a", "the cookie persisted across close and reopen")
        self.dong_va_cho("hs-a", a2["pid"], thu_muc_a)
        self.dong_va_cho("hs-b", b["pid"], self.goc / "hs-b")
        ds = {h["id"]: h["trang_thai"] for h in self.lam({"loai": "liet_ke"})["ho_so"]}
        self.assertEqual(ds, {"hs-a": "dong", "hs-b": "dong"})
        self.assertEqual(self.lam({"loai": "xoa", "ho_so": "hs-b"}), {"id": "hs-b", "da_xoa": True})
        self.assertFalse((self.goc / "hs-b").exists())

    def test_trinh_duyet_bi_giet_va_gioi_han(self):
        self.p.api("POST", "/api/thu/may-chay", {"gioi_han": 1})
        a = self.lam({"loai": "mo", "ho_so": "hs-a", "an": True})
        kq = self.ket_qua(self.giao({"loai": "mo", "ho_so": "hs-b", "an": True}))
        self.assertFalse(kq["ok"])
        self.assertIn("toi da 1 ho so", kq["loi"])
        os.kill(a["pid"], signal.SIGKILL)
        tt = self.p.cho(lambda: self.trang_thai("hs-a").get("trang_thai") == "dong" and self.trang_thai("hs-a"), 10,
                        "the killed browser is reported closed")
        self.assertEqual((tt["ly_do"], tt["chi_tiet"]), ("tu-thoat", "tin hieu SIGKILL"))
        # The crash left the profile's lock behind; its owner is gone, so it goes.
        self.assertTrue(os.path.islink(self.goc / "hs-a" / "SingletonLock"))
        a2 = self.lam({"loai": "mo", "ho_so": "hs-a", "an": True})
        self.assertEqual(a2["trang_thai"], "mo")
        self.assertIn("Chrome/", devtools(a2["devtools"], "phien-ban")["product"])

    def test_sigterm_dong_het(self):
        ho = [self.lam({"loai": "mo", "ho_so": h}) for h in ("hs-a", "hs-b")]
        nhom = set()
        for h in ho:
            nhom |= tien_trinh_ho_so(self.goc / h["id"])
        self.assertTrue(nhom)
        os.kill(self.may_chay, signal.SIGTERM)
        han = time.time() + 3
        while time.time() < han and (con_song(self.may_chay) or any(con_song(p) for p in nhom)):
            time.sleep(0.05)
        self.assertFalse(con_song(self.may_chay), "the runner ended within 3 s")
        self.assertEqual([p for p in nhom if con_song(p)], [], "its browsers ended with it")
        cuoi = [b for b in self.p.bao_may_chay()["bao"] if b.get("ket_thuc")]
        self.assertTrue(cuoi, "a last report on the way out")
        self.assertEqual({h["id"]: (h["trang_thai"], h["ly_do"]) for h in cuoi[-1]["ho_so"]},
                         {"hs-a": ("dong", "may-chay-dung"), "hs-b": ("dong", "may-chay-dung")})

    def test_sigkill_may_chay_khong_de_lai_trinh_duyet(self):
        """The runner killed outright (as by the OOM killer) leaves no browser
        behind past 3 s, and the next runner closes, opens and deletes them."""
        ho = [self.lam({"loai": "mo", "ho_so": h, "an": True}) for h in ("hs-a", "hs-b")]
        nhom = set()
        for h in ho:
            nhom |= tien_trinh_ho_so(self.goc / h["id"]) | {h["pid"]}
        os.kill(self.may_chay, signal.SIGKILL)
        han = time.time() + 3
        while time.time() < han and any(con_song(p) for p in nhom):
            time.sleep(0.05)
        self.assertEqual([p for p in nhom if con_song(p)], [], "no browser 3 s after the runner was killed")

        # A new token starts a new runner (the application does not restart a dead one by itself).
        self.assertEqual(self.p.luu_may("nut-hs", "token-hs-2")[:2], ("tra-loi", None))
        moi = self.p.cho(lambda: [p for p in self.p.may_chay() if p != self.may_chay], 20, "a new runner")[0]
        self.assertNotEqual(moi, self.may_chay)
        dong = self.lam({"loai": "dong", "ho_so": "hs-a"})
        self.assertEqual(dong["trang_thai"], "dong", "a closed profile is reported closed")
        a = self.lam({"loai": "mo", "ho_so": "hs-a", "an": True})
        self.assertEqual(a["trang_thai"], "mo", "the lock the killed browser left does not hold the profile")
        self.assertIn("Chrome/", devtools(a["devtools"], "phien-ban")["product"])
        self.dong_va_cho("hs-a", a["pid"], self.goc / "hs-a")
        self.assertEqual(self.lam({"loai": "xoa", "ho_so": "hs-b"}), {"id": "hs-b", "da_xoa": True})

    def test_sigkill_app_khong_de_lai_gi(self):
        a = self.lam({"loai": "mo", "ho_so": "hs-a"})
        nhom = tien_trinh_ho_so(self.goc / "hs-a") | {a["pid"]}
        self.p.app.kill()
        self.p.app.wait(5)
        time.sleep(3)
        self.assertFalse(con_song(self.may_chay), "no runner 3 s after the app was killed")
        self.assertEqual([p for p in nhom if con_song(p)], [], "no browser 3 s after the app was killed")

    def test_id_thu_dich(self):
        truoc = sorted(os.listdir(self.p.du_lieu))
        thu_dich = ["..", "../thoat", "/tmp/thoat", "a/b", "", "x" * 65, "a.b", "..\\thoat", "%2e%2e", "~", "a\u0000b",
                    "ho so", 7, None]
        for hid in thu_dich:
            for loai in ("mo", "xoa", "dong"):
                with self.subTest(id=hid, loai=loai):
                    kq = self.ket_qua(self.giao({"loai": loai, "ho_so": hid, **({"an": True} if loai == "mo" else {})}))
                    self.assertFalse(kq["ok"])
                    self.assertRegex(kq["loi"], "^(id ho so|viec thieu ho_so)")
        for viec, loi in (({"loai": "bay"}, "loai viec la: bay"),
                          ({"loai": "mo", "ho_so": "ok", "dia_chi": "file:///etc/passwd"}, "dia_chi phai la http hoac https")):
            with self.subTest(viec=viec):
                kq = self.ket_qua(self.giao(viec))
                self.assertEqual((kq["ok"], kq["loi"]), (False, loi))
        self.assertEqual(sorted(os.listdir(self.p.du_lieu)), truoc, "nothing new beside the profiles' directory")
        self.assertEqual(os.listdir(self.goc) if self.goc.exists() else [], [], "and nothing in it")
        self.assertEqual([str(p) for p in self.p.tmp.rglob("*thoat*")], [])
        self.assertFalse(os.path.exists("/tmp/thoat"))

    def test_bang_ho_so_tren_trang(self):
        """The central page's panel: a click opens the profile on this machine and
        the row shows its state and DevTools endpoint; another click closes it."""
        self.p.api("POST", "/api/ho-so", {"id": "hs-p", "ten": "Panel", "dia_chi": TRUNG_TAM + "/khac", "an": True})

        def trang(hanh_dong, chon):
            vid = self.p.viec(hanh_dong=hanh_dong, chon=chon)
            return self.p.cho(lambda: self.p.nhat_ky(id=vid), 10, "the page did %s %s" % (hanh_dong, chon))[0]["gia-tri"]

        hang = '#bang-ho-so tr[data-id="hs-p"] '
        self.p.cho(lambda: trang("doc", hang + "td:nth-child(3)") == "đã đóng", 10, "the row is shown closed")
        trang("bam", hang + 'button[data-lam="mo"]')
        tt = self.p.cho(lambda: self.trang_thai("hs-p").get("trang_thai") == "mo" and self.trang_thai("hs-p"), 40,
                        "the click opened the profile")
        self.p.cho(lambda: trang("doc", hang + "td:nth-child(4)") == tt["devtools"], 10, "the row shows the endpoint")
        self.assertEqual(trang("doc", hang + "td:nth-child(3)"), "đang mở")
        self.p.chup("bang-ho-so-mo")
        trang("bam", hang + 'button[data-lam="dong"]')
        self.p.cho(lambda: trang("doc", hang + "td:nth-child(3)") == "đã đóng (theo yêu cầu, ma thoat 0)", 20,
                   "the row shows it closed on request")
        self.assertFalse(con_song(tt["pid"]))

    def test_bang_ho_so_cua_cuc_bo(self):
        """A script on this machine opens a profile through the runner's local
        door once the panel allows it; the row says so; the panel puts a
        cookie in and takes the profile's cookies out; the browser sends it."""
        self.p.api("POST", "/api/ho-so", {"id": "hs-c", "ten": "Cua", "an": True})
        tep = json.loads((self.p.du_lieu / "cua-cuc-bo.json").read_text())
        self.assertEqual(os.stat(self.p.du_lieu / "cua-cuc-bo.json").st_mode & 0o777, 0o600)

        def cua(duong, than=None):
            yc = urllib.request.Request("http://127.0.0.1:%d/v1/%s" % (tep["cong"], duong),
                                        data=None if than is None else json.dumps(than).encode(),
                                        headers={"Authorization": "Bearer " + tep["token"]})
            try:
                with urllib.request.urlopen(yc, timeout=40) as r:
                    return r.status, json.load(r)
            except urllib.error.HTTPError as e:
                return e.code, json.load(e)

        def trang(hanh_dong, chon, **khac):
            vid = self.p.viec(hanh_dong=hanh_dong, chon=chon, **khac)
            return self.p.cho(lambda: self.p.nhat_ky(id=vid), 10, "the page did %s %s" % (hanh_dong, chon))[0]["gia-tri"]

        hang = '#bang-ho-so tr[data-id="hs-c"] '
        ma, d = cua("ho-so/hs-c/mo", {})
        self.assertEqual(ma, 409)
        self.assertRegex(d["loi"], "trung tam tu choi")
        self.p.cho(lambda: trang("doc", hang + "td:nth-child(3)") == "đã đóng", 10, "the row is shown closed")
        trang("bam", hang + 'input[data-cuc-bo="hs-c"]')
        self.p.cho(lambda: next(h for h in self.p.api("GET", "/api/ho-so")["ho_so"] if h["id"] == "hs-c")["cho_cuc_bo"],
                   10, "the switch allowed local use")
        ma, tt = cua("ho-so/hs-c/mo", {})
        self.assertEqual((ma, tt["trang_thai"]), (200, "mo"))
        self.p.cho(lambda: trang("doc", hang + "td:nth-child(3)") == "đang mở"
                   and trang("doc", hang + 'span[data-mo-cuc-bo="hs-c"]') == " · mở từ cửa cục bộ", 20,
                   "the row shows the profile opened from the door")
        self.p.chup("bang-ho-so-cua-cuc-bo")
        for chon, gia_tri in (("#cookie-dinh-dang", "header"), ("#cookie-du-lieu", "kv_e2e=tu-bang"),
                              ("#cookie-dia-chi", TRUNG_TAM + "/")):
            self.assertEqual(trang("dien", chon, gia_tri=gia_tri), gia_tri)
        trang("bam", hang + 'button[data-lam="nhap-cookie"]')
        self.p.cho(lambda: trang("doc", "#ket-qua-ho-so") == "nhập cookie hs-c: đã nhập 1 cookie", 20, "imported")
        self.assertIn("kv_e2e=tu-bang", self.cookie_thay(tt, "cua-cuc-bo"))
        trang("dien", "#cookie-dinh-dang", gia_tri="netscape")
        trang("bam", hang + 'button[data-lam="xuat-cookie"]')
        self.p.cho(lambda: (trang("doc", "#ket-qua-ho-so") or "").startswith("xuất cookie hs-c: "), 20, "exported")
        kq = [k for k in self.p.api("GET", "/api/may-chay/ket-qua").values() if k.get("ok")
              and isinstance(k.get("ket_qua"), dict) and k["ket_qua"].get("dinh_dang") == "netscape"]
        self.assertRegex(kq[-1]["ket_qua"]["du_lieu"], r"(?m)^127\.0\.0\.1\tFALSE\t/\tFALSE\t0\tkv_e2e\ttu-bang$")
        self.assertEqual(cua("ho-so/hs-c/dong", {})[1]["trang_thai"], "dong")
        self.p.cho(lambda: trang("doc", hang + "td:nth-child(3)").startswith("đã đóng"), 20, "the row shows it closed")

    def test_bang_ho_so_proxy(self):
        """The panel sets a proxy with a password, a time zone and a location,
        checks the proxy through the runner (the echo sees the proxy's side)
        and opens the profile behind it; the password is never shown back."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            cong = s.getsockname()[1]
        mat_khau = "Mk@e2e:%/9"
        socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(cong), "-b", "127.0.0.2",
                                  "-u", "khach", "-P", mat_khau], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(socks.wait)
        self.addCleanup(socks.kill)

        def nghe():
            try:
                socket.create_connection(("127.0.0.1", cong), 1).close()
                return True
            except OSError:
                return False
        self.p.cho(nghe, 5, "microsocks listens")

        def trang(hanh_dong, chon, **khac):
            vid = self.p.viec(hanh_dong=hanh_dong, chon=chon, **khac)
            return self.p.cho(lambda: self.p.nhat_ky(id=vid), 10, "the page did %s %s" % (hanh_dong, chon))[0]["gia-tri"]

        proxy = "socks5://khach:%s@127.0.0.1:%d" % (urllib.parse.quote(mat_khau, safe=""), cong)
        for ten, gia_tri in (("ten", "Sau proxy"), ("dia_chi", TRUNG_TAM + "/khac"), ("proxy", proxy),
                             ("mui_gio", "Asia/Tokyo"), ("vi_do", "35.68"), ("kinh_do", "139.69")):
            self.assertEqual(trang("dien", '#tao-ho-so [name="%s"]' % ten, gia_tri=gia_tri), gia_tri)
        trang("bam", '#tao-ho-so button[type="submit"]')
        hs = self.p.cho(lambda: next((h for h in self.p.api("GET", "/api/ho-so")["ho_so"] if h["ten"] == "Sau proxy"),
                                     None), 10, "the panel created the profile")
        self.assertEqual((hs["mui_gio"], hs["vi_tri"]), ("Asia/Tokyo", {"vi_do": 35.68, "kinh_do": 139.69}))
        self.assertNotIn(mat_khau, json.dumps(hs))
        self.assertNotIn(urllib.parse.quote(mat_khau, safe=""), json.dumps(hs), "the password is not shown back")
        hang = '#bang-ho-so tr[data-id="%s"] ' % hs["id"]
        self.p.cho(lambda: trang("doc", hang + 'button[data-lam="kiem-tra-proxy"]') == "Kiểm tra proxy", 10,
                   "the row offers the proxy check")
        trang("bam", hang + 'button[data-lam="kiem-tra-proxy"]')
        kq = self.p.cho(lambda: (trang("doc", "#ket-qua-ho-so") or "").startswith("kiểm tra proxy %s: IP" % hs["id"])
                        and trang("doc", "#ket-qua-ho-so"), 30, "the proxy check answered")
        self.assertRegex(kq, r": IP 127\.0\.0\.2, \d+ ms$", "the echo saw the proxy's side")
        trang("bam", hang + 'button[data-lam="mo"]')
        tt = self.p.cho(lambda: self.trang_thai(hs["id"]).get("trang_thai") == "mo" and self.trang_thai(hs["id"]), 40,
                        "the click opened the profile behind its proxy")
        self.assertNotIn(mat_khau, " ".join(lenh_cua(tt["pid"])))
        self.p.chup("bang-ho-so-proxy")
        trang("bam", hang + 'button[data-lam="dong"]')
        self.p.cho(lambda: self.trang_thai(hs["id"]).get("trang_thai") == "dong", 20, "closed")
