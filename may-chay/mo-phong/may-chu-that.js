'use strict';
// The stand-in central server's own sync store (tools/trung_tam), in place
// of the in-memory one: the same face the scenario uses (calls, the store
// behind signed addresses, collections, what the checks look at), each a
// request to cau-trung-tam.py over a pair of FIFOs, answered before the call
// returns, on the simulation's clock. One Python process per thread, a
// fresh store per seed.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

let cau = null;

function moCau() {
  if (cau) return cau;
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cau-'));
  const vao = path.join(d, 'vao');
  const ra = path.join(d, 'ra');
  execFileSync('mkfifo', [vao, ra]);
  const con = spawn('python3', [path.join(__dirname, 'cau-trung-tam.py'), vao, ra], { stdio: ['ignore', 'inherit', 'inherit'] });
  con.unref();
  // Both ends open the request FIFO first, then the answer one.
  const fdVao = fs.openSync(vao, 'w');
  const fdRa = fs.openSync(ra, 'r');
  const xong = () => {
    try {
      con.kill('SIGKILL');
    } catch {
      // gone
    }
    fs.rmSync(d, { recursive: true, force: true });
  };
  process.once('exit', xong);
  let du = '';
  cau = (d2) => {
    fs.writeSync(fdVao, `${JSON.stringify(d2)}\n`);
    for (;;) {
      const i = du.indexOf('\n');
      if (i >= 0) {
        const dong = du.slice(0, i);
        du = du.slice(i + 1);
        const kq = JSON.parse(dong);
        if (kq.loi) throw new Error(`trung tam that: ${kq.loi}`);
        return kq.ok;
      }
      const b = Buffer.alloc(1 << 20);
      const n = fs.readSync(fdRa, b, 0, b.length, null);
      if (n === 0) throw new Error('trung tam that da dung');
      du += b.toString('utf8', 0, n);
    }
  };
  return cau;
}

class MayChuThat {
  constructor({ bayGio, ttl, giuBan, giuNgayMs, anHanMs, hat, thuMuc }) {
    this.bayGio = bayGio;
    this.ttl = ttl;
    this.thuMuc = thuMuc;
    this.ghi = [];
    this.goi = moCau();
    this.goi({ lam_cau: 'moi', thu_muc: thuMuc, ttl, giu_ban: giuBan, giu_ngay_ms: giuNgayMs, an_han_ms: anHanMs, hat });
    const may = this;
    // The chunks stored, as the checks look at them: `${id}/${name}` -> { ban }.
    this.khuc = {
      keys: () => may.goi({ lam_cau: 'khuc' })[Symbol.iterator](),
      has: (k) => fs.existsSync(may.duongKhuc(k)),
      get: (k) => {
        try {
          return { ban: fs.readFileSync(may.duongKhuc(k)) };
        } catch {
          return undefined;
        }
      },
      delete: (k) => may.goi({ lam_cau: 'xoa_khuc', khoa: k }),
    };
  }

  duongKhuc(k) {
    return path.join(this.thuMuc, 'khuc', k);
  }

  api(lam, than) {
    if (Array.isArray(than.kemBan)) {
      const { kemBan, ...khac } = than;
      than = { ...khac, kem_ban: kemBan.map(([k, b]) => [k, Buffer.from(b).toString('base64')]) };
    }
    return this.goi({ lam_cau: 'api', bay_gio: this.bayGio(), lam, than });
  }

  kho(method, url, than) {
    const [st, b] = this.goi({ lam_cau: 'kho', bay_gio: this.bayGio(), method, url,
      than: than ? Buffer.from(than).toString('base64') : '' });
    return [st, Buffer.from(b, 'base64')];
  }

  don() {
    const r = this.goi({ lam_cau: 'don', bay_gio: this.bayGio() });
    return { ban_xoa: r.ban_xoa, khuc_xoa: r.khuc_xoa, khuc_giu: r.khuc_giu };
  }

  hs(id) {
    const d = this.goi({ lam_cau: 'hs', bay_gio: this.bayGio(), ho_so: id });
    const may = this;
    return {
      khoaGoc: Buffer.from(d.khoa, 'base64'),
      ban: d.ban,
      get thue() { return d.thue; },
      // Only ever set to null: the lease dropped (a server that lost it).
      set thue(v) {
        if (v === null) may.goi({ lam_cau: 'bo_thue', ho_so: id });
      },
    };
  }

  moiNhat(id) {
    const b = this.hs(id).ban;
    return b.length ? b[b.length - 1] : null;
  }

  chuThue(id) {
    const t = this.hs(id).thue;
    return t && t.het > this.bayGio() ? t : null;
  }
}

module.exports = { MayChuThat };
