// A real `vesk start server` on a free loopback port in a fresh folder, for
// the node tests of the MCP endpoint. VESK_BIN names the executable.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const VESK_BIN = process.env.VESK_BIN;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Polls `check` every 50 ms until it gives a truthy value, at most `ms`.
export async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts the server; resolves once it answers GET /len.
export async function startServer() {
  if (!VESK_BIN) throw new Error('VESK_BIN is not set');
  const workdir = await mkdtemp(join(tmpdir(), 'vesk-mcp-'));
  const addr = `127.0.0.1:${await freePort()}`;
  const child = spawn(VESK_BIN, ['start', 'server', '--addr', addr], {
    cwd: workdir,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await until('the server on ' + addr, async () => (await fetch(`http://${addr}/len`)).ok);
  return {
    addr,
    workdir,
    url: `http://${addr}/mcp`,
    log: () => log,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      await rm(workdir, { recursive: true, force: true });
    },
  };
}
