'use strict';
// The Debian packages the build needs, and a check that they are installed.
// Run as root, missing ones are installed; otherwise the exact apt-get line
// is printed and the build stops.
const { execFileSync, spawnSync } = require('node:child_process');

const PACKAGES = [
  'cmake',
  'g++',
  'pkg-config',
  'libssl-dev',
  'libsodium-dev',
  'libdeflate-dev',
  'zlib1g-dev',
  'libsimdjson-dev',
  'libgtest-dev',
  'libbenchmark-dev',
  'libsqlite3-dev',
];

function installed(pkg) {
  const r = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
  return r.status === 0 && /install ok installed/.test(r.stdout);
}

function ensurePackages(extra = []) {
  const wanted = PACKAGES.concat(extra);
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

module.exports = { PACKAGES, ensurePackages };
