'use strict';
// The named steps of a sync: every change on disk and every call to the
// server, in open, swap, close, commit and conflict, in the order a flow meets
// them. sau(ten) runs right after each, so a test can stop the runner at any.
const BUOC = Object.freeze([
  // repair at start or before an open
  'khoi-phuc:con-sot-nhat-ky', // a half-done swap: where a copy found in place goes, journaled
  'khoi-phuc:cu-ra',        // ... the old copy moved aside
  'khoi-phuc:moi-vao',      // ... the staged copy renamed into place
  'khoi-phuc:cu-giu',       // ... the old copy moved to xung-dot/
  'khoi-phuc:nhat-ky',      // ... the journal says the swap is done
  'khoi-phuc:xung-dot',     // a half-done conflict move: the copy renamed
  'khoi-phuc:xung-dot-nhat-ky', // ... the journal records the conflict
  'khoi-phuc:tam-nhat-ky',  // the journal names where a staging leftover goes
  'khoi-phuc:tam-giu',      // ... and it is moved there, under xung-dot/
  // lease
  'thue',                   // lease taken or renewed
  'tra',                    // lease given back
  // open
  'ban',                    // the server's latest version asked
  'tai-ve:tam',             // staging directory made
  'tai-ve:tao-tep',         // staged directories and empty files made
  'tai-ve:lay',             // chunk addresses answered
  'tai-ve:khuc',            // a chunk written into the staged copy
  'tai-ve:goi',             // a pack's members written into the staged copy
  'tai-ve:tep',             // a staged file complete and flushed
  'doi-cho:y-dinh',         // the swap's intent journaled
  'doi-cho:cu-ra',          // the old copy renamed aside
  'doi-cho:moi-vao',        // the staged copy renamed into place
  'doi-cho:cu-giu',         // the old copy moved to xung-dot/ (kept)
  'doi-cho:cu-xoa',         // the old copy removed (it is the synced one)
  'doi-cho:nhat-ky',        // the journal has the new version
  'doi-cho:bo-nho',         // the chunk cache written
  'mo:cho-tai-len',         // the journal marks the upload pending
  // close
  'tai-len:can',            // the store's missing chunks answered
  'tai-len:gui',            // a chunk stored
  'tai-len:goi',            // a pack stored
  'tai-len:bo-nho',         // the chunk cache written
  'tai-len:xa',             // the snapshot's files and directories flushed
  'tai-len:chot',           // the commit answered
  'tai-len:chot-kem',       // the commit that carried its chunks answered
  'tai-len:ban',            // after a refused commit, the server's latest asked
  'tai-len:nhat-ky',        // the journal has the committed version
  // conflict
  'xung-dot:y-dinh',        // the move aside journaled
  'xung-dot:doi-ten',       // the local copy renamed aside
  'xung-dot:nhat-ky',       // the journal records the conflict
  // restore (then its download and swap, as at an open)
  'khoi-phuc-ban:ban',      // the old version's manifest answered
  'khoi-phuc-ban:can',      // the store confirmed the old version's chunks
  'khoi-phuc-ban:chot',     // the old content committed as the latest
  // delete
  'xoa:nhat-ky',            // the profile's record dropped
]);
const BUOC_CO = new Set(BUOC);

// KV_GIET_SAU=<step>[#n]: the runner kills itself (SIGKILL) right after the
// n-th time it meets that step (the first by default). For the crash tests.
function gietSauTuMoiTruong(env = process.env) {
  const dat = env.KV_GIET_SAU;
  if (!dat) return null;
  const [ten, lan] = dat.split('#');
  if (!BUOC_CO.has(ten)) throw new Error(`KV_GIET_SAU: khong co buoc ${ten}`);
  let con = Number(lan) || 1;
  return (b) => {
    if (b === ten && --con === 0) process.kill(process.pid, 'SIGKILL');
  };
}

module.exports = { BUOC, BUOC_CO, gietSauTuMoiTruong };
