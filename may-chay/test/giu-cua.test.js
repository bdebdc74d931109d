'use strict';
// The runner under pressure from outside: out of descriptors when a browser
// starts, a flood of idle connections from another user on every port it
// opens for a profile, a request head that drips in. The runner must neither
// end nor stall, and its profiles must keep working.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { timTrinhDuyet } = require('../src/trinh-duyet');
const { timCuaDevTools } = require('../src/cua-devtools');
const { PhienDevTools } = require('../src/phien-devtools');
const { GomDau } = require('../src/cho-xac-thuc');
const { batMicrosocks, mayChuWeb, MAY_SOCKS, TEN_CHI_PROXY } = require('./ho-tro-proxy');
const { choDen, trungTam } = require('./ho-tro');

const SRC = path.join(__dirname, '..', 'src');
const trinhDuyet = timTrinhDuyet();
const relay = timCuaDevTools();
const boQua = !trinhDuyet ? 'no Chromium on this machine' : !relay ? 'kv-cua-devtools not built (set KV_CUA_DEVTOOLS)' : false;

function thuMucTam(t, ten) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), ten));
  t.after(() => fs.rmSync(d, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  return d;
}

// Runs a script in a node of its own under a descriptor limit; resolves with
// what it printed last (JSON) and how it ended.
function chayGioiHan(soTep, maNguon, env = {}) {
  return new Promise((resolve) => {
    const con = spawn('prlimit', [`--nofile=${soTep}:${soTep}`, process.execPath, '-e', maNguon],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let ra = '';
    let loi = '';
    con.stdout.on('data', (d) => { ra += d; });
    con.stderr.on('data', (d) => { loi += d; });
    con.on('exit', (ma, tinHieu) => resolve({ ma, tinHieu, loi, kq: ra.trim() ? JSON.parse(ra.trim().split('\n').pop()) : null }));
  });
}

// In the limited node: each row opens profile p with the runner's own
// profile manager, some after taking every descriptor but a few. Then a
// plain open and close on the same manager shows it still works.
const KICH_BAN_MO = `
const fs = require('node:fs');
const { QuanLyHoSo } = require(process.env.KV_THU_SRC + '/ho-so');
const day = [];
// Every descriptor but con: enough to write the profile's files, too few to
// start a child with its pipes.
function chiConLai(con) {
  try { for (;;) day.push(fs.openSync('/dev/null', 'r')); } catch (e) { if (e.code !== 'EMFILE') throw e; }
  for (let i = 0; i < con; i++) fs.closeSync(day.pop());
}
const soFd = () => fs.readdirSync('/proc/self/fd').length;
(async () => {
  // libuv opens what it watches children with at the first start.
  await new Promise((r) => require('node:child_process').spawn('/bin/true').on('exit', r));
  const ra = [];
  const goc = process.env.KV_THU_GOC;
  const hang = JSON.parse(process.env.KV_THU_HANG);
  for (const [ten, trinhDuyet, cuaDevTools, chiCon] of hang) {
    const q = new QuanLyHoSo({ goc, trinhDuyet, cuaDevTools });
    const truoc = soFd();
    if (chiCon) chiConLai(chiCon);
    let loi = null;
    try {
      await q.mo('p', { an: true });
      await q.dong('p');
    } catch (e) {
      loi = e.message;
    }
    while (day.length) fs.closeSync(day.pop());
    const [s] = q.trangThai();
    ra.push({ ten, loi, trang_thai: s.trang_thai, ly_do: s.ly_do, chi_tiet: s.chi_tiet, fd: soFd() - truoc });
  }
  const q = new QuanLyHoSo({ goc, trinhDuyet: process.env.KV_THU_TD, cuaDevTools: process.env.KV_THU_RELAY });
  const mo = await q.mo('p', { an: true });
  await q.dong('p');
  ra.push({ ten: 'afterwards', trang_thai: mo.trang_thai });
  console.log(JSON.stringify(ra));
})();
`;

test('a browser start that fails is that open\'s error; the runner lives and opens the next', { skip: boQua }, async (t) => {
  const goc = thuMucTam(t, 'kv-giu-cua-');
  const hang = [
    // [case, browser, relay, descriptors left free, the open's error]
    ['no descriptors for the browser\'s pipes', trinhDuyet, relay, 3, /^khong chay duoc trinh duyet: spawn \/bin\/sh EMFILE/],
    ['no descriptors, the runner\'s own gateway', trinhDuyet, null, 3, /^khong chay duoc trinh duyet: spawn \/bin\/sh EMFILE/],
    ['the relay is missing', trinhDuyet, '/khong-co/kv-cua-devtools', 0, /^khong mo duoc trinh duyet: khong chay duoc cua DevTools: spawn \/khong-co\/kv-cua-devtools ENOENT/],
    ['the browser is missing', '/khong-co/chromium', relay, 0, /^khong mo duoc trinh duyet: (trinh duyet thoat voi ma 127|ket noi DevTools da dong)/],
  ];
  const { ma, tinHieu, loi, kq } = await chayGioiHan(256, KICH_BAN_MO, {
    KV_THU_SRC: SRC, KV_THU_GOC: goc, KV_THU_TD: trinhDuyet, KV_THU_RELAY: relay,
    KV_THU_HANG: JSON.stringify(hang.map((h) => h.slice(0, 4))),
  });
  assert.deepEqual([ma, tinHieu], [0, null], `the runner ended: ${loi}`);
  for (const [i, [ten, , , , mau]] of hang.entries()) {
    const r = kq[i];
    assert.match(r.loi || '', mau, ten);
    assert.deepEqual([r.trang_thai, r.ly_do], ['dong', 'loi-mo'], ten);
    assert.ok(r.chi_tiet, `${ten}: the profile says why`);
    assert.equal(r.fd, 0, `${ten}: no descriptor left behind`);
  }
  assert.equal(kq.at(-1).trang_thai, 'mo');
});

// What another local user runs: `lu <port>...` opens idle connections to each
// port and holds them until its stdin ends; `nho <port> <length> <count>
// <parallel>` drips request heads of that length, 32 bytes a write, that
// never end. Each prints what it did as JSON.
const KE_LA = `
const net = require('node:net');
const [viec, ...ts] = process.argv.slice(2);
const so = ts.map(Number);
if (viec === 'lu') {
  const kq = { mo: 0, loi: 0 };
  (async () => {
    for (const cong of so) {
      for (let i = 0; i < 1500; i++) {
        await new Promise((r) => {
          const s = net.connect(cong, '127.0.0.1', () => { kq.mo++; r(); });
          s.on('error', () => { kq.loi++; r(); });
        });
      }
    }
    console.log(JSON.stringify(kq));
    process.stdin.on('end', () => process.exit(0)).resume();
  })();
} else {
  const [cong, dai, soKetNoi, songSong] = so;
  let gui = 0;
  let con = soKetNoi;
  const manh = Buffer.alloc(32, 'a');
  const mot = () => new Promise((r) => {
    const s = net.connect(cong, '127.0.0.1', async () => {
      s.setNoDelay(true);
      for (let n = 0; n < dai && !s.destroyed; n += manh.length) {
        s.write(manh);
        gui += manh.length;
        await new Promise((q) => setTimeout(q, 1));
      }
      s.destroy();
      r();
    });
    s.on('error', () => r());
    s.on('close', () => r());
  });
  const chay = async () => { while (con-- > 0) await mot(); };
  Promise.all(Array.from({ length: songSong }, chay)).then(() => console.log(JSON.stringify({ gui })));
}
`;

function keLa(d, ...thamSo) {
  const con = spawn('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath,
    path.join(d, 'ke-la.js'), ...thamSo.map(String)], { stdio: ['pipe', 'pipe', 'inherit'], cwd: '/' });
  const ra = new Promise((r) => {
    let du = '';
    con.stdout.on('data', (b) => {
      du += b;
      if (du.includes('\n')) r(JSON.parse(du));
    });
  });
  return { con, ra };
}

// CPU seconds the process has used.
function cpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}

// The forwarder's port of the profile in directory `thuMuc`, read from its
// browser's command line.
function congChuyenTiep(thuMuc) {
  for (const ten of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(ten)) continue;
    let lenh;
    try {
      lenh = fs.readFileSync(`/proc/${ten}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const m = lenh.map((x) => /^--proxy-server=http:\/\/127\.0\.0\.1:(\d+)$/.exec(x)).find(Boolean);
    if (m && lenh.includes(`--user-data-dir=${thuMuc}`)) return Number(m[1]);
  }
  return 0;
}

const CACH = [
  ['the native relay', relay],
  ['the runner\'s own DevTools gateway', null],
];

for (const [tenCach, cuaDevTools] of CACH) {
  test(`a flood and a drip from another user, DevTools through ${tenCach}: the runner lives, answers, and its profiles work`,
    { skip: boQua }, async (t) => {
      const d = thuMucTam(t, 'kv-lu-');
      fs.chmodSync(d, 0o755);
      fs.writeFileSync(path.join(d, 'ke-la.js'), KE_LA, { mode: 0o644 });
      const socks = await batMicrosocks(t, { ten: 'u', matKhau: 'p' });
      const web = await mayChuWeb(t, { '/trang': ['text/html', '<title>trang</title>'] });
      const tt = await trungTam(t);
      const home = path.join(d, 'home');
      const env = { ...process.env, KV_TRUNG_TAM_URL: tt.goc, KV_NUT: 'nut-thu', KV_TOKEN: 'token-thu', KV_HOME: home };
      delete env.KV_CUA_DEVTOOLS;
      if (cuaDevTools) env.KV_CUA_DEVTOOLS = cuaDevTools;
      // prlimit execs the runner: its pid is the runner's.
      const runner = spawn('prlimit', ['--nofile=1024:1024', process.execPath, path.join(SRC, 'index.js')],
        { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let loiRunner = '';
      runner.stderr.on('data', (b) => { loiRunner += b; });
      const het = new Promise((r) => runner.once('exit', (ma, th) => r(th || ma)));
      t.after(async () => {
        runner.kill('SIGTERM');
        const hen = setTimeout(() => runner.kill('SIGKILL'), 5000);
        await het;
        clearTimeout(hen);
      });
      const proxy = `socks5://u:p@127.0.0.1:${socks.cong}`;
      const trang = (q) => `http://${TEN_CHI_PROXY}:${web.cong}/trang?${q}`;
      const a = await tt.lam({ loai: 'mo', ho_so: 'a', proxy, dia_chi: trang('a'), an: true });
      assert.equal(a.ok, true, a.loi);
      const congCt = congChuyenTiep(path.join(home, 'ho-so', 'a'));
      assert.ok(congCt > 0, 'the forwarder\'s port');

      const lu = keLa(d, 'lu', congCt, a.ket_qua.cong);
      t.after(() => lu.con.kill('SIGKILL'));
      const kqLu = await lu.ra;
      assert.ok(kqLu.mo >= 2000, `the flood got in: ${JSON.stringify(kqLu)}`);

      // With the flood held: the runner's jobs, a new proxied profile, the first one's pages.
      assert.equal(runner.exitCode, null, loiRunner);
      const ds = await tt.lam({ loai: 'liet_ke' });
      assert.equal(ds.ok, true, ds.loi);
      const b = await tt.lam({ loai: 'mo', ho_so: 'b', proxy, dia_chi: trang('b'), an: true });
      assert.equal(b.ok, true, b.loi);
      const quaProxy = (q) => web.ghi.find((g) => g.url === `/trang?${q}` && g.tu === MAY_SOCKS);
      await choDen(() => quaProxy('b'), 15000, 'the new profile\'s page');
      const ph = await PhienDevTools.noi(a.ket_qua.devtools);
      t.after(() => ph.dong());
      await ph.gui('Target.createTarget', { url: trang('sau-lu') });
      await choDen(() => quaProxy('sau-lu'), 15000, 'a page of the flooded profile');
      assert.equal((await tt.lam({ loai: 'dong', ho_so: 'b' })).ok, true);
      lu.con.stdin.end();

      // Heads that drip in, on both doors: the runner lives through them.
      // What each costs is printed; that it grows with the head only, not
      // with its square, is checked where the heads are gathered (below):
      // the ratio of CPU times moved by a third under the load of other tests.
      const cpuMoiMb = async (dai, soKetNoi) => {
        const c0 = cpu(runner.pid);
        const { gui } = await keLa(d, 'nho', congCt, dai, soKetNoi, 40).ra;
        await new Promise((r) => setTimeout(r, 200));
        return (cpu(runner.pid) - c0) / (gui / 1048576);
      };
      const ngan = await cpuMoiMb(6 * 1024, 400);
      const dai = await cpuMoiMb(60 * 1024, 40);
      t.diagnostic(`runner CPU per MB dripped: heads of 6 KiB ${ngan.toFixed(3)} s, of 60 KiB ${dai.toFixed(3)} s`);
      assert.equal(runner.exitCode, null, loiRunner);
      assert.equal((await tt.lam({ loai: 'liet_ke' })).ok, true);
    });
}

// Both doors gather heads with GomDau. Searched whole at every piece, a head
// of n bytes in 32-byte pieces costs n^2/64 bytes of search; searched once per
// piece, about n. Counted, not timed.
test('a head that drips in is searched once, and its end is found across pieces', () => {
  const indexOf = Buffer.prototype.indexOf;
  let timQua = 0;
  Buffer.prototype.indexOf = function dem(v, tu = 0, ...r) {
    timQua += this.length - Math.max(0, Number(tu) || 0);
    return indexOf.call(this, v, tu, ...r);
  };
  try {
    const manh = Buffer.alloc(32, 'a');
    for (const dai of [6 * 1024, 60 * 1024]) {
      timQua = 0;
      const g = new GomDau();
      for (let n = 0; n < dai; n += manh.length) assert.equal(g.them(manh), 0);
      assert.ok(timQua <= 2 * dai, `a head of ${dai} bytes cost ${timQua} bytes of search`);
    }
    const dau = Buffer.from('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
    const g = new GomDau();
    const ra = [...Buffer.concat([dau, Buffer.from('than')])].map((b) => g.them(Buffer.from([b])));
    assert.equal(ra.findIndex((x) => x > 0), dau.length - 1);
    assert.equal(ra[dau.length - 1], dau.length);
  } finally {
    Buffer.prototype.indexOf = indexOf;
  }
});
