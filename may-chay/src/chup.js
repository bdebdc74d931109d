'use strict';
// A snapshot of a profile directory at rest: every file the browser needs to
// come back as it was, cut into content-defined chunks named by keyed hash.
// What the browser rebuilds by itself, or what only means something to one
// session on one machine, is left out; the list is here and nowhere else
// (docs/sync-protocol.md repeats it).

const fs = require('node:fs');
const path = require('node:path');
const { chiaTep } = require('./chia-khuc');
const { tenKhuc } = require('./ma-hoa');

// A path is left out when any of its components is one of these names.
const LOAI_TRU = new Set([
  // caches the browser rebuilds
  'Cache', 'Code Cache', 'GPUCache', 'ScriptCache', 'GrShaderCache', 'ShaderCache', 'GraphiteDawnCache',
  'DawnCache', 'DawnGraphiteCache', 'DawnWebGPUCache', 'component_crx_cache', 'extensions_crx_cache',
  // crash reports and metrics
  'Crashpad', 'Crash Reports', 'BrowserMetrics', 'BrowserMetrics-spare.pma',
  // locks and files of one running session
  'SingletonLock', 'SingletonSocket', 'SingletonCookie', 'DevToolsActivePort', 'LOCK', 'lockfile',
]);

function boQua(duongTuongDoi) {
  return duongTuongDoi.split('/').some((p) => LOAI_TRU.has(p));
}

// Lets other work run now and then during a long walk: the walk's own calls
// are synchronous (on cached metadata they take microseconds, where a trip
// through the thread pool takes a hundred; a snapshot makes thousands).
const MOI_LUOT = 256;
let luot = 0;
async function nhuong() {
  if (++luot % MOI_LUOT === 0) await new Promise(setImmediate);
}

// Directories and regular files under goc, in a stable order, exclusions and
// links left out (a link could point anywhere; the browser needs none).
async function duyet(goc) {
  const thuMuc = [];
  const tep = [];
  async function vao(tuongDoi) {
    const ds = fs.readdirSync(path.join(goc, tuongDoi), { withFileTypes: true });
    ds.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const d of ds) {
      const con = tuongDoi ? `${tuongDoi}/${d.name}` : d.name;
      if (boQua(con)) continue;
      if (d.isDirectory()) {
        thuMuc.push(con);
        await nhuong();
        await vao(con);
      } else if (d.isFile()) {
        tep.push(con);
      }
    }
  }
  await vao('');
  return { thuMuc, tep };
}

// What a file's stat says about its content: a file whose size, times and
// inode are all unchanged since the last snapshot is not read again.
function dauTep(st) {
  return `${st.size}:${st.mtimeNs}:${st.ctimeNs}:${st.ino}`;
}

// The manifest of goc and where each chunk lies (name -> {tep, tu, dai}), so an
// upload can read back only the chunks the store lacks. cu: the chunk lists of
// the last snapshot by path (boNho of an earlier call), reused for files whose
// stat has not changed. khiMoi(name, where, daBiet) is awaited for each name
// the first time this snapshot meets it; daBiet: it came from cu, not from
// reading the file; ban: the bytes read (only during the call).
// boNho, when given, is filled as each file is done.
async function chup(goc, khoa, { cu = null, khiMoi = null, boNho = {} } = {}) {
  const { thuMuc, tep } = await duyet(goc);
  const manifest = { thu_muc: [], tep: [] };
  const noi = new Map();
  let tong = 0;
  for (const d of thuMuc) {
    await nhuong();
    const st = fs.statSync(path.join(goc, d));
    // Owner bits only, as a download sets them: a copy taken down again
    // must snapshot the same, or it would look changed.
    manifest.thu_muc.push({ d, m: (st.mode & 0o700) || 0o700 });
  }
  for (const d of tep) {
    await nhuong();
    const duong = path.join(goc, d);
    const st = fs.statSync(duong, { bigint: true });
    const dau = dauTep(st);
    const muc = { d, m: (Number(st.mode) & 0o700) || 0o600, t: Number(st.mtimeMs), n: 0, k: [] };
    let tu = 0;
    const them = async (ten, dai, daBiet, ban) => {
      muc.k.push([ten, dai]);
      if (!noi.has(ten)) {
        const o = { tep: duong, tu, dai };
        noi.set(ten, o);
        if (khiMoi) await khiMoi(ten, o, daBiet, ban);
      }
      tu += dai;
    };
    const giu = cu && cu[d] && cu[d].dau === dau && Array.isArray(cu[d].k);
    if (giu) {
      for (const [ten, dai] of cu[d].k) await them(ten, dai, true);
    } else {
      await chiaTep(duong, async (ban) => them(tenKhuc(khoa, ban), ban.length, false, ban));
    }
    muc.n = tu;
    tong += tu;
    manifest.tep.push(muc);
    // xa: on the disk since (flushed by a commit, unchanged after).
    boNho[d] = giu && cu[d].xa === true ? { dau, k: muc.k, xa: true } : { dau, k: muc.k };
  }
  return { manifest, noi, tong, boNho };
}

// The chunk names a manifest needs, each once.
function khucCua(manifest) {
  const ra = new Map();
  for (const t of manifest.tep) for (const [ten, dai] of t.k) ra.set(ten, dai);
  return ra;
}

// The chunk's bytes, read into buf when given (dai bytes long).
async function docKhuc({ tep, tu, dai }, buf = Buffer.allocUnsafe(dai)) {
  const fd = await fs.promises.open(tep, 'r');
  try {
    // all of it read, or refused below
    const { bytesRead } = await fd.read(buf, 0, dai, tu);
    if (bytesRead !== dai) throw new Error(`tep ${path.basename(tep)} ngan hon luc chup`);
    return buf;
  } finally {
    await fd.close();
  }
}

module.exports = { LOAI_TRU, boQua, duyet, chup, khucCua, docKhuc, dauTep };
