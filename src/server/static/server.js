// The dashboard: the server's current figures, a plot of its rates, a terminal
// and a list that follow the posts as they are written, the agents present,
// and any post opened in full.
//
// Figures come from GET /metrics/live once a second; posts from the event
// stream GET /events. Posts are gathered as they arrive and put on the page
// once per animation frame, and the list holds at most kMaxRows of them, so
// the page keeps up with a busy blackboard. Nothing a post holds is ever
// parsed as markup or written to the terminal as a control sequence.
"use strict";

// How many of the posts written before the page opened the terminal shows,
// and how many the list and the agents panel start from.
const kBacklog = 20;
const kListBacklog = 500;
const kMaxRows = 5000;
const kLiveMs = 1000;
const kSamplesMs = 10000;
const kRetryMs = 1000;
const kBackNoticeMs = 15000;
const kPlotWindowMs = 5 * 60 * 1000;
const kPlotPoints = 3600;  // an hour of rates at one a second
const kMaxAgents = 200;
// A post's JSON is kept for opening it up to this size; a larger one is read
// again from the server when opened.
const kKeepJsonBytes = 64 * 1024;
// An object is fetched to be shown as text up to this size.
const kShowBytes = 256 * 1024;

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function getJSON(url) {
  const reply = await fetch(url, { cache: "no-store" });
  if (!reply.ok) throw new Error(url + ": " + reply.status);
  return reply.json();
}

// ---- text helpers --------------------------------------------------------

// The text with every control character (C0, DEL, C1) written as \xNN, so
// that nothing a post holds can drive the terminal.
function printable(text) {
  return String(text).replace(/[\x00-\x1f\x7f-\x9f]/g,
    (c) => "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
}

function tagsText(tags, separator) {
  // null for a post without tags, nothing for an empty list.
  return Array.isArray(tags) ? tags.map(printable).join(separator) : printable(tags);
}

// A source's colour, as an ANSI foreground code from 31 to 36, derived from
// its name (FNV-1a), so that it is the same at every load and on every page.
function sourceColour(source) {
  let h = 0x811c9dc5;
  const s = String(source);
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return 31 + ((h >>> 0) % 6);
}

const pad = (n, width = 2) => String(n).padStart(width, "0");
const clock = (ms) => {
  const d = new Date(ms);
  return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
};

function duration(seconds) {
  let s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  if (d) return `${d} d ${h} h ${m} min`;
  if (h) return `${h} h ${m} min ${s} s`;
  if (m) return `${m} min ${s} s`;
  return `${s} s`;
}

function bytes(n) {
  const units = ["KiB", "MiB", "GiB", "TiB"];
  if (n < 1024) return `${n} B`;
  let v = n;
  let unit = "B";
  for (const u of units) {
    if (v < 1024) break;
    v /= 1024;
    unit = u;
  }
  return `${v.toFixed(1)} ${unit}`;
}

const rate = (r) => (r === null ? "-" : r < 10 ? r.toFixed(1) : String(Math.round(r)));

// ---- terminal ------------------------------------------------------------

const term = new Terminal({ convertEol: true, cursorBlink: true });
term.resize(100, 10);
term.open($("bb-terminal"));

// One terminal line: index, source and tags in fixed columns.
function postLine(post) {
  const index = String(post.index).padStart(6, "0");
  const source = printable(post.source).padStart(20);
  const tags = tagsText(post.tags, ",").padStart(35);
  return index + " \x1b[" + sourceColour(post.source) + "m" + source + "\x1b[37m " + tags + "\n";
}

// A line of the page's own, in grey.
const noteLine = (text) => "\x1b[90m-- " + printable(text) + "\x1b[37m\n";

// ---- connection ----------------------------------------------------------

// What the page knows of its link to the server; the status line says it.
const link = {
  liveOk: null,      // the last figures request worked (null: none yet)
  feedOk: false,     // the event stream is open
  downSince: null,   // when the server stopped answering
  started: null,     // the server's start, from its figures
  back: null,        // { text, until }: a notice after reconnecting
};

function renderConnection() {
  const el = $("connection");
  let state;
  let text;
  if (link.liveOk === false) {
    state = "down";
    text = `server unreachable since ${clock(link.downSince)}; retrying every second`;
  } else if (link.liveOk === null) {
    state = "connecting";
    text = "connecting";
  } else if (!link.feedOk) {
    state = "down";
    text = "reconnecting the post stream";
  } else if (link.back && Date.now() < link.back.until) {
    state = "back";
    text = link.back.text;
  } else {
    state = "live";
    text = `live: figures every second, posts as they are written (${location.host})`;
  }
  if (el.dataset.state !== state) el.dataset.state = state;
  if (el.textContent !== text) el.textContent = text;
}

function noticeBack(text) {
  link.back = { text, until: Date.now() + kBackNoticeMs };
  renderConnection();
}

// ---- live figures --------------------------------------------------------

const live = {
  inFlight: false,
  last: null,         // the previous figures
  postsRate: null,    // posts/s over the last interval
  uploadsRate: null,
};

// The figures box: label and member of the live figures, three pairs a row.
const kFigures = [
  [["num posts", "posts_written"], ["num objects", "objects"], ["total object storage", "object_bytes"]],
  [["posts/s", "posts_rate"], ["uploads/s", "uploads_rate"], ["uptime", "uptime_seconds"]],
  [["waiting readers", "waiting_readers"], ["event streams", "event_streams"],
    ["open connections", "open_connections"]],
];
const kFigureText = {
  object_bytes: (v) => `${v} (${bytes(v)})`,
  posts_rate: rate,
  uploads_rate: rate,
  uptime_seconds: duration,
};
const figureCells = new Map();

function buildFigures() {
  const table = document.createElement("table");
  for (const pairs of kFigures) {
    const row = table.insertRow();
    for (const [label, member] of pairs) {
      row.insertCell().textContent = label;
      const cell = row.insertCell();
      cell.dataset.figure = member;
      figureCells.set(member, cell);
    }
  }
  $("latest-div").replaceChildren(table);
}

function showFigures(f) {
  const values = { ...f, posts_rate: live.postsRate, uploads_rate: live.uploadsRate };
  for (const [member, cell] of figureCells) {
    const value = values[member];
    const text = value === undefined ? "-" : (kFigureText[member] || String)(value);
    if (cell.textContent !== text) cell.textContent = text;
    const data = value === null || value === undefined ? "" : String(value);
    if (cell.dataset.value !== data) cell.dataset.value = data;
  }
}

function onFigures(f) {
  const now = Date.now();
  const prev = live.last;
  if (link.started !== null && f.started_unix_ms !== link.started) {
    noticeBack(`the server restarted at ${clock(f.started_unix_ms)}; reconnected at ${clock(now)}`);
    plotBreak(now);
    live.postsRate = live.uploadsRate = null;
  } else if (link.liveOk === false) {
    noticeBack(`reconnected at ${clock(now)} after ${duration((now - link.downSince) / 1000)}`);
  } else if (prev) {
    const dt = f.uptime_seconds - prev.uptime_seconds;
    if (dt > 0) {
      live.postsRate = (f.posts_written - prev.posts_written) / dt;
      live.uploadsRate = (f.uploads - prev.uploads) / dt;
      plotRates(now, live.postsRate, live.uploadsRate);
    }
  }
  link.started = f.started_unix_ms;
  link.liveOk = true;
  link.downSince = null;
  live.last = f;
  showFigures(f);
  renderConnection();
}

async function pollLive() {
  if (live.inFlight) return;
  live.inFlight = true;
  try {
    onFigures(await getJSON("/metrics/live"));
  } catch (err) {
    if (link.liveOk !== false) {
      link.liveOk = false;
      link.downSince = Date.now();
      live.last = null;
      console.warn("figures:", err);
    }
    renderConnection();
  } finally {
    live.inFlight = false;
  }
}

// ---- plot ----------------------------------------------------------------

// Resolves to the plot library, or to null when its script failed to load.
const plotLibrary = new Promise((resolve) => {
  if (window.Plotly) return resolve(window.Plotly);
  const tag = $("plotly-script");
  if (!tag || tag.dataset.failed) return resolve(null);
  tag.addEventListener("load", () => resolve(window.Plotly || null));
  tag.addEventListener("error", () => resolve(null));
});

// Plot times are the browser's wall-clock time, as the plot library takes
// dates: local date and time without a zone.
function plotTime(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}
function fromPlotTime(value) {
  if (typeof value === "number") return value;
  const m = /^(\d+)-(\d+)-(\d+)(?:[ T](\d+):(\d+)(?::(\d+)(?:\.(\d+))?)?)?/.exec(String(value));
  if (!m) return NaN;
  const ms = m[7] ? Number((m[7] + "00").slice(0, 3)) : 0;
  return new Date(+m[1], m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0), ms).getTime();
}

// The rates the page gathers while it is open: x, posts/s, uploads/s.
const rates = { x: [], posts: [], uploads: [], lastMs: null };
const plotDiv = $("plotly-div");
let plot = null;  // the plot library, once the plot is drawn

function plotRates(ms, posts, uploads) {
  rates.x.push(plotTime(ms));
  rates.posts.push(posts);
  rates.uploads.push(uploads);
  if (rates.x.length > kPlotPoints) {
    for (const k of ["x", "posts", "uploads"]) rates[k].splice(0, rates[k].length - kPlotPoints);
  }
  const before = rates.lastMs;
  rates.lastMs = ms;
  if (!plot) return;
  if (follow(before, ms)) return;
  // A full redraw costs the plot library tens of milliseconds on a busy
  // machine: each second only the lines are drawn again (and the vertical
  // axis, while the view shows the newest point).
  const layout = {};
  const xaxis = plotDiv.layout.xaxis;
  if (!xaxis.autorange && fromPlotTime(xaxis.range[1]) >= ms) {
    let top = 0;
    for (const y of [...rates.posts, ...rates.uploads, ...(plotDiv.data[2].y || [])]) {
      if (y > top) top = y;
    }
    layout.yaxis = { range: [0, top > 0 ? top * 1.1 : 1] };
  }
  plot.animate(plotDiv, {
    data: [{ x: rates.x, y: rates.posts }, { x: rates.x, y: rates.uploads }],
    traces: [0, 1],
    layout,
  }, { transition: { duration: 0 }, frame: { duration: 0, redraw: false } });
}

// A break in the lines (the server restarted: its counters began again).
const plotBreak = (ms) => plotRates(ms, null, null);

// While the view shows the newest point, it moves along once that point is
// near its right edge, by a fifth of its width (a full redraw, now and then);
// a view the user has moved back into the past stays where it is. True when
// it moved.
function follow(beforeMs, ms) {
  const xaxis = plotDiv.layout.xaxis;
  if (beforeMs === null || xaxis.autorange || !Array.isArray(xaxis.range)) return false;
  const [from, to] = xaxis.range.map(fromPlotTime);
  if (!(to >= beforeMs - kLiveMs) || ms + 2 * kLiveMs < to) return false;
  const shift = ms + (to - from) / 5 - to;
  plot.update(plotDiv, { x: [rates.x, rates.x], y: [rates.posts, rates.uploads] }, {
    "xaxis.range": [plotTime(from + shift), plotTime(to + shift)],
    "yaxis.autorange": true,
  }, [0, 1]);
  return true;
}

async function drawPlot() {
  if (!window.Plotly) plotDiv.textContent = "loading the plot library";
  const library = await plotLibrary;
  if (!library) {
    plotDiv.textContent = "the plot library could not be loaded";
    return;
  }
  const now = Date.now();
  const line = (name, x, y, colour) => ({
    name, x: x.slice(), y: y.slice(), type: "scatter", mode: "lines", line: { color: colour, width: 2 },
  });
  const data = [
    line("posts/s", rates.x, rates.posts, "#0dbc79"),
    line("uploads/s", rates.x, rates.uploads, "#11a8cd"),
    { ...line("posts/s between recorded samples", [], [], "#e5e510"), mode: "lines+markers", visible: false },
  ];
  const grid = { gridcolor: "#333", zerolinecolor: "#555", linecolor: "#555" };
  const layout = {
    title: { text: "server data: rates per second", font: { color: "white" } },
    plot_bgcolor: "black",
    paper_bgcolor: "black",
    font: { color: "#ccc" },
    height: 320,
    margin: { l: 50, r: 20, t: 50, b: 40 },
    legend: { orientation: "h", x: 0, y: -0.15 },
    xaxis: {
      type: "date", ...grid,
      range: [plotTime(now - kPlotWindowMs * 0.8), plotTime(now + kPlotWindowMs * 0.2)],
      rangeselector: {
        bgcolor: "#222", activecolor: "#555", font: { color: "#ccc" },
        buttons: [
          { count: 5, label: "5 min", step: "minute", stepmode: "backward" },
          { count: 1, label: "1 h", step: "hour", stepmode: "backward" },
          { step: "all", label: "all" },
        ],
      },
    },
    yaxis: { title: { text: "per second" }, rangemode: "tozero", ...grid },
    uirevision: "server-data",
  };
  plotDiv.replaceChildren();
  await library.newPlot(plotDiv, data, layout, { displaylogo: false, responsive: true });
  plot = library;
}

// The rates between the recorded samples (GET /metrics), once there are two.
async function updateSamples() {
  if (!plot) return;
  // One after the other, as the series grow on the server between requests.
  const times = await getJSON("/metrics?name=timestamps");
  const posts = await getJSON("/metrics?name=num-posts");
  const n = Math.min(times.length, posts.length);
  const x = [];
  const y = [];
  for (let i = 1; i < n; i++) {
    const dt = times[i] - times[i - 1];
    const dp = posts[i] - posts[i - 1];
    // A restart starts the series again.
    if (dt > 0 && dp >= 0) {
      x.push(plotTime(times[i] * 1000));
      y.push(dp / dt);
    }
  }
  if (x.length === 0) return;
  plot.restyle(plotDiv, { x: [x], y: [y], visible: true }, [2]);
}

// ---- posts ---------------------------------------------------------------

// The list draws only the rows in view, from the records it holds: the page
// keeps up with thousands of posts without laying out thousands of rows.
const kRowPx = 20;
const list = $("post-list");
const listRows = $("post-rows");
const pool = [];     // row elements, reused as the view moves
let held = [];       // the records held, oldest first
let shown = [];      // those that pass the filter, oldest first
const heldByIndex = new Map();
let missed = 0;      // posts gone from the ring before the page got them
let listFrame = false;

const filter = { tags: [], text: "" };

function matches(rec) {
  for (const t of filter.tags) if (!rec.tags.has(t)) return false;
  return filter.text === "" || rec.search.includes(filter.text);
}

function postRecord(index, post, json) {
  const source = printable(post.source);
  const tagText = tagsText(post.tags, " ");
  return {
    index,
    source,
    colour: "src c" + sourceColour(post.source),
    time: typeof post.timestamp === "number" ? post.timestamp.toFixed(3) + " s" : "",
    tagText,
    tags: new Set(Array.isArray(post.tags) ? post.tags.map(String) : []),
    search: `${index} ${source} ${tagText}`.toLowerCase(),
    json: json.length <= kKeepJsonBytes ? json : null,
  };
}

function newRow() {
  const row = document.createElement("div");
  row.className = "post-row";
  row.tabIndex = 0;
  for (const name of ["idx", "time", "src", "tags"]) row.append(element("span", "", name));
  row.rec = null;
  listRows.append(row);
  pool.push(row);
  return row;
}

// Draws the rows in view, newest on top.
function renderRows() {
  listFrame = false;
  listRows.style.height = shown.length * kRowPx + "px";
  const first = Math.floor(list.scrollTop / kRowPx);
  const count = Math.max(0, Math.min(shown.length - first, Math.ceil(list.clientHeight / kRowPx) + 1));
  while (pool.length < count) newRow();
  for (let k = 0; k < pool.length; k++) {
    const row = pool[k];
    if (k >= count) {
      if (!row.hidden) row.hidden = true;
      row.rec = null;
      continue;
    }
    const p = first + k;
    const rec = shown[shown.length - 1 - p];
    row.hidden = false;
    row.style.transform = `translateY(${p * kRowPx}px)`;
    if (row.rec !== rec) {
      row.rec = rec;
      row.dataset.index = rec.index;
      const [idx, time, src, tags] = row.children;
      idx.textContent = String(rec.index);
      time.textContent = rec.time;
      src.textContent = rec.source;
      src.className = rec.colour;
      tags.textContent = rec.tagText;
    }
    row.classList.toggle("selected", rec.index === shownIndex);
  }
  updateCount();
}

function renderRowsSoon() {
  if (listFrame) return;
  listFrame = true;
  requestAnimationFrame(renderRows);
}

// Adds the new records on top and lets the oldest go. A reader scrolled down
// the list keeps the same posts in view.
function addRecords(recs) {
  if (recs.length === 0) return;
  let added = 0;
  for (const rec of recs) {
    heldByIndex.set(rec.index, rec);
    held.push(rec);
    if (matches(rec)) {
      shown.push(rec);
      added++;
    }
  }
  if (held.length > kMaxRows) {
    const gone = held.splice(0, held.length - kMaxRows);
    for (const rec of gone) heldByIndex.delete(rec.index);
    let drop = 0;
    const last = gone[gone.length - 1].index;
    while (drop < shown.length && shown[drop].index <= last) drop++;
    shown.splice(0, drop);
  }
  if (list.scrollTop > 0) {
    listRows.style.height = shown.length * kRowPx + "px";
    list.scrollTop += added * kRowPx;
  }
}

function clearRecords() {
  held = [];
  shown = [];
  heldByIndex.clear();
  missed = 0;
  list.scrollTop = 0;
  renderRowsSoon();
}

function updateCount() {
  let text = `${shown.length} of ${held.length} posts held (at most ${kMaxRows})`;
  if (missed) text += `; ${missed} gone from the ring before they could be shown`;
  const el = $("post-count");
  if (el.textContent === text) return;
  el.textContent = text;
  el.dataset.shown = shown.length;
  el.dataset.held = held.length;
}

function applyFilter() {
  filter.tags = $("tag-filter").value.split(/[\s,]+/).filter((t) => t !== "");
  filter.text = $("post-search").value.trim().toLowerCase();
  shown = held.filter(matches);
  list.scrollTop = 0;
  renderRows();
}

// ---- agents --------------------------------------------------------------

// source -> what the page has seen of it; the most recently active last.
const agents = new Map();
const changedAgents = new Set();

function noteAgent(index, post) {
  const source = String(post.source);
  let a = agents.get(source);
  if (a) {
    agents.delete(source);
  } else {
    a = { source, posts: 0, word: null, row: null };
  }
  agents.set(source, a);
  a.posts++;
  a.index = index;
  a.timestamp = post.timestamp;
  const tags = Array.isArray(post.tags) ? post.tags : [];
  if (tags.includes("goodbye")) a.word = "goodbye";
  else if (tags.includes("hello")) a.word = "hello";
  changedAgents.add(a);
  if (agents.size > kMaxAgents) {
    const [oldest] = agents.values();
    agents.delete(oldest.source);
    changedAgents.delete(oldest);
    if (oldest.row) oldest.row.remove();
  }
}

function showAgents() {
  const body = $("agents-table").tBodies[0];
  for (const a of changedAgents) {
    if (!a.row) {
      a.row = body.insertRow();
      a.row.dataset.source = a.source;
      for (let i = 0; i < 5; i++) a.row.insertCell();
      a.row.cells[0].textContent = printable(a.source);
      a.row.cells[0].className = "c" + sourceColour(a.source);
    }
    const c = a.row.cells;
    c[1].textContent = String(a.posts);
    c[2].textContent = "#" + a.index;
    c[3].textContent = typeof a.timestamp === "number" ? a.timestamp.toFixed(3) + " s" : "";
    c[4].textContent = a.word || "-";
    body.prepend(a.row);  // the most recently active on top
  }
  changedAgents.clear();
}

function clearAgents() {
  agents.clear();
  changedAgents.clear();
  $("agents-table").tBodies[0].replaceChildren();
}

// ---- the feed: event stream, batched per frame ---------------------------

const feed = {
  events: null,
  next: null,       // the index of the next post expected
  lastJson: null,   // the last post received, as sent
  termFrom: 0,      // the terminal shows posts from this index on
  pending: [],      // [index, json] received since the last frame
  frame: false,
};

function receive(index, json) {
  feed.pending.push([index, json]);
  feed.next = index + 1;
  feed.lastJson = json;
  // Frames do not run while the page is hidden: what arrives meanwhile still
  // goes on the page in bounded batches.
  if (feed.pending.length >= kMaxRows) flush();
  if (!feed.frame) {
    feed.frame = true;
    requestAnimationFrame(flush);
  }
}

// Everything received since the last frame goes on the page at once.
function flush() {
  feed.frame = false;
  const batch = feed.pending;
  feed.pending = [];
  let lines = "";
  const recs = [];
  const firstRow = Math.max(0, batch.length - kMaxRows);
  for (let i = 0; i < batch.length; i++) {
    const [index, json] = batch[i];
    let post;
    try {
      post = JSON.parse(json);
    } catch (err) {
      console.warn("post", index, err);
      continue;
    }
    noteAgent(index, post);
    if (index >= feed.termFrom) lines += postLine(post);
    if (i >= firstRow) recs.push(postRecord(index, post, json));
  }
  if (lines) term.write(lines);
  addRecords(recs);
  renderRows();
  showAgents();
}

// Whether the server still holds the blackboard the page was following: the
// last post received reads the same.
async function sameBoard(len) {
  if (feed.next === null) return true;
  if (len < feed.next) return false;
  if (feed.lastJson === null) return true;
  const reply = await fetch("/read/" + (feed.next - 1), { cache: "no-store" });
  if (!reply.ok) return len >= feed.next;  // gone from the ring: no way to tell
  return (await reply.text()).trimEnd() === feed.lastJson;
}

// Opens the event stream: at first from a little before the length, later
// from where the last one stopped, or anew when the blackboard was replaced.
async function openFeed() {
  let from;
  for (;;) {
    try {
      const len = await getJSON("/len");
      if (feed.next === null) {
        from = Math.max(0, len - kListBacklog);
        feed.termFrom = len - kBacklog;
      } else if (await sameBoard(len)) {
        from = feed.next;
      } else {
        from = Math.max(0, len - kListBacklog);
        feed.termFrom = from;
        feed.pending = [];
        clearRecords();
        clearAgents();
        term.write(noteLine(`${clock(Date.now())} the server's blackboard started again`));
        noticeBack(`reconnected at ${clock(Date.now())}: the server restarted with a new blackboard; ` +
          "the list starts again");
      }
      break;
    } catch (err) {
      await sleep(kRetryMs);
    }
  }
  const events = new EventSource("/events?from=" + from);
  feed.events = events;
  events.onopen = () => {
    link.feedOk = true;
    renderConnection();
  };
  events.onmessage = (e) => receive(Number(e.lastEventId), e.data);
  events.addEventListener("gap", (e) => {
    const gap = JSON.parse(e.data);
    missed += gap.oldest - gap.from;
    term.write(noteLine(`posts ${gap.from} to ${gap.oldest - 1} were gone from the ring`));
    renderRowsSoon();
  });
  // The page reconnects by itself, to find out first what the server holds.
  events.onerror = () => {
    events.close();
    if (feed.events !== events) return;
    feed.events = null;
    link.feedOk = false;
    renderConnection();
    setTimeout(openFeed, kRetryMs);
  };
}

// ---- one post in full ----------------------------------------------------

let shownIndex = null;
let shownToken = 0;

function element(tag, text, className) {
  const el = document.createElement(tag);
  if (text !== undefined) el.textContent = text;
  if (className) el.className = className;
  return el;
}

function base64Bytes(text) {
  const binary = atob(String(text).replace(/[\r\n]/g, ""));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// The bytes as text when they are UTF-8 without control characters other
// than tab, line feed and carriage return; null otherwise.
function asText(data) {
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(data);
  } catch {
    return null;
  }
  return /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/.test(text) ? null : text;
}

// The object id of a locator (http://<addr>/obj/<id>), or null.
function objectId(data) {
  const text = asText(data);
  const m = text && /^https?:\/\/[^/\s]+\/obj\/([0-9a-f]{32})$/.exec(text.trim());
  return m ? m[1] : null;
}

function downloadLink(href, name, label) {
  const a = element("a", label);
  a.href = href;
  a.download = name;
  return a;
}

// One payload field: its text, or a link to download it. Objects are always
// fetched from this server, whatever host the locator names.
async function payloadView(name, value, index) {
  const box = element("div");
  box.dataset.payload = name;
  box.append(element("h3", name));
  if (value === null || value === "") {
    box.append(element("div", "(empty)"));
    return box;
  }
  let data;
  try {
    data = base64Bytes(value);
  } catch {
    box.append(element("div", "(not base64)"));
    return box;
  }
  const id = objectId(data);
  if (id === null) {
    const text = asText(data);
    if (text !== null) {
      box.append(element("pre", text));
    } else {
      const url = URL.createObjectURL(new Blob([data]));
      box.append(downloadLink(url, `post-${index}-${name}`, `download (${data.length} bytes, held in the post)`));
    }
    return box;
  }
  const url = "/obj/" + id;
  const controller = new AbortController();
  let reply;
  try {
    reply = await fetch(url, { signal: controller.signal });
  } catch (err) {
    box.append(element("div", `object ${id} could not be fetched`));
    return box;
  }
  if (reply.status === 404) {
    box.append(element("div", `object ${id} is no longer held (collected)`));
    return box;
  }
  const size = Number(reply.headers.get("Content-Length"));
  const link = (label) => downloadLink(url, id, label);
  if (!reply.ok || !(size <= kShowBytes)) {
    controller.abort();
    box.append(link(`download ${url}` + (size ? ` (${size} bytes)` : "")));
    return box;
  }
  const body = new Uint8Array(await reply.arrayBuffer());
  const text = asText(body);
  if (text === null) {
    box.append(link(`download ${url} (${body.length} bytes, not text)`));
  } else {
    box.append(element("pre", text), link(`${url} (${body.length} bytes)`));
  }
  return box;
}

// Opens post `index`: from the list when it holds it, else from the server.
async function showPost(index) {
  const token = ++shownToken;
  const detail = $("post-detail");
  let json = heldByIndex.get(index)?.json ?? null;
  if (json === null) {
    const reply = await fetch("/read/" + index, { cache: "no-store" });
    const text = (await reply.text()).trimEnd();
    if (token !== shownToken) return;
    if (!reply.ok) {
      $("post-title").textContent = `post ${index}: ${text || reply.status}`;
      $("post-json").textContent = "";
      $("post-payloads").replaceChildren();
      $("post-replies").replaceChildren();
      detail.hidden = false;
      return;
    }
    json = text;
  }
  const post = JSON.parse(json);
  shownIndex = index;
  renderRowsSoon();
  const raw = element("a", "/read/" + index);
  raw.href = "/read/" + index;
  $("post-title").replaceChildren(`post ${index} from ${printable(post.source)} (`, raw, ")");
  $("post-json").textContent = JSON.stringify(post, null, 2);
  const replies = $("post-replies");
  replies.replaceChildren();
  if (Array.isArray(post.replying_to) && post.replying_to.length) {
    replies.append(element("h3", "replies to"));
    for (const n of post.replying_to) {
      const a = element("a", "post " + n);
      a.href = "#post-" + n;
      a.dataset.post = n;
      replies.append(a, " ");
    }
  }
  $("post-payloads").replaceChildren(element("div", "loading the payloads"));
  detail.hidden = false;
  const views = await Promise.all([
    payloadView("metadata", post.metadata, index),
    payloadView("data", post.data, index),
  ]);
  if (token === shownToken) $("post-payloads").replaceChildren(...views);
}

// ---- start ---------------------------------------------------------------

function rowOf(target) {
  const row = target.closest(".post-row");
  return row ? Number(row.dataset.index) : null;
}

list.addEventListener("click", (e) => {
  const index = rowOf(e.target);
  if (index !== null) showPost(index);
});
list.addEventListener("scroll", renderRowsSoon, { passive: true });
list.addEventListener("keydown", (e) => {
  const index = e.key === "Enter" ? rowOf(e.target) : null;
  if (index !== null) showPost(index);
});
$("post-replies").addEventListener("click", (e) => {
  const a = e.target.closest("a[data-post]");
  if (!a) return;
  e.preventDefault();
  showPost(Number(a.dataset.post));
});
let filterFrame = false;
for (const id of ["tag-filter", "post-search"]) {
  $(id).addEventListener("input", () => {
    if (filterFrame) return;
    filterFrame = true;
    requestAnimationFrame(() => {
      filterFrame = false;
      applyFilter();
    });
  });
}

// ---- work groups ---------------------------------------------------------

// The groups of a server with work queues: pending, acknowledged and dead
// letters per group. A server without them answers GET /groups with
// something else (the dashboard's redirect): the panel stays hidden.
async function pollGroups() {
  let groups = null;
  try {
    const reply = await fetch("/groups", { cache: "no-store" });
    const type = reply.headers.get("Content-Type") || "";
    if (reply.ok && type.startsWith("application/json")) {
      const body = await reply.json();
      if (Array.isArray(body.groups)) groups = body.groups;
    }
  } catch (err) {
    groups = null;
  }
  const box = $("groups-box");
  box.hidden = groups === null;
  if (groups === null) return;
  const body = $("groups-table").tBodies[0];
  const rows = groups.map((g) => {
    const row = document.createElement("tr");
    row.dataset.group = String(g.name);
    const pending = Array.isArray(g.pending) ? g.pending.length : 0;
    for (const text of [printable(g.name), pending, g.acked, g.dead, g.claimed, g.redelivered]) {
      row.insertCell().textContent = text === undefined ? "" : String(text);
    }
    return row;
  });
  body.replaceChildren(...rows);
}

function every(ms, update) {
  const run = () => update().catch((err) => console.warn(update.name + ":", err));
  run();
  setInterval(run, ms);
}

buildFigures();
renderRows();
renderConnection();
every(kLiveMs, pollLive);
every(2 * kLiveMs, pollGroups);
drawPlot().then(() => every(kSamplesMs, updateSamples));
openFeed();
