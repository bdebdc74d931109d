'use strict';
// A DevTools client for the end-to-end tests, through a profile's endpoint:
//   node devtools_thu.js <ws address> phien-ban        -> Browser.getVersion as JSON
//   node devtools_thu.js <ws address> mo-tab <url>     -> opens a tab on url
// Runs with the bundle's node and the bundle's runner (KV_MAY_CHAY_SRC, its
// modules on NODE_PATH), whose own DevTools client it uses.
const path = require('node:path');

const { PhienDevTools } = require(path.join(process.env.KV_MAY_CHAY_SRC, 'phien-devtools.js'));

const [diaChi, lenh, url] = process.argv.slice(2);

(async () => {
  let ph;
  try {
    ph = await PhienDevTools.noi(diaChi);
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  try {
    if (lenh === 'phien-ban') console.log(JSON.stringify(await ph.gui('Browser.getVersion')));
    else if (lenh === 'mo-tab') console.log(JSON.stringify(await ph.gui('Target.createTarget', { url })));
    else throw new Error(`lenh la: ${lenh}`);
    ph.dong();
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
})();
