'use strict';
// The native DevTools relay on its own, with a stand-in browser on its pipe:
// what passes through unchanged, the runner's command that opens the
// address, and that it never outlives either side.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const WebSocket = require('ws');
const { timCuaDevTools } = require('../src/cua-devtools');

const relay = timCuaDevTools();
const boQua = relay ? false : 'kv-cua-devtools not built (set KV_CUA_DEVTOOLS)';

// The relay with our pipes as its runner (stdin, stdout) and its browser (fd 3, 4).
function chay() {
  const con = spawn(relay, [], { stdio: ['pipe', 'pipe', 'inherit', 'pipe', 'pipe'] });
  const doc = (s) => {
    let du = '';
    const cho = [];
    const tin = [];
    s.on('data', (d) => {
      du += d;
      let i;
      while ((i = du.indexOf('\0')) >= 0) {
        tin.push(du.slice(0, i));
        du = du.slice(i + 1);
      }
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
