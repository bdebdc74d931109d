'use strict';
// A profile's DevTools address served by the native relay (kv-cua-devtools,
// beside node in the bundle) instead of the runner's own gateway
// (cong-devtools.js): the relay takes the browser's pipe, so a client's
// message crosses one native hop instead of a trip through the runner's
// event loop. The runner keeps its own connection: KetNoiCdp runs over the
// relay's stdin/stdout with the same NUL-ended JSON, and sees every answer to
// it and every event of the browser, unchanged. Clients get the same
// semantics as with the gateway (a browser session of their own each; a
// session honoured only for the client that attached it).
//
// The address opens only when mo() asks for it, after the runner's own
// set-up; the secret goes over the pipe, never in argv or the environment.
// The relay ends when the runner's side or the browser's pipe closes.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { KetNoiCdp } = require('./cdp');
const { batDauCon } = require('./trinh-duyet');

const TEN = 'kv-cua-devtools';

// The relay's executable: KV_CUA_DEVTOOLS, else the bundle's
// Contents/MacOS/kv-cua-devtools seen from Contents/Resources/may-chay/src
// (found from these files, not from the node running them). null when there
// is none (the runner from its sources): the Node gateway serves then.
function timCuaDevTools(env = process.env) {
  for (const p of [env.KV_CUA_DEVTOOLS, path.resolve(__dirname, '..', '..', '..', 'MacOS', TEN)]) {
    if (!p) continue;
    try {
      fs.accessSync(p, fs.constants.X_OK);
      if (fs.statSync(p).isFile()) return p;
    } catch {
      // not there
    }
  }
  return null;
}

class CuaDevToolsGoc {
  // Takes over the pipe of the browser process con (its stdio[3], [4]): the
  // runner's handles on it are closed once the relay holds it. Rejects when
  // the relay cannot start (the browser keeps its pipe then).
  static async chay(duongDan, con) {
    const relay = await batDauCon(duongDan, [],
      { stdio: ['pipe', 'pipe', 'ignore', con.stdio[3], con.stdio[4]], env: {} });
    con.stdio[3].destroy();
    con.stdio[4].destroy();
    return new CuaDevToolsGoc(relay);
  }

  constructor(relay) {
    this.relay = relay;
    this.relay.on('error', () => {});
    this.relay.stdin.on('error', () => {});
    this.relay.stdout.on('error', () => {});
    this.thoat = new Promise((r) => {
      if (this.relay.exitCode !== null || this.relay.signalCode !== null) r();
      else this.relay.once('exit', r);
    });
    this.cdp = new KetNoiCdp(this.relay.stdin, this.relay.stdout);
    this.cong = 0;
    this.diaChi = '';
  }

  // Opens the endpoint on a free port of 127.0.0.1; resolves with { cong, devtools }.
  async mo() {
    const biMat = crypto.randomBytes(32).toString('hex');
    const { cong } = await this.cdp.send('Kestrova.moCong', { biMat });
    this.cong = cong;
    this.diaChi = `ws://127.0.0.1:${cong}/devtools/browser/${biMat}`;
    return { cong, devtools: this.diaChi };
  }

  dong() {
    if (this.relay.exitCode !== null || this.relay.signalCode !== null) return;
    try {
      this.relay.kill('SIGTERM');
    } catch {
      // already gone
    }
  }
}

module.exports = { timCuaDevTools, CuaDevToolsGoc };
