'use strict';
// Seeded randomness for the simulation: one stream per seed, and streams of
// their own for parts whose draws must not shift when another part draws more.

const crypto = require('node:crypto');

class NgauNhien {
  constructor(hat) {
    const h = crypto.createHash('sha256').update(String(hat)).digest();
    this.s = [h.readUInt32LE(0), h.readUInt32LE(4), h.readUInt32LE(8), h.readUInt32LE(12)];
    if (this.s.every((x) => x === 0)) this.s[0] = 1;
  }

  // xoshiro128**
  u32() {
    const s = this.s;
    const ra = Math.imul(((Math.imul(s[1], 5) << 7) | (Math.imul(s[1], 5) >>> 25)), 9) >>> 0;
    const t = s[1] << 9;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 11) | (s[3] >>> 21);
    return ra;
  }

  so() { return this.u32() / 4294967296; }
  nguyen(n) { return Math.floor(this.so() * n); }
  khoang(a, b) { return a + this.nguyen(b - a + 1); }
  co(p) { return this.so() < p; }
  chon(ds) { return ds[this.nguyen(ds.length)]; }

  // By weight: [[value, weight], ...]
  theoTrongSo(ds) {
    let tong = 0;
    for (const [, w] of ds) tong += w;
    let x = this.so() * tong;
    for (const [v, w] of ds) {
      if ((x -= w) < 0) return v;
    }
    return ds[ds.length - 1][0];
  }

  bytes(n) {
    const b = Buffer.allocUnsafe(n);
    for (let i = 0; i < n; i += 4) {
      const x = this.u32();
      for (let j = 0; j < 4 && i + j < n; j++) b[i + j] = (x >>> (8 * j)) & 0xff;
    }
    return b;
  }

  con(nhan) { return new NgauNhien(`${this.u32()}:${nhan}`); }
}

module.exports = { NgauNhien };
