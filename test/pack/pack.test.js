'use strict';
// The package as a user gets it. `npm pack` (which runs the prebuild), then the
// tarball is installed into a new project with a PATH that holds node, npm
// and sh but no compiler, cmake, make or pkg-config, and with no network
// (`--offline`, empty cache). The install must take the prebuilt binary
// without building, and a script there loads the module and runs a Noise XX
// handshake, codec round trips and a store open/flush/reopen. Also checked:
// the packed file list, the packed binary's libraries and exports, that
// node-gyp-build picks the same file, and the fallback to a source build when
// the prebuilt binary does not load. VEVOD_PACK_SOURCE_BUILD=1 also builds the
// installed package from source (minutes) and runs the script on that build.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { checkBinary, versionNewer } = require('../../scripts/binary_check');

const root = path.resolve(__dirname, '..', '..');
const PREBUILT = 'prebuilds/linux-x64/node.napi.glibc.node';
const supported =
  process.platform === 'linux' &&
  process.arch === 'x64' &&
  Boolean(process.report.getReport().header.glibcVersionRuntime);

// Run in the installed project: every export group the package is for.
const CHECK_SCRIPT = `'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const native = require('vevod-native');
const { NoiseResponder } = require(process.env.NOISE_RESPONDER);

const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
assert.strictEqual(loaded.length, 1);
console.log('loaded ' + path.relative(path.join(__dirname, 'node_modules', 'vevod-native'), loaded[0]));
assert.strictEqual(native.nativeVersion(), require('vevod-native/package.json').version);

// Noise XX against a responder on node:crypto, then one transport message each way.
const prologue = Buffer.from('pack check');
const responder = new NoiseResponder(prologue);
const h = native.noiseCreate(prologue);
const own = JSON.parse(native.cryptoX25519Keypair());
native.noiseSetStaticKey(h, Buffer.from(own.privateKeyHex, 'hex'), Buffer.from(own.publicKeyHex, 'hex'));
const e = native.noiseGetEphPub(h);
native.noiseAuthenticate(h, e);
native.noiseAuthenticate(h, Buffer.alloc(0));
responder.readMessage1(e);
const msg = responder.writeMessage2(Buffer.from('server hello'));
const re = msg.subarray(0, 32);
native.noiseAuthenticate(h, re);
native.noiseDhEphemeral(h, re);
const rs = native.noiseDecrypt(h, msg.subarray(32, 80));
assert.ok(rs.equals(responder.staticPublic));
native.noiseDhEphemeral(h, rs);
assert.strictEqual(native.noiseDecrypt(h, msg.subarray(80)).toString(), 'server hello');
const encStatic = native.noiseEncrypt(h, native.noiseGetStaticPub(h));
native.noiseDhStatic(h, re);
const encPayload = native.noiseEncrypt(h, Buffer.from('client hello'));
native.noiseFinish(h);
assert.strictEqual(responder.readMessage3(Buffer.concat([encStatic, encPayload])).toString(), 'client hello');
assert.strictEqual(responder.receive(native.noiseEncrypt(h, Buffer.from('ping'))).toString(), 'ping');
assert.strictEqual(native.noiseDecrypt(h, responder.send(Buffer.from('pong'))).toString(), 'pong');
assert.strictEqual(native.noiseDestroy(h), true);
console.log('handshake ok');

// Codec: objects through zlib, and the JSON form (the JSON reader).
const node = { tag: 'message', attrs: [{ k: 'id', v: 'm1' }], children: [{ tag: 'enc', attrs: [], bytes: Buffer.alloc(300, 7) }] };
assert.deepStrictEqual(native.codecDecodeDirect(native.codecEncodeDirect(node, true)), node);
const json = '{"tag":"iq","attrs":{"id":"1","type":"get"},"content":{"type":"Text","value":"ping \\\\u00e9"}}';
assert.strictEqual(native.codecDecodeNode(native.codecEncodeNode(json, true)), json.replace('\\\\u00e9', '\\u00e9'));
assert.throws(() => native.codecEncodeNode('{"tag":"iq",', false), /line 1/);
console.log('codec ok');

// Store: open, write, flush, close, reopen, read back.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-pack-store-'));
const file = path.join(dir, 'store.vdb');
let store = native.openSessionStore(file, 'pass');
native.sessionCreate(store, 'acc-1', 'user@example.org');
native.sessionPutSignal(store, 'acc-1', 'peer-1', Buffer.from('record one'));
assert.strictEqual(native.sessionFlushAccount(store, 'acc-1'), 1);
assert.strictEqual(native.closeSessionStore(store), true);
store = native.openSessionStore(file, 'pass');
assert.strictEqual(native.sessionGetSignal(store, 'acc-1', 'peer-1').toString(), 'record one');
assert.strictEqual(JSON.parse(native.sessionListAccounts(store)).length, 1);
native.closeSessionStore(store);
fs.rmSync(dir, { recursive: true, force: true });
console.log('store ok');

// The module in a worker thread as well.
const w = new Worker("const n = require('vevod-native'); require('node:worker_threads').parentPort.postMessage(n.codecDecodeNode(n.codecEncodeNode(process.argv[2], false)))",
  { eval: true, argv: [json], env: process.env });
w.on('message', (m) => { assert.strictEqual(m, json.replace('\\\\u00e9', '\\u00e9')); console.log('worker ok'); });
w.on('error', (err) => { throw err; });
`;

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
  const pack = spawnSync('npm', ['pack', '--json', '--pack-destination', tmp], {
    cwd: root,
    encoding: 'utf8',
  });
  assert.strictEqual(pack.status, 0, pack.stdout.slice(-3000) + pack.stderr.slice(-3000));
  assert.match(pack.stdout, /prebuild: prebuilds\/linux-x64\/node\.napi\.glibc\.node/);
  const info = JSON.parse(pack.stdout.slice(pack.stdout.search(/^\[$/m)))[0];
  const tarball = path.join(tmp, info.filename);

  // node, npm (its own script, which finds node through PATH) and sh for
  // npm's lifecycle scripts: nothing else.
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(realBin('npm'), path.join(bin, 'npm'));
  fs.symlinkSync(realBin('sh'), path.join(bin, 'sh'));
  const project = path.join(tmp, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'pack-check', version: '1.0.0', private: true }),
  );
  fs.writeFileSync(path.join(project, 'check.js'), CHECK_SCRIPT);
  const env = {
    PATH: bin,
    HOME: path.join(tmp, 'home'),
    TMPDIR: os.tmpdir(),
    npm_config_cache: path.join(tmp, 'npm-cache'),
    npm_config_update_notifier: 'false',
    NOISE_RESPONDER: path.join(root, 'examples', 'lib', 'noise_responder.js'),
  };
  const t0 = process.hrtime.bigint();
  const install = spawnSync(
    'npm',
    ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball],
    { cwd: project, env, encoding: 'utf8', timeout: 120000 },
  );
  const installMs = Number(process.hrtime.bigint() - t0) / 1e6;
  ctx = {
    tmp,
    info,
    tarball,
    bin,
    project,
    env,
    install,
    installMs,
    pkg: path.join(project, 'node_modules', 'vevod-native'),
  };
  return ctx;
}

test(
  'the package, installed without build tools or network',
  { skip: !supported && 'no prebuilt binary for this platform' },
  async (t) => {
    const c = setup();
    t.after(() => fs.rmSync(c.tmp, { recursive: true, force: true }));
    console.log(
      `tarball ${c.info.filename}: ${c.info.size} bytes packed, ${c.info.unpackedSize} unpacked, ` +
        `${c.info.entryCount} files; install took ${c.installMs.toFixed(0)} ms`,
    );

    await t.test(
      'the tarball holds what a user needs and no tests, benches or fuzz corpora',
      () => {
        const files = c.info.files.map((f) => f.path);
        for (const need of [
          'package.json',
          'README.md',
          'index.js',
          'index.d.ts',
          'lib/prebuilds.js',
          PREBUILT,
          'scripts/build.js',
          'scripts/deps.js',
          'CMakeLists.txt',
          'src/addon/exports.map',
          'third_party/simdjson/simdjson.cpp',
          'node_modules/node-api-headers/include/node_api.h',
        ]) {
          assert.ok(files.includes(need), `${need} is missing from the tarball`);
        }
        const unwanted = files.filter(
          (f) =>
            /^(test|bench|fuzz|examples|tools|build|\.ci)\//.test(f) ||
            /_test\.cc$|\/testdata\/|_vectors\.json$/.test(f),
        );
        assert.deepStrictEqual(unwanted, []);
      },
    );

    await t.test(
      'the packed binary loads only libc, the loader, libm and libgcc_s, and exports one symbol',
      () => {
        // The README promises glibc 2.34 (the newest symbol version the binary needs).
        const GLIBC = '2.34';
        const out = path.join(c.tmp, 'unpacked');
        fs.mkdirSync(out);
        execFileSync('tar', ['-xzf', c.tarball, '-C', out, `package/${PREBUILT}`]);
        const report = checkBinary(path.join(out, 'package', PREBUILT));
        assert.deepStrictEqual(report.problems, []);
        assert.deepStrictEqual(report.exported, ['napi_register_module_v1']);
        assert.ok(report.libraries.includes('libc.so.6'), report.libraries.join(' '));
        assert.ok(
          !versionNewer(report.glibc, GLIBC),
          `needs glibc ${report.glibc}, the README says ${GLIBC}`,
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
          {
            env: c.env,
            encoding: 'utf8',
          },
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

    await t.test('a script in the new project loads the module and uses it', () => {
      const r = spawnSync(process.execPath, ['check.js'], {
        cwd: c.project,
        env: c.env,
        encoding: 'utf8',
        timeout: 60000,
      });
      assert.strictEqual(r.status, 0, r.stdout + r.stderr);
      assert.deepStrictEqual(r.stdout.trim().split('\n'), [
        `loaded ${PREBUILT}`,
        'handshake ok',
        'codec ok',
        'store ok',
        'worker ok',
      ]);
    });

    await t.test('node-gyp-build finds the same prebuilt binary', () => {
      assert.strictEqual(require('node-gyp-build').path(c.pkg), path.join(c.pkg, PREBUILT));
    });

    await t.test(
      'a prebuilt binary that does not load falls back to a source build and says why',
      () => {
        const damaged = path.join(c.tmp, 'damaged');
        fs.cpSync(c.pkg, damaged, { recursive: true });
        fs.writeFileSync(path.join(damaged, PREBUILT), 'not a shared object\n'.repeat(200));
        const r = spawnSync(process.execPath, ['scripts/build.js'], {
          cwd: damaged,
          env: { ...c.env, npm_lifecycle_event: 'install' },
          encoding: 'utf8',
        });
        const out = r.stdout + r.stderr;
        assert.match(
          out,
          new RegExp(
            `the prebuilt binary ${PREBUILT} does not load here \\(.*invalid ELF header.*\\); building from source`,
          ),
        );
        // No cmake on this PATH: the source build is tried and fails there.
        assert.notStrictEqual(r.status, 0);
        assert.match(out, /cmake: .*ENOENT/);
      },
    );

    await t.test(
      'the installed package builds from source when asked',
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
        const check = spawnSync(process.execPath, ['check.js'], {
          cwd: c.project,
          env: c.env,
          encoding: 'utf8',
          timeout: 60000,
        });
        assert.strictEqual(check.status, 0, check.stdout + check.stderr);
        assert.match(check.stdout, /^loaded build\/Release\/vevod_native\.node\n/);
      },
    );
  },
);
