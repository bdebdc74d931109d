'use strict';
// Connections to one of the runner's doors (a forwarder, the DevTools
// gateway) that have not yet shown the door's secret. Any local user can open
// them, so they are held in number, per door and for the whole process, and
// in time: a flood, on one door or on many, leaves the runner descriptors for
// its own work. Past the bound the oldest goes (as the native relay does), so
// a flood cannot keep out a client that comes after it.

const TOI_DA_MOI_CUA = 128;
const TOI_DA_TAT_CA = 512;
const HAN_MS = 10000;

// Every waiting socket of the process, oldest first -> its door.
const tatCa = new Map();

class ChoXacThuc {
  constructor({ toiDa = TOI_DA_MOI_CUA, han = HAN_MS } = {}) {
    this.toiDa = toiDa;
    this.han = han;
    this.ds = new Map(); // socket -> its deadline's timer
  }

  get soCho() {
    return this.ds.size;
  }

  // A new connection: it waits for its secret until xong() or its deadline.
  them(sock) {
    const hen = setTimeout(() => this.bo(sock), this.han);
    hen.unref();
    this.ds.set(sock, hen);
    tatCa.set(sock, this);
    sock.once('close', () => this.xong(sock));
    if (this.ds.size > this.toiDa) this.bo(this.ds.keys().next().value);
    if (tatCa.size > TOI_DA_TAT_CA) {
      const [cu, cua] = tatCa.entries().next().value;
      cua.bo(cu);
    }
  }

  // It showed the secret (or is gone): no longer counted.
  xong(sock) {
    const hen = this.ds.get(sock);
    if (hen === undefined) return;
    clearTimeout(hen);
    this.ds.delete(sock);
    tatCa.delete(sock);
  }

  bo(sock) {
    this.xong(sock);
    sock.destroy();
  }

  // The door closes: its waiting connections go with it.
  dong() {
    for (const sock of [...this.ds.keys()]) this.bo(sock);
  }
}

// An HTTP head that comes in pieces: they are gathered in one buffer that
// doubles as it fills, and each is searched once (with the three bytes
// before it) for the blank line, so a head that drips in costs what it
// weighs.
class GomDau {
  constructor() {
    this.kho = Buffer.allocUnsafe(1024);
    this.tong = 0;
  }

  // The head's length once a piece completes it, else 0.
  them(d) {
    if (this.tong + d.length > this.kho.length) {
      const moi = Buffer.allocUnsafe(Math.max(this.kho.length * 2, this.tong + d.length));
      this.kho.copy(moi, 0, 0, this.tong);
      this.kho = moi;
    }
    const tu = Math.max(0, this.tong - 3);
    d.copy(this.kho, this.tong);
    this.tong += d.length;
    const i = this.kho.subarray(0, this.tong).indexOf('\r\n\r\n', tu);
    return i < 0 ? 0 : i + 4;
  }

  // Everything gathered so far.
  get du() {
    return this.kho.subarray(0, this.tong);
  }
}

module.exports = { ChoXacThuc, GomDau, TOI_DA_MOI_CUA, TOI_DA_TAT_CA, HAN_MS };
