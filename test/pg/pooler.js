'use strict';
// A connection pooler of the tests' own in front of a test server
// (test/pg/server.js): Debian's pgbouncer in transaction mode, listening on a
// Unix socket in a temporary directory, run as the server's user. Installs
// the `pgbouncer` package when it is missing (as root); when that fails the
// error is thrown, so a test that needs the pooler fails rather than skips.
//
//   const pooler = startPooler(server, { poolSize: 1 });
//   const url = pooler.url('dbname');   // through the pooler
//   pooler.stop();
//
// Loading this file does nothing by itself.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { requirePackages } = require('../../scripts/deps');

const BIN = '/usr/sbin/pgbouncer';
const SERVER_USER = 'nobody';

function ensurePooler() {
  if (fs.existsSync(BIN)) return;
  requirePackages(['pgbouncer'], 'the pooler tests start a pgbouncer of their own');
  if (!fs.existsSync(BIN)) throw new Error(`pgbouncer is not installed (${BIN} is missing)`);
}

function asServerUser(cmd, args) {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const [file, argv] = asRoot ? ['runuser', ['-u', SERVER_USER, '--', cmd, ...args]] : [cmd, args];
  return execFileSync(file, argv, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
}

function startPooler(server, { poolSize = 1, mode = 'transaction' } = {}) {
  ensurePooler();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-pooler-'));
  if (process.getuid && process.getuid() === 0) {
    const uid = Number(execFileSync('id', ['-u', SERVER_USER], { encoding: 'utf8' }).trim());
    const gid = Number(execFileSync('id', ['-g', SERVER_USER], { encoding: 'utf8' }).trim());
    fs.chownSync(dir, uid, gid);
  }
  const port = 20000 + Math.floor(Math.random() * 30000);
  const ini = path.join(dir, 'pgbouncer.ini');
  const pidfile = path.join(dir, 'pgbouncer.pid');
  fs.writeFileSync(
    ini,
    [
      '[databases]',
      `* = host=${server.dir} port=${server.port} user=postgres`,
      '[pgbouncer]',
      'listen_addr =',
      `listen_port = ${port}`,
      `unix_socket_dir = ${dir}`,
      'auth_type = any',
      `pool_mode = ${mode}`,
      `default_pool_size = ${poolSize}`,
      'min_pool_size = 0',
      'reserve_pool_size = 0',
      'max_client_conn = 200',
      `logfile = ${path.join(dir, 'pgbouncer.log')}`,
      `pidfile = ${pidfile}`,
      'server_reset_query =',
      '',
    ].join('\n'),
  );
  fs.chmodSync(ini, 0o644);
  asServerUser(BIN, ['-d', ini]);
  // The daemon has forked once the pid file is there and the socket listens.
  const socket = path.join(dir, `.s.PGSQL.${port}`);
  for (let i = 0; i < 200 && !(fs.existsSync(pidfile) && fs.existsSync(socket)); i++)
    execFileSync('sleep', ['0.02']);
  if (!fs.existsSync(socket)) throw new Error(`pgbouncer did not start (see ${dir}/pgbouncer.log)`);
  const pid = Number(fs.readFileSync(pidfile, 'utf8').trim());
  let running = true;
  const pooler = {
    dir,
    port,
    pid,
    url(db = 'postgres', user = 'postgres') {
      return `postgresql:///${db}?host=${encodeURIComponent(dir)}&port=${port}&user=${user}`;
    },
    stop() {
      if (!running) return;
      running = false;
      try {
        process.kill(pid, 'SIGTERM');
        for (let i = 0; i < 200; i++) {
          process.kill(pid, 0);
          execFileSync('sleep', ['0.02']);
        }
      } catch (_) {
        /* gone */
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  process.once('exit', () => pooler.stop());
  return pooler;
}

module.exports = { startPooler };
