'use strict';
// A profile's DevTools address, with a real Chromium: the only way into the
// browser, for real automation clients, and for no one who knows the port
// alone. Every check runs once per way of serving the address (the native
// relay the bundle carries, the runner's own Node gateway), one profile each.
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { QuanLyHoSo } = require('../src/ho-so');
const { timTrinhDuyet } = require('../src/trinh-duyet');
const { timCuaDevTools } = require('../src/cua-devtools');

const goc = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-devtools-'));
fs.chmodSync(goc, 0o700);
// The documented way to hook every target over the runner's own session:
// here a time zone, which the clients below must see on their pages.
const MUI_GIO = 'Pacific/Chatham';
let daChuanBi = [];
async function chuanBiTrinhDuyet(cdp, { id }) {
  daChuanBi.push(id);
  const tuDong = { autoAttach: true, waitForDebuggerOnStart: true, flatten: true };
  cdp.on('Target.attachedToTarget', ({ sessionId, targetInfo }) => {
    const viec = [];
    if (targetInfo.type === 'page') viec.push(cdp.send('Emulation.setTimezoneOverride', { timezoneId: MUI_GIO }, sessionId));
    viec.push(cdp.send('Target.setAutoAttach', tuDong, sessionId));
    Promise.allSettled(viec).then(() => cdp.send('Runtime.runIfWaitingForDebugger', {}, sessionId)).catch(() => {});
  });
  await cdp.send('Target.setAutoAttach', tuDong);
}
let trang;

before(async () => {
  // A loopback page that sets an HttpOnly cookie.
  trang = http.createServer((yc, tl) => {
    tl.writeHead(200, { 'Content-Type': 'text/html', 'Set-Cookie': 'phien=bi-mat-1; HttpOnly; Path=/' });
    tl.end('<title>kv</title><body style="background:#0a0">trang thu</body>');
  });
  await new Promise((r) => trang.listen(0, '127.0.0.1', r));
});

after(() => {
  trang.close();
  fs.rmSync(goc, { recursive: true, force: true });
});

const urlTrang = () => `http://127.0.0.1:${trang.address().port}/`;

// A plain HTTP request (an upgrade one when nangCap) to the port: status and body.
function hoiCong(cong, duong, nangCap = false) {
  return new Promise((resolve, reject) => {
    const dau = nangCap ? { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } : {};
    const yc = http.request({ host: '127.0.0.1', port: cong, path: duong, headers: dau }, (tl) => {
      let than = '';
      tl.on('data', (d) => { than += d; });
      tl.on('end', () => resolve([tl.statusCode, than]));
    });
    yc.on('upgrade', (tl, sock) => { sock.destroy(); resolve([101, '']); });
    yc.on('error', reject);
    yc.end();
  });
}

// Handshakes as raw bytes ({duong} stands for the address's path) and the
// answer both ways must give: a WebSocket for a proper upgrade to exactly the
// address, a bare 404 for anything else.
const KHOA = 'dGhlIHNhbXBsZSBub25jZQ==';
const NANG_CAP = `Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${KHOA}\r\n`;
const BANG_BAT_TAY = [
  ['a proper upgrade', `GET {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 101],
  ['tokens in any case, among others', `GET {duong} HTTP/1.1\r\nHost: x\r\nupgrade: WebSocket\r\n`
    + `connection: keep-alive, UPGRADE\r\nsec-websocket-key: ${KHOA}\r\nsec-websocket-version: 13\r\n\r\n`, 101],
  ['HTTP/1.0', `GET {duong} HTTP/1.0\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['version 8', `GET {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 8\r\n\r\n`, 404],
  ['no version', `GET {duong} HTTP/1.1\r\n${NANG_CAP}\r\n`, 404],
  ['two spaces after the method', `GET  {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['a space at the end of the request line', `GET {duong} HTTP/1.1 \r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['POST', `POST {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n`, 404],
  ['HEAD', `HEAD {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['lowercase method', `get {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['a query after the path', `GET {duong}?a=1 HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['absolute form', `GET http://127.0.0.1{duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['a key of the wrong length', `GET {duong} HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
    + 'Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n', 404],
  ['two keys', `GET {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Key: ${KHOA}\r\nSec-WebSocket-Version: 13\r\n\r\n`, 404],
  ['no Connection: Upgrade', `GET {duong} HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: ${KHOA}\r\n`
    + 'Sec-WebSocket-Version: 13\r\n\r\n', 404],
  ['a space before a colon', `GET {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version : 13\r\n\r\n`, 404],
  ['a line with no colon', `GET {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\nla\r\n\r\n`, 404],
  ['a head past 16 KiB', `GET {duong} HTTP/1.1\r\n${NANG_CAP}Sec-WebSocket-Version: 13\r\nX: ${'a'.repeat(16 * 1024)}\r\n\r\n`, 404],
];

// The status a raw handshake gets (0: closed without one).
function batTayTho(cong, tho) {
  return new Promise((resolve) => {
    const s = net.connect(cong, '127.0.0.1', () => s.write(tho));
    let ra = '';
    s.on('data', (d) => {
      ra += d;
      if (ra.includes('\r\n\r\n')) s.destroy();
    });
    s.on('error', () => {});
    s.on('close', () => resolve(Number((/^HTTP\/1\.1 (\d{3}) /.exec(ra) || [0, 0])[1])));
  });
}

// TCP ports the profile's processes listen on (Linux: their socket inodes
// against /proc/net/tcp*).
function congNghe(pid) {
  const nhom = new Set();
  for (const t of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(t)) continue;
    try {
      if (Number(fs.readFileSync(`/proc/${t}/stat`, 'utf8').split(') ')[1].split(' ')[2]) === pid) nhom.add(t);
    } catch {
      // gone
    }
  }
  const inode = new Set();
  for (const p of nhom) {
    try {
      for (const fd of fs.readdirSync(`/proc/${p}/fd`)) {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${p}/fd/${fd}`));
        if (m) inode.add(m[1]);
      }
    } catch {
      // gone
    }
  }
  const cong = [];
  for (const bang of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const dong of fs.readFileSync(bang, 'utf8').split('\n').slice(1)) {
      const c = dong.trim().split(/\s+/);
      if (c[3] === '0A' && inode.has(c[9])) cong.push(parseInt(c[1].split(':')[1], 16));
    }
  }
  return { soTienTrinh: nhom.size, cong };
}

// The pid of the process listening on a TCP port of 127.0.0.1 (Linux).
function chuCong(cong) {
  const inode = new Set();
  for (const dong of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const c = dong.trim().split(/\s+/);
    if (c[3] === '0A' && parseInt(c[1].split(':')[1], 16) === cong) inode.add(c[9]);
  }
  for (const t of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(t)) continue;
    try {
      for (const fd of fs.readdirSync(`/proc/${t}/fd`)) {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${t}/fd/${fd}`));
        if (m && inode.has(m[1])) return Number(t);
      }
    } catch {
      // gone
    }
  }
  return 0;
}

// Ways of serving the address: name, the relay's executable (null: the
// runner's own gateway), whether that way needs one.
const CACH_PHUC_VU = [
  ['the native relay', timCuaDevTools(), true],
  ['the runner\'s Node gateway', null, false],
];

for (const [tenCach, cuaDevTools, canCua] of CACH_PHUC_VU) {
  const boQua = canCua && !cuaDevTools ? 'kv-cua-devtools not built (set KV_CUA_DEVTOOLS)' : false;
  describe(`through ${tenCach}`, { skip: boQua }, () => {
    const quanLy = new QuanLyHoSo({ goc, trinhDuyet: timTrinhDuyet(), chuanBiTrinhDuyet, cuaDevTools });
    let tt;

    before(async () => {
      daChuanBi = [];
      tt = await quanLy.mo('hs', { an: true });
    });

    after(() => quanLy.dongHet());

    test('the browser listens on no port; the address is a 256-bit secret on 127.0.0.1', () => {
      const m = /^ws:\/\/127\.0\.0\.1:(\d+)\/devtools\/browser\/([0-9a-f]{64})$/.exec(tt.devtools);
      assert.ok(m, tt.devtools);
      assert.equal(Number(m[1]), tt.cong);
      assert.deepEqual(daChuanBi, ['hs'], 'the runner\'s own set-up ran once');
      const { soTienTrinh, cong } = congNghe(tt.pid);
      assert.ok(soTienTrinh > 1, 'the browser and its helpers were found');
      assert.deepEqual(cong, []);
      const chu = chuCong(tt.cong);
      if (cuaDevTools) {
        assert.notEqual(chu, process.pid);
        assert.equal(fs.readlinkSync(`/proc/${chu}/exe`), fs.realpathSync(cuaDevTools), 'the relay serves the address');
      } else {
        assert.equal(chu, process.pid, 'the runner serves the address');
      }
    });

    test('every other path of the port answers 404 and nothing else, HTTP and WebSocket alike', async () => {
      const biMat = tt.devtools.split('/').pop();
      const duong = ['/', '/json', '/json/version', '/json/list', '/json/new?about:blank', '/json/protocol',
        '/devtools/browser', '/devtools/browser/', `/devtools/browser/${biMat.slice(0, -1)}`,
        `/devtools/browser/${biMat}x`, `/devtools/browser/${biMat}/`, `/devtools/page/${biMat}`,
        `/devtools/browser/${biMat.toUpperCase()}`, `//devtools/browser/${biMat}`];
      for (const d of duong) {
        for (const nangCap of [false, true]) {
          assert.deepEqual(await hoiCong(tt.cong, d, nangCap), [404, ''], `${d} ${nangCap ? 'upgrade' : 'GET'}`);
        }
      }
      assert.deepEqual(await hoiCong(tt.cong, new URL(tt.devtools).pathname, true), [101, '']);
    });

    test('handshakes: one table, the same answers from the relay and the gateway', async () => {
      const duong = new URL(tt.devtools).pathname;
      for (const [ten, tho, ma] of BANG_BAT_TAY) {
        assert.equal(await batTayTho(tt.cong, tho.replace('{duong}', duong)), ma, ten);
      }
    });

    test('another local user who knows the port gets nothing', async () => {
      // The same probes as nobody (uid 65534), who can also read /proc/net/tcp and
      // so learn the port.
      const kich = `
        const http = require('node:http');
        const hoi = (duong, nangCap) => new Promise((r) => {
          const yc = http.request({ host: '127.0.0.1', port: ${tt.cong}, path: duong, headers: nangCap
            ? { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } : {} },
            (tl) => { let b = ''; tl.on('data', (d) => { b += d; }); tl.on('end', () => r(tl.statusCode + ':' + b)); });
          yc.on('upgrade', (tl, s) => { s.destroy(); r('101'); });
          yc.on('error', (e) => r('loi:' + e.code));
          yc.end();
        });
        (async () => {
          const ra = [];
          for (const d of ['/json/version', '/json/list', '/json', '/devtools/browser', '/devtools/browser/x']) {
            ra.push(await hoi(d, false), await hoi(d, true));
          }
          console.log(JSON.stringify({ uid: process.getuid(), ra }));
        })();`;
      // Not a synchronous call: the gateway answering it lives in this process.
      const { stdout } = await promisify(execFile)('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
        process.execPath, '-e', kich], { encoding: 'utf8', cwd: '/' });
      const ra = JSON.parse(stdout);
      assert.equal(ra.uid, 65534);
      assert.deepEqual(ra.ra, Array(10).fill('404:'));
    });

    test('Puppeteer and Playwright drive the profile through the address, side by side', async (t) => {
      const puppeteer = require('puppeteer-core');
      const { chromium } = require('playwright-core');

      const pp = await puppeteer.connect({ browserWSEndpoint: tt.devtools, defaultViewport: { width: 400, height: 300 } });
      t.after(() => pp.disconnect());
      const pw = await chromium.connectOverCDP(tt.devtools);
      t.after(() => pw.close());

      const ppTrang = await pp.newPage();
      await ppTrang.goto(urlTrang());
      assert.equal(await ppTrang.evaluate(() => document.body.textContent), 'trang thu');
      assert.equal(await ppTrang.evaluate(() => document.cookie), '', 'the cookie is HttpOnly');
      assert.equal(await ppTrang.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), MUI_GIO,
        'the runner\'s hook reached a client\'s page');
      const ppCookie = (await pp.cookies()).find((c) => c.name === 'phien');
      assert.equal(ppCookie && ppCookie.value, 'bi-mat-1');
      const ppAnh = await ppTrang.screenshot();
      assert.equal(Buffer.from(ppAnh).subarray(1, 4).toString(), 'PNG');

      const ngCanh = pw.contexts()[0];
      const pwTrang = await ngCanh.newPage();
      await pwTrang.goto(urlTrang());
      assert.equal(await pwTrang.evaluate(() => 1 + 1), 2);
      assert.equal(await pwTrang.title(), 'kv');
      assert.equal(await pwTrang.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), MUI_GIO);
      const pwCookie = (await ngCanh.cookies()).find((c) => c.name === 'phien');
      assert.equal(pwCookie && pwCookie.value, 'bi-mat-1');
      assert.equal((await pwTrang.screenshot()).subarray(1, 4).toString(), 'PNG');

      // Each sees the other's page, as two clients of one browser do.
      assert.ok((await pp.pages()).some((p) => p.url() === urlTrang()));
      await ppTrang.close();
      await pwTrang.close();
    });

    test('a client uses only the sessions it attached', async () => {
      const khach = async () => {
        const ws = new WebSocket(tt.devtools);
        await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
        let id = 0;
        const cho = new Map();
        ws.on('message', (d) => {
          const m = JSON.parse(d);
          if (cho.has(m.id)) {
            cho.get(m.id)(m);
            cho.delete(m.id);
          }
        });
        const hoi = (method, params, sessionId) => new Promise((r) => {
          id += 1;
          cho.set(id, r);
          ws.send(JSON.stringify({ id, method, params, sessionId }));
        });
        return { ws, hoi };
      };
      const a = await khach();
      const b = await khach();
      const { result: { targetId } } = await a.hoi('Target.createTarget', { url: 'about:blank' });
      const { result: { sessionId } } = await a.hoi('Target.attachToTarget', { targetId, flatten: true });
      assert.equal((await a.hoi('Runtime.evaluate', { expression: '6*7' }, sessionId)).result.result.value, 42);
      for (const [ten, m] of [
        ['command in it', await b.hoi('Runtime.evaluate', { expression: '1' }, sessionId)],
        ['detach it', await b.hoi('Target.detachFromTarget', { sessionId })],
        ['an unknown one', await b.hoi('Runtime.evaluate', { expression: '1' }, 'KHONG-CO')],
      ]) {
        assert.equal(m.error && m.error.code, -32001, ten);
      }
      assert.equal((await a.hoi('Runtime.evaluate', { expression: '6*7' }, sessionId)).result.result.value, 42,
        'still attached');
      assert.equal((await b.hoi('Not.aMethod')).error.code, -32601, 'the browser\'s own errors come back');
      await a.hoi('Target.closeTarget', { targetId });
      a.ws.close();
      b.ws.close();
    });

    test('malformed client messages get errors and reach no browser session', async () => {
      const ws = new WebSocket(tt.devtools);
      await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
      // The next answer (events of the client's own session may come in between).
      const tinSau = () => new Promise((r) => {
        const f = (d) => {
          const m = JSON.parse(d);
          if (m.method !== undefined) return;
          ws.off('message', f);
          r(m);
        };
        ws.on('message', f);
      });
      const bang = [
        ['{"id":1,"method":', { error: { code: -32700, message: 'Message must be a valid JSON' } }],
        ['[1,2]', { id: 0, error: { code: -32600, message: 'Message must have integer id and string method' } }],
        ['{"id":"2","method":"Browser.getVersion"}', { id: 0, error: { code: -32600, message: 'Message must have integer id and string method' } }],
        ['{"id":3,"method":7}', { id: 3, error: { code: -32600, message: 'Message must have integer id and string method' } }],
        ['{"id":4,"method":"Runtime.evaluate","sessionId":7}', { id: 4, sessionId: 7, error: { code: -32001, message: 'Session with given id not found.' } }],
      ];
      if (cuaDevTools) {
        // The relay passes raw text on: a repeated key could read differently in the browser.
        bang.push(['{"id":5,"method":"Browser.getVersion","method":"Browser.close"}',
          { id: 0, error: { code: -32600, message: 'Message must not repeat id, method, params or sessionId' } }]);
        bang.push(['{"id":6,"method":"Browser.getVersion","sessionId":"A","sessionI\\u0064":"B"}',
          { id: 0, error: { code: -32600, message: 'Message must not repeat id, method, params or sessionId' } }]);
      }
      for (const [tin, mong] of bang) {
        const sau = tinSau();
        ws.send(tin);
        assert.deepEqual(await sau, mong, tin);
      }
      // Still served, in two fragments.
      const sau = tinSau();
      ws.send('{"id":9,"method":"Browser.', { fin: false });
      ws.send('getVersion"}', { fin: true });
      const v = await sau;
      assert.equal(v.id, 9);
      assert.match(v.result.product, /Chrom/);
      ws.close();
    });

    test('the runner still closes the browser over its pipe after clients came and went', async () => {
      const dong = await quanLy.dong('hs');
      assert.deepEqual([dong.trang_thai, dong.ly_do, dong.chi_tiet], ['dong', 'yeu-cau', 'ma thoat 0']);
      assert.deepEqual(await hoiCong(tt.cong, new URL(tt.devtools).pathname, true).catch((e) => e.code), 'ECONNREFUSED',
        'the endpoint closed with the browser');
    });
  });
}
