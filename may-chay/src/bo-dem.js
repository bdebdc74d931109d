'use strict';
// Buffers for the bytes of transfers in flight (a body coming down, a sealed
// chunk going up), lent and taken back, so that the same few carry every
// transfer of a sync. A buffer allocated per transfer lives as long as its
// transfer, on a slow link long enough to outlast two young-generation
// collections; it then ends as old garbage, which V8 frees only in a full
// collection, and it starts one only after 64 MB of new external memory (an
// open of 200 MB of 4 MiB files over 20 Mbit/s peaked 80 MB above idle, 37 MB
// with its bodies lent again).

// Capacities in steps of this, so that buffers fit transfers of other sizes.
const BUOC = 64 * 1024;

class BoDem {
  // giuToiDa: the free bytes kept for reuse; beyond it, buffers given back
  // are left to the collector.
  constructor(giuToiDa) {
    this.giuToiDa = giuToiDa;
    this.ranh = [];              // free ArrayBuffers, by capacity
    this.giu = 0;
    this.dangMuon = new WeakSet();
  }

  // A buffer of n bytes, content undefined, to be given back with tra().
  muon(n) {
    let i = this.ranh.findIndex((ab) => ab.byteLength >= n);
    let ab;
    if (i >= 0) {
      [ab] = this.ranh.splice(i, 1);
      this.giu -= ab.byteLength;
    } else {
      ab = Buffer.allocUnsafeSlow(Math.max(BUOC, Math.ceil(n / BUOC) * BUOC)).buffer;
    }
    this.dangMuon.add(ab);
    return Buffer.from(ab, 0, n);
  }

  // Back for reuse: nothing may read or write buf afterwards. A buffer not
  // lent by this pool (or given back already) is ignored.
  tra(buf) {
    const ab = buf && buf.buffer;
    if (!ab || !this.dangMuon.has(ab)) return;
    this.dangMuon.delete(ab);
    if (this.giu + ab.byteLength > this.giuToiDa) return;
    let i = this.ranh.findIndex((x) => x.byteLength >= ab.byteLength);
    if (i < 0) i = this.ranh.length;
    this.ranh.splice(i, 0, ab);
    this.giu += ab.byteLength;
  }
}

module.exports = { BoDem };
