'use strict';
// scripts/deps.js with stand-ins for dpkg-query and apt-get on PATH: a
// package reported missing until the stand-in apt-get has "installed" it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const deps = path.join(__dirname, '..', 'scripts', 'deps.js');
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;

// A folder with the stand-ins; `aptFails`: apt-get exits 1 without installing.
function standIns(aptFails) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-deps-'));
  const marker = path.join(dir, 'installed');
  const log = path.join(dir, 'apt.log');
  fs.writeFileSync(
    path.join(dir, 'dpkg-query'),
    [
      '#!/bin/sh',
      'case "$1" in --version) echo stand-in; exit 0;; esac',
      'for pkg; do :; done',
      `if [ "$pkg" = vevod-test-pkg ] && [ ! -e ${marker} ]; then exit 1; fi`,
      'echo "install ok installed"',
      '',
    ].join('\n'),
    { mode: 0o755 },
  );
  fs.writeFileSync(
    path.join(dir, 'apt-get'),
    [
      '#!/bin/sh',
      `echo "start $*" >> ${log}`,
      'sleep 0.3',
      aptFails ? 'exit 1' : `[ "$1" = install ] && touch ${marker}`,
      `echo "end $*" >> ${log}`,
      '',
    ].join('\n'),
    { mode: 0o755 },
  );
  return { dir, log };
}

function requireIn(dir, times) {
  const code = `require(${JSON.stringify(deps)}).requirePackages(['vevod-test-pkg'], 'a test')`;
  const env = { ...process.env, PATH: `${dir}${path.delimiter}${process.env.PATH}` };
  return Promise.all(
    Array.from(
      { length: times },
      () =>
        new Promise((resolve) => {
          const p = spawn(process.execPath, ['-e', code], {
            env,
            stdio: ['ignore', 'pipe', 'pipe'],
          });
          let err = '';
          p.stderr.on('data', (d) => (err += d));
          p.on('close', (status) => resolve({ status, err }));
        }),
    ),
  );
}

test(
  'processes asking for the same missing package at once install it once, one apt-get at a time',
  { skip: !asRoot && 'installs run as root only' },
  async () => {
    const { dir, log } = standIns(false);
    try {
      const results = await requireIn(dir, 4);
      for (const r of results) assert.strictEqual(r.status, 0, r.err);
      const lines = fs.readFileSync(log, 'utf8').trim().split('\n');
      assert.deepStrictEqual(
        lines.filter((l) => l.startsWith('start install')),
        ['start install -y -qq vevod-test-pkg'],
      );
      // Each run ends before the next starts.
      lines.forEach((l, i) =>
        assert.ok(l.startsWith(i % 2 === 0 ? 'start' : 'end'), lines.join('\n')),
      );
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  },
);

test(
  'a package that cannot be installed is an error naming it and the command to install it',
  { skip: !asRoot && 'installs run as root only' },
  async () => {
    const { dir } = standIns(true);
    try {
      const [r] = await requireIn(dir, 1);
      assert.notStrictEqual(r.status, 0);
      assert.match(r.err, /Missing Debian packages \(a test\): vevod-test-pkg/);
      assert.match(r.err, /apt-get install -y vevod-test-pkg/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  },
);
