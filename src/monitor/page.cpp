/*
 * Holds the monitor's web page as text built into the program: the HTML in two halves around the
 * token, the script and the style sheet. The HTML is a shell of empty elements; the script asks
 * the JSON endpoints once a second and fills them, and a click on a visit fetches its details,
 * from where it can be replayed. The three texts are tied together by ids, class names and column
 * order, and the script also by the JSON names the server sends, so a change to one of these has
 * to be made on both sides.
 */
#include "monitor/page.hpp"

namespace quill::monitor {
namespace {

// The page is built by its script from the JSON endpoints; every text a visitor chose (a path, a field) goes
// in as text, never as markup.
constexpr std::string_view kPageHead = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="monitor-token" content=")page";

// Starts with the quote and bracket that close the content attribute left open by kPageHead, so
// only the token may come between the halves. The script is deferred and so runs once the elements
// it looks up by id exist. The headings must keep the order in which the script appends cells:
// seven for a slot in showStatus, eight for a visit in showVisits. The charts' viewBox of 600 by
// 120 is the space drawChart computes its points in. Script or style written inline here would be
// blocked by the server's Content-Security-Policy.
constexpr std::string_view kPageRest = R"page(">
<title>Quillmere Tunnel monitor</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1>Quillmere Tunnel</h1><span id="connection"></span></header>
<main>
<section id="state">
  <div class="card wide"><h2>Now</h2><p id="phase" class="phase">Loading…</p><p id="phase-detail" class="detail"></p></div>
  <div class="card"><h2>Domain list</h2><dl id="list"></dl></div>
  <div class="card"><h2>Totals</h2><dl id="totals"></dl></div>
</section>
<section class="card"><h2>Gateways</h2>
  <table id="slots"><thead><tr><th>Gateway</th><th>Slot</th><th>State</th><th>Since</th><th>Attempts</th><th>Failures</th><th>Last hidden error</th></tr></thead><tbody></tbody></table>
</section>
<section class="card"><h2>Last minutes</h2>
  <div class="charts">
    <figure><figcaption>Requests per second</figcaption><svg id="chart-requests" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"></svg></figure>
    <figure><figcaption>Answer time, ms</figcaption><svg id="chart-time" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"></svg></figure>
  </div>
</section>
<section class="card"><h2>Visits</h2>
  <table id="visits"><thead><tr><th>Time</th><th>Method</th><th>Path</th><th>Status</th><th>ms</th><th>In</th><th>Out</th><th>Gateway</th></tr></thead><tbody></tbody></table>
  <div id="visit" hidden></div>
</section>
</main>
</body>
</html>
)page";

// tick asks only for visits after lastId: at 40, an answer with 41 and 42 is appended, the newest
// 200 stay and lastId becomes 42. Waiting times are taken against the program's own clock (s.now),
// so a browser clock that is off doesn't distort them. drawChart puts zero at y 115 and the
// largest value at y 10: 0, 2, 4 become the points 0,115 then 300,62.5 then 600,10. Its floor of 1
// for the maximum and for the step count avoids dividing by zero. replayVisit awaits tick first,
// so that the new visit is listed before it is selected.
constexpr std::string_view kScript = R"script("use strict";
const token = document.querySelector('meta[name="monitor-token"]').content;
const byId = (id) => document.getElementById(id);
const svgNs = "http://www.w3.org/2000/svg";
let lastId = 0;
let visits = [];
let selected = 0;

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}
function clock(ms) { return ms ? new Date(ms).toLocaleTimeString() : "–"; }
function span(ms) {
  if (ms <= 0) return "now";
  const s = Math.round(ms / 1000);
  return s < 120 ? "in " + s + " s" : "in " + Math.round(s / 60) + " min";
}
function bytes(n) {
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1048576).toFixed(1) + " MiB";
}
function fill(dl, pairs) {
  dl.replaceChildren();
  for (const [k, v] of pairs) { dl.append(el("dt", k), el("dd", v)); }
}
async function getJson(url) {
  const answer = await fetch(url, { cache: "no-store" });
  if (!answer.ok) throw new Error(url + ": " + answer.status);
  return answer.json();
}

const reasons = {
  "not-on-the-web": "the domain isn't on the Quillmere web",
  "another-key": "the domain names another computer's key",
  "no-gateway": "the list names no gateway",
  "list-unreadable": "the list of domains can't be read",
};

function showStatus(s) {
  const phase = byId("phase");
  const detail = byId("phase-detail");
  phase.dataset.phase = s.phase;
  if (s.phase === "serving") {
    phase.textContent = s.totals.live > 0 ? "Live since " + clock(s.servingSince) : "Serving, no connection live yet";
    detail.textContent = s.totals.live + " live connection" + (s.totals.live === 1 ? "" : "s");
  } else if (s.phase === "waiting") {
    phase.textContent = "Waiting: " + (reasons[s.waiting.reason] || s.waiting.reason);
    detail.textContent = s.waiting.line + (s.waiting.error ? "\n(" + s.waiting.error + ")" : "");
  } else {
    phase.textContent = "Fetching the list of domains";
    detail.textContent = "";
  }
  const last = s.list.lastFetch;
  fill(byId("list"), [
    ["Last fetch", last ? clock(last.at) + (last.ok ? ", ok" : ", failed") : "none yet"],
    [last && !last.ok ? "Error" : "Version", last ? (last.ok ? last.version : last.error) : "–"],
    ["Next fetch", s.list.fetching ? "now" : (s.list.nextFetch ? span(s.list.nextFetch - s.now) : "–")],
  ]);
  const t = s.totals;
  fill(byId("totals"), [
    ["Live connections", t.live], ["Cycles", t.cycles],
    ["Requests", ["1xx", "2xx", "3xx", "4xx", "5xx"].map((c) => c + " " + t.requests[c]).join(" · ")],
    ["Bytes in / out", bytes(t.bytesIn) + " / " + bytes(t.bytesOut)],
    ["Drops", t.drops], ["Connects", t.connectAttempts + " tried, " + t.connectFailures + " failed, " + t.refusals + " refused"],
  ]);
  const body = byId("slots").tBodies[0];
  body.replaceChildren();
  for (const slot of s.slots) {
    const row = document.createElement("tr");
    row.className = "slot " + slot.state;
    let state = slot.state;
    if (slot.state === "backing-off" && slot.until) state += " (" + span(slot.until - s.now) + ")";
    if (slot.state === "refused") state += ": " + slot.refusal;
    row.append(el("td", slot.gateway), el("td", slot.slot), el("td", state), el("td", clock(slot.since)),
               el("td", slot.attempts), el("td", slot.failures), el("td", slot.lastError || "", "error"));
    body.append(row);
  }
  drawChart(byId("chart-requests"), s.chart.requests, "line requests");
  drawChart(byId("chart-time"), s.chart.answerMs, "line time");
}

function drawChart(svg, values, cls) {
  const most = Math.max(1, ...values);
  const step = 600 / Math.max(1, values.length - 1);
  const points = values.map((v, i) => (i * step).toFixed(1) + "," + (115 - (v / most) * 105).toFixed(1)).join(" ");
  const line = document.createElementNS(svgNs, "polyline");
  line.setAttribute("points", points);
  line.setAttribute("class", cls);
  const top = document.createElementNS(svgNs, "text");
  top.setAttribute("x", "4");
  top.setAttribute("y", "12");
  top.setAttribute("class", "scale");
  top.textContent = (Number.isInteger(most) ? most : most.toFixed(1)) + " at most";
  svg.replaceChildren(line, top);
}

function showVisits() {
  const body = byId("visits").tBodies[0];
  body.replaceChildren();
  for (const v of visits.slice().reverse()) {
    const row = document.createElement("tr");
    row.className = "visit s" + Math.floor(v.status / 100) + (v.id === selected ? " selected" : "");
    row.dataset.id = v.id;
    row.append(el("td", clock(v.at)), el("td", v.method), el("td", v.target, "path"), el("td", v.status),
               el("td", v.ms.toFixed(1)), el("td", bytes(v.bytesIn)), el("td", bytes(v.bytesOut)),
               el("td", v.replayOf ? "replay of " + v.replayOf : v.gateway));
    row.addEventListener("click", () => showVisit(v.id));
    body.append(row);
  }
}

function fieldsTable(title, fields, truncated) {
  const box = el("div", null, "fields");
  box.append(el("h3", title + (truncated ? " (cut short)" : "")));
  const table = document.createElement("table");
  for (const [name, value] of fields) {
    const row = document.createElement("tr");
    row.append(el("th", name), el("td", value));
    table.append(row);
  }
  box.append(table);
  return box;
}
function bodyBlock(title, b) {
  const box = el("div", null, "body");
  let note = b.size + " bytes kept" + (b.truncated ? ", the rest not" : "");
  if (b.encoding === "base64") note += ", shown in base64";
  box.append(el("h3", title + " (" + note + ")"), el("pre", b.text));
  return box;
}

async function showVisit(id) {
  selected = id;
  const box = byId("visit");
  try {
    const v = await getJson("/api/requests/" + id);
    box.replaceChildren();
    const head = el("div", null, "visit-head");
    head.append(el("h3", v.method + " " + v.target + " → " + v.status));
    const replay = el("button", "Replay");
    replay.addEventListener("click", () => replayVisit(id, replay));
    head.append(replay);
    box.append(head, fieldsTable("Request fields", v.requestFields, v.requestFieldsTruncated),
               bodyBlock("Request body", v.requestBody),
               fieldsTable("Answer fields", v.answerFields, v.answerFieldsTruncated),
               bodyBlock("Answer body", v.answerBody));
    box.hidden = false;
  } catch (e) {
    box.replaceChildren(el("p", "That visit is no longer kept."));
  }
  showVisits();
}

async function replayVisit(id, button) {
  button.disabled = true;
  try {
    const answer = await fetch("/api/replay/" + id, { method: "POST", headers: { "X-Monitor-Token": token } });
    if (answer.ok) {
      const made = await answer.json();
      await tick();
      await showVisit(made.id);
    }
  } finally {
    button.disabled = false;
  }
}

async function tick() {
  try {
    const s = await getJson("/api/status");
    showStatus(s);
    const r = await getJson("/api/requests?after=" + lastId);
    if (r.visits.length > 0) {
      visits = visits.concat(r.visits).slice(-200);
      lastId = visits[visits.length - 1].id;
      showVisits();
    }
    byId("connection").textContent = "";
  } catch (e) {
    byId("connection").textContent = "The program isn't answering.";
  }
}

tick();
setInterval(tick, 1000);
)script";

// Much of the colouring hangs on what the script sets: data-phase on the phase line, the slot's
// state as a row class, and "s" with the first digit of the status. A visit answered 404 gets
// class s4 and an amber fourth cell, a 503 gets s5 and a red one. Those rules count cells (third
// for a slot's state, fourth for a visit's status), so moving a column means changing nth-child
// too. pre-wrap on .detail is what shows the script's "\n" before an error as a line break. A
// display rule on #visit would override its hidden attribute.
constexpr std::string_view kStyle = R"style(:root { color-scheme: light; --ink: #1d2330; --soft: #5b6475; --line: #dde1e8; --accent: #2b6cb0; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, sans-serif; color: var(--ink); background: #f4f6f9; }
header { display: flex; align-items: baseline; gap: 1em; padding: 10px 20px; background: #1d2330; color: #fff; }
header h1 { font-size: 17px; margin: 0; font-weight: 600; }
#connection { color: #ffb4a8; }
main { padding: 14px 20px; display: grid; gap: 14px; }
#state { display: grid; grid-template-columns: 2fr 1fr 1fr; gap: 14px; align-items: start; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 10px 14px; }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .04em; color: var(--soft); margin: 0 0 6px; }
h3 { font-size: 13px; margin: 10px 0 4px; }
.phase { font-size: 20px; font-weight: 600; margin: 4px 0; }
.phase[data-phase="serving"] { color: #217a3c; }
.phase[data-phase="waiting"] { color: #a35a00; }
.detail { white-space: pre-wrap; color: var(--soft); margin: 0; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 0; }
dt { color: var(--soft); }
dd { margin: 0; overflow-wrap: anywhere; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 8px 3px 0; border-bottom: 1px solid var(--line); vertical-align: top; }
thead th { color: var(--soft); font-weight: 500; }
td.error { color: #b42318; overflow-wrap: anywhere; }
tr.slot.live td:nth-child(3) { color: #217a3c; font-weight: 600; }
tr.slot.refused td:nth-child(3), tr.slot.backing-off td:nth-child(3) { color: #a35a00; }
tr.visit { cursor: pointer; }
tr.visit:hover, tr.visit.selected { background: #eef3fb; }
tr.visit.s4 td:nth-child(4) { color: #a35a00; }
tr.visit.s5 td:nth-child(4) { color: #b42318; }
td.path { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
.charts { display: grid; grid-template-columns: 1fr 1fr; gap: 14px; }
figure { margin: 0; }
figcaption { color: var(--soft); font-size: 12px; }
svg { width: 100%; height: 120px; background: #fafbfc; border: 1px solid var(--line); }
polyline { fill: none; stroke-width: 1.5; }
polyline.requests { stroke: var(--accent); }
polyline.time { stroke: #c05621; }
text.scale { font-size: 10px; fill: var(--soft); }
#visit { margin-top: 10px; border-top: 2px solid var(--line); padding-top: 6px; }
.visit-head { display: flex; gap: 12px; align-items: center; }
button { font: inherit; padding: 3px 12px; border: 1px solid var(--accent); background: var(--accent); color: #fff; border-radius: 4px; cursor: pointer; }
pre { background: #f4f6f9; padding: 6px; max-height: 240px; overflow: auto; white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; }
.fields th { width: 28%; font-family: ui-monospace, monospace; font-weight: 500; }
.fields td { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
)style";

}  // namespace

// Joins the halves around the token, so that "0a1b" would give content="0a1b"> in the head.
// Nothing is escaped here: makeToken's alphabet holds no quote or bracket that could end the
// attribute early, and a token of another form would need escaping first. The script reads the
// value back from the meta element and sends it as X-Monitor-Token with a replay. The page is put
// together anew on each call, as the token is known only at run time.
std::string pageHtml(std::string_view token) {
  std::string page(kPageHead);
  page += token;  // hex digits only
  page += kPageRest;
  return page;
}

// The view is of a constant that lives as long as the program, so a caller may hold on to it. The
// text is the same in every run, which is why the token travels in the HTML and not in here. The
// server gives it out as /app.js, the path written in kPageRest, so the two must change together.
std::string_view pageScript() { return kScript; }
// Lives as long as the program, like the script, and is served as /app.css, the path the page
// links to. It is a resource of its own because the policy's style-src 'self' admits a sheet from
// this server but no style block within the page.
std::string_view pageStyle() { return kStyle; }

}  // namespace quill::monitor
