// The dashboard: a terminal that follows the blackboard's new posts, a table
// of the latest figures and a plot of the server's metrics.
"use strict";

const term = new Terminal({ convertEol: true, cursorBlink: true });
term.resize(100, 10);
term.open(document.getElementById("bb-terminal"));

// source name -> ANSI foreground colour code, drawn once per source.
const colours = new Map();
// The next index to show; set from /len before the first polling pass, so
// the terminal shows only posts written after the page was opened.
let last_read = 0;

const kPollMs = 1000;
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

// Shows every post from last_read up to the current length. A post that the
// server cannot give (overwritten in the ring already) is skipped, so the
// feed resumes at the next readable index; a failed connection ends the pass
// and the next pass tries the same index again.
async function pollPass() {
  const len = await getJSON("/len");
  while (last_read < len) {
    const reply = await fetch("/read/" + last_read, { cache: "no-store" });
    if (reply.ok) term.write(postLine(await reply.json()));
    last_read++;
  }
}

// Passes never overlap: the next one is scheduled when this one has ended.
async function pollLoop() {
  try {
    await pollPass();
  } catch (err) {
    console.warn("terminal feed:", err);
  }
  setTimeout(pollLoop, kPollMs);
}

async function startFeed() {
  for (;;) {
    try {
      last_read = await getJSON("/len");
      break;
    } catch (err) {
      console.warn("terminal feed:", err);
      await new Promise((resolve) => setTimeout(resolve, kPollMs));
    }
  }
  pollLoop();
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
