'use strict';
// The Debian packages each stage needs, and a check that they are installed.
// Each stage asks for its own set only: building the addon needs the
// compiler and the libraries it links, the C++ tests GoogleTest and SQLite,
// the format check clang-format, the server tests a PostgreSQL server and a
// pooler. Run as root, missing packages are installed; otherwise the exact
// apt-get line is printed.
//
//   node scripts/deps.js STAGE...           installs (as root) or names what is missing
//   node scripts/deps.js --check STAGE...   names what is missing, installs nothing
// STAGE: build, tests, bench, format, server, fuzz.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const NEEDS = {
  // The addon and velto (simdjson is compiled from third_party/; libpq is
  // loaded at run time, so nothing of PostgreSQL is needed to build).
  build: ['cmake', 'make', 'g++', 'libssl-dev', 'libsodium-dev', 'libdeflate-dev', 'zlib1g-dev'],
  // The C++ unit tests: GoogleTest, and SQLite for the engine's differential tests.
  tests: ['libgtest-dev', 'libsqlite3-dev'],
  // The C++ benchmarks (-DVEVOD_BENCH=ON).
  bench: ['libbenchmark-dev', 'libsqlite3-dev'],
  // The format check (prettier comes from node_modules).
  format: ['clang-format'],
  // The server tests: a PostgreSQL server of their own (test/pg/server.js,
  // which brings libpq with it) and a pooler in front of it (test/pg/pooler.js).
  server: ['postgresql', 'pgbouncer'],
  // The libFuzzer targets: clang and its runtime libraries.
  fuzz: ['clang', 'libclang-rt-dev'],
};
const BUILD_PACKAGES = NEEDS.build;

// Several test files may ask for the same package at once; the installs
// take turns on this lock (apt would otherwise refuse the second one).
const LOCK = path.join(
  fs.existsSync('/var/lock') ? '/var/lock' : os.tmpdir(),
  'vevod-native-apt.lock',
);

function debian() {
  return !spawnSync('dpkg-query', ['--version']).error;
}

function installed(pkg) {
  const r = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
  return r.status === 0 && /install ok installed/.test(r.stdout);
}

// The packages of `wanted` that are not installed ([] off Debian, where
// nothing can be checked).
function missingPackages(wanted) {
  if (!debian()) return [];
  return [...new Set(wanted)].filter((p) => !installed(p));
}

function isRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

function aptInstall(missing) {
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  const steps = [
    ['apt-get', ['update', '-qq']],
    ['apt-get', ['install', '-y', '-qq', ...missing]],
  ];
  for (const [cmd, args] of steps) {
    const r = spawnSync(cmd, args, { stdio: ['ignore', 'inherit', 'inherit'], env });
    if (r.error || r.status !== 0) {
      throw new Error(
        `${cmd} ${args.join(' ')} failed (${r.error ? r.error.message : `exit status ${r.status}`})`,
      );
    }
  }
}

// Installs what `wanted` lacks when run as root, one install at a time
// across processes; returns what is still missing afterwards (everything
// missing when not root).
function install(wanted) {
  let missing = missingPackages(wanted);
  if (missing.length === 0 || !isRoot()) return missing;
  const hasFlock = !spawnSync('flock', ['--version']).error;
  if (hasFlock) {
    // The check is repeated under the lock: another process may have
    // installed them while this one waited.
    const r = spawnSync('flock', [LOCK, process.execPath, __filename, '--locked', ...missing], {
      stdio: 'inherit',
    });
    if (r.error) throw new Error(`flock: ${r.error.message}`);
  } else {
    console.log(`Installing missing Debian packages: ${missing.join(' ')}`);
    try {
      aptInstall(missing);
    } catch (e) {
      console.error(e.message);
    }
  }
  missing = missingPackages(missing);
  return missing;
}

function advice(missing, why) {
  return (
    `Missing Debian packages${why ? ` (${why})` : ''}: ${missing.join(' ')}\n` +
    `Install them as root:\n  sudo apt-get install -y ${missing.join(' ')}`
  );
}

// For scripts: checks `base` (the build's packages unless told) and `extra`;
// installs what is missing as root, otherwise prints the apt-get line and
// ends the process.
function ensurePackages(extra = [], base = BUILD_PACKAGES) {
  if (!debian()) {
    console.warn('dpkg-query not found: not a Debian system, assuming the tools are present');
    return;
  }
  let missing;
  try {
    missing = install(base.concat(extra));
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
  if (missing.length === 0) return;
  console.error(advice(missing));
  process.exit(1);
}

// For tests and their helpers: as ensurePackages, but a package that cannot
// be had is an Error thrown (saying what to install), so the test that
// needed it fails and says why.
function requirePackages(wanted, why) {
  const missing = install(wanted);
  if (missing.length > 0) throw new Error(advice(missing, why));
}

function cli(argv) {
  if (argv[0] === '--locked') {
    const missing = missingPackages(argv.slice(1));
    if (missing.length === 0) return 0;
    console.log(`Installing missing Debian packages: ${missing.join(' ')}`);
    try {
      aptInstall(missing);
    } catch (e) {
      console.error(e.message);
      return 1;
    }
    return 0;
  }
  const check = argv[0] === '--check';
  const stages = check ? argv.slice(1) : argv;
  const unknown = stages.filter((s) => !Object.hasOwn(NEEDS, s));
  if (stages.length === 0 || unknown.length > 0) {
    console.error(
      `${unknown.length ? `unknown stage ${unknown.join(', ')}; ` : ''}` +
        `usage: node scripts/deps.js [--check] STAGE... (${Object.keys(NEEDS).join(', ')})`,
    );
    return 2;
  }
  const wanted = stages.flatMap((s) => NEEDS[s]);
  if (!debian()) {
    console.log(`not a Debian system; the stages need: ${[...new Set(wanted)].join(' ')}`);
    return 0;
  }
  let missing;
  try {
    missing = check ? missingPackages(wanted) : install(wanted);
  } catch (e) {
    console.error(e.message);
    return 1;
  }
  if (missing.length > 0) {
    console.error(advice(missing, stages.join(', ')));
    return 1;
  }
  console.log(
    `${stages.join(', ')}: every package is installed (${[...new Set(wanted)].join(' ')})`,
  );
  return 0;
}

if (require.main === module) process.exit(cli(process.argv.slice(2)));

module.exports = { NEEDS, BUILD_PACKAGES, missingPackages, ensurePackages, requirePackages };
