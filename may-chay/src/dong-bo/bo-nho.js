'use strict';
// The chunk cache of the last snapshot or download, and the names of kept
// copies under xung-dot/. Methods of DongBo.

const fs = require('node:fs');
const path = require('node:path');
const { dauGio, dauKhoa } = require('./chung');

class CachBoNho {
  // The chunk lists of the last snapshot or download, by path: files whose
  // stat is unchanged are not read again. A cache only; lost, it is rebuilt.
  tepBoNho(id) {
    return path.join(this.goc, `chup-${id}.json`);
  }

  // The chunk names are the profile key's: a cache made under another key
  // (the server gave the profile a new one) would name every unchanged file
  // wrongly and fail each upload, so it is dropped.
  docBoNho(id, khoa) {
    return this.docCaBoNho(id, khoa).tep;
  }

  // Both parts of the cache, read once: the chunk lists (or null), and the
  // packs the last snapshot or download used (pack -> members: small pieces
  // found in one are not packed again; lost, they are packed anew).
  docCaBoNho(id, khoa) {
    let d;
    try {
      d = JSON.parse(fs.readFileSync(this.tepBoNho(id), 'utf8'));
    } catch {
      return { tep: null, goi: {} };
    }
    if (!d || typeof d !== 'object' || d.khoa !== dauKhoa(khoa)) return { tep: null, goi: {} };
    return {
      tep: d.tep && typeof d.tep === 'object' ? d.tep : null,
      goi: d.goi && typeof d.goi === 'object' && !Array.isArray(d.goi) ? d.goi : {},
    };
  }

  ghiBoNho(id, khoa, boNho, goi = {}) {
    const tep = this.tepBoNho(id);
    const tam = `${tep}.${process.pid}.tam`;
    fs.writeFileSync(tam, JSON.stringify({ khoa: dauKhoa(khoa), tep: boNho, goi }), { mode: 0o600 });
    fs.renameSync(tam, tep);
  }

  // The kept copies the journal names that still exist, and new ones: they
  // are reported again at every start, so a kill cannot lose the report.
  daGiu(id, ...moi) {
    const cu = (this.nhatKy.lay(id) || {}).da_giu || [];
    return [...new Set([...cu, ...moi.filter(Boolean)])].filter((p) => fs.existsSync(p));
  }

  // A fresh name under xung-dot/: milliseconds and a random tag, checked.
  tenGiu(tienTo) {
    for (;;) {
      const ms = this.dongHo.bayGio();
      const the = Math.floor(this.ngauNhien() * 0x10000).toString(16).padStart(4, '0');
      const p = path.join(this.thuMucXungDot, `${tienTo}-${dauGio(ms)}${String(ms % 1000).padStart(3, '0')}-${the}`);
      if (!fs.existsSync(p)) return p;
    }
  }
}

module.exports = { CachBoNho };
