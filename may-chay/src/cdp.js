'use strict';
// The runner's own DevTools connection to one browser, over the pipe the
// browser was started with (--remote-debugging-pipe: it reads commands on its
// fd 3 and writes answers and events on its fd 4, each message JSON ended by
// a NUL byte). No port is opened by the browser; whoever else drives it goes
// through the profile's DevTools address: in the bundle the native relay
// (cua-devtools.js) holds the pipe and this connection runs over the relay's
// stdin/stdout, seeing the browser's answers to it and all its events
// unchanged; from the sources the runner's gateway (cong-devtools.js) shares
// this pipe instead.
//
// API:
//   const cdp = new KetNoiCdp(ghi, doc)   // writable to fd 3, readable from fd 4 (or the relay's stdin, stdout)
//   await cdp.send(method, params, sessionId)  // result, or throws LoiCdp
//   cdp.on('su-kien', ({ method, params, sessionId }) => ...)   // every event
//   cdp.on(method, (params, sessionId) => ...)                  // one method
//   cdp.on('dong', () => ...)   // the pipe ended (the browser is gone)
//
// Ids stay below 2^30: the relay numbers its own commands from there.
// Messages without sessionId go to the root browser session, which belongs to
// the runner: the gateway (or relay) gives every outside client a browser session of its
// own (Target.attachToBrowserTarget), so their Target settings, sessions and
// events never mix with the runner's.
//
// The profile manager (ho-so.js) hands each new browser's connection to its
// option chuanBiTrinhDuyet(cdp, { id, tuyChon }), awaited before the profile's
// DevTools address exists, so settings made there precede every client.
// Hooking every new target (for example to apply emulation before its first
// script runs): on the root session call
//   cdp.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true })
// then on each cdp.on('Target.attachedToTarget', ({ sessionId, targetInfo, waitingForDebugger }, cha) => ...)
// send the settings with that sessionId (cha is the parent session, absent at
// the root), call Target.setAutoAttach with the same options on that session
// too (so iframes and workers of the page are held as well), and finally
// Runtime.runIfWaitingForDebugger on it. Pages opened by gateway clients are
// attached this way as well, because the root's auto-attach covers every
// target of the browser. cdp.on('Target.detachedFromTarget') tells when a
// session ends. Errors of such calls reject; a target may vanish in between,
// so hooks catch them.

const { EventEmitter } = require('node:events');

class LoiCdp extends Error {
  constructor(loi) {
    super(loi && typeof loi.message === 'string' ? loi.message : 'loi DevTools');
    this.code = loi && loi.code;
    this.data = loi && loi.data;
    this.tho = loi;
  }
}

// An answer bigger than this is not a DevTools answer we can use; the browser
// is then treated as broken (a screenshot of 8192 px squared is well below it).
const TIN_TOI_DA = 512 * 1024 * 1024;

class KetNoiCdp extends EventEmitter {
  constructor(ghi, doc) {
    super();
    this.ghi = ghi;
    this.doc = doc;
    this.idSau = 1;
    this.cho = new Map(); // id -> callback(raw answer)
    this.phan = [];
    this.coPhan = 0;
    this.daDong = false;
    doc.on('data', (d) => this.nhan(d));
    const dong = () => this.ketThuc();
    doc.on('end', dong);
    doc.on('close', dong);
    doc.on('error', dong);
    ghi.on('error', dong);
  }

  nhan(d) {
    let dau = 0;
    for (;;) {
      const i = d.indexOf(0, dau);
      if (i < 0) break;
      let tin;
      if (this.phan.length) {
        this.phan.push(d.subarray(dau, i));
        tin = Buffer.concat(this.phan).toString('utf8');
        this.phan = [];
        this.coPhan = 0;
      } else {
        tin = d.toString('utf8', dau, i);
      }
      dau = i + 1;
      this.xuLy(tin);
    }
    if (dau < d.length) {
      this.phan.push(d.subarray(dau));
      this.coPhan += d.length - dau;
      if (this.coPhan > TIN_TOI_DA) this.dong();
    }
  }

  xuLy(tin) {
    // An answer (the browser writes its id first) goes to its waiter unparsed:
    // the gateway passes most answers on as text.
    const dau = /^\{"id":(\d+),/.exec(tin);
    if (dau) {
      const id = Number(dau[1]);
      const f = this.cho.get(id);
      if (f) {
        this.cho.delete(id);
        f(null, tin);
      }
      return;
    }
    let m;
    try {
      m = JSON.parse(tin);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object') return;
    if (typeof m.id === 'number') {
      const f = this.cho.get(m.id);
      if (f) {
        this.cho.delete(m.id);
        f(m, tin);
      }
      return;
    }
    if (typeof m.method !== 'string') return;
    const sk = { method: m.method, params: m.params || {}, sessionId: m.sessionId };
    this.emit('su-kien', sk, tin);
    if (this.listenerCount(m.method)) this.emit(m.method, sk.params, sk.sessionId);
  }

  // Sends one command; cb(m, tin) gets the browser's whole answer as text
  // (tin) and, when already parsed, as an object (m; null otherwise: parse
  // tin). Returns false when the pipe is gone.
  guiTho(method, params, sessionId, cb) {
    if (this.daDong) return false;
    const id = this.idSau++;
    const m = { id, method };
    if (params !== undefined) m.params = params;
    if (sessionId !== undefined) m.sessionId = sessionId;
    this.cho.set(id, cb);
    this.ghi.write(`${JSON.stringify(m)}\0`);
    return true;
  }

  send(method, params = {}, sessionId = undefined) {
    return new Promise((resolve, reject) => {
      const ok = this.guiTho(method, params, sessionId, (m, tin) => {
        if (!m) {
          try {
            m = JSON.parse(tin);
          } catch {
            m = { error: { code: -32700, message: 'tra loi DevTools khong doc duoc' } };
          }
        }
        if (m.error) reject(new LoiCdp(m.error));
        else resolve(m.result || {});
      });
      if (!ok) reject(new LoiCdp({ code: -32000, message: 'ket noi DevTools da dong' }));
    });
  }

  ketThuc() {
    if (this.daDong) return;
    this.daDong = true;
    const cho = [...this.cho.values()];
    this.cho.clear();
    const loi = { code: -32000, message: 'ket noi DevTools da dong' };
    for (const f of cho) f({ error: loi }, '');
    this.emit('dong');
  }

  dong() {
    try {
      this.ghi.destroy();
    } catch {
      // already closed
    }
    try {
      this.doc.destroy();
    } catch {
      // already closed
    }
    this.ketThuc();
  }
}

module.exports = { KetNoiCdp, LoiCdp };
