"""The update endpoint and its archives: the modes a test switches between,
Semantic Versioning order, and the answers to /update/... and /tai/...."""
import base64
import json
import os
import re
import time
import urllib.parse

CHE_DO = ("normal", "204", "500", "slow", "badsig", "badarchive", "nosig", "notjson",
          "toplevel", "always", "missing", "badpatch", "slowpatch")

MO_TA_CHE_DO = {
    "normal": "204 unless latest.json offers a newer version",
    "204": "always 204",
    "500": "always 500",
    "slow": "wait 'cho' seconds, then as normal",
    "badsig": "as normal, with a signature that does not verify",
    "badarchive": "as normal, but the archive is served with one byte changed",
    "nosig": "as normal, without the signature",
    "notjson": "200 with a body that is not JSON",
    "toplevel": "as normal, url/signature at top level instead of platforms",
    "always": "latest.json even when it is not newer",
    "missing": "as normal, but the archive answers 404",
    "badpatch": "as normal, but every patch-set object is served with one byte changed",
    "slowpatch": "as normal, but patch-set files send a few bytes, then nothing for 'cho' seconds",
}


# ---------------------------------------------------------------- versions

_SEMVER = re.compile(r"^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$")


def khoa_phien_ban(v):
    """Sort key in Semantic Versioning precedence; None for a non-version."""
    m = _SEMVER.match(v.strip())
    if not m:
        return None
    loi = tuple(int(x) for x in m.group(1, 2, 3))
    truoc = m.group(4)
    if truoc is None:
        return (loi, 1, ())
    phan = []
    for p in truoc.split("."):
        phan.append((0, int(p), "") if p.isdigit() else (1, 0, p))
    return (loi, 0, tuple(phan))


def moi_hon(a, b):
    ka, kb = khoa_phien_ban(a), khoa_phien_ban(b)
    return ka is not None and kb is not None and ka > kb


# ---------------------------------------------------------------- signatures and archives

def chu_ky_hong(chu_ky):
    """The same signature text with one byte of the Ed25519 signature flipped;
    key id and comments stay, so only the signature check can catch it."""
    dong = chu_ky.split("\n")
    for i, d in enumerate(dong):
        if d and not d.startswith(("untrusted comment:", "trusted comment:")):
            raw = bytearray(base64.b64decode(d))
            raw[20] ^= 0x01
            dong[i] = base64.b64encode(bytes(raw)).decode()
            break
    return "\n".join(dong)


def doc_ban_moi(releases):
    if not releases:
        return None
    try:
        with open(os.path.join(releases, "latest.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class CapNhat:
    """Handler part for the update endpoint; mixed into the request handler."""

    def _get_cap_nhat(self, duong, hoi):
        tt = self.tt
        if duong == "/api/thu/cap-nhat":
            with tt.lock:
                self._json({"mode": tt.che_do, "cho": tt.cho, "tai_giay": tt.tai_giay,
                            "releases": tt.releases, "yeu_cau": list(tt.yeu_cau_cap_nhat),
                            "tai": list(tt.tai), "che_do_co": MO_TA_CHE_DO})
        elif duong.startswith("/update/"):
            self._cap_nhat(duong)
        elif duong.startswith("/tai/"):
            self._tai(duong[len("/tai/"):])
        else:
            return False
        return True

    def _post_cap_nhat(self, duong, than):
        if duong == "/api/thu/cap-nhat":
            self._doi_che_do(than)
            return True
        return False

    def _doi_che_do(self, than):
        tt = self.tt
        che_do = than.get("mode")
        if che_do is not None and che_do not in CHE_DO:
            return self._json({"loi": "che do la", "che_do_co": list(CHE_DO)}, 400)
        with tt.lock:
            if che_do is not None:
                tt.che_do = che_do
            if "cho" in than:
                tt.cho = float(than["cho"])
            if "tai_giay" in than:
                tt.tai_giay = float(than["tai_giay"])
            if "releases" in than:
                tt.releases = than["releases"]
            if than.get("xoa_nhat_ky"):
                tt.yeu_cau_cap_nhat.clear()
                tt.tai.clear()
            return self._json({"mode": tt.che_do, "cho": tt.cho, "tai_giay": tt.tai_giay, "releases": tt.releases})

    def _cap_nhat(self, duong):
        tt = self.tt
        phan = duong.split("/")
        if len(phan) != 5:
            return self._json({"loi": "can /update/<target>/<arch>/<version>"}, 404)
        _, _, target, arch, ban = phan
        ban = urllib.parse.unquote(ban)
        with tt.lock:
            che_do, cho, releases = tt.che_do, tt.cho, tt.releases
            ghi = {"luc": time.time(), "duong_dan": duong, "target": target, "arch": arch, "version": ban,
                   "accept": self.headers.get("Accept"), "user_agent": self.headers.get("User-Agent"),
                   "che_do": che_do}
            tt.yeu_cau_cap_nhat.append(ghi)
        ma, gia_tri = self._tra_loi_cap_nhat(che_do, cho, releases, target, arch, ban)
        ghi["ma"] = ma
        if ma == 204:
            return self._gui(204)
        if isinstance(gia_tri, bytes):
            return self._gui(ma, gia_tri, "text/plain")
        self._json(gia_tri, ma)

    def _tra_loi_cap_nhat(self, che_do, cho, releases, target, arch, ban):
        if che_do == "204":
            return 204, None
        if che_do == "500":
            return 500, b"loi may chu"
        if che_do == "notjson":
            return 200, b"xin chao, day khong phai JSON"
        if che_do == "slow":
            time.sleep(cho)
        moi = doc_ban_moi(releases)
        if moi is None:
            return 204, None
        if che_do != "always" and not moi_hon(str(moi.get("version", "")), ban):
            return 204, None
        moi = json.loads(json.dumps(moi))
        nen_tang = moi.get("platforms", {}).get("%s-%s" % (target, arch))
        if nen_tang is None and "url" not in moi:
            return 204, None  # nothing built for this platform
        if nen_tang is not None:
            # Only the patch set for the asking version travels.
            va = nen_tang.pop("patches", None)
            if isinstance(va, dict) and isinstance(va.get(ban), dict):
                nen_tang["patch"] = va[ban]
        if che_do == "badsig" and nen_tang and "signature" in nen_tang:
            nen_tang["signature"] = chu_ky_hong(nen_tang["signature"])
        if che_do == "nosig" and nen_tang:
            nen_tang.pop("signature", None)
        if che_do == "toplevel" and nen_tang:
            moi.pop("platforms")
            moi.update(nen_tang)
        return 200, moi

    def _tai(self, ten):
        tt = self.tt
        with tt.lock:
            che_do, releases, tai_giay = tt.che_do, tt.releases, tt.tai_giay
            ghi = {"luc_bat_dau": time.time(), "tep": ten, "byte": 0, "xong": False}
            tt.tai.append(ghi)
        # Plain names only, in the archive directory or its patch sets' "va/": that is all
        # this path may reach.
        la_va = ten.startswith("va/")
        ten_that = ten[3:] if la_va else ten
        if che_do == "missing" and not la_va:
            ten_that = ""
        if (not releases or not ten_that or "/" in ten_that or ten_that.startswith(".")
                or not os.path.isfile(os.path.join(releases, "va" if la_va else "", ten_that))):
            ghi["ma"] = 404
            return self._json({"loi": "khong co tep"}, 404)
        with open(os.path.join(releases, "va" if la_va else "", ten_that), "rb") as f:
            du_lieu = bytearray(f.read())
        if che_do == "badarchive" and du_lieu and not la_va:
            du_lieu[len(du_lieu) // 2] ^= 0xFF
        if che_do == "badpatch" and la_va and not ten_that.startswith("Kestrova-") and du_lieu:
            du_lieu[len(du_lieu) // 2] ^= 0xFF
        if che_do == "slowpatch" and la_va:
            ghi["ma"] = 200
            self.send_response(200)
            self.send_header("Content-Length", str(len(du_lieu)))
            self.end_headers()
            try:
                self.wfile.write(du_lieu[:16])
                self.wfile.flush()
                time.sleep(self.tt.cho)
            except (BrokenPipeError, ConnectionResetError):
                pass
            ghi["dut"] = True
            return
        ghi["ma"] = 200
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(len(du_lieu)))
        self.end_headers()
        # Sent in slices so a test can watch (and interrupt) a slow download.
        # Patch-set files are small: finer slices, so that they too can be slowed.
        lat = 4 * 1024 if la_va else 64 * 1024
        so_lat = max(1, (len(du_lieu) + lat - 1) // lat)
        nghi = tai_giay / so_lat if tai_giay > 0 else 0
        try:
            for i in range(0, len(du_lieu), lat):
                if nghi and i:
                    time.sleep(nghi)
                self.wfile.write(du_lieu[i:i + lat])
                ghi["byte"] += len(du_lieu[i:i + lat])
            self.wfile.flush()
            ghi["xong"] = True
        except (BrokenPipeError, ConnectionResetError):
            ghi["dut"] = True
        ghi["luc_xong"] = time.time()
