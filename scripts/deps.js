'use strict';
// The Debian packages the build needs, and a check that they are installed.
// Run as root, missing ones are installed; otherwise the exact apt-get line
// is printed and the build stops.
const { execFileSync, spawnSync } = require('node:child_process');

// What building the addon needs (simdjson is compiled from third_party/).
const BUILD_PACKAGES = [
  'cmake',
  'g++',
  'libssl-dev',
  'libsodium-dev',
  'libdeflate-dev',
  'zlib1g-dev',
];
// What a development tree needs besides: the C++ tests and benchmarks,
// SQLite for the differential tests, clang-format for the format check, and
// the PostgreSQL server the server-store tests start (test/pg/server.js).
const DEV_PACKAGES = [
  'libgtest-dev',
  'libbenchmark-dev',
  'libsqlite3-dev',
  'clang-format',
  'postgresql',
];
const PACKAGES = BUILD_PACKAGES.concat(DEV_PACKAGES);

function installed(pkg) {
  const r = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
  return r.status === 0 && /install ok installed/.test(r.stdout);
}

// Checks `base` (every package above unless told) and `extra`.
function ensurePackages(extra = [], base = PACKAGES) {
  const wanted = base.concat(extra);
  const probe = spawnSync('dpkg-query', ['--version']);
  if (probe.error) {
    console.warn('dpkg-query not found: not a Debian system, assuming the build tools are present');
    return;
  }
  const missing = wanted.filter((p) => !installed(p));
  if (missing.length === 0) return;
  const line = `apt-get install -y ${missing.join(' ')}`;
  if (typeof process.getuid === 'function' && process.getuid() === 0) {
    console.log(`Installing missing Debian packages: ${missing.join(' ')}`);
    execFileSync('apt-get', ['update', '-qq'], { stdio: 'inherit' });
    execFileSync('apt-get', ['install', '-y', '-qq', ...missing], {
      stdio: 'inherit',
      env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
    });
    return;
  }
  console.error(`Missing Debian packages: ${missing.join(' ')}`);
  console.error(`Install them as root, then run the build again:\n  sudo ${line}`);
  process.exit(1);
}

module.exports = { PACKAGES, BUILD_PACKAGES, DEV_PACKAGES, ensurePackages };
