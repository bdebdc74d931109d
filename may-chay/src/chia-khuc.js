'use strict';
// Content-defined chunking (FastCDC-style gear hash with normalised masks,
// chunks of about 166 KiB on average: a 1 MB change then moves about 1.26 MB,
// rarely more than 1.7 MB; with 512 KiB it moved 1.8 MB, up to 4. Pieces below
// 128 KiB go up in packs of about 512 KiB, so the number of objects stays
// about what the larger chunks made):
// cut points depend on the bytes around them, not on offsets, so an insertion
// near the start of a large file moves one or two chunks and leaves the rest
// with the same content and the same names.

const fs = require('node:fs');

// trungBinh is where the harder mask gives way to the easier one; the
// chunks come out about a third larger on average.
const KHUC = {
  nhoNhat: 64 * 1024,
  trungBinh: 128 * 1024,
  lonNhat: 512 * 1024,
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
// harder mask (one more bit), after it an easier one (one fewer): sizes
// cluster around the average. One bit, not two: cut points after a change
// fall back into step sooner (with two, a 1 MB change in a 4 MiB file moved
// more than 3 MB about one time in six; with one, about one in thirty).
// Kept as int32 (like the hash) so the hot loop stays in small integers.
function mat(soBit) {
  return (((2 ** soBit) - 1) * 2 ** (32 - soBit)) | 0;
}

function taoMat(trungBinh) {
  const bit = Math.round(Math.log2(trungBinh));
  return { kho: mat(bit + 1), de: mat(bit - 1) };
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
      // Two scans, one per mask; j is where the cut falls, -1 if none.
      let j = -1;
      const batDau = i - dai;  // where this chunk began, relative to buf
      if (dai < trungBinh) {
        const het = Math.min(n, batDau + trungBinh);
        j = this.quet(buf, i, het, h, kho);
        if (j < 0) {
          h = this.hQuet;
          i = het;
        }
      }
      if (j < 0 && i - batDau >= trungBinh) {
        const het = Math.min(n, batDau + lonNhat);
        j = this.quet(buf, i, het, h, de);
        if (j < 0) {
          h = this.hQuet;
          i = het;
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

  // The hash rolled over buf[i..het): the index of the first byte after
  // which (h & mat) is 0, or -1 with the hash so far left in hQuet.
  quet(buf, i, het, h, mat) {
    for (; i < het; i++) {
      h = ((h << 1) + GEAR[buf[i]]) | 0;
      if ((h & mat) === 0) return i;
    }
    this.hQuet = h;
    return -1;
  }
}

// The same scan compiled to WebAssembly, about 2.5 times the speed of the
// loop above (the first upload of a profile is mostly this scan). Its memory
// holds the table at 0 and the read buffer after it; files are read straight
// into that buffer, so nothing is copied.
const DOC_MOI_LAN = 4 * 1024 * 1024;
const DAU_VUNG = 1024;

const hex = (s) => s.replace(/;.*$/gm, '').trim().split(/\s+/).map((x) => parseInt(x, 16));
const THAN_QUET = hex(`
  00                            ; no locals; params: i, het, h, mat
  02 40  03 40                  ; block, loop
  20 00 20 01 4f 0d 01          ;   i >= het: leave
  20 02 41 01 74                ;   h << 1
  20 00 2d 00 00 41 02 74       ;   buf[i] * 4
  28 02 00 6a                   ;   + table[buf[i]]
  22 02 20 03 71 45             ;   h = that; (h & mat) == 0 ?
  04 40 20 00 0f 0b             ;   then return i
  20 00 41 01 6a 21 00          ;   i++
  0c 00 0b 0b                   ; again; end loop, block
  20 02 24 00 41 7f 0b          ; global h = h; return -1
`);
const MO_DUN_QUET = Uint8Array.from([
  ...hex('00 61 73 6d 01 00 00 00'),                        // wasm, version 1
  ...hex('01 09 01 60 04 7f 7f 7f 7f 01 7f'),               // type: (i32 x 4) -> i32
  ...hex('02 08 01 01 6d 01 62 02 00 01'),                  // imports memory m.b
  ...hex('03 02 01 00'),                                    // one function of that type
  ...hex('06 06 01 7f 01 41 00 0b'),                        // global h: mutable i32
  ...hex('07 0c 02 04 71 75 65 74 00 00 01 68 03 00'),      // exports "quet", "h"
  0x0a, THAN_QUET.length + 2, 0x01, THAN_QUET.length, ...THAN_QUET,
]);

// Compiled at the first snapshot, not at load: a runner that syncs nothing
// does not pay for the WebAssembly engine (about 1 MB resident).
let moDun;
function layMoDun() {
  if (moDun === undefined) {
    try {
      moDun = new WebAssembly.Module(MO_DUN_QUET);
    } catch {
      moDun = null;  // no WebAssembly here (--jitless): the loop above does the work
    }
  }
  return moDun;
}

// Instances are kept for reuse while snapshots run (each holds a read
// buffer of its own), and let go once none has been used for a while.
const mayRanh = [];
const GIU_MAY_MS = 10000;
let henBo = null;

function traMay(may) {
  if (mayRanh.length < 2) mayRanh.push(may);
  clearTimeout(henBo);
  henBo = setTimeout(() => { mayRanh.length = 0; }, GIU_MAY_MS);
  henBo.unref();
}

function layMay() {
  if (mayRanh.length) return mayRanh.pop();
  const bo = new WebAssembly.Memory({ initial: Math.ceil((DAU_VUNG + DOC_MOI_LAN) / 65536) });
  const { quet, h } = new WebAssembly.Instance(moDun, { m: { b: bo } }).exports;
  const bang = new DataView(bo.buffer);
  for (let i = 0; i < 256; i++) bang.setInt32(i * 4, GEAR[i], true);
  return { quet, h, vung: Buffer.from(bo.buffer, DAU_VUNG, DOC_MOI_LAN) };
}

class CatNhanh extends Cat {
  constructor(co, may) {
    super(co);
    this.may = may;
  }

  quet(buf, i, het, h, mat) {
    if (buf.buffer !== this.may.vung.buffer) return super.quet(buf, i, het, h, mat);
    const goc = buf.byteOffset;
    const j = this.may.quet(goc + i, goc + het, h, mat);
    if (j < 0) {
      this.hQuet = this.may.h.value;
      return -1;
    }
    return j - goc;
  }
}

// A cutter and its read buffer (buf); tra() hands the buffer back for reuse.
function taoCat(co = KHUC) {
  if (!layMoDun()) {
    return { c: new Cat(co), buf: Buffer.allocUnsafe(DOC_MOI_LAN), tra() {} };
  }
  const may = layMay();
  return {
    c: new CatNhanh(co, may),
    buf: may.vung,
    tra() {
      traMay(may);
    },
  };
}

// Chunk lengths of a whole buffer, passed through the read buffer in pieces.
function chiaBuffer(buf, co = KHUC) {
  const { c, buf: vung, tra } = taoCat(co);
  try {
    const ra = [];
    for (let tu = 0; tu < buf.length; tu += vung.length) {
      const n = buf.copy(vung, 0, tu, tu + vung.length);
      ra.push(...c.an(vung.subarray(0, n)));
    }
    return [...ra, ...c.het()];
  } finally {
    tra();
  }
}

// Reads a file once and calls moiKhuc(buf) with each chunk's bytes, in order.
// buf is only valid until moiKhuc's promise settles (the read buffer is
// reused); memory stays within one read buffer plus the largest chunk.
async function chiaTep(duong, moiKhuc, co = KHUC) {
  const fd = await fs.promises.open(duong, 'r');
  const { c, buf, tra } = taoCat(co);
  try {
    let du = [];  // bytes of the chunk being built, copied out of earlier reads
    let coDu = 0;
    for (;;) {
      const { bytesRead } = await fd.read(buf, 0, buf.length, null);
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
    tra();
    await fd.close();
  }
}

module.exports = { Cat, chiaBuffer, chiaTep, KHUC, GEAR, coWasm: () => layMoDun() !== null };
