'use strict';
// Encryption of a synced profile's chunks and manifest. The central server
// hands out one random key per profile with the lease; two keys are derived
// from it: one names chunks (HMAC of the plaintext, so equal content gets one
// name and the store learns nothing from the name), one encrypts them
// (AES-256-GCM, a fresh nonce each time, the chunk's name as associated data
// so a stored chunk cannot be passed off under another name).

const crypto = require('node:crypto');

const NONCE = 12;
const THE = 16;

class LoiMaHoa extends Error {}

function taoKhoa(khoaGoc) {
  if (!Buffer.isBuffer(khoaGoc) || khoaGoc.length !== 32) throw new LoiMaHoa('khoa dong bo phai dai 32 byte');
  const dan = (nhan) => Buffer.from(crypto.hkdfSync('sha256', khoaGoc, Buffer.alloc(0), nhan, 32));
  return { ten: dan('kestrova ten khuc'), maHoa: dan('kestrova ma hoa khuc') };
}

function tenKhuc(khoa, ban) {
  return crypto.createHmac('sha256', khoa.ten).update(ban).digest('hex');
}

// [nonce, ciphertext, tag]: sent one after another, never copied into one.
function maHoaPhan(khoa, ban, kem) {
  const nonce = crypto.randomBytes(NONCE);
  const c = crypto.createCipheriv('aes-256-gcm', khoa.maHoa, nonce);
  c.setAAD(Buffer.from(kem));
  const than = c.update(ban);
  c.final();
  return [nonce, than, c.getAuthTag()];
}

// nonce || ciphertext || tag
function maHoa(khoa, ban, kem) {
  return Buffer.concat(maHoaPhan(khoa, ban, kem));
}

function giaiMa(khoa, goi, kem) {
  if (goi.length < NONCE + THE) throw new LoiMaHoa('goi ma hoa qua ngan');
  const d = crypto.createDecipheriv('aes-256-gcm', khoa.maHoa, goi.subarray(0, NONCE));
  d.setAAD(Buffer.from(kem));
  d.setAuthTag(goi.subarray(goi.length - THE));
  try {
    const ra = d.update(goi.subarray(NONCE, goi.length - THE));
    const cuoi = d.final();
    return cuoi.length ? Buffer.concat([ra, cuoi]) : ra;
  } catch {
    throw new LoiMaHoa('xac thuc that bai');
  }
}

// A chunk from the store: it must decrypt under its name and hash back to it.
function moKhuc(khoa, ten, goi) {
  let ban;
  try {
    ban = giaiMa(khoa, goi, ten);
  } catch {
    throw new LoiMaHoa(`khuc ${ten.slice(0, 12)} hong (khong giai ma duoc)`);
  }
  if (tenKhuc(khoa, ban) !== ten) throw new LoiMaHoa(`khuc ${ten.slice(0, 12)} sai noi dung (bam khong khop)`);
  return ban;
}

module.exports = { taoKhoa, tenKhuc, maHoa, maHoaPhan, giaiMa, moKhuc, LoiMaHoa };
