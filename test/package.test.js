'use strict';
// The package around the addon: the loader's error when the build is
// missing, which binary it picks, and the TypeScript declarations checked
// against a typed example.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');

// index.js and what it requires, without any addon.
function copyLoader(dir) {
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.cpSync(path.join(root, 'lib'), path.join(dir, 'lib'), { recursive: true });
}

test('loading without a built addon names the missing build step', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-loader-'));
  try {
    copyLoader(dir);
    const env = { ...process.env };
    delete env.VEVOD_NATIVE_ADDON;
    const r = spawnSync(
      process.execPath,
      [
        '-e',
        `try { require(${JSON.stringify(dir)}); } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }`,
      ],
      { encoding: 'utf8', env },
    );
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout.trim());
    assert.strictEqual(got.code, 'ADDON_NOT_BUILT');
    assert.match(got.message, /vevod_native\.node is missing/);
    assert.match(got.message, /npm install/);
    assert.match(got.message, /no prebuilt binary for /);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the prebuilt binary chosen for a platform, as node-gyp-build names them', () => {
  const { prebuiltBinary } = require('../lib/prebuilds');
  const linux = { platform: 'linux', arch: 'x64', abi: '115', libc: 'glibc' };
  const cases = [
    { files: ['node.napi.glibc.node'], want: linux, pick: 'node.napi.glibc.node' },
    {
      files: ['node.napi.glibc.node', 'node.napi.musl.node'],
      want: { ...linux, libc: 'musl' },
      pick: 'node.napi.musl.node',
    },
    { files: ['node.napi.musl.node'], want: linux, pick: null },
    // the more specific of two that fit
    { files: ['napi.node', 'node.napi.glibc.node'], want: linux, pick: 'node.napi.glibc.node' },
    // a name in front is not a tag; no runtime tag fits any runtime
    { files: ['vevod-native.napi.node'], want: linux, pick: 'vevod-native.napi.node' },
    // an ABI-specific build only for that ABI, other runtimes never
    { files: ['node.abi108.node'], want: linux, pick: null },
    { files: ['node.abi115.node'], want: linux, pick: 'node.abi115.node' },
    {
      files: ['electron.napi.node', 'node.napi.glibc.node.sha256', 'README'],
      want: linux,
      pick: null,
    },
    // another folder
    { files: ['node.napi.glibc.node'], want: { ...linux, arch: 'arm64' }, pick: null },
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-prebuilds-'));
  try {
    for (const [i, c] of cases.entries()) {
      const pkg = path.join(dir, String(i));
      const folder = path.join(pkg, 'prebuilds', 'linux-x64');
      fs.mkdirSync(folder, { recursive: true });
      for (const f of c.files) fs.writeFileSync(path.join(folder, f), '');
      const got = prebuiltBinary(pkg, c.want);
      assert.strictEqual(got && path.basename(got), c.pick, JSON.stringify(c));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a source build is loaded before a prebuilt binary', () => {
  const built = path.join(root, 'build', 'Release', 'vevod_native.node');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-loader-'));
  try {
    copyLoader(dir);
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.copyFileSync(built, path.join(dir, 'build', 'Release', 'vevod_native.node'));
    // A prebuilt binary that would fail to load if it were chosen.
    fs.mkdirSync(path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`), {
      recursive: true,
    });
    fs.writeFileSync(
      path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`, 'node.napi.node'),
      'not a binary',
    );
    const env = { ...process.env };
    delete env.VEVOD_NATIVE_ADDON;
    const r = spawnSync(
      process.execPath,
      ['-e', `console.log(require(${JSON.stringify(dir)}).nativeVersion())`],
      {
        encoding: 'utf8',
        env,
      },
    );
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout.trim(), require('../package.json').version);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('VEVOD_NATIVE_ADDON naming a file that does not exist is an error that names it', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-loader-'));
  try {
    copyLoader(dir);
    // A source build beside it, which a quiet fall-through would load.
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.copyFileSync(
      path.join(root, 'build', 'Release', 'vevod_native.node'),
      path.join(dir, 'build', 'Release', 'vevod_native.node'),
    );
    const missing = path.join(dir, 'custom', 'vevod_native.node');
    const r = spawnSync(
      process.execPath,
      [
        '-e',
        `try { require(${JSON.stringify(dir)}); console.log('loaded'); } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }`,
      ],
      { encoding: 'utf8', env: { ...process.env, VEVOD_NATIVE_ADDON: missing } },
    );
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout.trim());
    assert.strictEqual(got.code, 'ADDON_NOT_FOUND');
    assert.ok(got.message.includes(`VEVOD_NATIVE_ADDON names ${missing}, which does not exist`));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('why no prebuilt binary fits: musl, another architecture or platform, a glibc below the floor', () => {
  const { whyNoPrebuilt, GLIBC_FLOOR } = require('../lib/prebuilds');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-prebuilds-'));
  try {
    for (const arch of ['x64', 'arm64']) {
      fs.mkdirSync(path.join(dir, 'prebuilds', `linux-${arch}`), { recursive: true });
      fs.writeFileSync(path.join(dir, 'prebuilds', `linux-${arch}`, 'node.napi.glibc.node'), '');
    }
    const linux = { platform: 'linux', arch: 'x64', libc: 'glibc', glibc: '2.36' };
    const offer = `the package ships them for linux-x64 and linux-arm64 with glibc ${GLIBC_FLOOR} or later`;
    const cases = [
      [linux, null],
      [{ ...linux, arch: 'arm64' }, null],
      [{ ...linux, glibc: GLIBC_FLOOR }, null],
      [
        { ...linux, glibc: '2.17' },
        `this system's glibc 2.17 is older than ${GLIBC_FLOOR}, which the prebuilt binaries need`,
      ],
      [
        { ...linux, arch: 'arm64', glibc: '2.27' },
        `this system's glibc 2.27 is older than ${GLIBC_FLOOR}, which the prebuilt binaries need`,
      ],
      // 2.100 is newer than 2.28 (numbers, not text)
      [{ ...linux, glibc: '2.100' }, null],
      [
        { ...linux, libc: 'musl', glibc: '' },
        `no prebuilt binary for linux-x64 with musl (Alpine and the like): ${offer}`,
      ],
      [{ ...linux, arch: 'riscv64' }, `no prebuilt binary for linux-riscv64 (glibc): ${offer}`],
      [
        { platform: 'darwin', arch: 'arm64', libc: '', glibc: '' },
        `no prebuilt binary for darwin-arm64: ${offer}`,
      ],
    ];
    for (const [t, want] of cases)
      assert.strictEqual(whyNoPrebuilt(dir, t), want, JSON.stringify(t));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('index.d.ts matches a typed example of every export', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const r = spawnSync(
    process.execPath,
    [tsc, '-p', path.join(__dirname, 'types', 'tsconfig.json')],
    {
      encoding: 'utf8',
    },
  );
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('the declarations name all 48 exports, and the addon exports no others', () => {
  const dts = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const declared = [...dts.matchAll(/^export function (\w+)\(/gm)].map((m) => m[1]);
  assert.strictEqual(new Set(declared).size, 48);
  const native = require('..');
  for (const name of Object.keys(native))
    assert.ok(declared.includes(name), `${name} is not declared`);
});
