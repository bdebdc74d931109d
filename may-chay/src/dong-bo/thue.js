'use strict';
// The lease: taken before the browser starts, renewed while it runs, given
// back after the upload. Methods of DongBo.

const { taoKhoa } = require('../ma-hoa');

class CachThue {
  // Takes the lease (between sessions: no browser runs on the profile). A
  // lease id we held and lost is not sent again.
  async layThue(id) {
    const cu = this.thue.get(id);
    let d;
    const hoi = this.dongHo.bayGio();
    try {
      d = await this.kho.thue(id, cu && !cu.mat ? cu.ma : undefined);
    } catch (e) {
      if (!cu || cu.mat || e.ma !== 409 || (e.than && e.than.ly_do === 'dang-mo')) throw e;
      cu.mat = true;
      d = await this.kho.thue(id, undefined);
    }
    this.sau('thue');
    const khoa = taoKhoa(Buffer.from(String(d.khoa), 'base64'));
    const ttl = Number(d.ttl) > 0 ? Number(d.ttl) : 30;
    if (cu) this.dongHo.huyLap(cu.hen);
    // xacNhan: when the last request the server kept it for was sent.
    const t = { ma: String(d.ma), khoa, ttl, phienBanTrungTam: d.phien_ban, mat: false, xacNhan: hoi };
    // Renewed three times per TTL, so one lost renewal does not lose the lease.
    // A renewal refused, or answered with another lease id (ours had lapsed
    // and a new one was made), means the lease was lost meanwhile: reported,
    // never adopted; the close then meets the conflict rules.
    const mat = (loi) => {
      if (t.mat) return;
      t.mat = true;
      this.dongHo.huyLap(t.hen);
      this.bao(id, { giai_doan: 'mat-thue', xong: 0, tong: 0, loi }, true);
    };
    t.hen = this.dongHo.lap(() => {
      if (t.mat) return;
      const luc = this.dongHo.bayGio();
      this.kho.thue(id, t.ma).then((r) => {
        this.sau('thue');
        if (String(r.ma) !== t.ma) mat('trung tam cap ma thue moi: thue cu da mat');
        else t.xacNhan = Math.max(t.xacNhan, luc);
      }, (e) => {
        if (e.ma === 409) mat(e.message);
      }).catch(() => {});  // a step hook that throws here stops nothing else
    }, Math.max(200, (ttl * 1000) / 3));
    this.thue.set(id, t);
    return t;
  }

  // The lease gone on the server's side (given back with a commit).
  boThue(id) {
    const t = this.thue.get(id);
    if (!t) return;
    t.mat = true;  // a renewal still under way is refused now: not a loss to report
    this.dongHo.huyLap(t.hen);
    this.thue.delete(id);
  }

  async traThue(id) {
    const t = this.thue.get(id);
    if (!t) return;
    this.dongHo.huyLap(t.hen);
    this.thue.delete(id);
    try {
      await this.kho.tra(id, t.ma);
      this.sau('tra');
    } catch {
      // it expires by itself
    }
  }
}

module.exports = { CachThue };
