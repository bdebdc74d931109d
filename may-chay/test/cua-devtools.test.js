'use strict';
// The native DevTools relay on its own, with a stand-in browser on its pipe:
// what passes through unchanged, the runner's command that opens the
// address, and that it never outlives either side.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const WebSocket = require('ws');
const { timCuaDevTools } = require('../src/cua-devtools');

const relay = timCuaDevTools();
const boQua = relay ? false : 'kv-cua-devtools not built (set KV_CUA_DEVTOOLS)';

// The relay with our pipes as its runner (stdin, stdout) and its browser (fd 3, 4).
function chay() {
  const con = spawn(relay, [], { stdio: ['pipe', 'pipe', 'inherit', 'pipe', 'pipe'] });
  const doc = (s) => {
    // Pieces of the message under way: a large one comes in many.
    let phan = [];
    const cho = [];
    const tin = [];
    s.on('data', (d) => {
      let tu = 0;
      let i;
      while ((i = d.indexOf(0, tu)) >= 0) {
        phan.push(d.subarray(tu, i));
        tin.push(Buffer.concat(phan).toString());
        phan = [];
        tu = i + 1;
      }
      if (tu < d.length) phan.push(d.subarray(tu));
      while (cho.length && tin.length) cho.shift()(tin.shift());
    });
    return () => new Promise((r) => (tin.length ? r(tin.shift()) : cho.push(r)));
  };
  const thoat = new Promise((r) => con.once('exit', (ma, th) => r(th || ma)));
  return { con, tuMayChay: doc(con.stdout), tuRelay: doc(con.stdio[3]), thoat };
}

test('runner traffic passes unchanged both ways; the address opens on the runner\'s word only', { skip: boQua }, async (t) => {
  const r = chay();
  t.after(() => r.con.kill('SIGKILL'));
  const lenh = '{"id":1,"method":"Browser.getVersion","params":{"x":"Kestrova.moCong"}}';
  r.con.stdin.write(`${lenh}\0`);
  assert.equal(await r.tuRelay(), lenh);
  // Answers and events reach the runner as written, the browser's NUL in a write of its own or not.
  for (const [tin, tach] of [['{"id":1,"result":{"a":1}}', true], ['{"method":"X.y","params":{}}', false]]) {
    if (tach) {
      r.con.stdio[4].write(tin);
      await new Promise((res) => setTimeout(res, 20));
      r.con.stdio[4].write('\0');
    } else {
      r.con.stdio[4].write(`${tin}\0`);
    }
    assert.equal(await r.tuMayChay(), tin);
  }
  for (const biMat of ['ab', 'A'.repeat(64)]) {
    r.con.stdin.write(`${JSON.stringify({ id: 2, method: 'Kestrova.moCong', params: { biMat } })}\0`);
    assert.equal(JSON.parse(await r.tuMayChay()).error.code, -32000, biMat);
  }
  const biMat = 'c'.repeat(64);
  r.con.stdin.write(`${JSON.stringify({ id: 3, method: 'Kestrova.moCong', params: { biMat } })}\0`);
  const { id, result: { cong } } = JSON.parse(await r.tuMayChay());
  assert.equal(id, 3);
  // A client: its browser session is asked for with an id the runner never uses.
  const ws = new WebSocket(`ws://127.0.0.1:${cong}/devtools/browser/${biMat}`);
  await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
  const gan = JSON.parse(await r.tuRelay());
  assert.equal(gan.method, 'Target.attachToBrowserTarget');
  assert.ok(gan.id >= 2 ** 30 && gan.id < 2 ** 31, String(gan.id));
  r.con.stdio[4].write(`${JSON.stringify({ id: gan.id, result: { sessionId: 'S' } })}\0`);
  ws.send('{"id":7,"method":"Runtime.evaluate","params":{"expression":"1"}}');
  const gui = JSON.parse(await r.tuRelay());
  assert.deepEqual([gui.method, gui.params, gui.sessionId], ['Runtime.evaluate', { expression: '1' }, 'S']);
  const tra = new Promise((res) => ws.once('message', (d) => res(String(d))));
  r.con.stdio[4].write(`{"id":${gui.id},"result":{"v":1},"sessionId":"S"}`);
  assert.equal(await tra, '{"id":7,"result":{"v":1}}');
  ws.close();
  r.con.stdin.write(`${JSON.stringify({ id: 4, method: 'Kestrova.moCong', params: { biMat } })}\0`);
  assert.equal(JSON.parse(await r.tuMayChay()).error.code, -32000, 'opened once only');
});

test('the relay ends when either side goes, and its clients with it', { skip: boQua }, async () => {
  for (const [ben, dong] of [['runner', (c) => c.stdin.end()], ['browser', (c) => c.stdio[4].end()]]) {
    const r = chay();
    const biMat = 'd'.repeat(64);
    r.con.stdin.write(`${JSON.stringify({ id: 1, method: 'Kestrova.moCong', params: { biMat } })}\0`);
    const { result: { cong } } = JSON.parse(await r.tuMayChay());
    const ws = new WebSocket(`ws://127.0.0.1:${cong}/devtools/browser/${biMat}`);
    await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
    const dongKhach = new Promise((res) => ws.once('close', res));
    dong(r.con);
    assert.equal(await r.thoat, 0, ben);
    await dongKhach;
  }
});

// The relay's memory (MB): now and at its peak.
function boNho(pid) {
  const st = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const mb = (k) => Number(new RegExp(`${k}:\\s+(\\d+) kB`).exec(st)[1]) / 1024;
  return { rss: mb('VmRSS'), dinh: mb('VmHWM') };
}

// A client frame, masked (with a zero mask: the payload as it is).
function khung(op, du) {
  const n = du.length;
  const dau = n < 126 ? Buffer.from([0x80 | op, 0x80 | n]) : Buffer.from([0x80 | op, 0x80 | 126, n >> 8, n & 0xff]);
  return Buffer.concat([dau, Buffer.alloc(4), du]);
}

test('client frames: close frames answered with a valid close, a message past the bound refused, a large one not kept',
  { skip: boQua }, async (t) => {
    const r = chay();
    t.after(() => r.con.kill('SIGKILL'));
    const biMat = 'e'.repeat(64);
    r.con.stdin.write(`${JSON.stringify({ id: 1, method: 'Kestrova.moCong', params: { biMat } })}\0`);
    const { result: { cong } } = JSON.parse(await r.tuMayChay());
    const duong = `/devtools/browser/${biMat}`;
    // Whatever the relay sends a raw client until it closes.
    const khachTho = async (gui) => {
      const s = net.connect(cong, '127.0.0.1');
      let ra = Buffer.alloc(0);
      s.on('data', (d) => { ra = Buffer.concat([ra, d]); });
      const dong = new Promise((res) => s.on('close', res));
      s.write(`GET ${duong} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
        + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
      const gan = JSON.parse(await r.tuRelay());
      r.con.stdio[4].write(`${JSON.stringify({ id: gan.id, result: { sessionId: 'S' } })}\0`);
      s.write(gui);
      setTimeout(() => s.destroy(), 2000);
      await dong;
      return ra.subarray(ra.indexOf('\r\n\r\n') + 4);
    };
    // The head of a text frame past the bound, its length in 8 bytes.
    const qua = Buffer.from([0x81, 0x80 | 127, 0, 0, 0, 0, 0x04, 0, 0, 1, 0, 0, 0, 0]);
    const bang = [
      // [what the client sends, the payload of the relay's close]
      ['a close with no code', khung(8, Buffer.alloc(0)), []],
      ['a close with 1000', khung(8, Buffer.from([0x03, 0xe8])), [0x03, 0xe8]],
      ['a close of one byte', khung(8, Buffer.from([0x03])), [0x03, 0xea]],
      ['a close with 1005, which no one may send', khung(8, Buffer.from([0x03, 0xed])), [0x03, 0xea]],
      ['a message past 64 MiB, refused from its head', qua, [0x03, 0xf1]],
    ];
    for (const [ten, vao, ra] of bang) {
      const tl = await khachTho(vao);
      assert.deepEqual([...tl], [0x88, ra.length, ...ra], ten);
      // The detach of the client's session follows its leaving.
      assert.equal(JSON.parse(await r.tuRelay()).method, 'Target.detachFromTarget');
    }

    const ws = new WebSocket(`ws://127.0.0.1:${cong}${duong}`);
    await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
    const gan = JSON.parse(await r.tuRelay());
    r.con.stdio[4].write(`${JSON.stringify({ id: gan.id, result: { sessionId: 'S' } })}\0`);
    const lon = JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: 'x'.repeat(60 * 1024 * 1024) } });
    ws.send(lon);
    const gui = await r.tuRelay();
    assert.ok(gui.endsWith(`${'x'.repeat(100)}"},"sessionId":"S"}`) && gui.length > lon.length, 'it went on whole');
    const sau = boNho(r.con.pid);
    t.diagnostic(`relay after a 60 MiB message: ${sau.rss.toFixed(0)} MB now, ${sau.dinh.toFixed(0)} MB at the peak`);
    // A sanitized relay's figures are its sanitizer's; the plain build's run holds the bounds.
    if (!process.env.KV_CUA_DEVTOOLS_SANITIZED) {
      assert.ok(sau.rss < 32, `the relay holds ${sau.rss} MB after the message went on`);
      assert.ok(sau.dinh < 160, `the relay peaked at ${sau.dinh} MB for a 60 MiB message`);
    }
    ws.close();
  });
