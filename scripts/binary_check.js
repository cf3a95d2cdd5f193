'use strict';
// Checks that a built .node (or the velto program) is fit to ship as a
// prebuilt binary, for any target architecture (it reads the ELF headers
// with readelf and runs nothing):
// - it is an ELF file for the architecture of its folder;
// - the shared libraries it names (NEEDED) are only glibc's own (libc, libm,
//   libdl, libpthread and the dynamic loader) and libgcc_s. libdl and
//   libpthread hold dlopen and pthread_create up to glibc 2.33 and stay as
//   empty compatibility libraries from 2.34 on, so every glibc has them;
// - no glibc symbol version it needs is newer than the floor (GLIBC_FLOOR);
// - a .node exports napi_register_module_v1 and nothing else.
//   node scripts/binary_check.js FILE [addon|program] [x64|arm64]
//       prints the report, exit 1 on a problem
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { GLIBC_FLOOR } = require('../lib/prebuilds');
const ALLOWED_LIBRARIES = [
  /^libc\.so\.6$/,
  /^libm\.so\.6$/,
  /^libdl\.so\.2$/,
  /^libpthread\.so\.0$/,
  /^libgcc_s\.so\.1$/,
  /^ld-linux(-[\w-]+)?\.so\.\d+$/,
];
const EXPORTS = ['napi_register_module_v1'];
const MACHINES = { x64: 'Advanced Micro Devices X86-64', arm64: 'AArch64' };

function tool(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
  if (r.status !== 0)
    throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr.trim() || `exit ${r.status}`}`);
  return r.stdout;
}

function versionNewer(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

// The architecture a prebuilt file is for, from its folder's name
// (prebuilds/linux-arm64/...), else this process's.
function archOf(file) {
  const m = /^linux-(\w+)$/.exec(path.basename(path.dirname(file)));
  return m ? m[1] : process.arch;
}

// The ELF facts the checks need: machine, NEEDED names, the glibc versions
// asked for, and the defined dynamic symbols.
function readElf(file) {
  const header = tool('readelf', ['-h', '-W', file]);
  const machine = (/^\s*Machine:\s*(.+)$/m.exec(header) || [])[1] || '';
  const libraries = [];
  for (const m of tool('readelf', ['-d', '-W', file]).matchAll(
    /\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g,
  ))
    libraries.push(m[1]);
  const versions = [];
  for (const m of tool('readelf', ['-V', '-W', file]).matchAll(/Name: GLIBC_(\d+(?:\.\d+)+)\b/g))
    versions.push(m[1]);
  const exported = [];
  for (const line of tool('readelf', ['--dyn-syms', '-W', file]).split('\n')) {
    // Num: Value Size Type Bind Vis Ndx Name
    const f = line.trim().split(/\s+/);
    if (f.length < 8 || !/^\d+:$/.test(f[0]) || f[6] === 'UND') continue;
    if (!['GLOBAL', 'WEAK'].includes(f[4]) || ['SECTION', 'FILE'].includes(f[3])) continue;
    exported.push(f[7].replace(/@.*$/, ''));
  }
  return { machine, libraries, versions, exported };
}

// kind: 'addon' (a .node) or 'program'; arch: the target it must be for.
function checkBinary(file, { kind = 'addon', arch = archOf(file), floor = GLIBC_FLOOR } = {}) {
  const problems = [];
  const elf = readElf(file);
  if (MACHINES[arch] && elf.machine !== MACHINES[arch])
    problems.push(`is built for ${elf.machine || 'no known machine'}, not ${arch}`);
  for (const name of elf.libraries) {
    if (!ALLOWED_LIBRARIES.some((re) => re.test(name)))
      problems.push(`needs the shared library ${name}`);
  }
  let glibc = '';
  for (const v of elf.versions) if (!glibc || versionNewer(v, glibc)) glibc = v;
  if (glibc && versionNewer(glibc, floor))
    problems.push(`needs glibc ${glibc} (symbol version GLIBC_${glibc}), newer than ${floor}`);
  if (kind === 'addon') {
    for (const sym of elf.exported) if (!EXPORTS.includes(sym)) problems.push(`exports ${sym}`);
    for (const sym of EXPORTS)
      if (!elf.exported.includes(sym)) problems.push(`does not export ${sym}`);
  }
  return { ...elf, glibc, problems };
}

module.exports = { checkBinary, versionNewer, ALLOWED_LIBRARIES, GLIBC_FLOOR };

if (require.main === module) {
  const [file, kind = 'addon', arch] = process.argv.slice(2);
  if (!file) {
    console.error('usage: node scripts/binary_check.js FILE [addon|program] [x64|arm64]');
    process.exit(2);
  }
  const report = checkBinary(file, { kind, arch: arch || archOf(file) });
  console.log(`machine: ${report.machine}`);
  console.log(`libraries: ${report.libraries.join(', ')}`);
  if (kind === 'addon') console.log(`exports: ${report.exported.join(', ')}`);
  console.log(`newest glibc symbol version: ${report.glibc || '(none)'}`);
  for (const p of report.problems) console.log(`problem: ${p}`);
  process.exit(report.problems.length ? 1 : 0);
}
