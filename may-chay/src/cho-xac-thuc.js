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

// The end of an HTTP head in bytes that come in pieces: each piece is
// searched once, with the three bytes before it, so a head that drips in
// costs what it weighs.
class TimHetDau {
  constructor() {
    this.tong = 0;
    this.duoi = Buffer.alloc(0);
  }

  // The head's length once a piece completes it, else 0.
  them(d) {
    const daCo = this.tong;
    this.tong += d.length;
    const vung = this.duoi.length ? Buffer.concat([this.duoi, d]) : d;
    const i = vung.indexOf('\r\n\r\n');
    this.duoi = Buffer.from(vung.subarray(Math.max(0, vung.length - 3)));
    return i < 0 ? 0 : daCo - (vung.length - d.length) + i + 4;
  }
}

module.exports = { ChoXacThuc, TimHetDau, TOI_DA_MOI_CUA, TOI_DA_TAT_CA, HAN_MS };
