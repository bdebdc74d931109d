'use strict';
// A restore: an old version committed again as the latest, then opened.
// Methods of DongBo.

const { LAT_GOI, LoiDongBo, niemManifest, thongKe, manifestHopLe, lat } = require('./chung');
const { doiTuongCua } = require('./goi');

class CachKhoiPhucBan {
  // Makes version phienBan the latest again: a new version with its
  // content, committed on the latest like any commit (the versions in
  // between stay in the history), then the local copy follows as at an open,
  // one that differs from what was last synced here kept aside. The
  // profile's browser must not be running.
  async khoiPhucBan(id, thuMuc, phienBan) {
    // What a pending upload would have sent is kept aside by the download below.
    await this.tiepQuan(id, thuMuc);
    let banGiu = null;
    let xong = false;
    const nghe = (hs, t) => { if (hs === id && t.giai_doan === 'xong' && t.ban_giu) banGiu = t.ban_giu; };
    this.on('tien-do', nghe);
    try {
      this.bao(id, { giai_doan: 'khoi-phuc-ban', xong: 0, tong: 0 }, true);
      const { khoa, ma } = this.thue.get(id);
      let cu;
      try {
        cu = await this.kho.banSo(id, phienBan);
      } catch (e) {
        if (e.ma === 404) throw new LoiDongBo(`khong co phien ban ${phienBan} tren trung tam`);
        throw e;
      }
      // A stale or replayed answer may carry another version whole: it
      // decrypts as that one, and would be restored in its place.
      if (Number(cu.phien_ban) !== phienBan) {
        throw new LoiDongBo(`trung tam tra phien ban ${cu.phien_ban} thay vi phien ban ${phienBan}`);
      }
      const chu = this.moManifest(id, khoa, cu);
      if (chu === null) throw new LoiDongBo(`manifest phien ban ${phienBan} hong (khong giai ma duoc)`);
      let manifest;
      try {
        manifest = JSON.parse(chu);
      } catch {
        manifest = null;
      }
      if (!manifestHopLe(manifest)) throw new LoiDongBo(`manifest phien ban ${phienBan} sai dang`);
      // Sealed again for the version it becomes.
      const goi = niemManifest(khoa, chu, id, cu.moi_nhat + 1).toString('base64');
      const khuc = [...doiTuongCua(manifest).keys()];
      // Asked about first: a chunk the store reports present is kept through
      // the grace, so a collection before the commit cannot take it.
      for (const phan of lat(khuc, LAT_GOI)) {
        const d = await this.kho.can(id, ma, phan);
        if ((d.thieu || []).length > 0) {
          throw new LoiDongBo(`khong khoi phuc duoc phien ban ${phienBan}: trung tam khong con ${d.thieu.length} khuc cua no`);
        }
      }
      let kq;
      try {
        kq = await this.kho.chot(id, ma, cu.moi_nhat, goi, khuc, thongKe(manifest));
      } catch (e) {
        throw new LoiDongBo(`khong khoi phuc duoc phien ban ${phienBan}: ${e.message}`);
      }
      await this.taiVe(id, thuMuc, { phien_ban: kq.phien_ban, manifest: goi });
      xong = true;
      return { phien_ban: kq.phien_ban, tu_phien_ban: phienBan, ...(banGiu ? { ban_giu: banGiu } : {}) };
    } catch (e) {
      this.bao(id, { giai_doan: 'loi', xong: 0, tong: 0, loi: e.message }, true);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`khoi phuc ho so loi: ${e.message}`);
    } finally {
      this.off('tien-do', nghe);
      await this.traThue(id);
      // Failed: changes the takeover stopped go up as they would have.
      if (!xong) this.tiepTucTaiLen(id, thuMuc);
    }
  }
}

module.exports = { CachKhoiPhucBan };
