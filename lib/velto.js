#!/usr/bin/env node
'use strict';
// The package's `velto` command (`npx velto info STORE` in an application
// that installed it): runs the velto program of a source build
// (build/Release/tools/velto) when there is one, else the prebuilt one for
// this platform, with the same arguments, standard streams and exit status.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { veltoBinary, describeTarget } = require('./prebuilds');

const root = path.resolve(__dirname, '..');
const file = veltoBinary(root);
if (!file) {
  console.error(
    `velto: no velto for ${describeTarget()} in ${root}: neither build/Release/tools/velto ` +
      'nor a prebuilt one. Run `npm rebuild vevod-native --build-from-source` to build it.',
  );
  process.exit(1);
}
const r = spawnSync(file, process.argv.slice(2), { stdio: 'inherit' });
if (r.error) {
  console.error(`velto: ${file}: ${r.error.message}`);
  process.exit(1);
}
if (r.signal) process.kill(process.pid, r.signal);
process.exit(r.status === null ? 1 : r.status);
