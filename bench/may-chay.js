'use strict';
// Runner benchmark, against references measured in the same run:
//  1. open latency: job handed to the runner -> its result with the DevTools
//     endpoint received, vs the same Chromium with the same arguments (but
//     its own --remote-debugging-port=0) and a fresh user-data directory
//     started by hand until its DevTools answers a first command, which is
//     when a client can use it, as the runner's result means (the time to
//     DevToolsActivePort, polled every 2 ms, is printed too: the port is
//     bound well before the browser can answer on it);
//  2. memory: the runner's resident set with 5 profiles open vs a bare node.
//
//   node bench/may-chay.js [runner index.js] [rounds]
// The runner defaults to the built bundle's copy (it carries its modules).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const goc = path.resolve(__dirname, '..');
const runner = path.resolve(process.argv[2] || path.join(goc, 'build/Kestrova.app/Contents/Resources/may-chay/src/index.js'));
const soVong = Number(process.argv[3] || 7);
const HO_SO_RAM = 5;

const { chuanBi, moTay, bayGio, trungVi, ngu } = require('./chung');
const { trinhDuyet, thamSoTrinhDuyet, PhienDevTools, tmp, laRoot } = chuanBi(path.dirname(runner), 'kv-bench-');

function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

// A minimal central server: hands out queued jobs to the long-poll and
// resolves the waiter of each result.
function mayChu() {
  const hang = [];
  let cho = null;
  const doiKq = new Map();
  const srv = http.createServer((yc, tl) => {
    let than = '';
    yc.on('data', (d) => { than += d; });
    yc.on('end', () => {
      const tra = (o) => { tl.writeHead(200, { 'Content-Type': 'application/json' }); tl.end(JSON.stringify(o)); };
      if (yc.url.endsWith('/viec')) {
        const giao = () => { const v = hang.splice(0); v.forEach((j) => { j.luc = bayGio(); }); tra({ viec: v.map((j) => j.viec) }); };
        if (hang.length) return giao();
        cho = giao;
        return setTimeout(() => { if (cho === giao) { cho = null; tra({ viec: [] }); } }, 20000);
      }
      if (yc.url.endsWith('/ket-qua')) {
        const kq = JSON.parse(than);
        const f = doiKq.get(kq.id);
        if (f) f(kq, bayGio());
      }
      return tra({ ok: true });
    });
  });
  return {
    srv,
    // Resolves with the time from delivery to result, and the result.
    lam(viec) {
      return new Promise((res) => {
        const j = { viec };
        doiKq.set(viec.id, (kq, luc) => res({ ms: luc - j.luc, kq }));
        hang.push(j);
        if (cho) { const f = cho; cho = null; f(); }
      });
    },
  };
}

async function boiTay(i) {
  const tay = await moTay({ trinhDuyet, thamSoTrinhDuyet, thuMuc: path.join(tmp, `tay-${i}`), laRoot });
  const ph = await PhienDevTools.noi(tay.devtools);
  await ph.gui('Browser.getVersion');
  const ms = bayGio() - tay.luc;
  ph.dong();
  await tay.dong();
  return { ms, msTep: tay.ms };
}

(async () => {
  const mc = mayChu();
  await new Promise((r) => mc.srv.listen(0, '127.0.0.1', r));
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  const env = { ...process.env, KV_TRUNG_TAM_URL: `http://127.0.0.1:${mc.srv.address().port}`, KV_NUT: 'bench',
    KV_TOKEN: 'bench', KV_HOME: home };
  delete env.KV_THEO_CHA;
  const mayChay = spawn(process.execPath, [runner], { env, stdio: 'inherit' });
  const tran = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  let so = 0;
  const lam = (viec) => mc.lam({ id: `b${++so}`, ...viec });

  // Warm-up of both (page cache, fontconfig) before anything is timed.
  await boiTay('w');
  await lam({ loai: 'mo', ho_so: 'w', an: true });
  await lam({ loai: 'dong', ho_so: 'w' });

  const tay = [];
  const moRunner = [];
  for (let i = 0; i < soVong; i++) {
    // Alternate, so drift in the machine's load hits both alike.
    tay.push(await boiTay(i));
    const { ms, kq } = await lam({ loai: 'mo', ho_so: `l${i}`, an: true });
    if (!kq.ok) throw new Error(kq.loi);
    moRunner.push(ms);
    await lam({ loai: 'dong', ho_so: `l${i}` });
  }
  const a = trungVi(moRunner);
  const b = trungVi(tay.map((t) => t.ms));
  console.log(`open latency (median of ${soVong}): runner ${a.toFixed(0)} ms, by hand ${b.toFixed(0)} ms `
    + `to its first DevTools answer (${trungVi(tay.map((t) => t.msTep)).toFixed(0)} ms to DevToolsActivePort), `
    + `ratio ${(a / b).toFixed(3)} (goal <= 1.10)`);

  for (let i = 0; i < HO_SO_RAM; i++) {
    const { kq } = await lam({ loai: 'mo', ho_so: `r${i}`, an: true });
    if (!kq.ok) throw new Error(kq.loi);
  }
  await ngu(1500);
  const r1 = rss(mayChay.pid);
  const r0 = rss(tran.pid);
  console.log(`memory with ${HO_SO_RAM} profiles open: runner ${r1.toFixed(1)} MB, bare node ${r0.toFixed(1)} MB, `
    + `added ${(r1 - r0).toFixed(1)} MB (goal <= 30), ratio ${(r1 / r0).toFixed(2)}`);

  const het = new Promise((r) => mayChay.once('exit', r));
  mayChay.kill('SIGTERM');
  await het;
  tran.kill();
  mc.srv.closeAllConnections();
  mc.srv.close();
  fs.rmSync(tmp, { recursive: true, force: true });
})();
