"""Build presets: a product build cannot be configured with test settings."""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from khung_thu import NGUON


def cau_hinh(build, *them):
    return subprocess.run(["cmake", "--preset", "release", "-B", str(build), *them], cwd=NGUON, capture_output=True,
                          text=True, timeout=300)


class BanPhatHanh(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kv-preset-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.tmp)])
        pub, key = self.tmp / "k.pub", self.tmp / "k.key"
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True, capture_output=True)
        self.khoa = subprocess.run(["base64", "-w0", str(pub)], capture_output=True, text=True).stdout
        dev = NGUON / ".dev-key" / "minisign.pub"
        self.khoa_dev = subprocess.run(["base64", "-w0", str(dev)], capture_output=True, text=True).stdout \
            if dev.exists() else None

    def test_thieu_hoac_sai_thi_tu_choi(self):
        cases = [
            ("nothing given", [], "TRUNG_TAM_MAC_DINH is missing"),
            ("no key", ["-DTRUNG_TAM_MAC_DINH=https://kestrova.example"], "KHOA_CONG_KHAI is missing"),
            ("no origin", ["-DKHOA_CONG_KHAI=" + self.khoa], "TRUNG_TAM_MAC_DINH is missing"),
            ("loopback test server", ["-DTRUNG_TAM_MAC_DINH=http://127.0.0.1:47831", "-DKHOA_CONG_KHAI=" + self.khoa],
             "must be an https:// origin"),
            ("test hooks", ["-DTRUNG_TAM_MAC_DINH=https://kestrova.example", "-DKHOA_CONG_KHAI=" + self.khoa,
                            "-DKV_BAN_THU=ON"], "KV_BAN_THU"),
        ]
        if self.khoa_dev:
            cases.append(("development key", ["-DTRUNG_TAM_MAC_DINH=https://kestrova.example",
                                              "-DKHOA_CONG_KHAI=" + self.khoa_dev], "the development key"))
        for ten, them, loi in cases:
            with self.subTest(ten):
                build = self.tmp / ten.replace(" ", "-")
                r = cau_hinh(build, *them)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(loi, r.stderr)

    def test_du_hai_thiet_dat_thi_cau_hinh_duoc(self):
        build = self.tmp / "ok"
        r = cau_hinh(build, "-DTRUNG_TAM_MAC_DINH=https://kestrova.example/", "-DKHOA_CONG_KHAI=" + self.khoa)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        cache = (build / "CMakeCache.txt").read_text()
        self.assertIn("KV_BAN_THU:BOOL=OFF", cache)
        self.assertIn('"url": "https://kestrova.example/"', (build / "ung-dung.json").read_text())


if __name__ == "__main__":
    unittest.main()
