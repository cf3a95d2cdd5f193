'use strict';
// Where the addon is. A source build lands in build/Release; a package also
// ships prebuilt binaries in prebuilds/<platform>-<arch>/, each named by
// dot-separated tags the way prebuildify writes them and node-gyp-build reads
// them: `node.napi.glibc.node` is for node, any Node-API version, glibc. Tags
// this module does not know (a package name in front, say) are ignored.
const path = require('node:path');
const fs = require('node:fs');

const ADDON_FILE = 'vevod_native.node';
// The oldest glibc the prebuilt binaries run on (the newest symbol version
// they need), the floor of the official Node binaries too.
const GLIBC_FLOOR = '2.28';
// The platforms the package ships prebuilt binaries for.
const PREBUILT_ARCHS = ['x64', 'arm64'];

function sourceBuildPath(root) {
  return path.join(root, 'build', 'Release', ADDON_FILE);
}

// The C library this process runs on: 'glibc' or 'musl' on Linux, '' elsewhere.
// LIBC overrides it, as it does for node-gyp-build.
function detectLibc() {
  if (process.platform !== 'linux') return '';
  if (process.env.LIBC) return process.env.LIBC;
  const report = process.report && process.report.getReport ? process.report.getReport() : null;
  return report && report.header && report.header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The glibc version this process runs on ('2.36'), '' when not glibc.
function detectGlibcVersion() {
  if (process.platform !== 'linux') return '';
  const report = process.report && process.report.getReport ? process.report.getReport() : null;
  return (report && report.header && report.header.glibcVersionRuntime) || '';
}

function target(overrides = {}) {
  return {
    platform: process.platform,
    arch: process.arch,
    abi: process.versions.modules,
    libc: detectLibc(),
    glibc: detectGlibcVersion(),
    ...overrides,
  };
}

function versionOlder(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) < (y[i] || 0);
  }
  return false;
}

function parseTags(file) {
  const parts = file.split('.');
  if (parts.length < 2 || parts.pop() !== 'node') return null;
  const tags = { file, specificity: 0 };
  for (const tag of parts) {
    if (tag === 'node' || tag === 'electron' || tag === 'node-webkit') tags.runtime = tag;
    else if (tag === 'napi') tags.napi = true;
    else if (/^abi\d+$/.test(tag)) tags.abi = tag.slice(3);
    else if (tag === 'glibc' || tag === 'musl') tags.libc = tag;
    else continue;
    tags.specificity++;
  }
  return tags;
}

function fits(tags, t) {
  if (tags.runtime && tags.runtime !== 'node') return false;
  if (!tags.napi && tags.abi !== t.abi) return false;
  if (tags.libc && tags.libc !== t.libc) return false;
  return true;
}

// The prebuilt binary under `root` for this process (or for `overrides` of
// platform, arch, abi, libc), the most specific one that fits; null if none.
function prebuiltBinary(root, overrides) {
  const t = target(overrides);
  const dir = path.join(root, 'prebuilds', `${t.platform}-${t.arch}`);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (_) {
    return null;
  }
  const best = names
    .map(parseTags)
    .filter((tags) => tags && fits(tags, t))
    .sort((a, b) => b.specificity - a.specificity || (a.file < b.file ? -1 : 1))[0];
  return best ? path.join(dir, best.file) : null;
}

// Why no prebuilt binary under `root` fits this process (or `overrides`),
// in words for the install's one line; null when one does. The prebuilt
// binaries need glibc GLIBC_FLOOR or later, which the file names do not
// say, so the version is checked here.
function whyNoPrebuilt(root, overrides) {
  const t = target(overrides);
  const shipped = PREBUILT_ARCHS.map((a) => `linux-${a}`).join(' and ');
  const offer = `the package ships them for ${shipped} with glibc ${GLIBC_FLOOR} or later`;
  const here = `${t.platform}-${t.arch}`;
  if (t.platform === 'linux' && t.libc === 'glibc' && t.glibc && versionOlder(t.glibc, GLIBC_FLOOR))
    return `this system's glibc ${t.glibc} is older than ${GLIBC_FLOOR}, which the prebuilt binaries need`;
  if (prebuiltBinary(root, overrides)) return null;
  if (t.platform === 'linux' && t.libc === 'musl')
    return `no prebuilt binary for ${here} with musl (Alpine and the like): ${offer}`;
  return `no prebuilt binary for ${here}${t.libc ? ` (${t.libc})` : ''}: ${offer}`;
}

// The velto program: a source build's, else the prebuilt one for this
// platform (the prebuilt ones are for glibc).
function veltoBinary(root, overrides) {
  const built = path.join(root, 'build', 'Release', 'tools', 'velto');
  if (fs.existsSync(built)) return built;
  const t = target(overrides);
  if (t.platform !== 'linux' || t.libc !== 'glibc') return null;
  const file = path.join(root, 'prebuilds', `${t.platform}-${t.arch}`, 'velto');
  return fs.existsSync(file) ? file : null;
}

function describeTarget() {
  const t = target();
  return `${t.platform}-${t.arch}${t.libc ? ` (${t.libc})` : ''}`;
}

module.exports = {
  ADDON_FILE,
  GLIBC_FLOOR,
  PREBUILT_ARCHS,
  sourceBuildPath,
  prebuiltBinary,
  whyNoPrebuilt,
  veltoBinary,
  describeTarget,
};
