// index.html: the recording in a browser, from the file system, with nothing fetched. frame.js beside it
// holds the data (window.FRAME, as frame.json) and the per-pixel pictures the page reads.
#include "record.h"

namespace inspect {

// Returns one fixed page whose inline script builds its content from window.FRAME, so frame.js has
// to run before that script takes F. buildCalls fills the call list, then fromHash reads the draw
// and pixel from the address. Clicks and hash changes end in select, which stores them in selected
// and pixel, mirrors them in the hash and refreshes through showDraw, drawPicture and showPixel.
// selected counts from 1 and is clamped: with 5 draws, #draw=9 selects draw 5, held in F.draws[4].
// With no draws that lookup is undefined, and the final picture is shown instead. Fragments and
// traces load per draw on demand and stay cached in loaded.
std::string PageHtml() {
    // A raw string keeps backslashes, so the "\n" in the script's joins reaches the browser as
    // written; the text must not contain a closing parenthesis followed by PAGE and a quote, which
    // would end it early. The script unpacks base64 little-endian words. Runs are pairs of first
    // pixel and length, with pixels numbered y * width + x: 10, 3 covers 10, 11 and 12. A fragment
    // takes seven words. Trace columns are pairs of kind and argument: 0 holds the value itself, 1
    // repeats an earlier one, others index the pixel's kept values, so 0, 5, 1, 0 yields 5 twice.
    return R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Frame inspector</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; font: 13px/1.4 sans-serif; color: #1b1b1b; background: #f4f4f2; display: flex; height: 100vh; }
  #calls { width: 380px; min-width: 300px; overflow-y: auto; border-right: 1px solid #bbb; background: #fff; }
  #calls h1 { font-size: 15px; margin: 8px 10px; }
  .call { padding: 2px 10px; font: 12px/1.35 monospace; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; cursor: default; }
  .call .args { color: #666; }
  .call.draw { background: #eef3ff; cursor: pointer; font-weight: bold; }
  .call.draw:hover { background: #dde7ff; }
  .call.selected { background: #3b6fd8; color: #fff; }
  .call.selected .args { color: #e4ebff; }
  .call.failed .result { color: #c00; }
  .depth1 { padding-left: 26px; } .depth2 { padding-left: 42px; }
  #main { flex: 1; overflow-y: auto; padding: 10px 14px; }
  #pictures { display: flex; gap: 12px; flex-wrap: wrap; align-items: flex-start; }
  figure { margin: 0; }
  figcaption { font-size: 12px; color: #555; }
  canvas.picture { border: 1px solid #999; image-rendering: pixelated; cursor: crosshair; max-width: 100%; }
  img.small { border: 1px solid #999; width: 200px; image-rendering: pixelated; }
  section { background: #fff; border: 1px solid #ccc; margin: 10px 0; padding: 6px 10px; }
  section h2 { font-size: 14px; margin: 4px 0 6px; }
  table { border-collapse: collapse; font: 12px monospace; }
  td, th { border: 1px solid #ddd; padding: 1px 6px; text-align: left; vertical-align: top; }
  pre { font: 12px/1.35 monospace; margin: 4px 0; white-space: pre-wrap; }
  #columns { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; }
  .note { color: #666; }
</style>
</head>
<body>
<nav id="calls"><h1>Frame <span id="frameNumber"></span>: calls</h1><div id="callList"></div></nav>
<main id="main">
  <div id="pictures">
    <figure><canvas id="picture" class="picture"></canvas>
      <figcaption id="pictureCaption">Select a draw in the call list.</figcaption></figure>
    <figure><img id="depth" class="small" alt="depth"><figcaption>depth after the draw (nearest black, far white)</figcaption></figure>
  </div>
  <section id="pixelSection"><h2 id="pixelTitle">Pixel</h2>
    <pre id="history" class="note">Click the picture to see a pixel's history.</pre>
    <h2>Pixel shader trace in the selected draw</h2><pre id="trace" class="note"></pre></section>
  <div id="columns">
    <div>
      <section><h2>Draw</h2><div id="drawSummary"></div></section>
      <section><h2>Vertex declaration</h2><div id="declaration"></div></section>
      <section><h2>Render states that differ from the default</h2><div id="renderStates"></div></section>
      <section><h2>Textures and sampler states</h2><div id="textures"></div></section>
    </div>
    <div>
      <section><h2>Vertex shader</h2><div id="vertexShader"></div></section>
      <section><h2>Pixel shader</h2><div id="pixelShader"></div></section>
    </div>
  </div>
</main>
<script src="frame.js"></script>
<script>
"use strict";
const F = window.FRAME;
const outcomes = ["none", "wrote", "depth failed", "masked", "killed", "culled", "clipped"];
let selected = -1, pixel = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function table(rows, head) {
  const t = el("table");
  if (head) { const tr = el("tr"); head.forEach(h => tr.appendChild(el("th", h))); t.appendChild(tr); }
  rows.forEach(r => { const tr = el("tr"); r.forEach(c => tr.appendChild(el("td", String(c)))); t.appendChild(tr); });
  return t;
}
function pairs(object) { return table(Object.keys(object).map(k => [k, object[k]])); }
function hex(n) { return "0x" + n.toString(16).toUpperCase().padStart(6, "0"); }

function buildCalls() {
  document.getElementById("frameNumber").textContent = F.frame;
  const list = document.getElementById("callList");
  const drawOfCall = {};
  F.draws.forEach((d, i) => { drawOfCall[d.call] = i; });
  F.calls.forEach(c => {
    const args = Object.keys(c.arguments).map(k => k + "=" + c.arguments[k]).join(", ");
    const row = el("div", undefined, "call depth" + Math.min(c.depth, 2));
    row.id = "call-" + c.index;
    row.appendChild(el("span", c.index + " " + c.call.replace("IDirect3DDevice9::", "")));
    row.appendChild(el("span", "(" + args + ")", "args"));
    if (c.result) row.appendChild(el("span", " = " + c.result, "result"));
    if (c.result && c.result !== "D3D_OK" && c.call.indexOf("IDirect3D") === 0) row.classList.add("failed");
    row.title = c.call + "(" + args + ")" + (c.result ? " = " + c.result : "");
    if (c.index in drawOfCall) {
      row.classList.add("draw");
      row.dataset.draw = drawOfCall[c.index];
      row.addEventListener("click", () => select(drawOfCall[c.index] + 1, pixel));
    }
    list.appendChild(row);
  });
}

// Pictures whose pixels the page reads come from frame.js: those of files would taint the canvas.
function loadImage(name) {
  const src = (window.FRAME_IMAGES || {})[name] || name;
  return new Promise(resolve => { const i = new Image(); i.onload = () => resolve(i); i.onerror = () => resolve(null); i.src = src; });
}
// A draw's fragments and pixel shader traces come from scripts of their own beside the page, loaded
// when a pixel asks for them (a page from the file system may not fetch files, but runs scripts).
const loaded = {};
function drawData(file, table, draw, unpack) {
  if (!file) return Promise.resolve(null);
  if (!loaded[file]) loaded[file] = new Promise(resolve => {
    const script = document.createElement("script");
    script.src = file;
    script.onload = () => { const data = (window[table] || {})[draw]; resolve(data ? unpack(data) : null); };
    script.onerror = () => resolve(null);
    document.head.appendChild(script);
  });
  return loaded[file];
}
function tracesOf(index) { const d = F.draws[index]; return drawData(d.traces, "TRACES", d.draw, unpackTraces); }
function fragmentsOf(index) { const d = F.draws[index]; return drawData(d.fragmentsScript, "FRAGMENTS", d.draw, unpackFragments); }
function words(base64, size) {  // little-endian words of 2 or 4 bytes
  const text = atob(base64), bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  const view = new DataView(bytes.buffer), n = bytes.length / size;
  const out = size === 4 ? new Uint32Array(n) : new Uint16Array(n);
  for (let i = 0; i < n; ++i) out[i] = size === 4 ? view.getUint32(4 * i, true) : view.getUint16(2 * i, true);
  return out;
}
function unpackTraces(t) {
  const runs = words(t.runs, 4), pathOf = t.pathOf ? words(t.pathOf, 2) : null, at = new Map();
  let n = 0, offset = 0;
  for (let r = 0; r < runs.length; r += 2)
    for (let p = runs[r]; p < runs[r] + runs[r + 1]; ++p, ++n) {
      const path = pathOf ? pathOf[n] : 0;
      at.set(p, [path, offset]);
      offset += t.paths[path].kept;
    }
  return { t, at, values: words(t.values, 4) };
}

function unpackFragments(f) {
  const runs = words(f.runs, 4), counts = words(f.counts, 4), at = new Map();
  let n = 0, first = 0;
  for (let r = 0; r < runs.length; r += 2)
    for (let p = runs[r]; p < runs[r] + runs[r + 1]; ++p, first += counts[n], ++n) at.set(p, [first, counts[n]]);
  return { at, words: words(f.fragments, 4), complete: f.complete };
}
// What draw d did at pixel (x, y), a line a fragment, as inspect --pixel X,Y prints it.
function fragmentLines(u, d, x, y) {
  const found = u.at.get(y * F.width + x), lines = [];
  if (!found) return lines;
  for (let i = found[0]; i < found[0] + found[1]; ++i) {
    const w = u.words.subarray(7 * i, 7 * i + 7), code = w[0] & 255, outcome = outcomes[code & 15];
    const depth = ((w[0] >>> 8) & 0xFFFF) / 65535, stored = (w[1] & 0xFFFF) / 65535;
    const output = [2, 3, 4, 5].map(k => g6(w[k])).join(" ");
    let line = "draw " + d.draw + " (call " + d.call + "): ";
    if (outcome === "culled")
      line += "culled (" + (code & 128 ? "back" : "front") + "-facing triangle, cull mode " + d.cullMode + ")";
    else if (outcome === "clipped")
      line += "clipped (its triangle lies " + (code & 32 ? "beyond the far" : "nearer than the near") + " plane here)";
    else if (outcome === "killed") line += "shader output " + output + ", discarded by texkill";
    else if (code & 64 && outcome === "depth failed")
      line += "depth " + depth.toFixed(6) + " failed against " + stored.toFixed(6) + ", shader output " + output;
    else {
      line += (code & 64 ? "depth " + depth.toFixed(6) + " passed, " : "depth test off, ") + "shader output " + output;
      line += outcome === "masked" ? ", masked by the colour write mask" : ", wrote " + hex(w[6] & 0xFFFFFF);
    }
    lines.push(line);
  }
  return lines;
}

// Float bits as C's %.6g prints them: six digits rounded half to even, fixed or exponent form,
// trailing zeros dropped; so that a trace reads here as it does on the terminal.
const floatView = new DataView(new ArrayBuffer(4));
function halfway(bits, n, e) {  // |value| == (n - 1/2) * 10^(e - 5), exactly
  const exponent = bits >>> 23, fraction = bits & 0x7FFFFF;
  const m = BigInt(exponent ? fraction | 0x800000 : fraction), power = (exponent ? exponent : 1) - 150, k = 5 - e;
  let num = 2n * m, den = 1n;
  if (power >= 0) num <<= BigInt(power); else den <<= BigInt(-power);
  if (k >= 0) num *= 10n ** BigInt(k); else den *= 10n ** BigInt(-k);
  return num === (2n * n - 1n) * den;
}
function g6(bits) {
  floatView.setUint32(0, bits);
  const f = floatView.getFloat32(0), sign = bits >>> 31 ? "-" : "";
  if (Number.isNaN(f)) return sign + "nan";
  if (!Number.isFinite(f)) return sign + "inf";
  if (f === 0) return sign + "0";
  const parts = Math.abs(f).toExponential(5).split("e");
  let digits = parts[0].replace(".", "");
  const e = parseInt(parts[1], 10), last = digits.charCodeAt(5) - 48;
  // toExponential rounds a halfway case up, printf to the even neighbour.
  if (last % 2 === 1 && halfway(bits & 0x7FFFFFFF, BigInt(digits), e)) digits = digits.slice(0, 5) + (last - 1);
  const trim = t => t.indexOf(".") < 0 ? t : t.replace(/0+$/, "").replace(/\.$/, "");
  if (e < -4 || e >= 6)
    return sign + trim(digits[0] + "." + digits.slice(1)) + "e" + (e < 0 ? "-" : "+") + String(Math.abs(e)).padStart(2, "0");
  return sign + trim(e >= 0 ? digits.slice(0, e + 1) + "." + digits.slice(e + 1) : "0." + "0".repeat(-e - 1) + digits);
}

// The values of the trace at pixel (x, y), and its path; null when the draw shaded no fragment there.
function traceValues(u, x, y) {
  const found = u.at.get(y * F.width + x);
  if (!found) return null;
  const path = u.t.paths[found[0]], columns = path.columns, v = [];
  for (let c = 0; c < columns.length; c += 2) {
    const kind = columns[c], arg = columns[c + 1];
    v.push(kind === 0 ? arg : kind === 1 ? v[arg] : u.values[found[1] + arg]);
  }
  return { path, v };
}

// The trace of pixel (x, y) in draw d, as inspect --pixel X,Y --draw K --trace prints it; null when
// the draw shaded no fragment there.
function traceText(u, d, x, y) {
  const found = traceValues(u, x, y);
  if (!found) return null;
  const path = found.path, v = found.v;
  let k = 0, out = "pixel shader of draw " + d.draw + " (call " + d.call + ") at pixel " + x + "," + y + "\n";
  const vector = mask => "(" + [0, 1, 2, 3].map(c => (mask >> c & 1) ? g6(v[k++]) : "_").join(", ") + ")";
  path.steps.forEach((step, n) => {
    const ins = u.t.instructions[step];
    out += String(n + 1).padStart(4) + "  " + ins.text;
    if (ins.hlslLine !== null) out += "    (line " + ins.hlslLine + ")";
    ins.reads.forEach((r, i) => { out += "\n        read  " + r + " = " + vector(ins.readMasks[i]); });
    if (ins.wrote) out += "\n        wrote " + ins.wrote + " = " + vector(ins.mask);
    out += "\n";
  });
  out += "oC0 = " + vector(15);
  return out + (v[k] ? " (discarded by texkill)" : "") + "\n";
}

async function drawPicture() {
  const canvas = document.getElementById("picture"), g = canvas.getContext("2d");
  canvas.width = F.width; canvas.height = F.height;
  const d = F.draws[selected - 1];
  const after = await loadImage(d ? d.after : F.picture), mask = d ? await loadImage(d.mask) : null;
  if (after) g.drawImage(after, 0, 0);
  if (mask) {  // the draw's own pixels, tinted
    const m = document.createElement("canvas"); m.width = F.width; m.height = F.height;
    const mg = m.getContext("2d"); mg.drawImage(mask, 0, 0);
    const md = mg.getImageData(0, 0, F.width, F.height), pic = g.getImageData(0, 0, F.width, F.height);
    for (let i = 0; i < md.data.length; i += 4)
      if (md.data[i] > 127) { pic.data[i] = (pic.data[i] + 255) >> 1; pic.data[i + 1] = (pic.data[i + 1] + 64) >> 1; pic.data[i + 2] = (pic.data[i + 2] + 255) >> 1; }
    g.putImageData(pic, 0, 0);
  }
  if (pixel) {
    g.strokeStyle = "#ff0"; g.lineWidth = 1;
    g.strokeRect(pixel[0] - 4.5, pixel[1] - 4.5, 10, 10);
  }
}

function shaderView(id, s) {
  const box = document.getElementById(id);
  box.textContent = "";
  if (!s) { box.appendChild(el("p", "none: the fixed stage (diffuse times texture)", "note")); return; }
  box.appendChild(el("div", s.id + (s.hlslLines ? "" : " (no HLSL lines in this bytecode)"), "note"));
  box.appendChild(table(s.constants.map(c => [c.name, c.registerSet + " " + c.register + " x" + c.registerCount,
    c.value.map(v => +v.toPrecision(6)).join(", ")]), ["constant", "registers", "value"]));
  box.appendChild(el("pre", s.disassembly));
}

function showDraw() {
  const d = F.draws[selected - 1];
  document.querySelectorAll(".call.selected").forEach(e => e.classList.remove("selected"));
  if (!d) return;
  const row = document.getElementById("call-" + d.call);
  if (row) { row.classList.add("selected"); row.scrollIntoView({ block: "nearest" }); }
  document.getElementById("pictureCaption").textContent = "after draw " + d.draw + " (call " + d.call +
    "), its own pixels tinted: " + d.pixelsWritten + " written of " + d.pixelsCovered + " covered";
  const depth = document.getElementById("depth");
  if (d.depth) depth.src = d.depth; else depth.removeAttribute("src");
  document.getElementById("drawSummary").replaceChildren(pairs({ draw: d.draw, call: d.call, primitiveType: d.primitiveType,
    primitiveCount: d.primitiveCount, vertexCount: d.vertexCount, pixelsCovered: d.pixelsCovered,
    pixelsWritten: d.pixelsWritten, pixelsCulled: d.pixelsCulled }));
  document.getElementById("declaration").replaceChildren(table(d.vertexDeclaration.map(e =>
    [e.Stream, e.Offset, e.Type, e.Usage + e.UsageIndex]), ["stream", "offset", "type", "usage"]));
  document.getElementById("renderStates").replaceChildren(Object.keys(d.renderStates).length ? pairs(d.renderStates)
    : el("p", "all at their defaults", "note"));
  const textures = document.getElementById("textures");
  textures.textContent = "";
  if (!d.textures.length) textures.appendChild(el("p", "none bound", "note"));
  d.textures.forEach(t => {
    textures.appendChild(el("div", "sampler " + t.sampler + ": " + t.id + " (" + t.width + "x" + t.height + ")"));
    const img = el("img"); img.src = t.file; img.className = "small"; img.alt = t.id; textures.appendChild(img);
    textures.appendChild(pairs(t.samplerStates));
  });
  shaderView("vertexShader", d.vertexShader);
  shaderView("pixelShader", d.pixelShader);
}

async function showPixel() {
  const history = document.getElementById("history"), trace = document.getElementById("trace");
  if (!pixel) return;
  const [x, y] = pixel;
  document.getElementById("pixelTitle").textContent = "Pixel " + x + "," + y;
  const lines = [];
  for (let i = 0; i < F.draws.length; ++i) {
    const d = F.draws[i], fragments = await fragmentsOf(i);
    if (fragments) {
      lines.push(...fragmentLines(fragments, d, x, y));
      if (!fragments.complete) lines.push("draw " + d.draw + " (call " + d.call + "): made more fragments than were kept");
    } else {
      const kept = d.pixels.find(p => p.x === x && p.y === y);
      if (kept) kept.fragments.forEach(f => lines.push(f.text));
      else lines.push("draw " + d.draw + " (call " + d.call + "): its fragments (" + d.fragmentsScript + ") could not be loaded");
    }
  }
  const final = await loadImage(F.picture);
  let colour = "";
  if (final) {
    const c = document.createElement("canvas"); c.width = F.width; c.height = F.height;
    const g = c.getContext("2d"); g.drawImage(final, 0, 0);
    const p = g.getImageData(x, y, 1, 1).data;
    colour = hex((p[0] << 16) | (p[1] << 8) | p[2]);
  }
  history.className = "";
  history.textContent = (lines.length ? lines.join("\n") : "no draw covered it") + "\nfinal colour " + colour;
  const d = F.draws[selected - 1];
  trace.className = "note";
  if (!d) trace.textContent = "";
  else if (!d.pixelShader) trace.textContent = "draw " + d.draw + " has no pixel shader to trace";
  else {
    const traces = await tracesOf(selected - 1), text = traces && traceText(traces, d, x, y);
    if (text) { trace.className = ""; trace.textContent = text; }
    else if (!traces) trace.textContent = "The traces of draw " + d.draw + " (" + d.traces + ") could not be loaded.";
    else if (!traces.t.complete && d.pixelsTraced < d.pixelsCovered)
      trace.textContent = "Draw " + d.draw + "'s traces grew too large to keep them all: inspect ... --pixel " + x + "," + y +
        " --draw " + d.draw + " --trace prints this one.";
    else trace.textContent = "draw " + d.draw + " did not cover pixel " + x + "," + y;
  }
  drawPicture();
}

function select(draw, at) {
  selected = Math.max(1, Math.min(draw, F.draws.length));
  pixel = at;
  const hash = "#draw=" + selected + (pixel ? "&pixel=" + pixel[0] + "," + pixel[1] : "");
  if (location.hash !== hash) history.replaceState(null, "", hash);
  showDraw();
  drawPicture();
  showPixel();
}

function fromHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  const draw = parseInt(params.get("draw") || String(F.draws.length), 10);
  const p = (params.get("pixel") || "").split(",").map(Number);
  const at = p.length === 2 && p.every(n => Number.isInteger(n) && n >= 0) && p[0] < F.width && p[1] < F.height ? p : null;
  select(isNaN(draw) ? F.draws.length : draw, at);
}

document.getElementById("picture").addEventListener("click", e => {
  const r = e.target.getBoundingClientRect();
  const x = Math.floor((e.clientX - r.left) * F.width / r.width), y = Math.floor((e.clientY - r.top) * F.height / r.height);
  select(selected, [x, y]);
});
window.addEventListener("hashchange", fromHash);
if (!F) document.body.textContent = "frame.js is missing beside this page.";
else { buildCalls(); fromHash(); }
</script>
</body>
</html>
)PAGE";
}

}  // namespace inspect
