'use strict';
// Where the addon is. A source build lands in build/Release; a package also
// ships prebuilt binaries in prebuilds/<platform>-<arch>/, each named by
// dot-separated tags the way prebuildify writes them and node-gyp-build reads
// them: `node.napi.glibc.node` is for node, any Node-API version, glibc. Tags
// this module does not know (a package name in front, say) are ignored.
const path = require('node:path');
const fs = require('node:fs');

const ADDON_FILE = 'vevod_native.node';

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

function target(overrides = {}) {
  return {
    platform: process.platform,
    arch: process.arch,
    abi: process.versions.modules,
    libc: detectLibc(),
    ...overrides,
  };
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

// Where `npm run prebuild` puts the binary it makes on this machine.
function prebuiltBinaryPath(root) {
  const t = target();
  const tags = ['node', 'napi'];
  if (t.libc) tags.push(t.libc);
  return path.join(root, 'prebuilds', `${t.platform}-${t.arch}`, `${tags.join('.')}.node`);
}

function describeTarget() {
  const t = target();
  return `${t.platform}-${t.arch}${t.libc ? ` (${t.libc})` : ''}`;
}

module.exports = {
  ADDON_FILE,
  sourceBuildPath,
  prebuiltBinary,
  prebuiltBinaryPath,
  describeTarget,
};
