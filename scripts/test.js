'use strict';
// `npm test`: builds, runs the C++ tests with ctest and the JavaScript tests
// with node's test runner, and fails when either fails. The server tests'
// PostgreSQL server and pooler are installed here, as root, before the test
// files start (they would otherwise each ask for them at once); without
// root, the tests that need them fail and say what to install.
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { NEEDS, requirePackages } = require('./deps');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build', 'Release');
const jobs = String(
  Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length),
);

function run(cmd, args, extraEnv = {}) {
  const r = spawnSync(cmd, args, {
    stdio: 'inherit',
    cwd: root,
    env: { ...process.env, ...extraEnv },
  });
  if (r.error) {
    console.error(`${cmd}: ${r.error.message}`);
    return 1;
  }
  return r.status === null ? 1 : r.status;
}

let failed = 0;
if (run(process.execPath, [path.join(__dirname, 'build.js')]) !== 0) process.exit(1);
console.log('\n== C++ tests (ctest) ==');
failed |= run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]) !== 0;
console.log('\n== JavaScript tests (node --test) ==');
try {
  requirePackages(NEEDS.server, 'the server tests');
} catch (e) {
  console.warn(e.message);
}
failed |= run(process.execPath, ['--test', path.join(root, 'test')]) !== 0;
process.exit(failed ? 1 : 0);
