'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const { GiaLap } = require('../src/gia-lap');

// A DevTools connection that records what is sent; `send` shape (a pipe
// connection) and `gui` shape alike.
function ketNoiGia(kieu) {
  const e = new EventEmitter();
  e.da = [];
  const gui = async (method, params, sessionId) => {
    e.da.push([method, params, sessionId]);
    if (method === 'Target.getTargets') return { targetInfos: [{ type: 'page', targetId: 't1' }] };
    if (method === 'Target.attachToTarget') return { sessionId: 's1' };
    return {};
  };
  if (kieu === 'send') e.send = gui;
  else e.gui = gui;
  e.phat = (method, params, sessionId) => (kieu === 'send'
    ? e.emit('su-kien', { method, params, sessionId }) : e.emit('su-kien', method, params, sessionId));
  return e;
}

test('DevTools set-up: the secret answers only the forwarder, pages get the location before they run', async () => {
  for (const kieu of ['gui', 'send']) {
    const k = ketNoiGia(kieu);
    const gl = new GiaLap(k, { xacThuc: { username: 'kv', password: 'bi-mat' }, viTri: { vi_do: 1, kinh_do: 2, do_chinh_xac: 3 } });
    await gl.batDau();
    assert.deepEqual(k.da.map((d) => d[0]), ['Fetch.enable', 'Browser.grantPermissions', 'Target.setAutoAttach'], kieu);
    k.da.length = 0;
    const bang = [
      // [event, params, what must be sent]
      ['Fetch.authRequired', { requestId: 'a', authChallenge: { source: 'Proxy' } },
        ['Fetch.continueWithAuth', { requestId: 'a', authChallengeResponse: { response: 'ProvideCredentials', username: 'kv', password: 'bi-mat' } }]],
      ['Fetch.authRequired', { requestId: 'b', authChallenge: { source: 'Server' } },
        ['Fetch.continueWithAuth', { requestId: 'b', authChallengeResponse: { response: 'Default' } }]],
      ['Fetch.requestPaused', { requestId: 'c' }, ['Fetch.continueRequest', { requestId: 'c' }]],
    ];
    for (const [sk, p, mong] of bang) {
      k.phat(sk, p);
      await new Promise((r) => setImmediate(r));
      assert.deepEqual(k.da.pop().slice(0, 2), mong, `${kieu} ${sk} ${JSON.stringify(p)}`);
    }
    k.phat('Target.attachedToTarget', { sessionId: 's9', targetInfo: { type: 'page' }, waitingForDebugger: true });
    await new Promise((r) => setTimeout(r, 5));
    assert.deepEqual(k.da.splice(0), [
      ['Emulation.setGeolocationOverride', { latitude: 1, longitude: 2, accuracy: 3 }, 's9'],
      ['Runtime.runIfWaitingForDebugger', {}, 's9'],
    ], 'the override before the page runs');
    await gl.moTrangDau('https://a.example/');
    assert.deepEqual(k.da.map((d) => d[0]), ['Target.getTargets', 'Target.attachToTarget',
      'Emulation.setGeolocationOverride', 'Page.navigate']);
    gl.dung();
  }
});
