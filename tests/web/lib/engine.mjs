// Starts the real velkin-server on a free loopback port with a throwaway data folder and
// stops it when the test is done.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function startEngine({ args = [], env = {} } = {}) {
  const binary = process.env.VELKIN_SERVER;
  if (!binary) throw new Error('VELKIN_SERVER is not set (run through ctest)');
  const dataDir = mkdtempSync(join(tmpdir(), 'velkin-web-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let log = '';
  let child = null;
  let exited = null;

  async function launch() {
    child = spawn(binary, ['-addr', `127.0.0.1:${port}`, '-open', 'none', '-share-addr', 'off', ...args], {
      env: { ...process.env, JABBER_DATA_DIR: dataDir, HOME: dataDir, XDG_CONFIG_HOME: join(dataDir, '.config'), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d) => { log += d; });
    child.stderr.on('data', (d) => { log += d; });
    const me = child;
    exited = new Promise((resolve) => me.on('exit', (code) => resolve(code)));
    const deadline = Date.now() + 20000;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`engine exited with ${child.exitCode}:\n${log}`);
      try {
        await fetch(base + '/api/session', { signal: AbortSignal.timeout(1000) });
        return;
      } catch {
        if (Date.now() > deadline) {
          child.kill('SIGKILL');
          throw new Error(`engine did not answer within 20 s:\n${log}`);
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  async function halt(signal) {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
  }

  await launch();
  return {
    base,
    dataDir,
    log: () => log,
    // Kills the engine at once, as a crash would; the page's event stream breaks.
    kill: () => halt('SIGKILL'),
    // Starts it again on the same address with the same data folder.
    start: () => launch(),
    async stop() {
      await halt('SIGTERM');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Opens the engine's event stream and resolves with the bytes of its first frame, keeping the
// response open; `req.destroy()` ends it.
export function openStream(base) {
  return new Promise((resolve, reject) => {
    const req = request(base + '/api/events', (res) => {
      let bytes = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        bytes += chunk;
        const end = bytes.indexOf('\n\n');
        if (end >= 0) resolve({ res, req, headers: res.headers, first: bytes.slice(0, end + 2) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}
