'use strict';
// A directory of its own under the system's temporary directory for one test
// file, removed once its tests have run, with a fresh directory or store path
// in it for each call; and what a reopened store still holds.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

function tempStores(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-`));
  test.after(() => fs.rmSync(root, { recursive: true, force: true }));
  let seq = 0;
  const freshDir = () => {
    const dir = path.join(root, `store-${++seq}`);
    fs.mkdirSync(dir);
    return dir;
  };
  return { root, freshDir, freshPath: () => path.join(freshDir(), 'db') };
}

// How many of the records p0..p(n-1) of account 'a' (values v0..v(n-1)) a
// reopened store at `storePath` does not hold as they were put.
function missingAfterReopen(native, storePath, n) {
  const h = native.openSessionStore(storePath, 'pass', n);
  let missing = 0;
  for (let i = 0; i < n; i++) {
    const got = native.sessionGetSignal(h, 'a', `p${i}`);
    if (!got || got.toString() !== `v${i}`) missing++;
  }
  native.closeSessionStore(h);
  return missing;
}

module.exports = { tempStores, missingAfterReopen };
