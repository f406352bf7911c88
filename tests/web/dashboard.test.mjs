// The dashboard and the documentation pages in a real browser (Debian's
// chromium, driven by playwright-core), against a real `vesk start server` on
// a free loopback port. Every request to another host is blocked and counted
// as a failure. VESK_BIN names the executable; VESK_WEB_OUT the folder that
// receives the dashboard's screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer, connect } from 'node:net';
import { tmpdir, hostname } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const VESK_BIN = process.env.VESK_BIN;
const OUT = process.env.VESK_WEB_OUT ?? tmpdir();
const CONTROL_SOURCE = 'vesk-control-' + hostname();
const kLiveMs = 1000;  // how often the page asks for the live figures

let main;     // the server most tests share
let addr;     // host:port it listens on
let browser;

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

async function get(path, at = addr) {
  const reply = await fetch(`http://${at}${path}`);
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

// A `vesk start server` in a project folder of its own, listening on `at`.
async function startServer(at, workdir) {
  const server = spawn(VESK_BIN, ['start', 'server'], {
    cwd: workdir,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, 'BLACKBOARD.ADDR': at, 'SERVER.METRICS-INTERVAL': '1' },
  });
  let log = '';
  server.stderr.on('data', (chunk) => { log += chunk; });
  await until('the server to listen', async () => {
    if (server.exitCode !== null) throw new Error('server ended: ' + log);
    return (await fetch(`http://${at}/len`)).ok;
  });
  return server;
}

async function stopServer(server) {
  if (server.exitCode !== null) return;
  const ended = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  await ended;
}

// Writes a post through the control command, as a user would.
async function controlPost(args) {
  await promisify(execFile)(VESK_BIN, ['control', 'post', '--addr', addr, ...args], { cwd: main.workdir });
}

// Writes a post that the control command cannot make (any source, absent tags).
async function rawPost(post, at = addr) {
  const body = JSON.stringify({
    index: 0, timestamp: 0, replying_to: null, metadata: null, data: null,
    encryption: 'aes-gcm', ...post,
  });
  const reply = await fetch(`http://${at}/write`, { method: 'POST', body });
  assert.equal(reply.status, 201);
}

async function upload(bytes) {
  const reply = await fetch(`http://${addr}/obj`, { method: 'POST', body: bytes });
  assert.equal(reply.status, 200);
  return reply.text();
}

const base64 = (text) => Buffer.from(text).toString('base64');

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

// The live figures as the page shows them: member -> value.
async function figures(page) {
  return page.$$eval('#latest-div td[data-figure]',
    (tds) => Object.fromEntries(tds.map((td) => [td.dataset.figure, td.dataset.value])));
}

// The rows the post list draws (those in view, newest first): index, source,
// tags, colour.
async function rows(page) {
  return page.$$eval('#post-list .post-row:not([hidden])', (divs) => divs.map((div) => ({
    index: Number(div.dataset.index),
    source: div.querySelector('.src').textContent,
    tags: div.querySelector('.tags').textContent,
    colour: div.querySelector('.src').className.replace('src ', ''),
  })));
}

// How many posts the list holds, and how many of them pass its filter.
async function listCounts(page) {
  return page.$eval('#post-count', (el) => ({ held: Number(el.dataset.held), shown: Number(el.dataset.shown) }));
}

async function agentRows(page) {
  return page.$$eval('#agents-table tbody tr', (trs) => trs.map((tr) => ({
    source: tr.dataset.source,
    cells: [...tr.cells].map((td) => td.textContent),
  })));
}

// A page in a browser context of its own (a clock installed in one stays
// there), closed with the page.
async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1000, height: 1100 } });
  const page = await context.newPage();
  page.on('close', () => context.close().catch(() => {}));
  return page;
}

// Opens the dashboard with every request to a host other than the server's
// blocked (and noted as a failure): the page must need nothing from outside.
// Without `plotly` the server's copy of the plot library is refused too; with
// `clock` the page's timers run on a clock the test can move.
async function openDashboard({ plotly = true, clock = false, at = addr } = {}) {
  const page = await newPage();
  const failures = [];
  const plotlyUrl = `http://${at}/static/plotly.min.js`;
  page.on('pageerror', (err) => failures.push(err.message));
  page.on('requestfailed', (req) => {
    if (req.url() !== plotlyUrl || plotly) failures.push('request failed: ' + req.url());
  });
  const plotlyReplies = [];
  page.on('response', async (reply) => {
    if (reply.url() === plotlyUrl) plotlyReplies.push(await reply.allHeaders().catch(() => ({})));
  });
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.host !== at) {
      failures.push('outside request: ' + url.href);
      return route.abort('blockedbyclient').catch(() => {});
    }
    if (url.href === plotlyUrl && !plotly) return route.abort('failed').catch(() => {});
    return route.continue().catch(() => {});
  });
  if (clock) await page.clock.install();
  await page.goto(`http://${at}/server`);
  return { page, failures, plotlyReplies };
}

before(async () => {
  assert.ok(VESK_BIN, 'VESK_BIN names the vesk executable');
  const workdir = await mkdtemp(join(tmpdir(), 'vesk-web-'));
  addr = `127.0.0.1:${await freePort()}`;
  // A project of default settings whose server listens on the free port and
  // samples its metrics every second (environment overrides of the file).
  await promisify(execFile)(VESK_BIN, ['init'], { cwd: workdir });
  main = { workdir, server: await startServer(addr, workdir) };

  // 100 posts before any page is opened.
  for (let i = 0; i < 100; i++) await controlPost(['--data', `payload ${i}`, `old${i}`]);
  assert.equal(await get('/len'), 100);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (main) {
    await stopServer(main.server);
    await rm(main.workdir, { recursive: true, force: true });
  }
});

// The last 20 of the posts written before the page opened, in index order.
function backlog(len) {
  const lines = [];
  for (let i = len - 20; i < len; i++) lines.push(expectedLine(i, CONTROL_SOURCE, [`old${i}`]));
  return lines;
}

test('the terminal shows the last 20 posts, then each new one, with control characters escaped', async () => {
  const { page, failures } = await openDashboard();
  await until('the last 20 posts', async () => (await terminalLines(page)).length >= 20);
  assert.deepEqual(await terminalLines(page), backlog(100));

  const longSource = 'a-source-of-25-characters';
  assert.equal(longSource.length, 25);
  await controlPost(['--data', 'hi', 'a', 'b']);
  await rawPost({ source: longSource, tags: null });
  await rawPost({ source: 'short', tags: [] });
  await controlPost([]);
  // Escape sequences in a source and a tag: a title change, a colour, a
  // screen clear, a C1 control; the terminal shows them as text.
  const title = await page.evaluate(() => new Promise((resolve) => {
    window.titles = [];
    term.onTitleChange((t) => window.titles.push(t));
    resolve(term.rows);
  }));
  assert.equal(title, 10);
  await rawPost({ source: 'x\x1b]0;owned\x07\x1b[31m', tags: ['\x1b[2J', 'c\x9bd', 'tab\there'] });
  const expected = [
    expectedLine(100, CONTROL_SOURCE, ['a', 'b']),
    expectedLine(101, longSource, null),
    expectedLine(102, 'short', []),
    expectedLine(103, CONTROL_SOURCE, []),
    expectedLine(104, 'x\\x1b]0;owned\\x07\\x1b[31m', ['\\x1b[2J', 'c\\x9bd', 'tab\\x09here']),
  ];
  await until('the five new posts in the terminal', async () => (await terminalLines(page)).length >= 25);
  const lines = await terminalLines(page);
  assert.deepEqual(lines.slice(-25), [...backlog(100), ...expected]);
  assert.deepEqual(await page.evaluate(() => window.titles), []);

  // The source in one of the six colours, the same for the same source; tags in white.
  const colours = [];
  for (let row = lines.length - 5; row < lines.length - 1; row++) colours.push(await lineColours(page, row));
  for (const c of colours) assert.ok(c.source >= 1 && c.source <= 6, `source colour ${c.source}`);
  assert.equal(colours[0].source, colours[3].source);
  assert.equal(colours[0].tags, 7);
  // The list shows the sources escaped too, in the terminal's colour.
  await until('the posts in the list', async () => (await listCounts(page)).held >= 105);
  const listed = await rows(page);
  assert.equal(listed[0].index, 104);
  assert.equal(listed[0].source, 'x\\x1b]0;owned\\x07\\x1b[31m');
  assert.equal(listed[0].tags, '\\x1b[2J c\\x9bd tab\\x09here');
  const byIndex = new Map(listed.map((r) => [r.index, r]));
  assert.equal(byIndex.get(100).colour, 'c' + (30 + colours[0].source));
  assert.equal(byIndex.get(101).colour, 'c' + (30 + colours[1].source));

  // Colours come from the name: another load gives every source the same one.
  const again = await openDashboard();
  await until('the rows of a second page', async () => (await listCounts(again.page)).held >= 105);
  const againRows = await rows(again.page);
  assert.ok(againRows.length >= 10);
  for (const r of againRows) assert.equal(r.colour, byIndex.get(r.index).colour, r.source);
  assert.deepEqual(again.failures, []);
  await again.page.close();
  assert.deepEqual(failures, []);
  await page.close();
});

test('figures follow the live counters within a second; the plot, rows, filters and agents', async () => {
  const { page, failures } = await openDashboard({ clock: true });
  await page.waitForLoadState('load');
  await until('the plot', () => page.evaluate(() => plot !== null));
  await page.clock.pauseAt(Date.now() + 1000);
  const settled = () => until('no figures request in flight', () => page.evaluate(() => !live.inFlight));
  // Waits for what the page puts on in its next frames, moving its clock on
  // meanwhile: posts reach it from the network, whenever they come.
  const framed = (what, check) => until(what, async () => {
    await page.clock.runFor(50);
    return check();
  });

  // While posts arrive (a writer every 20 ms, uploads among them), each second
  // of the page's clock brings the counters of that moment.
  let writing = true;
  const writer = (async () => {
    for (let i = 0; writing; i++) {
      if (i % 5 === 0) await upload(`object ${i}`);
      await rawPost({ source: `writer-${i % 3}`, tags: ['flow', `w${i % 2}`] });
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  })();
  for (let round = 0; round < 4; round++) {
    await settled();
    const len = await get('/len');
    const counters = await get('/metrics/live');
    await page.clock.runFor(kLiveMs);
    const shown = await until('figures of this second', async () => {
      const f = await figures(page);
      return Number(f.posts_written) >= len && f;
    });
    assert.ok(Number(shown.posts_written) <= await get('/len'));
    assert.ok(Number(shown.objects) >= counters.objects);
    assert.ok(Number(shown.uploads_rate) >= 0);
  }
  writing = false;
  await writer;

  // Once posts stop, the figures equal /len and the live counters exactly.
  await settled();
  await page.clock.runFor(kLiveMs);
  const counters = await get('/metrics/live');
  const shown = await until('the final figures', async () => {
    const f = await figures(page);
    return f.posts_written === String(counters.posts_written) && f;
  });
  assert.equal(shown.posts_written, String(await get('/len')));
  for (const member of ['objects', 'object_bytes', 'waiting_readers', 'event_streams']) {
    assert.equal(shown[member], String(counters[member]), member);
  }
  assert.ok(Number(shown.event_streams) >= 1, 'the page\'s own event stream');
  assert.ok(Number(shown.uptime_seconds) > 0);

  // The plot: rates gathered while the page is open, more than one point
  // after a few seconds, drawn without a new plot.
  await page.clock.runFor(3 * kLiveMs);
  const drawn = await until('the plot\'s points', () => page.evaluate(() => {
    const div = document.getElementById('plotly-div');
    const points = div.data[0].x.length;
    return points > 1 && {
      names: div.data.map((t) => t.name),
      points,
      rates: div.data[0].y.filter((y) => y !== null),
      paper: div.layout.paper_bgcolor,
      xType: div._fullLayout.xaxis.type,
    };
  }));
  assert.deepEqual(drawn.names.slice(0, 2), ['posts/s', 'uploads/s']);
  assert.ok(drawn.rates.some((r) => r > 0), `rates ${drawn.rates}`);
  assert.equal(drawn.paper, 'black');
  assert.equal(drawn.xType, 'date');
  // The view moves along with the newest point; one the user moved into the
  // past stays there while points arrive.
  const view = () => page.evaluate(() => {
    const div = document.getElementById('plotly-div');
    const [from, to] = div.layout.xaxis.range.map(fromPlotTime);
    return { from, to, range: div.layout.xaxis.range, points: div.data[0].x.length,
      newest: fromPlotTime(div.data[0].x[div.data[0].x.length - 1]) };
  });
  const anotherPoint = async (before) => {
    await settled();
    await page.clock.runFor(kLiveMs);
    return until('another point', async () => {
      const v = await view();
      return v.points > before.points && v;
    });
  };
  const start = await view();
  await page.clock.runFor(2 * (start.to - start.from));
  const moved = await anotherPoint(start);
  assert.ok(moved.from > start.from, 'the view moved');
  assert.ok(moved.newest >= moved.from && moved.newest <= moved.to, 'the newest point in view');
  const past = await page.evaluate(({ from, to }) => {
    const range = [plotTime(from - 3600e3), plotTime(to - 3600e3)];
    return plot.relayout(document.getElementById('plotly-div'), { 'xaxis.range': range }).then(() => range);
  }, moved);
  const kept = await anotherPoint(await anotherPoint(moved));
  assert.deepEqual(kept.range, past);

  // Rows: clicking one shows the same JSON as /read/N, its payload as text.
  await page.clock.runFor(100);
  const len = await get('/len');
  await controlPost(['--data', 'the payload, as text', '--metadata', 'meta text', 'opened']);
  const binaryId = await upload(Buffer.from([0, 1, 2, 250, 251, 0]));
  await rawPost({
    source: 'replier', tags: ['opened', 'answer'], replying_to: [len, 5],
    data: base64(`http://localhost:1/obj/${binaryId}`),
  });
  await framed('the two posts in the list', async () => (await rows(page)).some((r) => r.index === len + 1));
  const readBack = async (index) => (await fetch(`http://${addr}/read/${index}`)).text();
  await page.click(`#post-list .post-row[data-index="${len}"]`);
  await until('the opened post', () => page.evaluate(
    () => !document.getElementById('post-detail').hidden &&
      document.querySelectorAll('#post-payloads [data-payload]').length === 2));
  const detail = () => page.evaluate(() => ({
    title: document.getElementById('post-title').textContent,
    json: document.getElementById('post-json').textContent,
    payloads: [...document.querySelectorAll('#post-payloads [data-payload]')].map((d) => ({
      name: d.dataset.payload,
      text: d.querySelector('pre')?.textContent ?? null,
      link: d.querySelector('a')?.getAttribute('href') ?? null,
    })),
    replies: [...document.querySelectorAll('#post-replies a')].map((a) => a.dataset.post),
  }));
  let shownPost = await detail();
  assert.deepEqual(JSON.parse(shownPost.json), JSON.parse(await readBack(len)));
  assert.ok(shownPost.json.includes('\n  "source": '), 'indented');
  assert.deepEqual(shownPost.payloads.map((p) => [p.name, p.text]),
    [['metadata', 'meta text'], ['data', 'the payload, as text']]);
  // A binary payload is a download link through /obj on this server; the
  // replied-to posts are links that open them.
  await page.click(`#post-list .post-row[data-index="${len + 1}"]`);
  await until('the reply', async () => (await detail()).replies.length === 2 &&
    (await detail()).payloads.length === 2);
  shownPost = await detail();
  assert.deepEqual(JSON.parse(shownPost.json), JSON.parse(await readBack(len + 1)));
  assert.deepEqual(shownPost.payloads[1], { name: 'data', text: null, link: `/obj/${binaryId}` });
  assert.deepEqual(shownPost.replies, [String(len), '5']);
  await page.click('#post-replies a[data-post="5"]');
  await until('post 5, read from the server', async () => (await detail()).title.startsWith('post 5 '));
  assert.deepEqual(JSON.parse((await detail()).json), JSON.parse(await readBack(5)));
  await page.screenshot({ path: join(OUT, 'dashboard-post.png'), fullPage: true });

  // The tag filter hides the rows without every tag given (as the server's
  // own tag filter of GET /posts counts them); the search looks at index,
  // source and tags.
  const counts = await listCounts(page);
  const end = await get('/len');
  let matching = 0;
  for (let from = end - counts.held; from < end;) {
    const batch = await get(`/posts?from=${from}&limit=1000&tag=flow&tag=w1`);
    matching += batch.posts.length;
    from = batch.next;
  }
  assert.ok(matching > 0 && matching < counts.held);
  await page.fill('#tag-filter', 'flow w1');
  await page.clock.runFor(100);
  assert.deepEqual(await listCounts(page), { held: counts.held, shown: matching });
  const filtered = await rows(page);
  assert.ok(filtered.length > 0);
  for (const r of filtered) assert.ok(r.tags === 'flow w1', `${r.index}: ${r.tags}`);
  await page.fill('#tag-filter', '');
  await page.fill('#post-search', 'REPLIER');
  await page.clock.runFor(100);
  assert.deepEqual((await rows(page)).map((r) => r.index), [len + 1]);
  assert.deepEqual(await listCounts(page), { held: counts.held, shown: 1 });
  await page.fill('#post-search', '');
  await page.clock.runFor(100);
  assert.deepEqual(await listCounts(page), counts);

  // Agents present: sources seen, their last post, hello then goodbye.
  await rawPost({ source: 'agent-7', tags: ['hello'] });
  let agent = await framed('agent-7', async () => (await agentRows(page)).find((a) => a.source === 'agent-7'));
  assert.equal(agent.cells[4], 'hello');
  assert.equal(agent.cells[1], '1');
  const helloIndex = (await get('/len')) - 1;
  assert.equal(agent.cells[2], '#' + helloIndex);
  await rawPost({ source: 'agent-7', tags: ['work'] });
  await rawPost({ source: 'agent-7', tags: ['goodbye'] });
  agent = await framed('agent-7 saying goodbye', async () => {
    const a = (await agentRows(page)).find((r) => r.source === 'agent-7');
    return a && a.cells[4] === 'goodbye' && a;
  });
  assert.equal(agent.cells[1], '3');
  assert.equal((await agentRows(page))[0].source, 'agent-7', 'the most recent on top');
  assert.ok((await agentRows(page)).some((a) => a.source === CONTROL_SOURCE));

  assert.deepEqual(failures, []);
  await page.close();
});

// Writes `perSecond` posts a second for `seconds` over one kept-alive
// connection, each tick's requests sent together (pipelined), so that the
// writer itself costs little. Resolves to [posts written, seconds taken];
// `onTick` runs after each tenth of a second.
async function writeLoad(perSecond, seconds, onTick) {
  const socket = connect(Number(addr.split(':')[1]), '127.0.0.1');
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  let created = 0;
  let other = 0;
  let text = '';
  socket.on('data', (chunk) => {
    text += chunk.toString('latin1');
    const status = /HTTP\/1\.1 (\d{3})/g;
    let end = 0;
    for (let m; (m = status.exec(text));) {
      if (m[1] === '201') created++;
      else other++;
      end = status.lastIndex;
    }
    // What may be the start of the next status line stays for the next chunk.
    text = text.slice(Math.max(end, text.length - 12));
  });
  const start = Date.now();
  let sent = 0;
  for (let tick = 0; tick < seconds * 10; tick++) {
    let requests = '';
    for (let i = 0; i < perSecond / 10; i++, sent++) {
      const body = JSON.stringify({
        index: 0, source: `load-${sent % 7}`, timestamp: 0, replying_to: null, metadata: null,
        data: null, tags: ['load', `k${sent % 4}`], encryption: 'aes-gcm',
      });
      requests += `POST /write HTTP/1.1\r\nHost: ${addr}\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    }
    socket.write(requests);
    await onTick(tick);
    const wait = start + (tick + 1) * 100 - Date.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  }
  const taken = (Date.now() - start) / 1000;
  await until('every write answered', async () => created + other === sent, 30000);
  socket.destroy();
  assert.equal(other, 0, 'writes refused');
  return [created, taken];
}

test('at 1,000 posts a second the page keeps its frames short and its rows bounded', async () => {
  const { page, failures } = await openDashboard();
  await until('the plot', () => page.evaluate(() => plot !== null));
  // Frame times from the Performance API: the time between animation frames,
  // and the long animation frames (over 50 ms) the browser reports.
  await page.evaluate(() => {
    window.frames_ = { gaps: [], long: [] };
    let last = performance.now();
    const tick = (now) => {
      window.frames_.gaps.push(now - last);
      last = now;
      if (window.frames_.on !== false) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.frames_.long.push(e.duration);
    }).observe({ type: 'long-animation-frame' });
  });

  const first = await get('/len');
  const counts = [];
  const [written, seconds] = await writeLoad(1000, 10, async (tick) => {
    if (tick === 50) await page.screenshot({ path: join(OUT, 'dashboard-load.png'), fullPage: true });
    if (tick % 10 === 9) counts.push(await listCounts(page));
  });
  assert.equal(written, 10000);
  await until('the last post on top of the list', async () =>
    (await rows(page))[0]?.index === first + written - 1);
  const frames = await page.evaluate(() => {
    window.frames_.on = false;
    return window.frames_;
  });
  await page.screenshot({ path: join(OUT, 'dashboard.png'), fullPage: true });
  const sorted = frames.gaps.slice(1).sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  console.log(`load: ${written} posts in ${seconds.toFixed(1)} s; ${sorted.length} frames: ` +
    `median ${at(0.5).toFixed(1)} ms, 90th percentile ${at(0.9).toFixed(1)} ms, ` +
    `95th ${at(0.95).toFixed(1)} ms, ` +
    `longest ${at(1).toFixed(1)} ms; ${frames.long.length} long animation frames; ` +
    `posts held ${counts.map((c) => c.held).join(',')}`);

  // Nine frames in ten within 50 ms: the frames beyond are those the
  // browser waits for a core on a machine that builds beside the test.
  assert.ok(sorted.length >= 50, `only ${sorted.length} frames in ${seconds} s`);
  assert.ok(at(0.5) < 50, `median frame time ${at(0.5)} ms`);
  assert.ok(at(0.9) < 50, `90th percentile of frame times ${at(0.9)} ms`);
  for (const c of counts) assert.ok(c.held <= 5000, `${c.held} posts held`);
  assert.equal((await listCounts(page)).held, 5000);
  assert.ok((await page.$$eval('#post-list .post-row', (r) => r.length)) < 100, 'rows drawn');
  assert.deepEqual(failures, []);
  await page.close();
});

test('after the server restarts, the page reconnects and says so', async () => {
  const workdir = await mkdtemp(join(tmpdir(), 'vesk-web-restart-'));
  await promisify(execFile)(VESK_BIN, ['init'], { cwd: workdir });
  const at = `127.0.0.1:${await freePort()}`;
  let server = await startServer(at, workdir);
  try {
    for (let i = 0; i < 3; i++) await rawPost({ source: 'before', tags: [`b${i}`] }, at);
    const { page, failures } = await openDashboard({ at });
    const status = () => page.$eval('#connection', (p) => ({ state: p.dataset.state, text: p.textContent }));
    await until('live', async () => (await status()).state === 'live');
    await until('the three posts', async () => (await listCounts(page)).held === 3);

    await stopServer(server);
    const down = await until('the page to notice', async () => {
      const s = await status();
      return s.state === 'down' && s;
    });
    assert.match(down.text, /unreachable|reconnecting/);

    server = await startServer(at, workdir);
    const back = await until('the page to reconnect', async () => {
      const s = await status();
      return s.state === 'back' && /restarted/.test(s.text) && s;
    });
    assert.match(back.text, /reconnected/);
    // The new server's blackboard starts empty: the list starts again with it.
    await rawPost({ source: 'after', tags: ['a0'] }, at);
    await until('the new post', async () => (await listCounts(page)).held === 1);
    const after = await rows(page);
    assert.deepEqual(after.map((r) => [r.index, r.source]), [[0, 'after']]);
    assert.ok((await terminalLines(page)).some((l) => l.includes('started again')));
    assert.deepEqual((await agentRows(page)).map((a) => a.source), ['after']);
    // Requests refused while the server was down are expected.
    assert.deepEqual(failures.filter((f) => !f.startsWith('request failed: ')), []);
    await page.close();
  } finally {
    await stopServer(server);
    await rm(workdir, { recursive: true, force: true });
  }
});

test('the groups panel shows pending, acknowledged and dead letters per group', async () => {
  const group = `dash-${process.pid}`;
  const made = await fetch(`http://${addr}/groups/${group}`, {
    method: 'PUT', body: JSON.stringify({ tags: [group], lease: 60, 'max-deliver': 3 }),
  });
  assert.equal(made.status, 201);
  for (let i = 0; i < 3; i++) await rawPost({ source: 'planner', tags: [group] });
  const claimed = await fetch(
    `http://${addr}/groups/${group}/claim?consumer=w1&limit=2`, { method: 'POST' });
  assert.equal(claimed.status, 200);
  const { posts } = await claimed.json();
  assert.equal(posts.length, 2);
  const acked = await fetch(
    `http://${addr}/groups/${group}/ack?index=${posts[0].index}&token=${posts[0].token}`,
    { method: 'POST' });
  assert.equal(acked.status, 200);

  const { page, failures } = await openDashboard();
  const row = await until('the group row', () => page.evaluate((name) => {
    const tr = document.querySelector(`#groups-table tbody tr[data-group="${name}"]`);
    return !document.getElementById('groups-box').hidden && tr && [...tr.cells].map((td) => td.textContent);
  }, group));
  // name, pending, acknowledged, dead letters, claimed, redelivered
  assert.deepEqual(row, [group, '1', '1', '0', '2', '0']);
  assert.deepEqual(failures, []);
  await page.close();
  await fetch(`http://${addr}/groups/${group}`, { method: 'DELETE' });
});

test('without the plot library the rest of the dashboard works', async () => {
  const { page, failures } = await openDashboard({ plotly: false });
  await until('the plot box message', () => page.evaluate(
    () => document.getElementById('plotly-div').textContent === 'the plot library could not be loaded'));
  await until('the figures', async () => (await figures(page)).posts_written === String(await get('/len')));
  await until('the backlog', async () => (await terminalLines(page)).length >= 20);
  const before = (await terminalLines(page)).length;
  const len = await get('/len');
  await rawPost({ source: 'no-plot', tags: ['x'] });
  await until('the new post', async () => (await terminalLines(page)).length === before + 1);
  assert.deepEqual((await terminalLines(page))[before], expectedLine(len, 'no-plot', ['x']));
  assert.deepEqual(failures, []);
  await page.close();
});

test('the documentation pages highlight their code blocks', async () => {
  for (const [path, languages] of [['/doc/vesk', ['bash']], ['/doc/vornax', ['go', 'json']]]) {
    const page = await newPage();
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
  const page = await newPage();
  await page.goto(`http://${addr}/doc/vornax#http-api`);
  assert.equal(await page.$eval('#http-api', (h) => h.textContent), 'The HTTP Protocol and Server');
  await page.close();
});
