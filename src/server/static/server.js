// The dashboard: a terminal that follows the blackboard's posts, a table of
// the latest figures and a plot of the server's metrics.
"use strict";

const term = new Terminal({ convertEol: true, cursorBlink: true });
term.resize(100, 10);
term.open(document.getElementById("bb-terminal"));

// source name -> ANSI foreground colour code, drawn once per source.
const colours = new Map();

// How many of the posts written before the page opened the terminal shows.
const kBacklog = 20;
const kRetryMs = 1000;
const kFiguresMs = 10000;

async function getJSON(url) {
  const reply = await fetch(url, { cache: "no-store" });
  if (!reply.ok) throw new Error(url + ": " + reply.status);
  return reply.json();
}

function sourceColour(source) {
  if (!colours.has(source)) colours.set(source, 31 + Math.floor(Math.random() * 6));
  return colours.get(source);
}

// One terminal line: index, source and tags in fixed columns.
function postLine(post) {
  const index = String(post.index).padStart(6, "0");
  const source = String(post.source).padStart(20);
  // String(null) is "null" for a post without tags; an empty list is "".
  const tags = String(post.tags).padStart(35);
  return index + " \x1b[" + sourceColour(post.source) + "m" + source + "\x1b[37m " + tags + "\n";
}

// The terminal follows the server's event stream, starting with the last
// posts written before the page opened. Posts gone from the ring arrive as a
// gap event and are skipped; when the connection drops, the browser
// reconnects by itself and resumes after the last post shown (Last-Event-ID).
async function startFeed() {
  let len;
  for (;;) {
    try {
      len = await getJSON("/len");
      break;
    } catch (err) {
      console.warn("terminal feed:", err);
      await new Promise((resolve) => setTimeout(resolve, kRetryMs));
    }
  }
  const events = new EventSource("/events?from=" + Math.max(0, len - kBacklog));
  events.onmessage = (e) => term.write(postLine(JSON.parse(e.data)));
  events.addEventListener("gap", (e) => console.warn("terminal feed: posts gone:", e.data));
}

function cell(text) {
  const td = document.createElement("td");
  td.textContent = String(text);
  return td;
}

async function updateLatest() {
  const latest = await getJSON("/metrics?name=latest");
  const row = document.createElement("tr");
  row.append(
    cell("num posts"), cell(latest.NumPosts),
    cell("num objects"), cell(latest.NumObjects),
    cell("total object storage"), cell(latest.TotalObjectStorage));
  const table = document.createElement("table");
  table.append(row);
  document.getElementById("latest-div").replaceChildren(table);
}

// Resolves to the plot library, or to null when its script failed to load.
const plotLibrary = new Promise((resolve) => {
  if (window.Plotly) return resolve(window.Plotly);
  const tag = document.getElementById("plotly-script");
  if (!tag || tag.dataset.failed) return resolve(null);
  tag.addEventListener("load", () => resolve(window.Plotly || null));
  tag.addEventListener("error", () => resolve(null));
});

let plotLibraryLoaded = false;
plotLibrary.then(() => { plotLibraryLoaded = true; });

async function updatePlot() {
  const plotDiv = document.getElementById("plotly-div");
  if (!plotLibraryLoaded) plotDiv.textContent = "loading the plot library";
  const Plotly = await plotLibrary;
  if (!Plotly) {
    plotDiv.textContent = "the plot library could not be loaded";
    return;
  }
  // One after the other, as the series grow on the server between requests.
  const times = await getJSON("/metrics?name=timestamps");
  const storage = await getJSON("/metrics?name=total-object-storage");
  const objects = await getJSON("/metrics?name=num-objects");
  const posts = await getJSON("/metrics?name=num-posts");
  const x = times.map((seconds) => new Date(seconds * 1000));
  const series = (name, y) => ({ name, x, y, type: "scatter", mode: "lines+markers" });
  const data = [
    series("num posts", posts),
    series("num objs", objects),
    series("total obj storage (bytes)", storage),
  ];
  const layout = {
    title: { text: "server data", font: { color: "white" } },
    xaxis: { type: "date" },
    plot_bgcolor: "black",
    paper_bgcolor: "black",
    // Unchanged between redraws, so the user's zoom and pan are kept.
    uirevision: "server-data",
  };
  // The first drawing replaces the loading text, which would otherwise stay
  // and squeeze the plot to its own height.
  if (!plotDiv.data) plotDiv.replaceChildren();
  Plotly.react(plotDiv, data, layout);
}

function every(ms, update) {
  const run = () => update().catch((err) => console.warn(update.name + ":", err));
  run();
  setInterval(run, ms);
}

every(kFiguresMs, updatePlot);
every(kFiguresMs, updateLatest);
startFeed();
