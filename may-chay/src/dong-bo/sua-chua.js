'use strict';
// Conflicts and repair: a local copy moved aside when both sides changed,
// and what a kill cut short finished forward at the next start. Methods of
// DongBo.

const fs = require('node:fs');
const path = require('node:path');
const { soNguyen, doiTen } = require('./chung');

class CachSuaChua {
  // What a kill cut short, finished forward: a swap (its staged copy goes in
  // place, the old copy to xung-dot/, never deleted), a conflict move.
  khoiPhuc(id, thuMuc) {
    let rec = this.nhatKy.lay(id);
    if (rec && rec.doi_cho) {
      const { cu, moi, phien_ban: phienBan, dau, ban_giu: banGiu } = rec.doi_cho;
      fs.rmSync(this.tepBoNho(id), { force: true });
      const giu = [];
      fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
      if (moi && fs.existsSync(moi)) {
        if (fs.existsSync(thuMuc)) {
          const ra = cu && !fs.existsSync(cu) ? cu : this.tenGiu(`${id}-con-sot`);
          doiTen(thuMuc, ra);
          if (ra !== cu) giu.push(ra);
          this.sau('khoi-phuc:cu-ra');
        }
        fs.mkdirSync(path.dirname(thuMuc), { recursive: true, mode: 0o700 });
        doiTen(moi, thuMuc);
        this.sau('khoi-phuc:moi-vao');
      }
      if (cu && fs.existsSync(cu)) {
        const den = banGiu && !fs.existsSync(banGiu) ? banGiu : this.tenGiu(`${id}-ban-truoc-phien-ban-${phienBan}`);
        doiTen(cu, den);
        giu.push(den);
        this.sau('khoi-phuc:cu-giu');
      }
      // Kept before the kill, perhaps not yet reported.
      if (banGiu && fs.existsSync(banGiu) && !giu.includes(banGiu)) giu.push(banGiu);
      // The staging directory, empty now (rmdir removes nothing else).
      try {
        if (moi) fs.rmdirSync(path.dirname(moi));
      } catch {
        // not empty, or gone: the start's sweep sees to it
      }
      const { doi_cho: _, ...conLai } = rec;
      // A record from before the swap's intent carried its version: the
      // copy in place is then downloaded again at the next open.
      const moiRec = soNguyen(phienBan) ? { ...conLai, phien_ban: phienBan, cho_tai_len: false, dau }
        : { ...conLai, phien_ban: 0, dau: undefined };
      moiRec.da_giu = this.daGiu(id, ...giu);
      this.nhatKy.dat(id, moiRec);
      this.sau('khoi-phuc:nhat-ky');
      for (const p of giu) this.bao(id, { giai_doan: 'khoi-phuc', xong: 0, tong: 0, ban_giu: p }, true);
      rec = moiRec;
    }
    if (rec && rec.xung_dot_dang) {
      const x = rec.xung_dot_dang;
      if (fs.existsSync(thuMuc) && !fs.existsSync(x.ban_may.ban_sao)) {
        fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
        doiTen(thuMuc, x.ban_may.ban_sao);
        this.sau('khoi-phuc:xung-dot');
      }
      this.ketThucXungDot(id, x, 'khoi-phuc:xung-dot-nhat-ky');
    }
  }

  // At start only (no download runs then): staging directories a kill left
  // behind and no journaled swap names are moved aside and reported.
  gomConSot() {
    const tam = path.join(this.goc, 'tam');
    let ten = [];
    try {
      ten = fs.readdirSync(tam);
    } catch {
      return;
    }
    for (const t of ten) {
      const id = t.replace(/-[^-]{6}(\.cu)?$/, '');
      fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
      const den = this.tenGiu(`${id}-con-sot`);
      // Journaled first, so a kill after the move still has it reported.
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), da_giu: [...this.daGiu(id), den] });
      this.sau('khoi-phuc:tam-nhat-ky');
      doiTen(path.join(tam, t), den);
      this.sau('khoi-phuc:tam-giu');
      this.bao(id, { giai_doan: 'khoi-phuc', xong: 0, tong: 0, ban_giu: den }, true);
    }
  }

  // Our copy and the server's newest both changed since the common version:
  // ours moves aside under a name that says so, nothing is opened over it.
  // The move is journaled before it is made; a kill in between is finished
  // by khoiPhuc.
  xungDot(id, thuMuc, { goc, trung_tam: trungTam }) {
    const banSao = this.tenGiu(`${id}-tu-phien-ban-${goc}`);
    const xungDot = { ban_may: { goc, ban_sao: banSao }, ban_trung_tam: { phien_ban: trungTam },
      luc: this.dongHo.bayGio() };
    this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), cho_tai_len: false, xung_dot_dang: xungDot });
    this.sau('xung-dot:y-dinh');
    fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
    if (fs.existsSync(thuMuc)) doiTen(thuMuc, banSao);
    this.sau('xung-dot:doi-ten');
    this.ketThucXungDot(id, xungDot, 'xung-dot:nhat-ky');
    return xungDot;
  }

  ketThucXungDot(id, xungDot, buoc) {
    fs.rmSync(this.tepBoNho(id), { force: true });
    const { xung_dot_dang: _, ...rec } = this.nhatKy.lay(id) || {};
    // The version stays: the next open downloads (the directory is gone),
    // and never below it.
    this.nhatKy.dat(id, { ...rec, cho_tai_len: false, xung_dot: xungDot });
    this.sau(buoc);
    this.bao(id, { giai_doan: 'xung-dot', xong: 0, tong: 0 }, true);
    this.emit('xung-dot', id, xungDot);
  }
}

module.exports = { CachSuaChua };
