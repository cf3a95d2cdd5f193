'use strict';
// A directory of its own under the system's temporary directory for one test
// file, removed once its tests have run, with a fresh directory or store path
// in it for each call.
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

module.exports = { tempStores };
