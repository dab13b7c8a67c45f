/*
 * Holds the web page's markup, script and style as text built into the program. The three parts
 * depend on each other by name: the script finds elements by the ids in the markup and sets the
 * classes `bad` and `off`, which the style gives their look. Data reaches the page as JSON events
 * from /events and as pictures fetched again and again, while button presses go back as POST
 * requests. Renaming an id, class or route therefore means changing it wherever it is used.
 */
#include "app/web_page.h"

// The view points at a string literal, which lasts as long as the program, so callers may keep it
// and need not free it. Each button carries its route in `data-path`, which the script posts to as
// it stands; a new button inside `.buttons` needs only that attribute to work. The figures are
// empty or a dash until the first event fills them in.
std::string_view WebPageHtml() {
  // The text starts right after the opening parenthesis so that the doctype comes first. A closing
  // parenthesis followed directly by a double quote would end the literal early, which holds for
  // all three parts.
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>autozoom</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1>autozoom</h1><span id="live">connecting</span></header>
<main>
<section class="pictures">
<figure><img id="colour" alt="the colour picture" width="320" height="240"><figcaption>colour</figcaption></figure>
<figure><img id="counted" alt="the counted picture" width="320" height="240"><figcaption>counted (black: dark)</figcaption></figure>
</section>
<section class="figures">
<div><span class="label">dark pixels</span><span id="count" class="big">-</span><span id="count-frame" class="small"></span></div>
<div><span class="label">band</span><span id="band"></span></div>
<div><span class="label">threshold (red)</span><span id="threshold"></span></div>
</section>
<canvas id="chart" width="640" height="160" aria-label="recent counts and the band"></canvas>
<dl id="state">
<dt>automatic mode</dt><dd id="auto"></dd>
<dt>lens line</dt><dd id="lens"></dd>
<dt>frames</dt><dd id="frames"></dd>
<dt>last pulse</dt><dd id="pulse"></dd>
<dt>reconnects</dt><dd id="reconnects"></dd>
<dt>summary</dt><dd id="summary"></dd>
</dl>
<section id="hands">
<div class="buttons">
<button id="tele" data-path="/lens/tele">TELE</button>
<button id="wide" data-path="/lens/wide">WIDE</button>
<button id="zoomstop" data-path="/lens/stop">ZOOM STOP</button>
<button id="autoon" data-path="/auto/on">AUTO ZOOM</button>
<button id="autooff" data-path="/auto/off">STOP</button>
</div>
<form id="token-form"><input id="token" type="password" autocomplete="off" placeholder="control token" aria-label="control token"><button id="use-token" type="submit">use token</button></form>
<p id="said" role="status"></p>
</section>
</main>
</body>
</html>
)";
}

// Each event's JSON goes through show, which expects the band, the lens line and the recent counts
// in every message; only the last count and last pulse may be null. Values are written as text
// content, so markup in a reason or summary appears as plain characters. A press sends the token
// held at that moment, if there is one, and takes 202 as sent, 401 as a call for the token and any
// other answer as a refusal with its reason. The changing number in a picture's address makes each
// request a new one.
std::string_view WebPageScript() {
  // The chart's scale reaches at least one and a half times the upper limit, and never less than
  // 1, which avoids dividing by zero. With an upper limit of 1000, no count above 1500 and a
  // height of 160, 1500 is drawn at y 4, 0 at 156 and the limit at about 54.7. The newest count
  // sits at the right edge: 151 counts start at x 320, and 301 fill the width of 640. With fewer
  // than two counts only the frame and the band lines are drawn.
  return R"('use strict';
// The control token lives in this variable only: never in the address, a cookie or storage.
let token = '';
const $ = (id) => document.getElementById(id);

function text(id, value) {
  const element = $(id);
  if (element.textContent !== value) element.textContent = value;
}

function drawChart(counts, lower, upper) {
  const canvas = $('chart');
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  let top = Math.max(upper * 1.5, 1);
  for (const c of counts) top = Math.max(top, c);
  const y = (v) => h - 4 - (v / top) * (h - 8);
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#888';
  g.strokeRect(0.5, 0.5, w - 1, h - 1);
  g.strokeStyle = '#2060e0';
  g.font = '11px sans-serif';
  g.fillStyle = '#2060e0';
  for (const v of [lower, upper]) {
    g.beginPath();
    g.moveTo(0, Math.round(y(v)) + 0.5);
    g.lineTo(w, Math.round(y(v)) + 0.5);
    g.stroke();
    g.fillText(String(v), 4, y(v) - 3);
  }
  if (counts.length < 2) return;
  g.strokeStyle = '#e02020';
  g.beginPath();
  const step = w / 300;
  const x0 = w - (counts.length - 1) * step;
  counts.forEach((c, i) => (i ? g.lineTo(x0 + i * step, y(c)) : g.moveTo(x0, y(c))));
  g.stroke();
}

function show(s) {
  if (s.last_count) {
    text('count', String(s.last_count.dark_pixels));
    text('count-frame', 'frame ' + s.last_count.frame + (s.last_count.in_band ? ', in band' : ', out of band'));
  } else {
    text('count', '-');
    text('count-frame', 'nothing counted yet (automatic mode off)');
  }
  text('band', s.band.lower + ' to ' + s.band.upper);
  text('threshold', String(s.threshold));
  text('auto', s.auto_mode ? 'on' : 'off');
  text('lens', s.lens_line.up ? 'up' : 'lost: ' + s.lens_line.reason);
  $('lens').className = s.lens_line.up ? '' : 'bad';
  text('frames', (s.frames_arriving ? 'arriving' : 'not arriving') + ', ' + s.frames_handled + ' handled');
  $('frames').className = s.frames_arriving ? '' : 'bad';
  text('pulse', s.last_pulse ? s.last_pulse.direction + ' at frame ' + s.last_pulse.frame + ': ' + s.last_pulse.fate : 'none yet');
  text('reconnects', 'lens line ' + s.lens_reconnects + ', source ' + s.source_recoveries);
  text('summary', s.summary);
  $('hands').className = s.control ? '' : 'off';
  drawChart(s.recent_counts, s.band.lower, s.band.upper);
}

function said(message) {
  text('said', message);
}

// Each picture is asked for again once the last one is in: a slow link gets fewer, never a queue.
function follow(id, path) {
  const img = $(id);
  let n = 0;
  const next = () => { img.src = path + '?n=' + (++n); };
  img.addEventListener('load', next);
  img.addEventListener('error', () => setTimeout(next, 1000));
  next();
}

async function press(button) {
  const headers = token ? { Authorization: 'Bearer ' + token } : {};
  try {
    const answer = await fetch(button.dataset.path, { method: 'POST', headers, cache: 'no-store' });
    const body = (await answer.text()).trim();
    if (answer.status === 202) said(button.textContent + ': sent');
    else if (answer.status === 401) said('refused: enter the control token first (' + body + ')');
    else said('refused: ' + body + ' (' + answer.status + ')');
  } catch (e) {
    said('the station cannot be reached');
  }
}

function start() {
  const events = new EventSource('/events');
  events.onmessage = (e) => { show(JSON.parse(e.data)); text('live', 'live'); };
  events.onerror = () => text('live', 'reconnecting');
  // After the page's load: a picture always on its way would hold that event off for good.
  window.addEventListener('load', () => {
    follow('colour', '/snapshot.jpg');
    follow('counted', '/counted.jpg');
  });
  for (const button of document.querySelectorAll('.buttons button'))
    button.addEventListener('click', () => press(button));
  $('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    token = $('token').value;
    $('token').value = '';
    said(token ? 'token kept in this page until it is closed' : 'token cleared');
  });
}

start();
)";
}

// The `off` class on the `hands` section hides the buttons and the token form and puts a sentence
// in their place. The script sets it when a status says that control is not available, so until
// the first event the buttons show.
std::string_view WebPageStyle() {
  // The chart is stretched to the page's width here, while the script goes on drawing in the
  // canvas's own 640 by 160 units.
  return R"(:root { color-scheme: light dark; font-family: system-ui, sans-serif; }
body { margin: 0 auto; max-width: 60rem; padding: 0.5rem; }
header { display: flex; align-items: baseline; gap: 1rem; }
h1 { font-size: 1.3rem; margin: 0.3rem 0; }
#live { font-size: 0.9rem; opacity: 0.7; }
.pictures { display: flex; flex-wrap: wrap; gap: 0.5rem; }
figure { margin: 0; flex: 1 1 18rem; }
figure img { width: 100%; height: auto; background: #444; image-rendering: pixelated; }
figcaption { font-size: 0.85rem; opacity: 0.8; }
.figures { display: flex; flex-wrap: wrap; gap: 1.5rem; margin: 0.5rem 0; }
.figures div { display: flex; flex-direction: column; }
.label { font-size: 0.8rem; opacity: 0.7; }
.big { font-size: 2rem; font-weight: bold; color: #2060e0; }
.small { font-size: 0.8rem; }
#chart { width: 100%; height: auto; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.2rem 1rem; }
dt { opacity: 0.7; }
dd { margin: 0; }
.bad { color: #d02020; font-weight: bold; }
.buttons { display: flex; flex-wrap: wrap; gap: 0.4rem; }
.buttons button { font-size: 1.1rem; padding: 0.6rem 1rem; font-weight: bold; }
#token-form { margin-top: 0.5rem; display: flex; gap: 0.4rem; }
#hands.off .buttons, #hands.off #token-form { display: none; }
#hands.off::before { content: 'The lens cannot be driven from here (no --web-control).'; }
)";
}
