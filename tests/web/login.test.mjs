// The dashboard of a server that needs an access token, in a real browser
// (Debian's chromium, driven by playwright-core): the page asks for the token
// once, the login cookie then carries the page's own reads and the event
// stream, and live posts show. VESK_BIN names the executable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const VESK_BIN = process.env.VESK_BIN;
const TOKEN = 'web-login-7d41c9a2';

let server;
let workdir;
let addr;
let context;
let log = '';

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

async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function controlPost(tag) {
  await promisify(execFile)(VESK_BIN, ['control', 'post', '--addr', addr, tag], {
    cwd: workdir,
    env: { ...process.env, VESK_BLACKBOARD_TOKEN: TOKEN },
  });
}

async function terminalText(page) {
  return page.evaluate(() => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join('\n');
  });
}

before(async () => {
  assert.ok(VESK_BIN, 'VESK_BIN names the vesk executable');
  workdir = await mkdtemp(join(tmpdir(), 'vesk-web-login-'));
  addr = `127.0.0.1:${await freePort()}`;
  await promisify(execFile)(VESK_BIN, ['init'], { cwd: workdir });
  server = spawn(VESK_BIN, ['start', 'server'], {
    cwd: workdir,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, 'BLACKBOARD.ADDR': addr, 'SERVER.TOKEN': TOKEN },
  });
  server.stderr.on('data', (chunk) => { log += chunk; });
  await until('the server to listen', async () => {
    if (server.exitCode !== null) throw new Error('server ended: ' + log);
    return (await fetch(`http://${addr}/healthz`)).ok;
  });
  await controlPost('before-login');
  const profile = await mkdtemp(join(tmpdir(), 'vesk-web-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.profile = profile;
});

after(async () => {
  if (context) {
    await context.close();
    await rm(context.profile, { recursive: true, force: true });
  }
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await new Promise((resolve) => server.once('exit', resolve));
  }
  if (workdir) await rm(workdir, { recursive: true, force: true });
});

test('the dashboard asks for the token once, then shows live posts', async () => {
  const page = await context.newPage();
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    return url.host === addr ? route.continue() : route.abort('blockedbyclient');
  });
  const first = await page.goto(`http://${addr}/server`);
  assert.equal(first.status(), 401);
  await page.fill('input[name=token]', 'wrong-token');
  await page.click('button[type=submit]');
  await page.waitForSelector('input[name=token]');
  assert.match(await page.content(), /That token is not valid/);

  await page.fill('input[name=token]', TOKEN);
  await Promise.all([page.waitForURL(`http://${addr}/server`), page.click('button[type=submit]')]);
  await until('the post written before the login', async () =>
    (await terminalText(page)).includes('before-login'));
  await controlPost('after-login');
  await until('the post written after the login', async () =>
    (await terminalText(page)).includes('after-login'));

  // The cookie is HttpOnly: the page's scripts cannot read it.
  assert.equal(await page.evaluate(() => document.cookie), '');
  const [cookie] = await context.cookies(`http://${addr}`);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  // Another page of the session needs no new login.
  const other = await context.newPage();
  assert.equal((await other.goto(`http://${addr}/doc/vesk`)).status(), 200);
  await other.close();
  await page.close();
  assert.ok(!log.includes(TOKEN), 'the token is not in the server log');
});
