'use strict';
// Loads the native addon built by `npm install` (scripts/build.js).
const fs = require('node:fs');
const path = require('node:path');

function load() {
  const candidates = [
    process.env.VEVOD_NATIVE_ADDON,
    path.join(__dirname, 'build', 'Release', 'vevod_native.node'),
  ].filter(Boolean);
  for (const file of candidates) {
    if (fs.existsSync(file)) return require(file);
  }
  const err = new Error(
    `The native addon is not built: ${candidates[candidates.length - 1]} is missing. ` +
      'Run `npm install` (or `npm run build`) in ' + __dirname + ' first.'
  );
  err.code = 'ADDON_NOT_BUILT';
  throw err;
}

module.exports = load();
