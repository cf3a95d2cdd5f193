'use strict';
// Checks that a built .node is fit to ship as a prebuilt binary: the shared
// libraries it loads (ldd) are only the C library, the dynamic loader, libm
// and libgcc_s (plus the kernel's vDSO, which ldd lists too), and the only
// symbol it exports is napi_register_module_v1. Also reports the newest glibc
// symbol version it needs. Uses ldd, nm and objdump (binutils).
//   node scripts/binary_check.js FILE   prints the report, exit 1 on a problem
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const ALLOWED_LIBRARIES = [
  /^linux-vdso\.so\.1$/,
  /^libc\.so\.6$/,
  /^libm\.so\.6$/,
  /^libgcc_s\.so\.1$/,
  /^ld-linux(-[\w-]+)?\.so\.\d+$/,
];
const EXPORTS = ['napi_register_module_v1'];

function tool(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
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

function checkBinary(file) {
  const problems = [];
  const libraries = [];
  for (const line of tool('ldd', [file]).split('\n')) {
    const text = line.trim();
    if (!text) continue;
    const name = path.basename(text.split(/\s+/)[0]);
    libraries.push(name);
    if (/not found/.test(text)) problems.push(`needs ${name}, which is not found`);
    else if (!ALLOWED_LIBRARIES.some((re) => re.test(name)))
      problems.push(`needs the shared library ${name}`);
  }

  const exported = tool('nm', ['-D', '--defined-only', '--format=posix', file])
    .split('\n')
    .filter(Boolean)
    .map((l) => l.split(/\s+/)[0]);
  for (const sym of exported) if (!EXPORTS.includes(sym)) problems.push(`exports ${sym}`);
  for (const sym of EXPORTS) if (!exported.includes(sym)) problems.push(`does not export ${sym}`);

  let glibc = '';
  for (const m of tool('objdump', ['-T', file]).matchAll(/\bGLIBC_(\d+(?:\.\d+)+)\b/g)) {
    if (!glibc || versionNewer(m[1], glibc)) glibc = m[1];
  }
  return { libraries, exported, glibc, problems };
}

module.exports = { checkBinary, versionNewer, ALLOWED_LIBRARIES };

if (require.main === module) {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node scripts/binary_check.js FILE.node');
    process.exit(2);
  }
  const report = checkBinary(file);
  console.log(`libraries: ${report.libraries.join(', ')}`);
  console.log(`exports: ${report.exported.join(', ')}`);
  console.log(`newest glibc symbol version: ${report.glibc || '(none)'}`);
  for (const p of report.problems) console.log(`problem: ${p}`);
  process.exit(report.problems.length ? 1 : 0);
}
