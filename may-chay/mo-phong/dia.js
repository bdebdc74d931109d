'use strict';
// A disk that forgets, for the simulation: the real file system underneath,
// and beside it what a power cut would leave. Each flush (fsync/fdatasync of
// a file or a directory, through any of Node's calls) records what was
// flushed: a file's bytes, a directory's entries. A power cut then puts back
// only that:
// - 'nghiem' (strict): a name survives only once its directory was flushed
//   with it, a file's bytes only once the file was flushed;
// - 'ext4' (ext4's ordered mode, as the sync must assume it): every name is
//   kept as it is, bytes only once flushed.
// Bytes written since the last flush may still have reached the disk, whole
// or torn at a 4 KiB block boundary; the seed picks.
//
// A kill (no power cut) keeps the page cache: the disk is put back as it was
// at the kill's instant, keeping each file's inode where it can (an in-place
// restart), or all new (a copy).

const fs = require('node:fs');
const path = require('node:path');

const KHOI = 4096;
let hienTai = null;  // the simulation running in this thread

// What a flush of fd is about to make durable, as a function that records
// it once the flush returns; null outside the simulation.
function truocXa(fd) {
  return hienTai ? hienTai.truocXa(fd) : null;
}

const goc = {
  fsyncSync: fs.fsyncSync, fdatasyncSync: fs.fdatasyncSync, fsync: fs.fsync, fdatasync: fs.fdatasync,
  open: fs.promises.open,
};
for (const ten of ['fsyncSync', 'fdatasyncSync']) {
  fs[ten] = (fd) => {
    const ghi = truocXa(fd);
    goc[ten](fd);
    if (ghi) ghi();
  };
}
for (const ten of ['fsync', 'fdatasync']) {
  fs[ten] = (fd, cb) => {
    const ghi = truocXa(fd);
    goc[ten](fd, (e) => {
      if (!e && ghi) ghi();
      cb(e);
    });
  };
}
// FileHandle is not exported: its prototype is patched at the first open.
let daVa = false;
fs.promises.open = async (...a) => {
  const fh = await goc.open(...a);
  if (!daVa) {
    daVa = true;
    const lop = Object.getPrototypeOf(fh);
    for (const ten of ['sync', 'datasync']) {
      const f = lop[ten];
      lop[ten] = async function () {
        const ghi = truocXa(this.fd);
        await f.call(this);
        if (ghi) ghi();
      };
    }
  }
  return fh;
};

function lstat(p) {
  try {
    return fs.lstatSync(p, { bigint: true });
  } catch {
    return null;
  }
}

// Every entry under dir: [{ rel, thuMuc, ino, ban, mtimeMs, mode }], parents first.
function liet(dir, docBan) {
  const ra = [];
  const di = (p, rel) => {
    let ds;
    try {
      ds = fs.readdirSync(p, { withFileTypes: true });
    } catch {
      return;
    }
    for (const d of ds.sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const pp = path.join(p, d.name);
      const r = rel ? `${rel}/${d.name}` : d.name;
      const st = lstat(pp);
      if (!st) continue;
      if (st.isDirectory()) {
        ra.push({ rel: r, thuMuc: true, ino: st.ino, mode: Number(st.mode) & 0o7777 });
        di(pp, r);
      } else if (st.isFile()) {
        let ban = null;
        if (docBan) {
          try {
            ban = fs.readFileSync(pp);
          } catch {
            continue;
          }
        }
        ra.push({ rel: r, thuMuc: false, ino: st.ino, ban, mtimeMs: Number(st.mtimeMs), mode: Number(st.mode) & 0o7777 });
      }
    }
  };
  di(dir, '');
  return ra;
}

class Dia {
  constructor(nn) {
    this.nn = nn;
    this.kieu = nn.chon(['nghiem', 'ext4']);
    this.may = new Map();  // home -> { tep: ino -> { ban, mtimeMs }, thuMuc: ino -> Map(name -> { ino, thuMuc }) }
  }

  batDau() {
    hienTai = this;
  }

  ket() {
    if (hienTai === this) hienTai = null;
  }

  // A new, empty home: itself durable, nothing in it yet.
  theoDoi(home) {
    this.may.set(home, { tep: new Map(), thuMuc: new Map() });
  }

  cua(p) {
    for (const [home, s] of this.may) if (p === home || p.startsWith(`${home}/`)) return s;
    return null;
  }

  truocXa(fd) {
    let p;
    try {
      p = fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      return null;
    }
    const s = this.cua(p);
    if (!s) return null;
    const st = fs.fstatSync(fd, { bigint: true });
    if (st.isDirectory()) {
      const e = new Map();
      for (const d of fs.readdirSync(p)) {
        const x = lstat(path.join(p, d));
        if (x && (x.isDirectory() || x.isFile())) e.set(d, { ino: x.ino, thuMuc: x.isDirectory() });
      }
      return () => s.thuMuc.set(st.ino, e);
    }
    if (!st.isFile()) return null;
    // Through a descriptor of its own: fd may be open for writing only.
    const ban = fs.readFileSync(`/proc/self/fd/${fd}`);
    const mtimeMs = Number(st.mtimeMs);
    return () => s.tep.set(st.ino, { ban, mtimeMs });
  }

  // What a power cut of home leaves, this instant: [{ rel, thuMuc, ino, ban, mtimeMs, mode }].
  anhCat(home) {
    const s = this.may.get(home);
    const hien = liet(home, true);
    const theoIno = new Map(hien.map((e) => [e.ino, e]));
    const ban = (ino, e) => {
      const d = s.tep.get(ino);
      const cu = d ? d.ban : Buffer.alloc(0);
      if (!e || e.ban.equals(cu)) return { ban: cu, mtimeMs: d ? d.mtimeMs : (e ? e.mtimeMs : 0) };
      // Unflushed bytes: lost, written back whole, or torn at a block.
      const r = this.nn.so();
      if (r < 0.4) return { ban: cu, mtimeMs: d ? d.mtimeMs : e.mtimeMs, mat: true };
      if (r < 0.7) return { ban: e.ban, mtimeMs: e.mtimeMs };
      const dai = this.nn.chon([cu.length, e.ban.length]);
      const ra = Buffer.alloc(dai);
      for (let i = 0; i < dai; i += KHOI) {
        // A block neither held is left zero, as a torn extension reads.
        const tu = this.nn.co(0.5) ? e.ban : cu;
        if (i < tu.length) tu.copy(ra, i, i, Math.min(i + KHOI, dai, tu.length));
      }
      return { ban: ra, mtimeMs: e.mtimeMs, mat: true };
    };
    const ra = [];
    if (this.kieu === 'ext4') {
      for (const e of hien) ra.push(e.thuMuc ? e : { ...e, ...ban(e.ino, e) });
      return ra;
    }
    const goc = lstat(home);
    const di = (ino, rel) => {
      const ds = s.thuMuc.get(ino);
      if (!ds) return;
      for (const [ten, x] of [...ds].sort((a, b) => (a[0] < b[0] ? -1 : 1))) {
        const r = rel ? `${rel}/${ten}` : ten;
        const e = theoIno.get(x.ino);
        if (x.thuMuc) {
          ra.push({ rel: r, thuMuc: true, ino: x.ino, mode: e ? e.mode : 0o700 });
          di(x.ino, r);
        } else {
          ra.push({ rel: r, thuMuc: false, ino: x.ino, mode: e ? e.mode : 0o600, ...ban(x.ino, e) });
        }
      }
    };
    di(goc.ino, '');
    return ra;
  }

  // The home as a kill leaves it: every entry with its bytes, and what was durable.
  anhGiet(home) {
    const s = this.may.get(home);
    return { goc: lstat(home).ino, ds: liet(home, true), tep: new Map(s.tep), thuMuc: new Map(s.thuMuc) };
  }

  // Puts home back to the entries of ds. giuIno: a file still at its name
  // with its inode, bytes and time is left as it is (its inode survives);
  // else every file is made anew. Returns old inode -> new.
  datLai(home, ds, giuIno) {
    const muon = new Set(ds.map((e) => e.rel));
    if (!giuIno) {
      fs.rmSync(home, { recursive: true, force: true });
      fs.mkdirSync(home, { recursive: true });
    } else {
      // What the image does not have goes, deepest first.
      for (const e of liet(home, false).reverse()) {
        const x = ds.find((d) => d.rel === e.rel);
        if (!muon.has(e.rel) || x.thuMuc !== e.thuMuc) fs.rmSync(path.join(home, e.rel), { recursive: true, force: true });
      }
    }
    const doi = new Map();
    for (const e of ds) {
      const p = path.join(home, e.rel);
      const st = lstat(p);
      if (e.thuMuc) {
        if (!st) fs.mkdirSync(p, { mode: e.mode });
        fs.chmodSync(p, e.mode);
      } else {
        if (st && st.ino === e.ino && Number(st.size) === e.ban.length && Number(st.mtimeMs) === e.mtimeMs
          && fs.readFileSync(p).equals(e.ban)) {
          doi.set(e.ino, st.ino);
          continue;
        }
        // Changed: made anew. Rewritten in place, it could keep its size,
        // time and inode, and a change time within the same coarse tick,
        // which no real disk would show after a restart.
        fs.rmSync(p, { force: true });
        fs.writeFileSync(p, e.ban, { mode: e.mode });
        fs.chmodSync(p, e.mode);
        // A time to the millisecond, as a manifest records it: half a
        // millisecond more, or the conversion may land on the one before.
        const giay = (e.mtimeMs + 0.5) / 1000;
        fs.utimesSync(p, giay, giay);
      }
      doi.set(e.ino, lstat(p).ino);
    }
    return doi;
  }

  // After a kill: the disk as at its instant, durable as it was then.
  sauGiet(home, anh, giuIno) {
    const doi = this.datLai(home, anh.ds, giuIno);
    doi.set(anh.goc, lstat(home).ino);
    const s = this.may.get(home);
    const moi = (ino) => (doi.has(ino) ? doi.get(ino) : ino);
    s.tep = new Map([...anh.tep].map(([ino, v]) => [moi(ino), v]));
    s.thuMuc = new Map([...anh.thuMuc].map(([ino, ds]) => [moi(ino),
      new Map([...ds].map(([ten, x]) => [ten, { ...x, ino: moi(x.ino) }]))]));
  }

  // After a power cut: what is on the disk now is all durable.
  sauCat(home, ds) {
    this.datLai(home, ds, true);
    const s = { tep: new Map(), thuMuc: new Map() };
    const e = new Map([['', new Map()]]);
    for (const x of liet(home, true)) {
      const cha = x.rel.includes('/') ? x.rel.slice(0, x.rel.lastIndexOf('/')) : '';
      e.get(cha).set(path.basename(x.rel), { ino: x.ino, thuMuc: x.thuMuc });
      if (x.thuMuc) e.set(x.rel, new Map());
      else s.tep.set(x.ino, { ban: x.ban, mtimeMs: x.mtimeMs });
    }
    const ino = new Map(liet(home, false).map((x) => [x.rel, x.ino]));
    ino.set('', lstat(home).ino);
    for (const [rel, ds] of e) s.thuMuc.set(ino.get(rel), ds);
    this.may.set(home, s);
  }
}

module.exports = { Dia };
