'use strict';
// The simulation's scheduler: simulated time, timers, and the network. Real
// work (file-system calls) is let finish before each event, so the order of
// events depends only on the seed: answers are delivered one at a time, in an
// order the seed picks among those waiting, and time jumps to the next timer
// only when nothing else can happen.

const LOAI_DANG_CHAY = new Set(['FSReqCallback', 'FSReqPromise', 'CloseReq', 'FileHandleCloseReq']);

function dangChayThat() {
  return process.getActiveResourcesInfo().some((r) => LOAI_DANG_CHAY.has(r));
}

class Lich {
  constructor(nn) {
    this.nn = nn;
    this.bayGio = 0;
    this.hen = [];      // { luc, stt, fn, chu, lap }
    this.cho = [];      // network calls waiting to be delivered: { khoa, chu, giao }
    this.stt = 0;
    this.soSuKien = 0;
    this.truoc = null;  // runs before each event (the server's own work, at moments the seed picks)
  }

  // Lets real work in flight finish: every file-system call has answered and
  // every continuation has run.
  async yen() {
    for (let lan = 0, lang = 0; lang < 3; lan++) {
      await new Promise(setImmediate);
      lang = dangChayThat() ? 0 : lang + 1;
      if (lan > 1000000) throw new Error('viec that khong xong');
    }
  }

  datHen(luc, fn, chu, lap = 0) {
    const h = { luc: Math.max(luc, this.bayGio), stt: ++this.stt, fn, chu, lap, huy: false };
    this.hen.push(h);
    return h;
  }

  huyHen(h) {
    if (h) h.huy = true;
  }

  // A machine's view of time: its clock runs at toc and is lech ms off.
  dongHo(chu) {
    const lich = this;
    return {
      bayGio: () => Math.round(lich.bayGio * chu.toc + chu.lech),
      // Monotonic: true time, whatever the wall clock is set to.
      donDieu: () => lich.bayGio,
      lap(fn, ms) { return lich.datHen(lich.bayGio + ms / chu.toc, fn, chu, ms / chu.toc); },
      huyLap: (h) => lich.huyHen(h),
      ngu(ms, tin) {
        return new Promise((res) => {
          if (tin && tin.aborted) return res();
          const thoi = () => { lich.huyHen(h); res(); };
          const h = lich.datHen(lich.bayGio + ms / chu.toc, () => {
            if (tin) tin.removeEventListener('abort', thoi);
            res();
          }, chu);
          if (tin) tin.addEventListener('abort', thoi, { once: true });
        });
      },
    };
  }

  // A call whose delivery the scheduler decides; giao() runs it then.
  guiDi(chu, khoa, giao) {
    this.cho.push({ chu, khoa, giao, stt: ++this.stt });
  }

  // One event: a waiting call delivered, or else the next timer. false: nothing left.
  async buoc() {
    await this.yen();
    if (this.truoc) this.truoc();
    this.cho = this.cho.filter((c) => !c.chu.chet);
    if (this.cho.length > 0) {
      // Chosen by content, not by arrival: concurrent arrivals may come in any order.
      this.cho.sort((a, b) => (a.khoa < b.khoa ? -1 : a.khoa > b.khoa ? 1 : a.stt - b.stt));
      const [c] = this.cho.splice(this.nn.nguyen(this.cho.length), 1);
      this.soSuKien++;
      c.giao();
      return true;
    }
    this.hen = this.hen.filter((h) => !h.huy && !h.chu.chet);
    if (this.hen.length === 0) return false;
    let i = 0;
    for (let j = 1; j < this.hen.length; j++) {
      const a = this.hen[j];
      const b = this.hen[i];
      if (a.luc < b.luc || (a.luc === b.luc && a.stt < b.stt)) i = j;
    }
    const h = this.hen[i];
    this.bayGio = Math.max(this.bayGio, h.luc);
    if (h.lap > 0) h.luc += h.lap;
    else this.hen.splice(i, 1);
    this.soSuKien++;
    h.fn();
    return true;
  }

  // Time passes to `den` (timers on the way fire, calls are delivered).
  async den(den, toiDa = 100000) {
    for (let n = 0; n < toiDa; n++) {
      await this.yen();
      this.cho = this.cho.filter((c) => !c.chu.chet);
      if (this.cho.length === 0) {
        this.hen = this.hen.filter((h) => !h.huy && !h.chu.chet);
        const sau = this.hen.reduce((m, h) => Math.min(m, h.luc), Infinity);
        if (sau > den) {
          this.bayGio = Math.max(this.bayGio, den);
          return;
        }
      }
      await this.buoc();
    }
    throw new Error(`qua ${toiDa} su kien truoc luc ${den}`);
  }
}

module.exports = { Lich };
