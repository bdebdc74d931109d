'use strict';
// The runner's side of its protocol with the central server (docs/runner-protocol.md):
// a long-poll for jobs, one result per job id, and reports of every profile's
// state. The token goes into the Authorization header and nowhere else.

const { goiHttp } = require('./http');
const { kiemTraViec, idCuaViec } = require('./viec');
const { kiemTraQuaProxy } = require('./chuyen-tiep');

const CHO_VIEC_GIAY = 25;            // how long the server may hold a poll
const DU_PHONG_MS = 10000;           // our own timeout on top of that
const HAN_GOI_MS = 10000;            // results and reports
const CHU_KY_BAO_MS = 5000;
const LUI = { goc: 1000, tran: 30000 };
const CAM = { goc: 300000 };          // after 401/403
const NHO_KET_QUA = 1000;
const CHU_KY_TOI_THIEU_MS = 1000;    // an empty answer sooner than this waits out the rest

// Capped exponential back-off with jitter: attempt n (from 0) waits between
// half and all of min(tran, goc * 2^n), so many runners do not retry in step.
function lichLui(lan, ngauNhien = Math.random, { goc, tran } = LUI) {
  const tron = Math.min(tran, goc * 2 ** Math.min(lan, 30));
  return Math.round(tron / 2 + (tron / 2) * ngauNhien());
}

// A refused credential does not get better by asking again soon.
function lichCam(ngauNhien = Math.random, { goc } = CAM) {
  return Math.round(goc * (0.8 + 0.4 * ngauNhien()));
}

// What an answer of the server means for the runner: jobs, a refused
// credential, or a failure to back off from.
function phanLoai(ma, than) {
  if (ma === 401 || ma === 403) return { loai: 'cam' };
  if (ma === 204) return { loai: 'viec', viec: [] };
  if (ma !== 200) return { loai: 'loi', ly_do: `trung tam tra ${ma}` };
  let d;
  try {
    d = JSON.parse(than);
  } catch {
    return { loai: 'loi', ly_do: 'tra loi khong phai JSON' };
  }
  if (!d || typeof d !== 'object' || !Array.isArray(d.viec)) return { loai: 'loi', ly_do: 'tra loi thieu mang viec' };
  const ra = { loai: 'viec', viec: d.viec };
  if (Number.isInteger(d.gioi_han) && d.gioi_han >= 1) ra.gioiHan = d.gioi_han;
  return ra;
}

function nguMacDinh(ms, tin) {
  return new Promise((res) => {
    if (tin.aborted) return res();
    const hen = setTimeout(xong, ms);
    function xong() {
      clearTimeout(hen);
      tin.removeEventListener('abort', xong);
      res();
    }
    tin.addEventListener('abort', xong);
  });
}

class KetNoi {
  constructor({ goc, nut, token, quanLy, fetchFn = goiHttp, ngauNhien = Math.random, ngu = nguMacDinh,
    lui = LUI, cam = CAM, choViecGiay = CHO_VIEC_GIAY, chuKyBaoMs = CHU_KY_BAO_MS,
    chuKyToiThieuMs = CHU_KY_TOI_THIEU_MS }) {
    this.goc = goc;
    this.nut = nut;
    this.token = token;
    this.quanLy = quanLy;
    this.fetchFn = fetchFn;
    this.ngauNhien = ngauNhien;
    this.ngu = ngu;
    this.lui = lui;
    this.cam = cam;
    this.choViecGiay = choViecGiay;
    this.chuKyBaoMs = chuKyBaoMs;
    this.chuKyToiThieuMs = chuKyToiThieuMs;
    this.dung = new AbortController();
    this.camDen = 0;             // no request before this time (refused credential)
    this.daXong = new Map();     // job id -> its result, for repeats
    this.dangChay = new Set();   // job ids being carried out
    this.hopThu = [];            // results not yet taken by the server
    this.doiHopThu = null;
    this.canBao = false;
    this.doiBao = null;
  }

  async goi(duong, than, hanMs) {
    // One controller per call, unhooked afterwards: the stop signal lives as
    // long as the runner and must not collect a listener per request.
    const huy = new AbortController();
    const khiDung = () => huy.abort();
    this.dung.signal.addEventListener('abort', khiDung);
    const hen = setTimeout(() => huy.abort(), hanMs);
    try {
      const tl = await this.fetchFn(`${this.goc}/api/may-chay/${duong}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ nut: this.nut, ...than }),
        signal: huy.signal,
      });
      return { ma: tl.status, than: await tl.text() };
    } finally {
      clearTimeout(hen);
      this.dung.signal.removeEventListener('abort', khiDung);
    }
  }

  // Until `dat` is called with the wake-up function, or the runner stops.
  choDanh(dat) {
    return new Promise((res) => {
      const tin = this.dung.signal;
      if (tin.aborted) return res();
      const xong = () => {
        tin.removeEventListener('abort', xong);
        res();
      };
      tin.addEventListener('abort', xong);
      return dat(xong);
    });
  }

  biCam() {
    this.camDen = Date.now() + lichCam(this.ngauNhien, this.cam);
  }

  async choHetCam() {
    while (!this.dung.signal.aborted && Date.now() < this.camDen) {
      await this.ngu(this.camDen - Date.now(), this.dung.signal);
    }
  }

  batDau() {
    if (this.quanLy) this.quanLy.on('doi', () => this.baoSom());
    this.vongViec = this.chayVongViec();
    this.vongBao = this.chayVongBao();
    this.vongHopThu = this.chayVongHopThu();
  }

  async dungLai() {
    this.dung.abort();
    await Promise.allSettled([this.vongViec, this.vongBao, this.vongHopThu]);
  }

  // The long-poll: the server answers as soon as it has jobs, or after
  // CHO_VIEC_GIAY with none.
  async chayVongViec() {
    let lan = 0;
    while (!this.dung.signal.aborted) {
      await this.choHetCam();
      if (this.dung.signal.aborted) break;
      let kq;
      const t0 = Date.now();
      try {
        const tl = await this.goi('viec', { cho: this.choViecGiay }, this.choViecGiay * 1000 + DU_PHONG_MS);
        kq = phanLoai(tl.ma, tl.than);
      } catch (e) {
        kq = { loai: 'loi', ly_do: e.name };
      }
      if (this.dung.signal.aborted) break;
      if (kq.loai === 'cam') {
        this.biCam();
        continue;
      }
      if (kq.loai === 'loi') {
        await this.ngu(lichLui(lan++, this.ngauNhien, this.lui), this.dung.signal);
        continue;
      }
      lan = 0;
      if (kq.gioiHan && this.quanLy) this.quanLy.datGioiHan(kq.gioiHan);
      for (const v of kq.viec) this.xuLyViec(v);
      // A server that does not hold the poll must not make us spin.
      const conLai = this.chuKyToiThieuMs - (Date.now() - t0);
      if (kq.viec.length === 0 && conLai > 0) await this.ngu(conLai, this.dung.signal);
    }
  }

  async xuLyViec(tho) {
    const id = idCuaViec(tho);
    if (id !== null) {
      // Idempotent by id: a repeated job gets the result it already had, and
      // one still running is not started twice.
      if (this.daXong.has(id)) return this.gui(this.daXong.get(id));
      if (this.dangChay.has(id)) return undefined;
    }
    const { viec, loi } = kiemTraViec(tho);
    if (loi) return this.xong({ id, ok: false, loi });
    this.dangChay.add(id);
    let kq;
    try {
      kq = { id, ok: true, ket_qua: await this.thucHien(viec) };
    } catch (e) {
      kq = { id, ok: false, loi: e && e.message ? e.message : String(e) };
    }
    this.dangChay.delete(id);
    return this.xong(kq);
  }

  thucHien(viec) {
    const q = this.quanLy;
    switch (viec.loai) {
      case 'mo': return q.mo(viec.ho_so, viec.tuy_chon);
      case 'dong': return q.dong(viec.ho_so);
      case 'xoa': return q.xoa(viec.ho_so);
      case 'liet_ke': return Promise.resolve({ ho_so: q.lietKe(), gioi_han: q.gioiHan });
      case 'kiem_tra_proxy': return kiemTraQuaProxy(viec.proxy, viec.dia_chi);
      default: throw new Error(`loai viec la: ${viec.loai}`);
    }
  }

  xong(kq) {
    if (kq.id !== null) {
      this.daXong.set(kq.id, kq);
      if (this.daXong.size > NHO_KET_QUA) this.daXong.delete(this.daXong.keys().next().value);
    }
    this.gui(kq);
  }

  gui(kq) {
    if (!this.hopThu.includes(kq)) this.hopThu.push(kq);
    if (this.doiHopThu) this.doiHopThu();
  }

  // Results go out one by one until the server has taken each; a failure
  // backs off and tries the same result again.
  async chayVongHopThu() {
    let lan = 0;
    while (!this.dung.signal.aborted) {
      if (this.hopThu.length === 0) {
        await this.choDanh((danh) => { this.doiHopThu = danh; });
        this.doiHopThu = null;
        continue;
      }
      await this.choHetCam();
      if (this.dung.signal.aborted) break;
      const kq = this.hopThu[0];
      let ma = 0;
      try {
        ma = (await this.goi('ket-qua', kq, HAN_GOI_MS)).ma;
      } catch {
        ma = 0;
      }
      if (this.dung.signal.aborted) break;
      if (ma === 401 || ma === 403) {
        this.biCam();
      } else if (ma === 0 || ma >= 500 || ma === 429) {
        await this.ngu(lichLui(lan++, this.ngauNhien, this.lui), this.dung.signal);
      } else {
        // Taken (2xx), or refused for good (another 4xx): asking again would not help.
        this.hopThu.shift();
        lan = 0;
      }
    }
  }

  baoSom() {
    this.canBao = true;
    if (this.doiBao) this.doiBao();
  }

  baoCao() {
    const q = this.quanLy;
    return { pid: process.pid, gioi_han: q ? q.gioiHan : undefined, ho_so: q ? q.trangThai() : [] };
  }

  // State reports: at once after a change, and every CHU_KY_BAO_MS as a sign
  // of life. A failed report is not repeated: the next one supersedes it.
  async chayVongBao() {
    while (!this.dung.signal.aborted) {
      await this.choHetCam();
      if (this.dung.signal.aborted) break;
      this.canBao = false;
      try {
        const { ma } = await this.goi('bao', this.baoCao(), HAN_GOI_MS);
        if (ma === 401 || ma === 403) this.biCam();
      } catch {
        // unreachable: the next round tries again
      }
      if (this.canBao || this.dung.signal.aborted) continue;
      let hen;
      await this.choDanh((danh) => {
        this.doiBao = danh;
        hen = setTimeout(danh, this.chuKyBaoMs);
      });
      clearTimeout(hen);
      this.doiBao = null;
    }
  }

  // One last report on the way out, within the given time.
  async baoLanCuoi(hanMs) {
    if (Date.now() < this.camDen) return;
    try {
      const tin = AbortSignal.timeout(hanMs);
      await this.fetchFn(`${this.goc}/api/may-chay/bao`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ nut: this.nut, ...this.baoCao(), ket_thuc: true }),
        signal: tin,
      });
    } catch {
      // best effort
    }
  }
}

module.exports = { KetNoi, lichLui, lichCam, phanLoai, LUI, CAM };
