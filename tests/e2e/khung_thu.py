"""Harness for the end-to-end tests: the real application on its own X display.

Each test gets a session of its own: an Xvfb display, a session bus, openbox, a
fresh HOME and XDG_DATA_HOME, and the stand-in central server on the origin the
app was built with. The test drives the central page through the server's job
queue, reads what the page saw from the server's log, and looks at windows,
processes and files from outside.

Settings (CMake passes them; defaults suit a run from the source tree):
  KV_NGUON      repository root
  KV_APP        the bundle (build/Kestrova.app)
  KV_TRUNG_TAM  central origin baked into the build
  KV_BAN_THU    "ON" when built with -DKV_BAN_THU=ON
  KV_BAN_MOI    directory of the newer release the update tests install
  KV_E2E_RA     where screenshots and logs of failed sessions go
  KV_SANITIZE   "ON" when built with -DKV_SANITIZE=ON: a sanitizer report in the
                app's output fails the test
"""
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thanh_tra import ThanhTra  # noqa: E402

NGUON = Path(os.environ.get("KV_NGUON") or Path(__file__).resolve().parents[2])
APP = Path(os.environ.get("KV_APP") or NGUON / "build" / "Kestrova.app")
TRUNG_TAM = (os.environ.get("KV_TRUNG_TAM") or "http://127.0.0.1:47831").rstrip("/")
BAN_THU = os.environ.get("KV_BAN_THU", "").upper() in ("1", "ON", "TRUE", "YES")
SANITIZE = os.environ.get("KV_SANITIZE", "").upper() in ("1", "ON", "TRUE", "YES")
# The leak check at exit walks the whole heap of a process that holds an engine.
CHO_THOAT = 60 if SANITIZE else 5
BAN_MOI_DIR = Path(os.environ.get("KV_BAN_MOI") or NGUON / "build" / "e2e-phat-hanh")
RA = Path(os.environ.get("KV_E2E_RA") or Path(tempfile.gettempdir()) / "kv-e2e-ra")
ID_APP = "vn.norvale.pms"
KICH_THUOC_MAN_HINH = (1920, 1080)

_goc = urllib.parse.urlsplit(TRUNG_TAM)
CONG = _goc.port or (443 if _goc.scheme == "https" else 80)
# The same server under the other loopback name: another origin.
NGUON_KHAC = "%s://%s:%d" % (_goc.scheme, "127.0.0.1" if _goc.hostname == "localhost" else "localhost", CONG)

KHONG = object()  # "argument absent", as opposed to null

# Answers of the window tools that are results, not failures (see PhienThu._chay).
KHONG_THAY = ((1, ""),)  # xdotool search: no window matches
DA_DI = ((1, "BadWindow"), (1, "No such window"))  # the window went away meanwhile

# The shell's own schemes: local pages, and the bridge's transport (a POST of the
# arguments to kv-ipc://localhost/<command>).
NGUON_CUC_BO = "kv-app://localhost"
CAU_NOI = "kv-ipc://localhost/"
KHOA_DEV = NGUON / ".dev-key"


def phien_ban_dang_chay():
    with open(NGUON / "ung-dung.json", encoding="utf-8") as f:
        return json.load(f)["version"]


def phien_ban_ke_tiep(v):
    loi = v.split("-")[0].split("+")[0].split(".")
    return "%s.%s.%d" % (loi[0], loi[1], int(loi[2]) + 1)


def exe_trong(bundle):
    return Path(bundle) / "Contents" / "MacOS" / "kv-profiler"


def _chet_theo_cha():
    """In the child before exec: end with the harness, even when it is killed
    (a test timeout) and cannot clean up."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _cong_trong():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _dang_nghe(cong):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", cong)) == 0


def trang_thai_tien_trinh(pid):
    """The state letter of /proc/<pid>/stat, or None when gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def con_song(pid):
    return trang_thai_tien_trinh(pid) not in (None, "Z", "X")


def luc_bat_dau(pid):
    """When the process started, in seconds since the epoch (10 ms resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        tick = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        khoi_dong = time.time() - float(f.read().split()[0])
    return khoi_dong + tick / os.sysconf("SC_CLK_TCK")


def moi_truong_cua(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            phan = f.read().split(b"\0")
    except OSError:
        return {}
    ra = {}
    for p in phan:
        if b"=" in p:
            k, v = p.split(b"=", 1)
            ra[k.decode(errors="replace")] = v.decode(errors="replace")
    return ra


def lenh_cua(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []



def lenh_loi_vao(tep):
    """The argv a session starts from a desktop entry's Exec: the value's escapes undone, then
    its quoting (the shell's double quotes), field codes such as %u dropped and %% kept as %."""
    exec_ = None
    nhom = None
    for dong in Path(tep).read_text(encoding="utf-8").splitlines():
        dong = dong.strip()
        if dong.startswith("["):
            nhom = dong
        elif nhom == "[Desktop Entry]" and dong.split("=", 1)[0].strip() == "Exec":
            exec_ = dong.split("=", 1)[1].strip()
    if exec_ is None:
        raise AssertionError("%s has no Exec" % tep)
    gia_tri = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), "\\" + m.group(1))
                     if m.group(1) != "\\" else "\\", exec_)
    ra = []
    for a in shlex.split(gia_tri):
        if re.fullmatch(r"%[fFuUdDnNickvm]", a):
            continue
        ra.append(a.replace("%%", "%"))
    return ra


def cho(dieu_kien, timeout, mo_ta, buoc=0.1):
    """Polls until dieu_kien() is truthy; returns its value or fails with mo_ta."""
    han = time.time() + timeout
    while True:
        kq = dieu_kien()
        if kq:
            return kq
        if time.time() > han:
            raise AssertionError("timed out after %gs waiting until %s" % (timeout, mo_ta))
        time.sleep(buoc)


def giu_dung(dieu_kien, thoi_gian, mo_ta, buoc=0.1):
    """Fails as soon as dieu_kien() is falsy within thoi_gian seconds: a condition that
    must hold for a while (something stays gone), not one checked once after a pause."""
    han = time.time() + thoi_gian
    while True:
        if not dieu_kien():
            raise AssertionError("no longer true: %s" % mo_ta)
        if time.time() > han:
            return
        time.sleep(buoc)


def bat_trung_tam_dong_bo(thu_muc, nut, token, them=(), log=None, env=None):
    """The stand-in central server with its sync store under thu_muc, on a free port,
    once it has taken the node's registration: (process, base address). them: more of
    its command line (the store's settings); env: its environment (an object store's keys)."""
    cong = _cong_trong()
    goc = "http://127.0.0.1:%d" % cong
    srv = subprocess.Popen([sys.executable, str(NGUON / "tools" / "trung-tam.py"), "--port", str(cong), "--quiet",
                            "--sync-dir", str(thu_muc), *them], env=env,
                           stdout=subprocess.DEVNULL, stderr=log or subprocess.DEVNULL)
    yc = urllib.request.Request(goc + "/api/may-chay/dang-ky", method="POST",
                                data=json.dumps({"nut": nut, "token": token}).encode())
    han = time.time() + 20
    while True:
        try:
            urllib.request.urlopen(yc, timeout=10).close()
            return srv, goc
        except OSError:
            if srv.poll() is not None or time.time() > han:
                srv.kill()
                srv.wait()
                raise
            time.sleep(0.1)


class PhienThu:
    """One isolated desktop session with the stand-in server and the app."""

    def __init__(self, ten):
        self.ten = ten.split(".")[-2] + "." + ten.split(".")[-1] if "." in ten else ten
        self.tmp = Path(tempfile.mkdtemp(prefix="kv-e2e-"))
        self.home = self.tmp / "home"
        self.xdg = self.tmp / "du-lieu"
        self.run = self.tmp / "run"
        for d in (self.home, self.xdg, self.run, self.tmp / "config", self.tmp / "cache"):
            d.mkdir(mode=0o700)
        self.du_lieu = self.xdg / ID_APP
        self._tien_trinh = []  # (name, Popen), stopped in reverse order
        self.app = None
        self.display = None
        self.dbus = None
        self.cong_thanh_tra = None
        self.so_anh = 0
        self.exe = None
        self._app_bi_giet = []   # what dung_app killed: no leak report from those
        self._pid_bi_giet = set()

    # ------------------------------------------------------------ session

    def _bat(self, ten, argv, env=None, **kw):
        log = open(self.tmp / ("%s.log" % ten), "ab")
        p = subprocess.Popen(argv, env=env if env is not None else self.env(), stdout=kw.pop("stdout", log),
                             stderr=log, stdin=subprocess.DEVNULL, preexec_fn=_chet_theo_cha, **kw)
        self._tien_trinh.append((ten, p))
        return p

    def env(self, them=None):
        e = {k: v for k, v in os.environ.items()
             if not k.startswith(("KV_", "DBUS_", "XDG_", "WAYLAND", "WEBKIT_INSPECTOR"))
             and k not in ("DISPLAY", "HOME", "XAUTHORITY")}
        e.update(HOME=str(self.home), XDG_DATA_HOME=str(self.xdg), XDG_RUNTIME_DIR=str(self.run),
                 XDG_CONFIG_HOME=str(self.tmp / "config"), XDG_CACHE_HOME=str(self.tmp / "cache"),
                 NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        if self.display:
            e["DISPLAY"] = self.display
        if self.dbus:
            e["DBUS_SESSION_BUS_ADDRESS"] = self.dbus
        e.update(them or {})
        return e

    def bat_man_hinh(self):
        doc, ghi = os.pipe()
        self._bat("xvfb", ["Xvfb", "-displayfd", str(ghi), "-screen", "0", "%dx%dx24" % KICH_THUOC_MAN_HINH,
                           "-nolisten", "tcp", "-noreset"], pass_fds=(ghi,))
        os.close(ghi)
        so = b""
        han = time.time() + 20
        while not so.endswith(b"\n") and time.time() < han:
            d = os.read(doc, 16)
            if not d:
                break
            so += d
        os.close(doc)
        if not so.strip():
            raise RuntimeError("Xvfb did not start (see %s)" % (self.tmp / "xvfb.log"))
        self.display = ":" + so.decode().strip()
        p = self._bat("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                      stdout=subprocess.PIPE)
        self.dbus = p.stdout.readline().decode().strip()
        if not self.dbus:
            raise RuntimeError("dbus-daemon gave no address")
        self._bat("openbox", ["openbox", "--sm-disable"])
        self.cho(lambda: b"Openbox" in self._chay(["wmctrl", "-m"], ket_qua=((1, "Cannot get window manager"),)),
                 15, "openbox manages the display")

    def bat_trung_tam(self, che_do="normal", releases=None, tai_giay=0.0, che_do_trang="normal"):
        if _dang_nghe(CONG):
            raise RuntimeError("port %d is already in use: stop the other central server first" % CONG)
        argv = [sys.executable, str(NGUON / "tools" / "trung-tam.py"), "--port", str(CONG),
                "--update-mode", che_do, "--download-seconds", str(tai_giay), "--page-mode", che_do_trang]
        if releases:
            argv += ["--releases", str(releases)]
        self.trung_tam = self._bat("trung-tam", argv)
        self.cho(lambda: self._thu_api(), 20, "the stand-in central server answers")

    def _thu_api(self):
        try:
            self.api("GET", "/api/nhat-ky")
            return True
        except OSError:
            return False

    def bat_app(self, exe=None, them_env=None, thanh_tra=False, argv_them=()):
        """Starts the application; exe defaults to the built bundle's executable."""
        exe = Path(exe or exe_trong(APP))
        if not exe.exists():
            raise unittest.SkipTest("no application at %s: build it first" % exe)
        them = dict(them_env or {})
        if thanh_tra:
            self.cong_thanh_tra = _cong_trong()
            them["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:%d" % self.cong_thanh_tra
        self.exe = exe
        self.app = self._bat("app", [str(exe), *argv_them], env=self.env(them))
        return self.app

    def thanh_tra(self):
        assert self.cong_thanh_tra, "start the app with thanh_tra=True"
        return ThanhTra(self.cong_thanh_tra)

    def dong(self, that_bai=False):
        """Stops everything this session started, newest first, by pid."""
        if that_bai:
            self._giu_lai()
        for pid in self.may_chay():
            self._giet(pid)
        # The app first, while its display and bus still run.
        loi_thoat = self._ket_thuc_app()
        for ten, p in reversed(self._tien_trinh):
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGTERM)
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
            if p.stdout:
                p.stdout.close()
        for pid in self.tien_trinh_app() + self.may_chay():
            self._giet(pid)
        # The engine's helper processes end a moment after the app; they write
        # into the session's directories until then.
        han = time.time() + 5
        while self.tien_trinh_phien() and time.time() < han:
            time.sleep(0.1)
        for pid in self.tien_trinh_phien():
            self._giet(pid)
        bao_cao = self._bao_cao_sanitizer()
        # An app that was killed, or that exited non-zero, never ran its leak check:
        # a sanitized run cannot call that clean.
        khong_kiem = SANITIZE and loi_thoat and not bao_cao
        if khong_kiem:
            bao_cao = "; ".join(loi_thoat)
        if bao_cao:
            dich = RA / self.ten
            dich.mkdir(parents=True, exist_ok=True)
            if (self.tmp / "app.log").exists():
                shutil.copy(self.tmp / "app.log", dich / "app.log")
        shutil.rmtree(self.tmp, ignore_errors=True)
        if khong_kiem:
            raise AssertionError("the sanitized app ended without its leak check (its output in %s): %s"
                                 % (dich / "app.log", bao_cao))
        if bao_cao:
            raise AssertionError("the sanitizer reported in the app's output (all of it in %s):\n%s"
                                 % (dich / "app.log", bao_cao))

    def _ket_thuc_app(self):
        """Ends every process of this session's app with SIGTERM, as the system
        does at log-out, and by force after CHO_THOAT. Returns what keeps its
        leak check from running: a kill, or an exit with a non-zero status."""
        loi = list(self._app_bi_giet)
        cua_ta = [p for ten, p in self._tien_trinh if ten == "app"]
        # An app started again by the app itself (a restart) is no child of ours.
        khac = [pid for pid in self.tien_trinh_app() if pid not in {p.pid for p in cua_ta}]
        for p in cua_ta:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for pid in khac:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        han = time.time() + CHO_THOAT
        for p in cua_ta:
            try:
                p.wait(max(0.1, han - time.time()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
                loi.append("the app (pid %d) outlived SIGTERM by %gs and was killed" % (p.pid, CHO_THOAT))
                continue
            if p.returncode != 0 and p.pid not in self._pid_bi_giet:
                loi.append("the app (pid %d) exited with status %d" % (p.pid, p.returncode))
        while any(con_song(pid) for pid in khac) and time.time() < han:
            time.sleep(0.1)
        for pid in khac:
            if con_song(pid):
                self._giet(pid)
                loi.append("the restarted app (pid %d) outlived SIGTERM by %gs and was killed" % (pid, CHO_THOAT))
        return loi

    def _bao_cao_sanitizer(self):
        """The first sanitizer report in the app's output, or "" (always "" unless KV_SANITIZE)."""
        if not SANITIZE:
            return ""
        try:
            chu = (self.tmp / "app.log").read_text(errors="replace")
        except OSError:
            return ""
        for dau in ("ERROR: LeakSanitizer", "ERROR: AddressSanitizer"):
            i = chu.find(dau)
            if i >= 0:
                return chu[chu.rfind("\n", 0, i) + 1:][:4000]
        return ""

    def tien_trinh_phien(self):
        """Live processes whose HOME is this session's."""
        ra = []
        for ten in os.listdir("/proc"):
            if ten.isdigit() and con_song(int(ten)) and moi_truong_cua(int(ten)).get("HOME") == str(self.home):
                ra.append(int(ten))
        return ra

    def dung_app(self):
        """Ends the running app (and any runner of this session) by force, so
        the next start in the same session begins clean."""
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait(5)
            self._pid_bi_giet.add(self.app.pid)
            self._app_bi_giet.append("the test killed the app (pid %d)" % self.app.pid)
        for pid in self.tien_trinh_app():
            self._giet(pid)
            self._app_bi_giet.append("the test killed the app (pid %d)" % pid)
        for pid in self.may_chay():
            self._giet(pid)

    @staticmethod
    def _giet(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _giu_lai(self):
        """Keeps logs and a last screenshot of a failed session."""
        dich = RA / self.ten
        dich.mkdir(parents=True, exist_ok=True)
        for f in self.tmp.glob("*.log"):
            shutil.copy(f, dich / f.name)
        try:
            (dich / "nhat-ky.json").write_text(json.dumps(self.api("GET", "/api/nhat-ky"), indent=1,
                                                          ensure_ascii=False))
        except Exception:
            pass
        if self.display:
            self.chup("cuoi", cho_ve=False)

    # ------------------------------------------------------------ waiting

    def cho(self, dieu_kien, timeout, mo_ta, buoc=0.1):
        return cho(dieu_kien, timeout, mo_ta, buoc)

    def cho_thoat(self, timeout=15):
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the application did not exit within %gs" % timeout)

    # ------------------------------------------------------------ the server

    def api(self, method, duong, than=None):
        du_lieu = None if than is None else json.dumps(than).encode()
        yc = urllib.request.Request(TRUNG_TAM + duong, data=du_lieu, method=method,
                                    headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(yc, timeout=10) as r:
            chu = r.read()
        return json.loads(chu) if chu else None

    def nhat_ky(self, **loc):
        """Log entries whose fields equal the given ones ("gia_tri" means "gia-tri")."""
        ra = []
        for m in self.api("GET", "/api/nhat-ky"):
            if all(m.get(k.replace("_", "-") if k == "gia_tri" else k) == v for k, v in loc.items()):
                ra.append(m)
        return ra

    def cho_tai_trang(self, so=1, trang="chinh", timeout=45):
        """Waits until the central page (or another page) has loaded `so` times
        and finished its start-up calls."""
        def xong():
            tai = self.nhat_ky(loai="tai-trang", trang=trang)
            if len(tai) < so:
                return None
            if trang == "chinh":
                # The page's own calls at load end with cap_nhat_xem.
                sau = [m for m in self.nhat_ky(trang="chinh", id="tu-dong", ten="cap_nhat_xem")
                       if m["so"] > tai[so - 1]["so"]]
                if not sau:
                    return None
            return tai[so - 1]
        return self.cho(xong, timeout, "the page '%s' has loaded %d time(s)" % (trang, so))

    def viec(self, ten=None, doi_so=KHONG, trang="chinh", **khac):
        v = dict(khac)
        if ten is not None:
            v["ten"] = ten
        if doi_so is not KHONG:
            v["doiSo"] = doi_so
        v["trang"] = trang
        return self.api("POST", "/api/viec", v)["id"]

    def goi(self, ten, doi_so=KHONG, trang="chinh", timeout=20):
        """Has the page call kestrova.goi(ten, doi_so); returns (loai, value, entry)
        where loai is "tra-loi" (answered) or "tu-choi" (refused)."""
        id_ = self.viec(ten, doi_so, trang)
        m = self.cho(lambda: next((m for m in self.nhat_ky(id=id_) if m["loai"] in ("tra-loi", "tu-choi")), None),
                     timeout, "the call %s(%r) from page '%s' settles" % (ten, doi_so, trang))
        return m["loai"], m.get("gia-tri"), m

    def tra_loi(self, ten, doi_so=KHONG, trang="chinh", timeout=20):
        loai, gia_tri, m = self.goi(ten, doi_so, trang, timeout)
        if loai != "tra-loi":
            raise AssertionError("%s was refused: %r" % (ten, gia_tri))
        return gia_tri

    def su_kien(self, ten):
        return [m.get("gia-tri") for m in self.nhat_ky(loai="su-kien", ten=ten)]

    def doi_che_do(self, **kw):
        return self.api("POST", "/api/thu/cap-nhat", kw)

    def cap_nhat(self):
        return self.api("GET", "/api/thu/cap-nhat")

    def bao_may_chay(self):
        return self.api("GET", "/api/may-chay")

    def luu_may(self, nut="nut-thu", token="token-thu-1", trung_tam=TRUNG_TAM):
        """Saves a configuration from the central page, as the user's form does;
        the server learns the token to compare the runner's reports."""
        self.api("POST", "/api/may-chay/dang-ky", {"nut": nut, "token": token})
        return self.goi("luu_may", {"nut": nut, "token": token, "trungTam": trung_tam})

    def ghi_cau_hinh(self, nut="nut-thu", token="token-thu-1", trung_tam=TRUNG_TAM):
        """Writes cau-hinh.json before the app starts, in the layout the app writes."""
        self.du_lieu.mkdir(parents=True, exist_ok=True)
        tep = self.du_lieu / "cau-hinh.json"
        tep.write_text(json.dumps({"nut": nut, "token": token, "trung_tam": trung_tam}))
        tep.chmod(0o600)
        self.api("POST", "/api/may-chay/dang-ky", {"nut": nut, "token": token})

    # ------------------------------------------------------------ windows

    def _chay(self, argv, timeout=10, ket_qua=(), bo_qua_loi=False):
        """Runs a tool on the session's display; its output. A tool that fails or
        hangs raises: an empty answer would pass every "no such window" check.
        ket_qua: (exit status, text of its error output) pairs that are an answer,
        not a failure ("" matches only an empty error output). bo_qua_loi: any
        failure gives b"" (screenshots, whose absence no check can take for a pass)."""
        try:
            r = subprocess.run(argv, env=self.env(), capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            if bo_qua_loi:
                return b""
            raise AssertionError("%s did not finish within %gs" % (" ".join(argv), timeout))
        if r.returncode == 0 or bo_qua_loi:
            return r.stdout if r.returncode == 0 else b""
        loi = r.stderr.decode(errors="replace").strip()
        for ma, chu in ket_qua:
            if r.returncode == ma and (chu in loi if chu else not loi):
                return r.stdout
        raise AssertionError("%s failed with status %d: %s" % (" ".join(argv), r.returncode, loi[:500]))

    def cua_so(self, chi_hien=True):
        """Top-level windows titled "Kestrova": [{id, x, y, w, h, hien}]."""
        argv = ["xdotool", "search"] + (["--onlyvisible"] if chi_hien else []) + ["--name", "^Kestrova$"]
        ra = []
        for dong in self._chay(argv, ket_qua=KHONG_THAY + DA_DI).split():
            wid = int(dong)
            tt = self._xwininfo(wid)
            if tt:
                ra.append(tt)
        return ra

    def _xwininfo(self, wid):
        chu = self._chay(["xwininfo", "-id", str(wid)], ket_qua=DA_DI).decode(errors="replace")
        tt = {"id": wid}
        for dong in chu.splitlines():
            dong = dong.strip()
            for khoa, ten in (("Absolute upper-left X:", "x"), ("Absolute upper-left Y:", "y"),
                              ("Width:", "w"), ("Height:", "h")):
                if dong.startswith(khoa):
                    tt[ten] = int(dong.split(":")[1])
            if dong.startswith("Map State:"):
                tt["hien"] = dong.endswith("IsViewable")
        return tt if "w" in tt else None

    def cho_cua_so(self, w, h, timeout=30, hien=True):
        def tim():
            for c in self.cua_so(chi_hien=hien):
                if (c["w"], c["h"]) == (w, h):
                    return c
            return None
        return self.cho(tim, timeout, "a %s window %dx%d titled Kestrova" % ("visible" if hien else "", w, h),
                        buoc=0.2)

    def co_cua_so(self, w, h):
        return any((c["w"], c["h"]) == (w, h) for c in self.cua_so())

    def goi_y_kich_thuoc(self, wid):
        """The minimum size from WM_NORMAL_HINTS, or None."""
        chu = self._chay(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], ket_qua=DA_DI).decode(errors="replace")
        for dong in chu.splitlines():
            if "minimum size:" in dong:
                so = dong.split("minimum size:")[1].split("by")
                return int(so[0]), int(so[1])
        return None

    def chuc_nang_wm(self, wid):
        """The window-manager functions of _MOTIF_WM_HINTS, or None when none are set."""
        chu = self._chay(["xprop", "-id", str(wid), "_MOTIF_WM_HINTS"], ket_qua=DA_DI).decode(errors="replace")
        if "=" not in chu:
            return None
        so = [int(x, 16) for x in chu.split("=")[1].split(",")]
        return so[1] if so[0] & 1 else None

    def cua_so_active(self):
        chu = self._chay(["xdotool", "getactivewindow"], ket_qua=((1, "_NET_ACTIVE_WINDOW"),)).strip()
        return int(chu) if chu else None

    def dong_cua_so(self, wid):
        """Asks the window manager to close the window, as the title bar's button does."""
        self._chay(["wmctrl", "-i", "-c", hex(wid)])

    def phim(self, wid, *phim):
        """Types keys into the window as a user would (XTEST on the focused window;
        toolkits may ignore events sent to a window directly)."""
        self._chay(["xdotool", "windowactivate", "--sync", str(wid)])
        self._chay(["xdotool", "key", "--clearmodifiers", *phim])

    def bam(self, x, y, nut="1", hanh_dong="click"):
        """A user's click (or hanh_dong "mousedown": a press) at (x, y) on the screen. xdotool's "mousemove --sync" waits
        for the pointer to move, forever when it is already there: it moves only if
        it must."""
        o = dict(t.split("=", 1) for t in self._chay(["xdotool", "getmouselocation", "--shell"]).decode().split()
                 if "=" in t)
        if (int(o["X"]), int(o["Y"])) != (x, y):
            self._chay(["xdotool", "mousemove", "--sync", str(x), str(y)])
        self._chay(["xdotool", hanh_dong, nut])

    def mau_diem(self, wid, x, y):
        """The colour (r, g, b) the window shows at (x, y), or None."""
        kenh = ",".join("%%[fx:round(255*p{%d,%d}.%s)]" % (x, y, k) for k in "rgb")
        chu = self._chay(["import", "-window", str(wid), "-format", kenh, "info:"], timeout=20, bo_qua_loi=True)
        try:
            return tuple(int(v) for v in chu.decode().strip().split(","))
        except ValueError:
            return None

    def so_mau(self, wid):
        """How many colours the window shows now (a blank page has one or two)."""
        chu = self._chay(["import", "-window", str(wid), "-format", "%k", "info:"], timeout=20, bo_qua_loi=True).strip()
        return int(chu) if chu.isdigit() else 0

    def cho_ve(self, timeout=5):
        """Waits (at most timeout) until every visible Kestrova window has painted
        something; the engine paints a moment after the page has loaded."""
        han = time.time() + timeout
        while time.time() < han:
            if all(self.so_mau(c["id"]) > 8 for c in self.cua_so()):
                return True
            time.sleep(0.2)
        return False

    def chup(self, ten, cho_ve=True):
        """Screenshot of the whole display, kept under KV_E2E_RA."""
        if cho_ve:
            self.cho_ve()
        self.so_anh += 1
        RA.mkdir(parents=True, exist_ok=True)
        duong = RA / ("%s-%02d-%s.png" % (self.ten, self.so_anh, ten))
        self._chay(["import", "-window", "root", str(duong)], timeout=20, bo_qua_loi=True)
        return duong

    # ------------------------------------------------------------ processes

    def may_chay(self):
        """Live runner processes of this session (their KV_HOME is our data directory)."""
        ra = []
        for ten in os.listdir("/proc"):
            if not ten.isdigit():
                continue
            pid = int(ten)
            lenh = lenh_cua(pid)
            if not any(a.endswith("may-chay/src/index.js") for a in lenh) or not con_song(pid):
                continue
            if moi_truong_cua(pid).get("KV_HOME", "").startswith(str(self.tmp)):
                ra.append(pid)
        return sorted(ra)

    def tien_trinh_web(self):
        """Live web content processes of this session's engine."""
        return [pid for pid in self.tien_trinh_phien()
                if (lenh_cua(pid) or [""])[0].endswith("WebKitWebProcess")]

    def cho_may_chay(self, timeout=30):
        return self.cho(lambda: self.may_chay(), timeout, "a runner process runs")[0]

    def tien_trinh_app(self):
        """Live processes running this session's executable."""
        ra = []
        if self.exe is None:
            return ra
        for ten in os.listdir("/proc"):
            if ten.isdigit():
                pid = int(ten)
                lenh = lenh_cua(pid)
                if lenh and lenh[0] == str(self.exe) and con_song(pid):
                    ra.append(pid)
        return ra


def sao_bundle(dich):
    """A private copy of the built bundle: an update replaces the bundle it runs from."""
    dich = Path(dich)
    dich.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-a", str(APP), str(dich / "Kestrova.app")], check=True)
    return exe_trong(dich / "Kestrova.app")


def ky(tep, khoa=None):
    """Signs a file with minisign (the development key by default); returns the signature text."""
    khoa = khoa or KHOA_DEV / "minisign.key"
    if not Path(khoa).exists():
        raise unittest.SkipTest("no signing key at %s (the default build creates it)" % khoa)
    subprocess.run(["minisign", "-S", "-s", str(khoa), "-m", str(tep), "-t", "thu"], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    return Path(str(tep) + ".minisig").read_text()


def ban_gia(thu_muc, phien_ban, noi_dung):
    """A release of the given bytes, signed with the development key, with its latest.json."""
    thu_muc = Path(thu_muc)
    thu_muc.mkdir(parents=True, exist_ok=True)
    tep = thu_muc / ("Kestrova-%s.tar.gz" % phien_ban)
    tep.write_bytes(noi_dung)
    chu_ky = ky(tep)
    (thu_muc / "latest.json").write_text(json.dumps({
        "version": phien_ban, "notes": "thu", "pub_date": "2025-01-01T00:00:00Z",
        "platforms": {"linux-%s" % os.uname().machine: {"url": TRUNG_TAM + "/tai/" + tep.name,
                                                        "signature": chu_ky}}}))
    return thu_muc


def ban_that():
    """The newer release built by tools/phat-hanh.sh (the e2e fixture), or a skip."""
    moi = phien_ban_ke_tiep(phien_ban_dang_chay())
    try:
        d = json.loads((BAN_MOI_DIR / "latest.json").read_text())
    except (OSError, ValueError):
        d = {}
    tep = BAN_MOI_DIR / ("Kestrova-%s.tar.gz" % moi)
    if d.get("version") != moi or not tep.exists():
        raise AssertionError("no release %s in %s: run the e2e_phat_hanh fixture "
                             "(tools/phat-hanh.sh %s %s %s)" % (moi, BAN_MOI_DIR, moi, BAN_MOI_DIR, TRUNG_TAM))
    return BAN_MOI_DIR, moi, tep


class KiemThuApp(unittest.TestCase):
    """Base class: each test runs in a session of its own."""

    che_do = "normal"
    che_do_trang = "normal"
    releases = None
    tai_giay = 0.0
    co_trung_tam = True

    def setUp(self):
        self.p = PhienThu(self.id())
        self.addCleanup(self._don_dep)
        self.p.bat_man_hinh()
        if self.co_trung_tam:
            self.p.bat_trung_tam(self.che_do, self.releases, self.tai_giay, self.che_do_trang)

    def _that_bai(self):
        """Whether this test (or one of its subtests) has failed so far. The outcome's
        own flag reads true inside a cleanup, so the result's lists are asked."""
        kq = getattr(getattr(self, "_outcome", None), "result", None)
        if kq is None:
            return False
        return any(t is self or getattr(t, "test_case", None) is self for t, _ in kq.failures + kq.errors)

    def _don_dep(self):
        # The application writes no token anywhere, its own output included.
        try:
            ra = (self.p.tmp / "app.log").read_bytes()
        except OSError:
            ra = b""
        self.p.dong(that_bai=self._that_bai())
        self.assertNotIn(b"token-thu", ra, "a token appeared in the application's output")

    def mo_app(self, **kw):
        """Starts the app and waits for the central page's first load."""
        self.p.bat_app(**kw)
        self.p.cho_tai_trang()
        return self.p.app
