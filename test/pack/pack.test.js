'use strict';
// The package as a user gets it. `npm pack` (which runs the prebuild of
// both platforms), then the tarball is installed into a new project with a
// PATH that holds node, npm, npx and sh but no compiler, cmake, make or
// pkg-config, and with no network (`--offline`, empty cache). The install
// must take the prebuilt binary without building, and scripts/pack_smoke.cjs there
// (codec, Noise handshake, store put/flush/reopen with the Promise forms, a
// worker) must pass on every runtime of scripts/runtimes.js: node 20, 22
// and 24 on x64, node 24 for arm64 under qemu (which loads the arm64
// binary), bun and deno. Also checked: the packed file list and size, each
// packed binary's libraries, exports and glibc floor, `npx velto`, that
// node-gyp-build picks the same file, what the install says and does where
// no binary fits or the binary does not load. VEVOD_PACK_SOURCE_BUILD=1
// also builds the installed package from source (minutes) and runs the
// smoke and velto on that build.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { checkBinary } = require('../../scripts/binary_check');
const { ensureRuntimes } = require('../../scripts/runtimes');
const { GLIBC_FLOOR, PREBUILT_ARCHS } = require('../../lib/prebuilds');

const root = path.resolve(__dirname, '..', '..');
const addonOf = (arch) => `prebuilds/linux-${arch}/node.napi.glibc.node`;
const veltoOf = (arch) => `prebuilds/linux-${arch}/velto`;
const PREBUILT = addonOf('x64');
const MAX_TARBALL_BYTES = 12 * 1000 * 1000;
const supported =
  process.platform === 'linux' &&
  process.arch === 'x64' &&
  Boolean(process.report.getReport().header.glibcVersionRuntime);
const SMOKE_LINES = (arch, loaded = addonOf(arch)) => [
  `loaded ${loaded}`,
  'handshake ok',
  'codec ok',
  'store ok',
  'worker ok',
];

function realBin(name) {
  return fs.realpathSync(
    execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim(),
  );
}

// Everything the tests share: the tarball, a project with the restricted PATH
// and the package installed into it.
let ctx;
function setup() {
  if (ctx) return ctx;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-pack-'));
  // npm pack runs `prepack` (the prebuild) first; its build output comes
  // before the JSON on stdout.
  const t0 = process.hrtime.bigint();
  const pack = spawnSync('npm', ['pack', '--json', '--pack-destination', tmp], {
    cwd: root,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  const packMs = Number(process.hrtime.bigint() - t0) / 1e6;
  assert.strictEqual(pack.status, 0, pack.stdout.slice(-3000) + pack.stderr.slice(-3000));
  for (const arch of PREBUILT_ARCHS) {
    assert.match(pack.stdout, new RegExp(`prebuild: ${addonOf(arch).replace(/\./g, '\\.')} `));
  }
  const info = JSON.parse(pack.stdout.slice(pack.stdout.search(/^\[$/m)))[0];
  const tarball = path.join(tmp, info.filename);

  // node, npm and npx (their own scripts, which find node through PATH) and
  // sh for npm's lifecycle scripts: nothing else.
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(realBin('npm'), path.join(bin, 'npm'));
  fs.symlinkSync(realBin('npx'), path.join(bin, 'npx'));
  fs.symlinkSync(realBin('sh'), path.join(bin, 'sh'));
  const project = path.join(tmp, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'pack-check', version: '1.0.0', private: true }),
  );
  // .cjs: deno takes a .js file for an ES module.
  fs.copyFileSync(path.join(root, 'scripts', 'pack_smoke.cjs'), path.join(project, 'check.cjs'));
  const env = {
    PATH: bin,
    HOME: path.join(tmp, 'home'),
    TMPDIR: os.tmpdir(),
    npm_config_cache: path.join(tmp, 'npm-cache'),
    npm_config_update_notifier: 'false',
    DENO_DIR: path.join(tmp, 'deno'),
    DENO_NO_UPDATE_CHECK: '1',
    NOISE_RESPONDER: path.join(root, 'examples', 'lib', 'noise_responder.js'),
  };
  const t1 = process.hrtime.bigint();
  const install = spawnSync(
    'npm',
    ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball],
    { cwd: project, env, encoding: 'utf8', timeout: 120000 },
  );
  const installMs = Number(process.hrtime.bigint() - t1) / 1e6;
  ctx = {
    tmp,
    info,
    tarball,
    bin,
    project,
    env,
    install,
    packMs,
    installMs,
    pkg: path.join(project, 'node_modules', 'vevod-native'),
  };
  return ctx;
}

function runIn(c, command, args, extraEnv = {}, timeout = 120000) {
  return spawnSync(command, args, {
    cwd: c.project,
    env: { ...c.env, ...extraEnv },
    encoding: 'utf8',
    timeout,
  });
}

test(
  'the package, installed without build tools or network',
  { skip: !supported && 'no prebuilt binary for this platform' },
  async (t) => {
    const c = setup();
    t.after(() => fs.rmSync(c.tmp, { recursive: true, force: true }));
    console.log(
      `tarball ${c.info.filename}: ${c.info.size} bytes packed, ${c.info.unpackedSize} unpacked, ` +
        `${c.info.entryCount} files; pack took ${c.packMs.toFixed(0)} ms, ` +
        `install ${c.installMs.toFixed(0)} ms`,
    );

    await t.test(
      'the tarball holds both platforms and what a user needs, and no tests, benches or fuzz corpora',
      () => {
        const files = c.info.files.map((f) => f.path);
        for (const need of [
          'package.json',
          'README.md',
          'index.js',
          'index.d.ts',
          'lib/prebuilds.js',
          'lib/velto.js',
          ...PREBUILT_ARCHS.flatMap((a) => [addonOf(a), veltoOf(a)]),
          'scripts/build.js',
          'scripts/deps.js',
          'CMakeLists.txt',
          'src/addon/exports.map',
          'tools/CMakeLists.txt',
          'tools/velto/main.cc',
          'third_party/simdjson/simdjson.cpp',
          'node_modules/node-api-headers/include/node_api.h',
        ]) {
          assert.ok(files.includes(need), `${need} is missing from the tarball`);
        }
        const unwanted = files.filter(
          (f) =>
            /^(test|bench|fuzz|examples|build|cross|\.ci)\//.test(f) ||
            /_test\.cc$|\/testdata\/|_vectors\.json$/.test(f),
        );
        assert.deepStrictEqual(unwanted, []);
        assert.ok(
          c.info.size < MAX_TARBALL_BYTES,
          `the tarball is ${c.info.size} bytes, over ${MAX_TARBALL_BYTES}`,
        );
      },
    );

    await t.test(
      `each packed binary is for its platform, needs glibc ${GLIBC_FLOOR} at most and only glibc's libraries, and the addons export one symbol`,
      () => {
        const out = path.join(c.tmp, 'unpacked');
        fs.mkdirSync(out);
        const packed = PREBUILT_ARCHS.flatMap((arch) => [
          { file: addonOf(arch), kind: 'addon', arch },
          { file: veltoOf(arch), kind: 'program', arch },
        ]);
        execFileSync('tar', [
          '-xzf',
          c.tarball,
          '-C',
          out,
          ...packed.map((p) => `package/${p.file}`),
        ]);
        for (const p of packed) {
          const file = path.join(out, 'package', p.file);
          const report = checkBinary(file, { kind: p.kind, arch: p.arch });
          console.log(
            `${p.file}: ${fs.statSync(file).size} bytes, ${report.machine}, needs ` +
              `${report.libraries.join(' ')}, newest symbol version GLIBC_${report.glibc}`,
          );
          assert.deepStrictEqual(report.problems, [], p.file);
          assert.ok(report.libraries.includes('libc.so.6'), report.libraries.join(' '));
          if (p.kind === 'addon')
            assert.deepStrictEqual(report.exported, ['napi_register_module_v1']);
          assert.ok(fs.statSync(file).mode & 0o100, `${p.file} is not executable`);
        }
      },
    );

    await t.test(
      'the glibc check refuses a binary built against this machine’s newer glibc',
      (t) => {
        // The development build links Debian's glibc 2.36 and its static
        // libraries, and needs the 2.34 symbol versions (dlopen among them).
        const dev = path.join(root, 'build', 'Release', 'vevod_native.node');
        if (!fs.existsSync(dev)) return t.skip('no development build');
        const report = checkBinary(dev, { kind: 'addon', arch: 'x64' });
        assert.ok(
          report.problems.some((p) =>
            new RegExp(`newer than ${GLIBC_FLOOR.replace('.', '\\.')}$`).test(p),
          ),
          report.problems.join('; ') || `no problem found; newest GLIBC_${report.glibc}`,
        );
      },
    );

    await t.test(
      'the install PATH has no build tool, and the install takes the prebuilt binary',
      () => {
        const probe = spawnSync(
          'sh',
          [
            '-c',
            'for t in cc c++ gcc g++ clang cmake make pkg-config; do command -v $t; done; true',
          ],
          { env: c.env, encoding: 'utf8' },
        );
        assert.strictEqual(probe.stdout, '');
        assert.strictEqual(c.install.status, 0, c.install.stdout + c.install.stderr);
        assert.match(
          c.install.stdout + c.install.stderr,
          new RegExp(`using the prebuilt binary ${PREBUILT}`),
        );
        assert.ok(!fs.existsSync(path.join(c.pkg, 'build')), 'the install built from source');
      },
    );

    await t.test('the smoke script passes on every runtime', async (t) => {
      for (const rt of ensureRuntimes()) {
        await t.test(rt.name, () => {
          const t0 = process.hrtime.bigint();
          const r = runIn(c, rt.command, [...rt.args, 'check.cjs']);
          const ms = Number(process.hrtime.bigint() - t0) / 1e6;
          console.log(`${rt.name}: smoke ${ms.toFixed(0)} ms`);
          assert.strictEqual(r.status, 0, `${r.error || ''}${r.stdout}${r.stderr}`);
          assert.deepStrictEqual(r.stdout.trim().split('\n'), SMOKE_LINES(rt.arch));
        });
      }
    });

    await t.test('npx velto runs the prebuilt velto on a store, for both platforms', () => {
      const store = path.join(c.tmp, 'kept-store');
      const smoke = runIn(c, 'node', ['check.cjs'], { SMOKE_KEEP_STORE: store });
      assert.strictEqual(smoke.status, 0, smoke.stdout + smoke.stderr);
      const help = runIn(c, 'npx', ['--offline', 'velto', '--help']);
      assert.strictEqual(help.status, 0, help.stdout + help.stderr);
      assert.match(help.stdout, /^usage: velto COMMAND/m);
      const info = runIn(c, 'npx', ['--offline', 'velto', 'info', path.join(store, 'store.vdb')]);
      assert.strictEqual(info.status, 0, info.stdout + info.stderr);
      // Errors keep their exit status through the launcher.
      const missing = runIn(c, 'npx', [
        '--offline',
        'velto',
        'check',
        path.join(c.tmp, 'none.vdb'),
      ]);
      assert.notStrictEqual(missing.status, 0);
      // The arm64 velto on the same store under qemu prints the same report.
      const arm = ensureRuntimes().find((rt) => rt.arch === 'arm64');
      const armInfo = runIn(c, arm.command, [
        ...arm.args.slice(0, 2),
        path.join(c.pkg, veltoOf('arm64')),
        'info',
        path.join(store, 'store.vdb'),
      ]);
      assert.strictEqual(armInfo.status, 0, armInfo.stdout + armInfo.stderr);
      assert.strictEqual(armInfo.stdout, info.stdout);
    });

    await t.test('node-gyp-build finds the same prebuilt binary', () => {
      assert.strictEqual(require('node-gyp-build').path(c.pkg), path.join(c.pkg, PREBUILT));
    });

    // The install script in a copy of the installed package, as npm runs it.
    function installScript(name, prepare, extraEnv = {}) {
      const copy = path.join(c.tmp, name);
      fs.cpSync(c.pkg, copy, { recursive: true });
      prepare(copy);
      const r = spawnSync(process.execPath, ['scripts/build.js'], {
        cwd: copy,
        env: { ...c.env, npm_lifecycle_event: 'install', ...extraEnv },
        encoding: 'utf8',
      });
      return { status: r.status, out: r.stdout + r.stderr };
    }

    await t.test(
      'a prebuilt binary that does not load falls back to a source build and says why',
      () => {
        const r = installScript('damaged', (dir) =>
          fs.writeFileSync(path.join(dir, PREBUILT), 'not a shared object\n'.repeat(200)),
        );
        assert.match(
          r.out,
          new RegExp(
            `the prebuilt binary ${PREBUILT} does not load here \\(.*invalid ELF header.*\\); building from source`,
          ),
        );
        // No cmake on this PATH: the source build is tried and fails there.
        assert.notStrictEqual(r.status, 0);
        assert.match(r.out, /cmake: .*ENOENT/);
      },
    );

    await t.test(
      'where no prebuilt binary fits, the install says why in one line before the source build',
      () => {
        const cases = [
          {
            name: 'musl',
            prepare: () => {},
            env: { LIBC: 'musl' },
            why: 'no prebuilt binary for linux-x64 with musl \\(Alpine and the like\\)',
          },
          {
            name: 'no-binary',
            prepare: (dir) =>
              fs.rmSync(path.join(dir, 'prebuilds', 'linux-x64'), { recursive: true }),
            env: {},
            why: 'no prebuilt binary for linux-x64 \\(glibc\\)',
          },
        ];
        for (const k of cases) {
          const r = installScript(k.name, k.prepare, k.env);
          const lines = r.out.split('\n');
          const first = lines.findIndex((l) => /^vevod-native: /.test(l));
          assert.match(
            lines[first],
            new RegExp(
              `^vevod-native: ${k.why}: the package ships them for linux-x64 and linux-arm64 with ` +
                `glibc ${GLIBC_FLOOR} or later; building from source, and a source build needs ` +
                'CMake 3\\.20 or later, .*apt-get install cmake g\\+\\+ libssl-dev',
            ),
            k.name,
          );
          // The build starts after that line (and fails here, with no cmake).
          assert.ok(
            lines.slice(first + 1).some((l) => /cmake: .*ENOENT/.test(l)),
            r.out,
          );
          assert.notStrictEqual(r.status, 0);
        }
      },
    );

    await t.test(
      'the installed package builds from source when asked, velto included',
      { skip: process.env.VEVOD_PACK_SOURCE_BUILD !== '1' && 'set VEVOD_PACK_SOURCE_BUILD=1' },
      () => {
        const env = {
          ...process.env,
          npm_lifecycle_event: 'install',
          npm_config_build_from_source: 'true',
        };
        const t0 = process.hrtime.bigint();
        const r = spawnSync(process.execPath, ['scripts/build.js'], {
          cwd: c.pkg,
          env,
          encoding: 'utf8',
          timeout: 1500000,
        });
        console.log(
          `source build of the installed package: ${(Number(process.hrtime.bigint() - t0) / 1e9).toFixed(1)} s`,
        );
        assert.strictEqual(r.status, 0, r.stdout.slice(-3000) + r.stderr.slice(-3000));
        assert.match(r.stdout, /building from source \(--build-from-source\)/);
        const check = runIn(c, 'node', ['check.cjs']);
        assert.strictEqual(check.status, 0, check.stdout + check.stderr);
        assert.deepStrictEqual(
          check.stdout.trim().split('\n'),
          SMOKE_LINES('x64', 'build/Release/vevod_native.node'),
        );
        // npx velto now runs the velto of that build.
        const built = path.join(c.pkg, 'build', 'Release', 'tools', 'velto');
        assert.ok(fs.existsSync(built), 'the source build made no velto');
        fs.rmSync(path.join(c.pkg, veltoOf('x64')));
        const help = runIn(c, 'npx', ['--offline', 'velto', '--help']);
        assert.strictEqual(help.status, 0, help.stdout + help.stderr);
        assert.match(help.stdout, /^usage: velto COMMAND/m);
      },
    );
  },
);
