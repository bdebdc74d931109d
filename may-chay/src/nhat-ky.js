'use strict';
// A small journal under KV_HOME that survives a kill or a power cut: the
// whole record set is written to a temporary file, flushed, then renamed over
// the old one, so a reader finds either the old or the new set, never a torn one.

const fs = require('node:fs');
const path = require('node:path');
const { ghiHetSync, taoThuMucBen } = require('./ghi-du');

class NhatKy {
  constructor(tep) {
    this.tep = tep;
    this.muc = this.docTuDia();
  }

  docTuDia() {
    try {
      const d = JSON.parse(fs.readFileSync(this.tep, 'utf8'));
      if (d && typeof d === 'object' && !Array.isArray(d)) return d;
    } catch {
      // none yet, or unreadable: start empty (a torn file cannot occur)
    }
    return {};
  }

  lay(khoa) {
    return this.muc[khoa];
  }

  cac() {
    return Object.entries(this.muc);
  }

  // Sets (or with null removes) one record and writes the set out. When the
  // write fails, the record stays as the disk has it, and the error is thrown.
  dat(khoa, giaTri) {
    const co = Object.prototype.hasOwnProperty.call(this.muc, khoa);
    const cu = this.muc[khoa];
    if (giaTri === null || giaTri === undefined) delete this.muc[khoa];
    else this.muc[khoa] = giaTri;
    try {
      this.ghi();
    } catch (e) {
      if (co) this.muc[khoa] = cu;
      else delete this.muc[khoa];
      throw e;
    }
  }

  ghi() {
    const thuMuc = path.dirname(this.tep);
    taoThuMucBen(thuMuc);
    const tam = `${this.tep}.${process.pid}.tam`;
    const fd = fs.openSync(tam, 'w', 0o600);
    try {
      try {
        ghiHetSync(fd, JSON.stringify(this.muc));
        fs.fsyncSync(fd);
      } finally {
        fs.closeSync(fd);
      }
      fs.renameSync(tam, this.tep);
    } catch (e) {
      // A short or unflushed set never takes the good one's place.
      fs.rmSync(tam, { force: true });
      throw e;
    }
    // The rename itself must reach the disk too.
    const fdThuMuc = fs.openSync(thuMuc, 'r');
    try {
      fs.fsyncSync(fdThuMuc);
    } finally {
      fs.closeSync(fdThuMuc);
    }
  }
}

module.exports = { NhatKy };
