'use strict';
// Content-defined chunking (FastCDC-style gear hash with normalised masks,
// chunks of 512 KiB on average: a 1 MB change then moves about 2 MB):
// cut points depend on the bytes around them, not on offsets, so an insertion
// near the start of a large file moves one or two chunks and leaves the rest
// with the same content and the same names.

const fs = require('node:fs');

const KHUC = {
  nhoNhat: 128 * 1024,
  trungBinh: 512 * 1024,
  lonNhat: 2 * 1024 * 1024,
};

// 256 fixed pseudo-random 32-bit values (xorshift32 from a fixed seed): the
// table must be the same on every machine or no chunk would ever match.
const GEAR = (() => {
  const t = new Int32Array(256);
  let x = 0x9e3779b9;
  for (let i = 0; i < 256; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    t[i] = x;
  }
  return t;
})();

// The hash shifts left, so only its high bits depend on a wide window of
// bytes; the masks take their bits from the top. Before the average size a
// harder mask (2 more bits), after it an easier one (2 fewer): sizes cluster
// around the average.
// Kept as int32 (like the hash) so the hot loop stays in small integers.
function mat(soBit) {
  return (((2 ** soBit) - 1) * 2 ** (32 - soBit)) | 0;
}

function taoMat(trungBinh) {
  const bit = Math.round(Math.log2(trungBinh));
  return { kho: mat(bit + 2), de: mat(bit - 2) };
}

// A cutter fed with successive buffers; calls ra(len) for every chunk ended.
// State carries over buffer boundaries, so how a file is read does not change
// where it is cut.
class Cat {
  constructor(co = KHUC) {
    this.co = co;
    this.m = taoMat(co.trungBinh);
    this.h = 0;
    this.dai = 0; // bytes in the chunk being built
  }

  // Returns the lengths of the chunks ended within buf (the last one may
  // continue into the next buffer).
  an(buf) {
    const ra = [];
    const { nhoNhat, trungBinh, lonNhat } = this.co;
    const { kho, de } = this.m;
    let h = this.h;
    let dai = this.dai;
    let i = 0;
    const n = buf.length;
    while (i < n) {
      if (dai < nhoNhat) {
        // No cut is allowed before the minimum: skip, the hash restarts there.
        const bo = Math.min(nhoNhat - dai, n - i);
        i += bo;
        dai += bo;
        h = 0;
        continue;
      }
      // Two tight loops, one per mask; j is where the cut falls, -1 if none.
      let j = -1;
      const batDau = i - dai;  // where this chunk began, relative to buf
      if (dai < trungBinh) {
        const het = Math.min(n, batDau + trungBinh);
        for (; i < het; i++) {
          h = ((h << 1) + GEAR[buf[i]]) | 0;
          if ((h & kho) === 0) { j = i; break; }
        }
      }
      if (j < 0 && i - batDau >= trungBinh) {
        const het = Math.min(n, batDau + lonNhat);
        for (; i < het; i++) {
          h = ((h << 1) + GEAR[buf[i]]) | 0;
          if ((h & de) === 0) { j = i; break; }
        }
      }
      if (j >= 0) i = j + 1;
      dai = i - batDau;
      if (j >= 0 || dai >= lonNhat) {
        ra.push(dai);
        dai = 0;
        h = 0;
      }
    }
    this.h = h;
    this.dai = dai;
    return ra;
  }

  // The last chunk, if any bytes are left.
  het() {
    const d = this.dai;
    this.dai = 0;
    this.h = 0;
    return d > 0 ? [d] : [];
  }
}

// Chunk lengths of a whole buffer.
function chiaBuffer(buf, co = KHUC) {
  const c = new Cat(co);
  return [...c.an(buf), ...c.het()];
}

const DOC_MOI_LAN = 4 * 1024 * 1024;

// Reads a file once and calls moiKhuc(buf) with each chunk's bytes, in order.
// buf is only valid until moiKhuc's promise settles (the read buffer is
// reused); memory stays within one read buffer plus the largest chunk.
async function chiaTep(duong, moiKhuc, co = KHUC) {
  const fd = await fs.promises.open(duong, 'r');
  try {
    const c = new Cat(co);
    const buf = Buffer.allocUnsafe(DOC_MOI_LAN);
    let du = [];  // bytes of the chunk being built, copied out of earlier reads
    let coDu = 0;
    for (;;) {
      const { bytesRead } = await fd.read(buf, 0, DOC_MOI_LAN, null);
      if (bytesRead === 0) break;
      const doc = buf.subarray(0, bytesRead);
      let tu = 0;
      for (const dai of c.an(doc)) {
        const lay = dai - coDu;
        const phan = doc.subarray(tu, tu + lay);
        await moiKhuc(du.length === 0 ? phan : Buffer.concat([...du, phan]));
        du = [];
        coDu = 0;
        tu += lay;
      }
      if (tu < doc.length) {
        du.push(Buffer.from(doc.subarray(tu)));
        coDu += doc.length - tu;
      }
    }
    if (c.het().length) await moiKhuc(du.length === 1 ? du[0] : Buffer.concat(du));
  } finally {
    await fd.close();
  }
}

module.exports = { Cat, chiaBuffer, chiaTep, KHUC, GEAR };
