'use strict';
// Formatting kept by the machine: clang-format (the repository's .clang-format)
// for the C++ and prettier (.prettierrc.json) for the JavaScript and TypeScript.
//   node scripts/format.js          fails, naming the files, when either would change one
//   node scripts/format.js --write  rewrites them in place
// Only the files git tracks are looked at; third_party/ keeps its upstream form.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { NEEDS, ensurePackages } = require('./deps');

const root = path.resolve(__dirname, '..');
const write = process.argv.includes('--write');

function tracked() {
  const r = spawnSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' });
  if (r.status !== 0) {
    console.error('git ls-files failed: the format check runs in a git checkout');
    process.exit(1);
  }
  return r.stdout.split('\0').filter((f) => f && !f.startsWith('third_party/'));
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, encoding: 'utf8' });
  if (r.error) {
    console.error(`${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  return r;
}

// The check's own tools: clang-format from Debian (installed here as root),
// prettier from node_modules.
ensurePackages([], NEEDS.format);
const prettier = path.join(root, 'node_modules', 'prettier', 'bin', 'prettier.cjs');
if (!fs.existsSync(prettier)) {
  console.error('prettier not found in node_modules: run `npm install` first');
  process.exit(1);
}
const files = tracked();
const cxx = files.filter((f) => /\.(cc|h|cpp|hpp|c)$/.test(f));
const js = files.filter((f) => /\.(js|cjs|mjs|ts)$/.test(f));
let failed = false;

// clang-format takes many files at once; batches keep the command line short.
const unformatted = [];
for (let i = 0; i < cxx.length; i += 200) {
  const batch = cxx.slice(i, i + 200);
  if (write) {
    const r = run('clang-format', ['-i', ...batch]);
    if (r.status !== 0) {
      process.stderr.write(r.stderr);
      failed = true;
    }
    continue;
  }
  const r = run('clang-format', ['--dry-run', '--Werror', ...batch]);
  if (r.status !== 0) {
    for (const m of r.stderr.matchAll(/^(.+?):\d+:\d+: (?:error|warning):/gm)) {
      if (!unformatted.includes(m[1])) unformatted.push(m[1]);
    }
    if (unformatted.length === 0) process.stderr.write(r.stderr);
    failed = true;
  }
}
if (unformatted.length > 0) {
  console.error(`clang-format would change ${unformatted.length} file(s):`);
  for (const f of unformatted) console.error(`  ${f}`);
}

const p = spawnSync(process.execPath, [prettier, write ? '--write' : '--check', ...js], {
  cwd: root,
  stdio: 'inherit',
});
if (p.error || p.status !== 0) failed = true;

if (failed) {
  if (!write) console.error('Run `node scripts/format.js --write` to format them.');
  process.exit(1);
}
console.log(
  write
    ? 'Formatted.'
    : `Format check passed (${cxx.length} C++ files, ${js.length} JavaScript files).`,
);
