"""Restoring a synced profile's old version from the central page's panel,
with two runners and real headless Chromium, on the stand-in's directory
store and on Ceph's S3 gateway."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_dong_bo  # noqa: E402
from test_dong_bo import HS  # noqa: E402
from test_kho_dong_bo import ceph  # noqa: E402


class KhoiPhuc(test_dong_bo.DongBo):
    # The back-and-forth story is test_dong_bo's; this class tells another.
    test_ho_so_qua_lai_giua_hai_may = None

    def bam_bang(self, chon):
        """Clicks an element of the central page's panel, in a page opened on
        machine B (a plain profile), once the element is there."""
        def bam():
            vid = self.api("POST", "/api/viec", {"hanh_dong": "bam", "trang": "chinh", "chon": chon})["id"]
            m = self.cho(lambda: [m for m in self.api("GET", "/api/nhat-ky") if m.get("id") == vid], 10,
                         "the page answers")
            return m[0]["gia-tri"]
        return self.cho(bam, 30, "the panel shows %s" % chon, buoc=0.5)

    def test_khoi_phuc_phien_ban_cu_tu_bang(self):
        a, b = self.a, self.b
        # Versions 1, 2, 3 from A: the cookie is set at 2 and changed at 3.
        for nhan, dat in (("a1", "mot"), ("a2", "hai"), ("a3", "ba")):
            kq, _ = self.mo(a, nhan, dat=dat)
            self.assertTrue(kq["ok"], kq)
            self.dong(a)
        self.assertEqual(self.kho_ho_so()["phien_ban"], 3)
        # The panel (its node is A) restores version 2.
        kq = self.viec(b, {"loai": "mo", "ho_so": "hs-bang", "an": True, "dia_chi": self.goc + "/"})
        self.assertTrue(kq["ok"], kq)
        try:
            self.bam_bang('#bang-ho-so tr[data-lich-su="%s"] span[data-phien-ban="2"] button' % HS)
            self.cho(lambda: self.kho_ho_so().get("phien_ban") == 4, 60, "the restore commits version 4")
            self.cho(lambda: "thue" not in self.kho_ho_so(), 20, "A gives the lease back after the restore")
            # The job's result goes out after the lease is given back.
            ket_qua = self.cho(lambda: [k for k in self.api("GET", "/api/may-chay/ket-qua").values()
                                        if (k.get("ket_qua") or {}).get("tu_phien_ban") == 2], 20, "the restore's result")
            self.assertEqual([(k["ok"], k["nut"], k["ket_qua"]["phien_ban"]) for k in ket_qua], [(True, "may-a", 4)])
            # The panel shows the new version as the latest.
            self.bam_bang('#bang-ho-so tr[data-lich-su="%s"] span[data-phien-ban="4"]' % HS)
        finally:
            self.viec(b, {"loai": "dong", "ho_so": "hs-bang"})
        # On the other machine, the cookie of version 2 is back.
        kq, cookie = self.mo(b, "b1")
        self.assertTrue(kq["ok"], kq)
        self.assertIn("kv=hai", cookie)
        self.assertNotIn("kv=ba", cookie)
        self.dong(b)
        lich_su = self.api("GET", "/api/ho-so/%s/lich-su" % HS)["ban"]
        self.assertEqual([v["phien_ban"] for v in lich_su][-4:], [4, 3, 2, 1])
        self.assertEqual({v["nut"] for v in lich_su if v["phien_ban"] <= 4}, {"may-a"})


@unittest.skipUnless(ceph(), "needs a Ceph gateway (KV_CEPH, scripts/ceph.sh)")
class KhoiPhucS3(KhoiPhuc):
    """The same, with the chunks in Ceph's S3 gateway."""
    S3 = ceph()


if __name__ == "__main__":
    unittest.main()
