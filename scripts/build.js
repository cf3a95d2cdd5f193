'use strict';
// Builds the addon (Release) and the C++ tests with CMake into build/Release.
//   node scripts/build.js              configure and build
//   node scripts/build.js --if-needed  only when no addon has been built yet
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ensurePackages } = require('./deps');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build', 'Release');
const addon = path.join(buildDir, 'vevod_native.node');

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) {
    console.error(`${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status || 1);
}

function nodeApiInclude() {
  try {
    const dir = path.join(path.dirname(require.resolve('node-api-headers/package.json')), 'include');
    if (fs.existsSync(path.join(dir, 'node_api.h'))) return dir;
  } catch (_) {
    /* fall through */
  }
  if (fs.existsSync('/usr/include/node/node_api.h')) return '/usr/include/node';
  console.error('node_api.h not found: run `npm install` (it brings node-api-headers)');
  process.exit(1);
}

// A fresh clone has no node_modules yet: install the package's dependencies
// (node-api-headers, the test and benchmark peers) first. The package's own
// install script then runs this build, so there is nothing left to do here.
function ensureNodeModules() {
  if (process.env.npm_lifecycle_event === 'install') return false;
  if (fs.existsSync(path.join(root, 'node_modules', 'node-api-headers'))) return false;
  console.log('node_modules is missing: running npm install first');
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  run(npm, ['install', '--no-audit', '--no-fund']);
  return true;
}

function main() {
  if (process.argv.includes('--if-needed') && fs.existsSync(addon)) return;
  ensurePackages();
  if (ensureNodeModules() && fs.existsSync(addon)) return;
  const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));
  run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_API_INCLUDE=${nodeApiInclude()}`]);
  run('cmake', ['--build', buildDir, '-j', jobs]);
}

main();
