'use strict';
// Builds the addon (Release) with CMake into build/Release; in a development
// tree (one that holds test/) the C++ tests as well. It needs the compiler,
// CMake and the libraries it links (GoogleTest and SQLite for the tests),
// nothing more (scripts/deps.js).
//   node scripts/build.js              configure and build
//   node scripts/build.js --if-needed  only when no addon has been built yet
// As the package's npm `install` script in an installed package, it first
// tries the prebuilt binary the package ships for this platform, and builds
// from source only when there is none (it says in one line why, and what the
// build needs), it does not load, or the user asked for a source build
// (`npm install --build-from-source`). A source build makes the velto
// program as well (build/Release/tools/velto), which the package's `velto`
// command then runs.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { NEEDS, ensurePackages } = require('./deps');
const { sourceBuildPath, prebuiltBinary, whyNoPrebuilt } = require('../lib/prebuilds');

// What a source build needs, in one clause for the install's messages.
const SOURCE_BUILD_NEEDS =
  'a source build needs CMake 3.20 or later, make, g++ with C++20 and the static libraries of ' +
  'OpenSSL 3, libsodium, libdeflate and zlib (on Debian and Ubuntu: apt-get install cmake g++ ' +
  'libssl-dev libsodium-dev libdeflate-dev zlib1g-dev)';

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build', 'Release');
const addon = sourceBuildPath(root);
// A packed package carries no tests; a clone or checkout does.
const devTree = fs.existsSync(path.join(root, 'test'));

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
    const dir = path.join(
      path.dirname(require.resolve('node-api-headers/package.json')),
      'include',
    );
    if (fs.existsSync(path.join(dir, 'node_api.h'))) return dir;
  } catch (_) {
    /* fall through */
  }
  if (fs.existsSync('/usr/include/node/node_api.h')) return '/usr/include/node';
  console.error('node_api.h not found: run `npm install` (it brings node-api-headers)');
  process.exit(1);
}

// A fresh clone has no node_modules yet, and a clone pulled after a new
// dependency came lacks it: install the package's dependencies
// (node-api-headers, the test and benchmark peers) first. The package's own
// install script then runs this build, so there is nothing left to do here.
function ensureNodeModules() {
  if (!devTree || process.env.npm_lifecycle_event === 'install') return false;
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const wanted = Object.keys({ ...pkg.dependencies, ...pkg.devDependencies });
  const missing = wanted.filter(
    (name) => !fs.existsSync(path.join(root, 'node_modules', name, 'package.json')),
  );
  if (missing.length === 0) return false;
  console.log(`node_modules lacks ${missing.join(', ')}: running npm install first`);
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  run(npm, ['install', '--no-audit', '--no-fund']);
  return true;
}

// Loads `file` in a separate node and calls one export, so that a binary
// which does not load (another C library, an older glibc, a damaged file, a
// crash in its initialisation) cannot take the install down with it. Returns
// null when it loads, else the reason.
function loadFailure(file) {
  const probe =
    `const m = require(${JSON.stringify(file)}); if (typeof m.nativeVersion !== 'function') ` +
    `throw new Error('it has no nativeVersion export'); m.nativeVersion();`;
  const r = spawnSync(process.execPath, ['-e', probe], { encoding: 'utf8', timeout: 60000 });
  if (r.error) return r.error.message;
  if (r.status === 0) return null;
  if (r.signal) return `the loading process ended with ${r.signal}`;
  const line = (r.stderr || '').split('\n').find((l) => /Error/.test(l));
  return (line || r.stderr || `exit status ${r.status}`).trim();
}

function buildFromSourceWanted() {
  const v = process.env.npm_config_build_from_source;
  return v !== undefined && v !== '' && v !== 'false';
}

// True when the install can use the shipped binary and nothing is to be built.
function usePrebuilt() {
  if (devTree || process.env.npm_lifecycle_event !== 'install') return false;
  if (buildFromSourceWanted()) {
    console.log('vevod-native: building from source (--build-from-source)');
    return false;
  }
  const why = whyNoPrebuilt(root);
  if (why !== null) {
    console.log(`vevod-native: ${why}; building from source, and ${SOURCE_BUILD_NEEDS}`);
    return false;
  }
  const file = prebuiltBinary(root);
  const failure = loadFailure(file);
  const shown = path.relative(root, file);
  if (failure === null) {
    console.log(`vevod-native: using the prebuilt binary ${shown}`);
    return true;
  }
  console.warn(
    `vevod-native: the prebuilt binary ${shown} does not load here (${failure}); building from source`,
  );
  return false;
}

function main() {
  if (process.argv.includes('--if-needed') && fs.existsSync(addon)) return;
  if (usePrebuilt()) return;
  // The build's own packages, and GoogleTest and SQLite where the C++
  // tests are built with it. What the tests need to run (a PostgreSQL
  // server, a pooler) and the format check's clang-format are asked for by
  // the tests and the check themselves.
  ensurePackages(devTree ? NEEDS.tests : [], NEEDS.build);
  if (ensureNodeModules() && fs.existsSync(addon)) return;
  const jobs =
    process.env.VEVOD_BUILD_JOBS ||
    String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));
  const configure = [
    '-S',
    root,
    '-B',
    buildDir,
    '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_INCLUDE=${nodeApiInclude()}`,
  ];
  if (!devTree) configure.push('-DVEVOD_TESTS=OFF');
  run('cmake', configure);
  run('cmake', ['--build', buildDir, '-j', jobs]);
}

main();
