'use strict';
// The package around the addon: the loader's error when the build is
// missing, and the TypeScript declarations checked against a typed example.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');

test('loading without a built addon names the missing build step', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-loader-'));
  try {
    fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
    const env = { ...process.env };
    delete env.VEVOD_NATIVE_ADDON;
    const r = spawnSync(
      process.execPath,
      ['-e', `try { require(${JSON.stringify(dir)}); } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }`],
      { encoding: 'utf8', env }
    );
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout.trim());
    assert.strictEqual(got.code, 'ADDON_NOT_BUILT');
    assert.match(got.message, /vevod_native\.node is missing/);
    assert.match(got.message, /npm install/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('index.d.ts matches a typed example of every export', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', 'tsconfig.json')], {
    encoding: 'utf8',
  });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('the declarations name all 38 exports, and the addon exports no others', () => {
  const dts = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const declared = [...dts.matchAll(/^export function (\w+)\(/gm)].map((m) => m[1]);
  assert.strictEqual(new Set(declared).size, 38);
  const native = require('..');
  for (const name of Object.keys(native)) assert.ok(declared.includes(name), `${name} is not declared`);
});
