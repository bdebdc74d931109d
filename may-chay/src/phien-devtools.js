'use strict';
// One DevTools connection to a browser, held by the runner for as long as the
// browser runs: commands with answers (flat sessions, so one connection reaches
// every target), and events to listeners. Its users see only `gui`, `on` and
// `dong`, so the transport underneath can change without them.

const { EventEmitter } = require('node:events');
const WebSocket = require('ws');

class PhienDevTools extends EventEmitter {
  constructor(ws) {
    super();
    this.ws = ws;
    this.so = 0;
    this.cho = new Map();
    ws.on('message', (m) => this.khiCo(m));
    ws.on('close', () => this.khiDong(new Error('ket noi DevTools da dong')));
    ws.on('error', (e) => this.khiDong(e));
  }

  static noi(devtools, han = 5000) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(devtools, { perMessageDeflate: false, handshakeTimeout: han, maxPayload: 64 * 1024 * 1024 });
      ws.once('open', () => resolve(new PhienDevTools(ws)));
      ws.once('error', reject);
    });
  }

  // Resolves with the command's result, rejects with its error.
  gui(method, params = {}, sessionId = undefined) {
    return new Promise((resolve, reject) => {
      if (this.ws.readyState !== WebSocket.OPEN) {
        reject(new Error('ket noi DevTools da dong'));
        return;
      }
      const id = ++this.so;
      this.cho.set(id, { resolve, reject });
      this.ws.send(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }));
    });
  }

  khiCo(m) {
    let d;
    try {
      d = JSON.parse(m.toString());
    } catch {
      return;
    }
    if (d.id !== undefined) {
      const c = this.cho.get(d.id);
      if (!c) return;
      this.cho.delete(d.id);
      if (d.error) c.reject(new Error(`${d.error.message || 'loi DevTools'}`));
      else c.resolve(d.result);
      return;
    }
    if (typeof d.method === 'string') this.emit('su-kien', d.method, d.params || {}, d.sessionId);
  }

  khiDong(e) {
    for (const c of this.cho.values()) c.reject(e);
    this.cho.clear();
    if (!this.daDong) {
      this.daDong = true;
      this.emit('dong');
    }
  }

  dong() {
    try {
      this.ws.terminate();
    } catch {
      // already closed
    }
  }
}

module.exports = { PhienDevTools };
