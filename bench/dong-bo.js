'use strict';
// One step of the sync benchmark (bench/dong_bo.py runs it): with the runner's
// own modules against the stand-in's store, either upload a profile directory
// ("len") or open it on a machine ("ve"). Prints one JSON line: the time of
// the sync itself, the process's resident memory before it (idle, modules
// loaded) and at its peak during it.
//   node dong-bo.js len|ve <origin> <node> <token> <KV_HOME> <profile id>
//   node dong-bo.js lan-rong   (the spread of a 1 MB change over 100 files)
//   node dong-bo.js cong-viec  (the per-byte work on one core, MB/s)

const fs = require('node:fs');
const path = require('node:path');
const src = path.resolve(process.env.KV_MAY_CHAY_SRC || path.join(__dirname, '..', 'may-chay', 'src'));
// V8 set as the runner sets it at its start, before anything is allocated
// (runners of before that file set it in index.js, which this does not load).
if (fs.existsSync(path.join(src, 'dat-v8.js'))) require(path.join(src, 'dat-v8.js'));
// A file or a folder of the same name: either layout of the runner's sync code.
const { DongBo } = require(path.join(src, 'dong-bo'));
const { Kho } = require(path.join(src, 'kho'));

// The per-byte work of an upload, each part alone on one core over the same
// 64 MiB of seeded bytes (best of 3): content-defined chunking, the keyed
// hash that names a chunk, AES-256-GCM; then the three in turn.
function congViec() {
  const crypto = require('node:crypto');
  const { chiaBuffer } = require(path.join(src, 'chia-khuc.js'));
  const { taoKhoa, tenKhuc, maHoa } = require(path.join(src, 'ma-hoa.js'));
  const c = crypto.createCipheriv('aes-256-ctr', Buffer.alloc(32, 7), Buffer.alloc(16));
  const buf = c.update(Buffer.alloc(64 << 20));
  const khoa = taoKhoa(Buffer.alloc(32, 3));
  const cat = chiaBuffer(buf);
  const khuc = [];
  for (let tu = 0, i = 0; i < cat.length; tu += cat[i++]) khuc.push(buf.subarray(tu, tu + cat[i]));
  const do_ = (fn) => {
    let tot = Infinity;
    for (let l = 0; l < 3; l++) {
      const t0 = process.hrtime.bigint();
      fn();
      tot = Math.min(tot, Number(process.hrtime.bigint() - t0) / 1e9);
    }
    return buf.length / 1e6 / tot;
  };
  return {
    chia: do_(() => chiaBuffer(buf)),
    ten: do_(() => { for (const k of khuc) tenKhuc(khoa, k); }),
    ma_hoa: do_(() => { for (const k of khuc) maHoa(khoa, k, 'x'); }),
    ca_ba: do_(() => {
      const cs = chiaBuffer(buf);
      for (let tu = 0, i = 0; i < cs.length; tu += cs[i++]) {
        const k = buf.subarray(tu, tu + cs[i]);
        maHoa(khoa, k, tenKhuc(khoa, k));
      }
    }),
  };
}

// How far a 1 MB change spreads: in each of n files of 4 MiB (seeded bytes),
// 1 MiB from offset 1 MiB is rewritten; the bytes of chunks the old file did
// not have are what an upload would send. One draw per run says little, so
// the bench reports the spread over many.
function lanRong(n = 100) {
  const crypto = require('node:crypto');
  const { chiaBuffer } = require(path.join(src, 'chia-khuc.js'));
  const hat = (h, dai) => {
    const c = crypto.createCipheriv('aes-256-ctr', crypto.createHash('sha256').update(h).digest(), Buffer.alloc(16));
    return c.update(Buffer.alloc(dai));
  };
  const khuc = (buf) => {
    let tu = 0;
    return chiaBuffer(buf).map((dai) => {
      const ten = crypto.createHash('sha256').update(buf.subarray(tu, tu + dai)).digest('hex');
      tu += dai;
      return [ten, dai];
    });
  };
  const mb = [];
  for (let i = 0; i < n; i++) {
    const cu = hat(`tep ${i}`, 4 << 20);
    const moi = Buffer.from(cu);
    hat(`doi ${i}`, 1 << 20).copy(moi, 1 << 20);
    const co = new Set(khuc(cu).map(([ten]) => ten));
    mb.push(khuc(moi).filter(([ten]) => !co.has(ten)).reduce((s, [, dai]) => s + dai, 0) / 1048576);
  }
  mb.sort((a, b) => a - b);
  return { trung_vi: mb[n >> 1], p90: mb[Math.floor(0.9 * (n - 1))], lon_nhat: mb[n - 1], tren_3mb: mb.filter((m) => m > 3).length / n };
}

async function main() {
  const [lam, goc, nut, token, home, id] = process.argv.slice(2);
  if (lam === 'lan-rong') {
    console.log(JSON.stringify(lanRong()));
    return;
  }
  if (lam === 'cong-viec') {
    console.log(JSON.stringify(congViec()));
    return;
  }
  // KV_DONG_THOI (uploads), KV_DONG_THOI_VE (downloads): transfers at once, to measure the choice.
  const so = (ten) => (process.env[ten] ? Number(process.env[ten]) : undefined);
  const kho = new Kho({ goc, nut, token, dongThoi: so('KV_DONG_THOI'), dongThoiVe: so('KV_DONG_THOI_VE') });
  const dongBo = new DongBo({ home, kho });
  const thuMuc = path.join(home, 'ho-so', id);
  // An upload is a close: the lease was taken at the open and renewed since
  // (every TTL/3, on the connection the close then commits on), so it is
  // taken before the clock starts.
  // KV_AM: a runner that has closed profiles before (its code compiled and
  // warm, as in a runner that has run for a while): two closes of a small
  // profile of its own come first.
  if (lam === 'len' && process.env.KV_AM) {
    const fs = require('node:fs');
    const idAm = `${id}-am`;
    const thuMucAm = path.join(home, 'ho-so', idAm);
    for (let lan = 0; lan < 2; lan++) {
      fs.mkdirSync(path.join(thuMucAm, 'Default'), { recursive: true });
      for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(thuMucAm, 'Default', `${i}.ldb`), require('node:crypto').randomBytes(20000));
      fs.writeFileSync(path.join(thuMucAm, 'Default', 'History'), require('node:crypto').randomBytes(600000));
      await dongBo.layThue(idAm);
      dongBo.nhatKy.dat(idAm, { ...(dongBo.nhatKy.lay(idAm) || {}), cho_tai_len: true });
      await dongBo.taiLen(idAm, thuMucAm, { tra: true });
      await dongBo.traThue(idAm);
    }
  }
  if (lam === 'len') {
    await dongBo.layThue(id);
    const rec = dongBo.nhatKy.lay(id) || {};
    dongBo.nhatKy.dat(id, { ...rec, cho_tai_len: true });
  }
  global.gc?.();
  const nghi = process.memoryUsage().rss;
  let dinh = nghi;
  const do_ = setInterval(() => { dinh = Math.max(dinh, process.memoryUsage().rss); }, 20);
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  // When each phase began, ms from the start.
  const giaiDoan = {};
  dongBo.on('tien-do', (_, t) => {
    if (!(t.giai_doan in giaiDoan)) giaiDoan[t.giai_doan] = Math.round(Number(process.hrtime.bigint() - t0) / 1e6);
  });
  if (lam === 'len') {
    await dongBo.taiLen(id, thuMuc, { tra: true });  // the lease goes back with the commit
    await dongBo.traThue(id);
  } else {
    await dongBo.truocMo(id, thuMuc);
    await dongBo.traThue(id);
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const cpu = process.cpuUsage(cpu0);
  clearInterval(do_);
  dinh = Math.max(dinh, process.memoryUsage().rss);
  dongBo.dungLai();
  console.log(JSON.stringify({ ms, nghi_mb: nghi / 1048576, dinh_mb: dinh / 1048576, cpu_ms: (cpu.user + cpu.system) / 1000, giai_doan: giaiDoan }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
