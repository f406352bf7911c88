// The dashboard and the documentation pages in a real browser (Debian's
// chromium, driven by playwright-core), against a real `vesk start server` on
// a free loopback port. VESK_BIN names the executable; VESK_WEB_OUT the folder
// that receives the dashboard's screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir, hostname } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const VESK_BIN = process.env.VESK_BIN;
const OUT = process.env.VESK_WEB_OUT ?? tmpdir();
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const CONTROL_SOURCE = 'vesk-control-' + hostname();

let server;   // the vesk child process
let workdir;  // its project folder
let addr;     // host:port it listens on
let context;  // the browser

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

async function get(path) {
  const reply = await fetch(`http://${addr}${path}`);
  assert.ok(reply.ok, `${path}: ${reply.status}`);
  return reply.json();
}

// Polls `check` every 50 ms until it gives a truthy value, at most `ms`.
async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Writes a post through the control command, as a user would.
async function controlPost(args) {
  await promisify(execFile)(VESK_BIN, ['control', 'post', '--addr', addr, ...args], { cwd: workdir });
}

// Writes a post that the control command cannot make (any source, absent tags).
async function rawPost(post) {
  const body = JSON.stringify({
    index: 0, timestamp: 0, replying_to: null, metadata: null, data: null,
    encryption: 'aes-gcm', ...post,
  });
  const reply = await fetch(`http://${addr}/write`, { method: 'POST', body });
  assert.equal(reply.status, 201);
}

// The terminal line that the dashboard prints for a post, as the terminal's
// buffer gives it back (without the colour sequences).
function expectedLine(index, source, tags) {
  const tagText = tags === null ? 'null' : tags.join(',');
  return (String(index).padStart(6, '0') + ' ' + source.padStart(20) + ' ' + tagText.padStart(35));
}

async function terminalLines(page) {
  return page.evaluate(() => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    while (lines.length && lines[lines.length - 1] === '') lines.pop();
    return lines;
  });
}

// The foreground colours of a terminal line: of the source column and of the tags.
async function lineColours(page, row) {
  return page.evaluate((row) => {
    const line = term.buffer.active.getLine(row);
    const colour = (x) => {
      const cell = line.getCell(x);
      return cell.isFgPalette() ? cell.getFgColor() : -1;
    };
    return { source: colour(26), tags: colour(62) };
  }, row);
}

// Opens the dashboard with every request to a host other than the server's
// blocked (and noted as a failure): the page must need nothing from outside.
// Without `plotly` the server's copy of the plot library is refused too.
async function openDashboard({ plotly }) {
  const page = await context.newPage();
  const failures = [];
  const plotlyUrl = `http://${addr}/static/plotly.min.js`;
  page.on('pageerror', (err) => failures.push(err.message));
  page.on('requestfailed', (req) => {
    if (req.url() !== plotlyUrl || plotly) failures.push('request failed: ' + req.url());
  });
  const plotlyReplies = [];
  page.on('response', async (reply) => {
    if (reply.url() === plotlyUrl) plotlyReplies.push(await reply.allHeaders());
  });
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.host !== addr) {
      failures.push('outside request: ' + url.href);
      return route.abort('blockedbyclient');
    }
    if (url.href === plotlyUrl && !plotly) return route.abort('failed');
    return route.continue();
  });
  await page.clock.install();
  await page.goto(`http://${addr}/server`);
  return { page, failures, plotlyReplies };
}

before(async () => {
  assert.ok(VESK_BIN, 'VESK_BIN names the vesk executable');
  workdir = await mkdtemp(join(tmpdir(), 'vesk-web-'));
  addr = `127.0.0.1:${await freePort()}`;
  // A project of default settings whose server listens on the free port and
  // samples its metrics every second (environment overrides of the file).
  await promisify(execFile)(VESK_BIN, ['init'], { cwd: workdir });
  server = spawn(VESK_BIN, ['start', 'server'], {
    cwd: workdir,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, 'BLACKBOARD.ADDR': addr, 'SERVER.METRICS-INTERVAL': '1' },
  });
  let log = '';
  server.stderr.on('data', (chunk) => { log += chunk; });
  await until('the server to listen', async () => {
    if (server.exitCode !== null) throw new Error('server ended: ' + log);
    return (await fetch(`http://${addr}/len`)).ok;
  });

  // 100 posts before any page is opened.
  for (let i = 0; i < 100; i++) await controlPost(['--data', `payload ${i}`, `old${i}`]);
  assert.equal(await get('/len'), 100);
  await until('a metrics sample of the 100 posts', async () => (await get('/metrics?name=latest')).NumPosts === 100);

  const profile = await mkdtemp(join(tmpdir(), 'vesk-web-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 1100 },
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

// The last 20 of the posts written before the page opened, in index order.
function backlog(len) {
  const lines = [];
  for (let i = len - 20; i < len; i++) lines.push(expectedLine(i, CONTROL_SOURCE, [`old${i}`]));
  return lines;
}

test('the dashboard shows the last 20 posts, then each new one from the stream, and the figures', async () => {
  const { page, failures, plotlyReplies } = await openDashboard({ plotly: true });
  await until('the last 20 posts', async () => (await terminalLines(page)).length >= 20);
  assert.deepEqual(await terminalLines(page), backlog(100));

  // Figures of the sample taken after the 100 posts.
  const latestCells = () => page.$$eval('#latest-div table tr td', (tds) => tds.map((td) => td.textContent));
  const latest = await get('/metrics?name=latest');
  assert.deepEqual(await latestCells(), [
    'num posts', '100', 'num objects', String(latest.NumObjects),
    'total object storage', String(latest.TotalObjectStorage),
  ]);
  assert.equal(latest.NumObjects, 100);

  const longSource = 'a-source-of-25-characters';
  assert.equal(longSource.length, 25);
  await controlPost(['--data', 'hi', 'a', 'b']);
  await rawPost({ source: longSource, tags: null });
  await rawPost({ source: 'short', tags: [] });
  await controlPost([]);
  const expected = [
    expectedLine(100, CONTROL_SOURCE, ['a', 'b']),
    expectedLine(101, longSource, null),
    expectedLine(102, 'short', []),
    expectedLine(103, CONTROL_SOURCE, []),
  ];
  await until('the four new posts in the terminal', async () => (await terminalLines(page)).length >= 24);
  assert.deepEqual(await terminalLines(page), [...backlog(100), ...expected]);

  // The source in one of the six colours, the same for the same source; tags in white.
  const colours = [];
  for (let row = 20; row < 24; row++) colours.push(await lineColours(page, row));
  for (const c of colours) {
    assert.ok(c.source >= 1 && c.source <= 6, `source colour ${c.source}`);
  }
  assert.equal(colours[0].source, colours[3].source);
  assert.equal(colours[0].tags, 7);

  // The next 10-second update shows the sample that holds the new posts.
  await until('a metrics sample of the 104 posts', async () => (await get('/metrics?name=latest')).NumPosts === 104);
  await page.clock.runFor(10000);
  await until('the figures of 104 posts', async () => (await latestCells())[1] === '104');

  // The plot: three series against the sample times, redrawn keeping the zoom.
  const plot = () => page.evaluate(() => {
    const div = document.getElementById('plotly-div');
    return div.data && {
      names: div.data.map((t) => t.name),
      modes: div.data.map((t) => t.mode),
      points: div.data[0].x.length,
      title: div.layout.title.text,
      titleColour: div.layout.title.font.color,
      paper: div.layout.paper_bgcolor,
      plotBg: div.layout.plot_bgcolor,
      xType: div._fullLayout.xaxis.type,
      xRange: div._fullLayout.xaxis.range,
      height: div.getBoundingClientRect().height,
      text: [...div.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent),
    };
  });
  const drawn = await until('the plot', plot);
  assert.deepEqual(drawn.names, ['num posts', 'num objs', 'total obj storage (bytes)']);
  assert.deepEqual(drawn.modes, ['lines+markers', 'lines+markers', 'lines+markers']);
  assert.equal(drawn.title, 'server data');
  assert.equal(drawn.titleColour, 'white');
  assert.equal(drawn.paper, 'black');
  assert.equal(drawn.plotBg, 'black');
  assert.equal(drawn.xType, 'date');
  assert.ok(drawn.height >= 300, `plot height ${drawn.height}`);
  assert.deepEqual(drawn.text, []);
  // The plot library came from the server, compressed, and passed its integrity check.
  assert.equal(plotlyReplies.length, 1);
  assert.equal(plotlyReplies[0]['content-encoding'], 'gzip');

  const zoom = await page.evaluate(() => {
    const div = document.getElementById('plotly-div');
    const [from, to] = div._fullLayout.xaxis.range;
    const range = [from, to].map((t) => new Date(t).getTime());
    const zoomed = [range[0], range[0] + (range[1] - range[0]) / 2];
    return Plotly.relayout(div, { 'xaxis.range': zoomed.map((t) => new Date(t).toISOString()) })
      .then(() => div._fullLayout.xaxis.range);
  });
  const pointsBefore = (await plot()).points;
  await until('a later metrics sample', async () => (await get('/metrics?name=timestamps')).length > pointsBefore);
  await page.clock.runFor(10000);
  const redrawn = await until('the redrawn plot', async () => {
    const p = await plot();
    return p.points > pointsBefore && p;
  });
  assert.deepEqual(redrawn.xRange, zoom);

  await page.clock.runFor(1000);
  await page.screenshot({ path: join(OUT, 'dashboard.png'), fullPage: true });
  assert.deepEqual(failures, []);
  await page.close();
});

test('without the plot library the rest of the dashboard works', async () => {
  const { page, failures } = await openDashboard({ plotly: false });
  await until('the plot box message', () => page.evaluate(
    () => document.getElementById('plotly-div').textContent === 'the plot library could not be loaded'));
  await until('the figures', async () => (await page.$$eval('#latest-div td', (tds) => tds.length)) === 6);
  await until('the backlog', async () => (await terminalLines(page)).length >= 20);
  const len = await get('/len');
  await rawPost({ source: 'no-plot', tags: ['x'] });
  await until('the new post', async () => (await terminalLines(page)).length === 21);
  assert.deepEqual((await terminalLines(page))[20], expectedLine(len, 'no-plot', ['x']));
  assert.deepEqual(failures, []);
  await page.close();
});

test('the documentation pages highlight their code blocks', async () => {
  for (const [path, languages] of [['/doc/vesk', ['bash']], ['/doc/vornax', ['go', 'json']]]) {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    const statuses = [];
    page.on('response', (reply) => statuses.push([new URL(reply.url()).pathname, reply.status()]));
    await page.goto(`http://${addr}${path}`);
    await page.waitForLoadState('load');
    const blocks = await page.$$eval('pre code', (codes) => codes.map((code) => ({
      highlighted: code.classList.contains('hljs'),
      language: [...code.classList].find((c) => c.startsWith('language-')),
      tokens: code.querySelectorAll('span[class^="hljs-"]').length,
    })));
    assert.ok(blocks.length >= 2, `${path}: ${blocks.length} code blocks`);
    for (const block of blocks) {
      assert.ok(block.highlighted, `${path}: a block is not highlighted`);
      assert.ok(block.tokens > 0, `${path}: a ${block.language} block has no highlighted token`);
    }
    assert.deepEqual([...new Set(blocks.map((b) => b.language))].sort(),
      languages.map((l) => 'language-' + l).sort());
    const title = await page.$eval('h1', (h) => h.textContent);
    assert.equal(title, '> Vornax/Vesk/Server');
    assert.deepEqual(statuses.filter(([, status]) => status !== 200), []);
    assert.deepEqual(errors, []);
    await page.close();
  }
  // The anchor that the about page links to.
  const page = await context.newPage();
  await page.goto(`http://${addr}/doc/vornax#http-api`);
  assert.equal(await page.$eval('#http-api', (h) => h.textContent), 'The HTTP Protocol and Server');
  await page.close();
});
