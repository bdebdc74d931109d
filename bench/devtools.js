'use strict';
// DevTools round trip through a profile's address (the runner's relay in
// front of the browser's pipe, or its Node gateway when there is no relay),
// against the same Chromium started by hand
// with its own --remote-debugging-port, in the same run: Runtime.evaluate of
// 1+1 on one page, one call at a time.
//
//   node bench/devtools.js [runner src directory] [calls] [rounds]
// The runner defaults to the built bundle's copy (it carries its modules).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const goc = path.resolve(__dirname, '..');
const src = path.resolve(process.argv[2] || path.join(goc, 'build/Kestrova.app/Contents/Resources/may-chay/src'));
const soLan = Number(process.argv[3] || 2000);
const soVong = Number(process.argv[4] || 5);

const { chuanBi, moTay, bayGio, trungVi, ngu } = require('./chung');
const { trinhDuyet, thamSoTrinhDuyet, PhienDevTools, tmp, laRoot } = chuanBi(src, 'kv-bench-dt-');

// The runner's profile manager in a process of its own, as in the runner:
// the client below must not share its event loop.
function moQuaRunner() {
  const kich = `
    const { QuanLyHoSo } = require(${JSON.stringify(path.join(src, 'ho-so.js'))});
    const q = new QuanLyHoSo({ goc: ${JSON.stringify(path.join(tmp, 'runner'))}, trinhDuyet: ${JSON.stringify(trinhDuyet)} });
    q.mo('bench', { an: true }).then((tt) => console.log(JSON.stringify(tt)), (e) => { console.error(e.message); process.exit(1); });
    process.on('SIGTERM', () => q.dongHet().then(() => process.exit(0)));`;
  const con = spawn(process.execPath, ['-e', kich], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let ra = '';
    con.stdout.on('data', (d) => {
      ra += d;
      if (ra.includes('\n')) resolve({ diaChi: JSON.parse(ra).devtools, dung: () => con.kill('SIGTERM') });
    });
    con.once('exit', (ma) => reject(new Error(`runner ended (${ma})`)));
  });
}

async function moBangTay() {
  const tay = await moTay({ trinhDuyet, thamSoTrinhDuyet, thuMuc: path.join(tmp, 'tay'), laRoot });
  return { diaChi: tay.devtools, dung: () => tay.dong() };
}

// What one more local hop costs on this machine: a WebSocket echo served by
// another Node process, the shape of the gateway's extra hop without the
// browser behind it (it answers each command as the browser would).
async function moEcho() {
  const kich = `
    const WebSocket = require(${JSON.stringify(require.resolve('ws', { paths: [src, ...(process.env.NODE_PATH || '').split(path.delimiter)] }))});
    const w = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false },
      () => console.log(w.address().port));
    w.on('connection', (s) => s.on('message', (d) => {
      s.send(JSON.stringify({ id: JSON.parse(d).id, result: { result: { type: 'number', value: 2 } } }));
    }));`;
  const con = spawn(process.execPath, ['-e', kich], { stdio: ['ignore', 'pipe', 'inherit'] });
  const cong = await new Promise((r) => con.stdout.once('data', (d) => r(String(d).trim())));
  const ph = await PhienDevTools.noi(`ws://127.0.0.1:${cong}`);
  return { ph, hoi: (method, params) => ph.gui(method, params, 'x'.repeat(32)), dung: () => con.kill() };
}

// A client on one page of the browser: hoi(method, params) on that page.
async function khach(diaChi) {
  const ph = await PhienDevTools.noi(diaChi);
  const { targetId } = await ph.gui('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await ph.gui('Target.attachToTarget', { targetId, flatten: true });
  return { ph, hoi: (method, params) => ph.gui(method, params, sessionId) };
}

async function vong(k) {
  const t0 = bayGio();
  for (let i = 0; i < soLan; i++) {
    const kq = await k.hoi('Runtime.evaluate', { expression: '1+1' });
    if (!kq || !kq.result || kq.result.value !== 2) throw new Error(JSON.stringify(kq));
  }
  return bayGio() - t0;
}

(async () => {
  const [runner, tay] = await Promise.all([moQuaRunner(), moBangTay()]);
  const kRunner = await khach(runner.diaChi);
  const kTay = await khach(tay.diaChi);
  const echo = await moEcho();
  await vong(kRunner); // warm-up of all three
  await vong(kTay);
  await vong(echo);
  const a = [];
  const b = [];
  const c = [];
  for (let i = 0; i < soVong; i++) {
    // Alternate, so drift in the machine's load hits all alike.
    a.push(await vong(kRunner));
    b.push(await vong(kTay));
    c.push(await vong(echo));
  }
  const ma = trungVi(a);
  const mb = trungVi(b);
  const mc = trungVi(c);
  console.log(`DevTools round trip, ${soLan} x Runtime.evaluate(1+1) (median of ${soVong}): `
    + `runner's address ${ma.toFixed(0)} ms (${((ma * 1000) / soLan).toFixed(0)} us/call), `
    + `browser's own port ${mb.toFixed(0)} ms (${((mb * 1000) / soLan).toFixed(0)} us/call), `
    + `ratio ${(ma / mb).toFixed(3)} (goal <= 1.10); `
    + `for scale, a WebSocket echo between two Node processes: ${((mc * 1000) / soLan).toFixed(0)} us/call`);
  echo.ph.dong();
  echo.dung();
  kRunner.ph.dong();
  kTay.ph.dong();
  runner.dung();
  tay.dung();
  await ngu(1500);
  fs.rmSync(tmp, { recursive: true, force: true });
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
