'use strict';
// `npm run prebuild`: builds the addon as `npm install` does (scripts/build.js)
// and puts a stripped copy where the package's loader (lib/prebuilds.js) and
// node-gyp-build look for a prebuilt binary, prebuilds/<platform>-<arch>/
// node.napi.<libc>.node, for `npm pack` to include; `npm pack` runs it first
// (`prepack`). It refuses a binary that is not self-contained
// (scripts/binary_check.js). npm runs it before `npm run build` as well, as
// that script's `pre` step: the build is then up to date when `build` runs.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sourceBuildPath, prebuiltBinaryPath } = require('../lib/prebuilds');
const { checkBinary } = require('./binary_check');

const root = path.resolve(__dirname, '..');

function main() {
  const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], {
    stdio: 'inherit',
    cwd: root,
  });
  if (build.status !== 0) process.exit(build.status || 1);

  const out = prebuiltBinaryPath(root);
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const strip = spawnSync('strip', ['--strip-unneeded', '-o', out, sourceBuildPath(root)], {
    stdio: 'inherit',
  });
  if (strip.error || strip.status !== 0) {
    console.warn('strip failed or is missing: the prebuilt binary keeps its symbol table');
    fs.copyFileSync(sourceBuildPath(root), out);
  }

  const report = checkBinary(out);
  if (report.problems.length > 0) {
    fs.rmSync(out, { force: true });
    console.error(`prebuild: ${path.relative(root, out)} is not fit to ship:`);
    for (const p of report.problems) console.error(`  - ${p}`);
    process.exit(1);
  }
  console.log(
    `prebuild: ${path.relative(root, out)} (${fs.statSync(out).size} bytes), needs ` +
      `${report.libraries.join(', ')}; glibc ${report.glibc || '(none)'} or later`,
  );
}

main();
