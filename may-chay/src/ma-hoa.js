'use strict';
// Encryption of a synced profile's chunks and manifest. The central server
// hands out one random key per profile with the lease; two keys are derived
// from it: one names chunks (HMAC of the plaintext, so equal content gets one
// name and the store learns nothing from the name), one encrypts them
// (AES-256-GCM, a fresh nonce each time, the chunk's name as associated data
// so a stored chunk cannot be passed off under another name).
//
// Before it is sealed a chunk is compressed, where that saves at least a
// tenth, with brotli at quality 1 (measured on this runtime against deflate
// and higher qualities: docs/sync-protocol.md); otherwise it is sealed as it
// is. A compressed chunk carries " nen" after its name in the associated
// data, so nothing outside the ciphertext says which it is and neither can
// be passed off as the other; a chunk sealed raw reads as it always did.

const crypto = require('node:crypto');
const zlib = require('node:zlib');

const NONCE = 12;
const THE = 16;

const KEM_NEN = ' nen';
const MAU = 16 * 1024;
const MANH = 64 * 1024;          // what a sealing into a lent buffer encrypts at a time
// Enough for any chunk or pack: a compressed one never opens into more.
const MO_TOI_DA = 9 * 1024 * 1024;
const MO_MANH = 2 * 1024 * 1024;
const thamSo = (n) => ({ params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 1, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: n } });

class LoiMaHoa extends Error {}

// Cheap first: a chunk whose middle 16 KiB do not shrink by a tenth (media,
// already compressed data) is not compressed at all.
function dangNen(ban) {
  if (ban.length < 64) return false;
  if (ban.length <= 4 * MAU) return true;
  const tu = (ban.length - MAU) >> 1;
  return zlib.brotliCompressSync(ban.subarray(tu, tu + MAU), thamSo(MAU)).length <= MAU * 0.9;
}

// The bytes to seal and their associated data: compressed where it saves.
// On the calling thread, like the hashing and the encryption beside it (a
// thread-pool call would land in an order the seeded scenarios cannot replay;
// quality 1 takes about 1.5 ms for half a MiB).
// chatLuong: brotli's quality; the manifest takes 4 (its names repeat far
// apart: 2,286 files' manifest of 664 KB came to 198 KB at quality 1 and 140
// KB at 4, in 5 ms).
function nenKhucNgay(ban, kem, chatLuong = 1) {
  if (dangNen(ban)) {
    const z = zlib.brotliCompressSync(ban, chatLuong === 1 ? thamSo(ban.length)
      : { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: chatLuong, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: ban.length } });
    if (z.length <= ban.length * 0.9) return [z, kem + KEM_NEN];
  }
  return [ban, kem];
}

// A chunk sealed for the store, compressed where that saves: [nonce,
// ciphertext, tag]. dem: a BoDem (bo-dem.js) the ciphertext is lent from,
// to be given back once sent.
function niemKhuc(khoa, ban, ten, dem = null) {
  const [b, kem] = nenKhucNgay(ban, ten);
  return maHoaPhan(khoa, b, kem, dem);
}

// Sealed bytes back: raw, or compressed and opened into at most toiDa bytes.
// Throws LoiMaHoa when neither decrypts or the bytes do not open.
function moNiem(khoa, goi, kem, toiDa = MO_TOI_DA) {
  try {
    return giaiMa(khoa, goi, kem);
  } catch {
    // sealed compressed, or not at all
  }
  const z = giaiMa(khoa, goi, kem + KEM_NEN);
  // Opened into one buffer of the length it should have where that is
  // known and small (otherwise pieces of 16 KiB, copied into one at the end).
  const manh = Math.max(zlib.constants.Z_MIN_CHUNK, Math.min(toiDa + 1, MO_MANH));
  try {
    return zlib.brotliDecompressSync(z, { maxOutputLength: toiDa, chunkSize: manh });
  } catch {
    throw new LoiMaHoa('khong giai nen duoc');
  }
}

function taoKhoa(khoaGoc) {
  if (!Buffer.isBuffer(khoaGoc) || khoaGoc.length !== 32) throw new LoiMaHoa('khoa dong bo phai dai 32 byte');
  const dan = (nhan) => Buffer.from(crypto.hkdfSync('sha256', khoaGoc, Buffer.alloc(0), nhan, 32));
  return { ten: dan('kestrova ten khuc'), maHoa: dan('kestrova ma hoa khuc') };
}

function tenKhuc(khoa, ban) {
  return crypto.createHmac('sha256', khoa.ten).update(ban).digest('hex');
}

// [nonce, ciphertext, tag]: sent one after another, never copied into one.
// With dem, the ciphertext goes into a buffer lent from it, a piece at a
// time: the cipher's output of each piece is garbage at once, where one of
// the whole would live as long as the transfer (bo-dem.js). Such a buffer
// only ever holds sealed bytes, so a write still under way when it is lent
// again can send nothing readable.
function maHoaPhan(khoa, ban, kem, dem = null) {
  const nonce = crypto.randomBytes(NONCE);
  const c = crypto.createCipheriv('aes-256-gcm', khoa.maHoa, nonce);
  c.setAAD(Buffer.from(kem));
  let than;
  if (dem) {
    than = dem.muon(ban.length);
    let o = 0;
    for (let tu = 0; tu < ban.length; tu += MANH) o += c.update(ban.subarray(tu, tu + MANH)).copy(than, o);
    o += c.final().copy(than, o);
    if (o !== ban.length) throw new LoiMaHoa('ma hoa ra sai do dai');
  } else {
    than = c.update(ban);
    c.final();
  }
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

// A chunk from the store: it must decrypt under its name, open into at most
// toiDa bytes when compressed, and hash back to its name.
function moKhuc(khoa, ten, goi, toiDa = MO_TOI_DA) {
  let ban;
  try {
    ban = moNiem(khoa, goi, ten, toiDa);
  } catch (e) {
    throw new LoiMaHoa(`khuc ${ten.slice(0, 12)} hong (${e.message === 'khong giai nen duoc' ? e.message : 'khong giai ma duoc'})`);
  }
  if (tenKhuc(khoa, ban) !== ten) throw new LoiMaHoa(`khuc ${ten.slice(0, 12)} sai noi dung (bam khong khop)`);
  return ban;
}

module.exports = { taoKhoa, tenKhuc, maHoa, maHoaPhan, giaiMa, moKhuc, LoiMaHoa, niemKhuc, nenKhucNgay, moNiem, KEM_NEN };
