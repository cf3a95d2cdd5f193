'use strict';
// `npm run prebuilds` (and `npm pack` first, as `prepack`): builds the addon
// and velto for every platform the package ships (linux-x64 and
// linux-arm64, glibc 2.28 or later) with zig's clang (scripts/cross.js,
// cross/zig.cmake) and puts them where the package's loader
// (lib/prebuilds.js), node-gyp-build and the velto launcher (lib/velto.js)
// look:
//   prebuilds/linux-<arch>/node.napi.glibc.node
//   prebuilds/linux-<arch>/velto
// Each build lives in build/prebuild-<arch> and is incremental; the
// libraries and the compiler are cached outside the tree. A binary that is
// not self-contained, needs a newer glibc or is for the wrong architecture
// is refused (scripts/binary_check.js).
//   node scripts/prebuild.js [x64|arm64 ...]
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { PREBUILT_ARCHS, ADDON_FILE } = require('../lib/prebuilds');
const { checkBinary } = require('./binary_check');
const { ensureDeps } = require('./cross');
const { ensurePackages } = require('./deps');

const root = path.resolve(__dirname, '..');
const PREBUILT_NAME = 'node.napi.glibc.node';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], cwd: root });
  if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
  if (r.status !== 0) {
    process.stdout.write(r.stdout.toString().slice(-6000));
    throw new Error(`${cmd} ${args.join(' ')} failed (exit ${r.status})`);
  }
}

function nodeApiInclude() {
  return path.join(
    path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] })),
    'include',
  );
}

function jobs() {
  const os = require('node:os');
  return (
    process.env.VEVOD_BUILD_JOBS ||
    String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length))
  );
}

function buildArch(arch) {
  const deps = ensureDeps(arch);
  const buildDir = path.join(root, 'build', `prebuild-${arch}`);
  // A build made with another toolchain or libraries starts over (CMake
  // keeps the compiler it first found).
  const cache = path.join(buildDir, 'CMakeCache.txt');
  if (fs.existsSync(cache)) {
    const text = fs.readFileSync(cache, 'utf8');
    if (!text.includes(`=${deps.wrappers}\n`) || !text.includes(`=${deps.prefix}\n`))
      fs.rmSync(buildDir, { recursive: true, force: true });
  }
  const t0 = Date.now();
  run('cmake', [
    '-S',
    root,
    '-B',
    buildDir,
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cross', 'zig.cmake')}`,
    `-DVEVOD_CROSS_BIN=${deps.wrappers}`,
    `-DVEVOD_CROSS_PREFIX=${deps.prefix}`,
    `-DVEVOD_CROSS_PROCESSOR=${deps.target.cpu}`,
    '-DCMAKE_BUILD_TYPE=Release',
    '-DVEVOD_TESTS=OFF',
    `-DNODE_API_INCLUDE=${nodeApiInclude()}`,
    // Stripped at link: the shipped files carry no symbol table.
    '-DCMAKE_MODULE_LINKER_FLAGS=-s',
    '-DCMAKE_EXE_LINKER_FLAGS=-s',
  ]);
  run('cmake', ['--build', buildDir, '-j', jobs(), '--target', 'vevod_native', 'velto']);

  const outDir = path.join(root, 'prebuilds', `linux-${arch}`);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const files = [
    { from: path.join(buildDir, ADDON_FILE), to: path.join(outDir, PREBUILT_NAME), kind: 'addon' },
    {
      from: path.join(buildDir, 'tools', 'velto'),
      to: path.join(outDir, 'velto'),
      kind: 'program',
    },
  ];
  for (const f of files) {
    fs.copyFileSync(f.from, f.to);
    fs.chmodSync(f.to, 0o755);
    const report = checkBinary(f.to, { kind: f.kind, arch });
    const shown = path.relative(root, f.to);
    if (report.problems.length > 0) {
      fs.rmSync(outDir, { recursive: true, force: true });
      console.error(`prebuild: ${shown} is not fit to ship:`);
      for (const p of report.problems) console.error(`  - ${p}`);
      process.exit(1);
    }
    console.log(
      `prebuild: ${shown} (${fs.statSync(f.to).size} bytes), needs ` +
        `${report.libraries.join(', ')}; glibc ${report.glibc || '(none)'} or later`,
    );
  }
  console.log(`prebuild: linux-${arch} built in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
}

function main() {
  // cmake and make drive the build; zig brings the compiler and readelf
  // (binutils) checks the result.
  ensurePackages(['cmake', 'make', 'binutils'], []);
  const archs = process.argv.slice(2).length ? process.argv.slice(2) : PREBUILT_ARCHS;
  for (const arch of archs) {
    if (!PREBUILT_ARCHS.includes(arch)) {
      console.error(`prebuild: no target ${arch} (known: ${PREBUILT_ARCHS.join(', ')})`);
      process.exit(2);
    }
    buildArch(arch);
  }
}

main();
