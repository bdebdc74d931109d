'use strict';
// Packs (layout 2 of docs/sync-protocol.md): pieces below 128 KiB
// (small files, small chunks, the tails of large files) are stored together
// in objects of about 512 KiB, so thousands of small files make about as
// many objects as the same bytes in large files. A pack is stored like a
// chunk: named by the keyed hash of its bytes (its members one after
// another), sealed the same way. The manifest lists each pack it uses with
// its members in order; the files still name their pieces by content, so
// equal content is one member, and a download checks every member against
// its name as well as the pack against its own.

const crypto = require('node:crypto');
const { KHUC } = require('../chia-khuc');
const { docKhuc } = require('../chup');
const { tenKhuc } = require('../ma-hoa');

const GOI_NHO = 128 * 1024;          // a piece below this goes into a pack
const GOI_CO = 512 * 1024;           // a pack is closed once this full
const DANG_GOI = 2;                  // the manifest's `dang` with packs

const TEN = /^[0-9a-f]{64}$/;
const soDuong = (n) => Number.isSafeInteger(n) && n > 0;

// The manifest's packs well formed: hex names, members [name, length > 0],
// a member's length the one it has elsewhere (doDai: name -> length, filled).
function goiHopLe(m, doDai) {
  if (m.dang === undefined) return m.goi === undefined;
  if (m.dang !== DANG_GOI || !m.goi || typeof m.goi !== 'object' || Array.isArray(m.goi)) return false;
  for (const [p, ds] of Object.entries(m.goi)) {
    if (!TEN.test(p) || !Array.isArray(ds) || ds.length === 0) return false;
    for (const c of ds) {
      if (!Array.isArray(c) || typeof c[0] !== 'string' || !TEN.test(c[0]) || !soDuong(c[1])) return false;
      if (doDai.has(c[0]) && doDai.get(c[0]) !== c[1]) return false;
      doDai.set(c[0], c[1]);
    }
  }
  return true;
}

// member -> the pack it is read from (the first that lists it).
function thanhVienCua(m) {
  const ra = new Map();
  for (const [p, ds] of Object.entries(m.goi || {})) for (const [t] of ds) if (!ra.has(t)) ra.set(t, p);
  return ra;
}

// The objects of the store a manifest needs, each once: name -> plaintext
// length (a pack: its members' sum). What a commit names and a restore asks for.
function doiTuongCua(m) {
  const tv = thanhVienCua(m);
  const ra = new Map();
  for (const t of m.tep) {
    for (const [ten, dai] of t.k) {
      const p = tv.get(ten);
      if (p === undefined) ra.set(ten, dai);
      else if (!ra.has(p)) ra.set(p, m.goi[p].reduce((s, c) => s + c[1], 0));
    }
  }
  return ra;
}

// What says whether two manifests hold the same profile: the files and
// directories, not how their pieces are packed.
function dauManifest(m) {
  return crypto.createHash('sha256').update(JSON.stringify({ thu_muc: m.thu_muc, tep: m.tep })).digest('hex');
}

class LoiGoi extends Error {}

// Members read back from the files, one after another into one buffer (ra
// when given, at least their sum long), each hashed again (a file changed
// since the snapshot fails the attempt). thanh: [{ ten, tep, tu, dai }].
async function docThanh(khoa, thanh, ra = null) {
  const buf = ra || Buffer.allocUnsafe(thanh.reduce((s, c) => s + c.dai, 0));
  let tu = 0;
  for (const c of thanh) {
    const b = await docKhuc(c, buf.subarray(tu, tu + c.dai));
    if (tenKhuc(khoa, b) !== c.ten) throw new LoiGoi(c.tep);
    tu += c.dai;
  }
  return buf.subarray(0, tu);
}

// A downloaded pack (already checked against its own name) cut into its
// members, each checked against its name: [name, bytes].
function tachGoi(khoa, ten, ds, ban) {
  const tong = ds.reduce((s, c) => s + c[1], 0);
  if (tong !== ban.length) throw new LoiGoi(`goi ${ten.slice(0, 12)} dai ${ban.length}, manifest ghi ${tong}`);
  const ra = [];
  let tu = 0;
  for (const [t, dai] of ds) {
    const b = ban.subarray(tu, tu + dai);
    tu += dai;
    if (tenKhuc(khoa, b) !== t) throw new LoiGoi(`goi ${ten.slice(0, 12)}: thanh vien ${t.slice(0, 12)} sai noi dung`);
    ra.push([t, b]);
  }
  return ra;
}

module.exports = { GOI_NHO, GOI_CO, DANG_GOI, goiHopLe, thanhVienCua, doiTuongCua, dauManifest, docThanh, tachGoi,
  LoiGoi };
