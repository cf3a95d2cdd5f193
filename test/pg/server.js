'use strict';
// A PostgreSQL server of the tests' own: a cluster in a temporary directory,
// listening on a Unix socket in that directory only (no TCP), run as the
// unprivileged user `nobody` when the tests run as root (initdb refuses
// root). The server's programs are found in VEVOD_PG_BIN when set, else in
// Debian's /usr/lib/postgresql/<version>/bin (the newest), else by initdb on
// PATH; when there are none, Debian's `postgresql` package is installed (as
// root), and failing that, starting a server throws saying what to install.
//
//   const server = startServer();       // initdb + start, synchronous
//   const url = server.createDatabase('name');
//   server.stop(); server.start();      // e.g. a server lost mid-flush
//   server.destroy();                   // stop and remove the directory
//   const standby = startStandby(server); // a streaming standby of it
//   standby.promote();                  // the standby becomes a primary
//
// Loading this file does nothing by itself (the test runner loads every
// file under test/).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { requirePackages } = require('../../scripts/deps');

const SERVER_USER = 'nobody';

function asServerUser(cmd, args, opts = {}) {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const [file, argv] = asRoot ? ['runuser', ['-u', SERVER_USER, '--', cmd, ...args]] : [cmd, args];
  return execFileSync(file, argv, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', ...opts });
}

// The folder holding initdb, pg_ctl, psql and pg_basebackup, or null.
function findServerBin() {
  const has = (dir) => fs.existsSync(path.join(dir, 'initdb'));
  if (process.env.VEVOD_PG_BIN) {
    if (has(process.env.VEVOD_PG_BIN)) return process.env.VEVOD_PG_BIN;
    throw new Error(`VEVOD_PG_BIN=${process.env.VEVOD_PG_BIN} holds no initdb`);
  }
  const debian = '/usr/lib/postgresql';
  if (fs.existsSync(debian)) {
    const versions = fs
      .readdirSync(debian)
      .filter((v) => /^\d+$/.test(v) && has(path.join(debian, v, 'bin')))
      .sort((a, b) => Number(b) - Number(a));
    if (versions.length > 0) return path.join(debian, versions[0], 'bin');
  }
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir && has(dir)) return path.dirname(fs.realpathSync(path.join(dir, 'initdb')));
  }
  return null;
}

let bin = null;
function serverBin() {
  if (bin) return bin;
  bin = findServerBin();
  if (bin) return bin;
  requirePackages(['postgresql'], 'the server tests start a PostgreSQL server of their own');
  bin = findServerBin();
  if (!bin) {
    throw new Error(
      'no PostgreSQL server programs (initdb) found: install the PostgreSQL server ' +
        '(Debian: apt-get install postgresql) or set VEVOD_PG_BIN to the folder holding initdb',
    );
  }
  return bin;
}

function serverDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-pg-'));
  if (process.getuid && process.getuid() === 0) {
    const uid = Number(execFileSync('id', ['-u', SERVER_USER], { encoding: 'utf8' }).trim());
    const gid = Number(execFileSync('id', ['-g', SERVER_USER], { encoding: 'utf8' }).trim());
    fs.chownSync(dir, uid, gid);
  }
  return dir;
}

// `settings`: extra server settings (name -> value), e.g. { fsync: 'off' }.
function startServer(settings = {}) {
  const dir = serverDir();
  asServerUser(path.join(serverBin(), 'initdb'), [
    '-D',
    path.join(dir, 'data'),
    '-U',
    'postgres',
    '-A',
    'trust',
    '-E',
    'UTF8',
    '--no-sync',
  ]);
  return launch(dir, settings);
}

// A streaming standby of `primary` (pg_basebackup of its data, which keeps
// streaming from it), started and caught up.
function startStandby(primary, settings = {}) {
  const dir = serverDir();
  asServerUser(path.join(serverBin(), 'pg_basebackup'), [
    '-D',
    path.join(dir, 'data'),
    '-h',
    primary.dir,
    '-p',
    String(primary.port),
    '-U',
    'postgres',
    '-X',
    'stream',
    '-R',
    '--no-sync',
  ]);
  return launch(dir, settings);
}

// Starts the cluster in `dir`/data on a port of its own.
function launch(dir, settings) {
  const data = path.join(dir, 'data');
  const port = 20000 + Math.floor(Math.random() * 30000);
  const opts = [`-k ${dir}`, `-p ${port}`, "-c listen_addresses=''"];
  for (const [k, v] of Object.entries(settings)) opts.push(`-c ${k}=${v}`);
  const log = path.join(dir, 'server.log');
  let running = false;

  const server = {
    dir,
    port,
    // The URL of database `db` (libpq's URI form, the socket directory as
    // its host parameter).
    url(db = 'postgres', user = 'postgres') {
      return `postgresql:///${db}?host=${encodeURIComponent(dir)}&port=${port}&user=${user}`;
    },
    start() {
      if (running) return;
      asServerUser(path.join(serverBin(), 'pg_ctl'), [
        '-D',
        data,
        '-l',
        log,
        '-w',
        '-o',
        opts.join(' '),
        'start',
      ]);
      running = true;
    },
    // Immediate stop: every connection is cut as a crash would cut it.
    stop(mode = 'immediate') {
      if (!running) return;
      asServerUser(path.join(serverBin(), 'pg_ctl'), ['-D', data, '-m', mode, '-w', 'stop']);
      running = false;
    },
    // A standby leaves recovery and takes writes (waits until it does).
    promote() {
      asServerUser(path.join(serverBin(), 'pg_ctl'), ['-D', data, '-w', 'promote']);
    },
    psql(sql, db = 'postgres') {
      return asServerUser(path.join(serverBin(), 'psql'), [
        '-X',
        '-q',
        '-A',
        '-t',
        '-v',
        'ON_ERROR_STOP=1',
        '-h',
        dir,
        '-p',
        String(port),
        '-U',
        'postgres',
        '-d',
        db,
        '-c',
        sql,
      ]).trim();
    },
    createDatabase(name) {
      server.psql(`CREATE DATABASE "${name}"`);
      return server.url(name);
    },
    destroy() {
      try {
        server.stop('fast');
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  };
  server.start();
  // A test process that dies on an assertion still takes its server down.
  process.once('exit', () => {
    try {
      server.destroy();
    } catch (_) {
      /* already gone */
    }
  });
  return server;
}

module.exports = { startServer, startStandby };
