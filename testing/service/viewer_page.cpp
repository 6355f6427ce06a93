#include "service/viewer_page.hpp"

namespace zr::testing {

std::string_view viewer_page_html() {
    static constexpr std::string_view PAGE = R"PAGE(
<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Test viewer</title>
<link rel="icon" href="data:,">
<style>
  body { font: 14px sans-serif; margin: 8px; background: #222; color: #ddd; }
  #screen, #canvas { max-width: 100%; background: #000; display: block; }
  [hidden] { display: none !important; }
  .row { display: flex; gap: 16px; flex-wrap: wrap; margin: 6px 0; }
  pre { background: #111; padding: 6px; max-height: 220px; overflow: auto; font-size: 12px; }
  #chat div { border-bottom: 1px solid #333; }
</style>
</head>
<body>
<div class="row">
  <b id="status" role="status">Connecting…</b>
  <button id="end">End session</button>
  <button id="keyreq" title="asks the PC for a whole new picture (a keyframe)">Refresh picture</button>
  <span>capture: <b id="capstate">-</b></span>
</div>
<video id="screen" autoplay muted playsinline></video>
<canvas id="canvas" hidden></canvas>
<div class="row">
  <div><h4>chat</h4><div id="chat"></div>
    <form id="chat-form"><input id="chat-text" size="40" placeholder="message to the PC"> <button>Send</button></form></div>
</div>
<details><summary>Connection details</summary>
  <div class="row">
    <span>state: <b id="state">starting</b></span>
    <span>path: <b id="path">-</b></span>
    <span>frames: <b id="frames">0</b></span>
  </div>
  <pre id="health"></pre>
</details>
<script>
// Joins a session through the service's viewer relay, answers the agent's offer and shows
// the screen: RTP video in <video>, or data-channel pieces decoded with WebCodecs into a canvas.
// ?device=ID (required), &rtp=0 refuses the RTP video section.
const params = new URLSearchParams(location.search);
const device = params.get('device');
const allowRtp = params.get('rtp') !== '0';
// The agent offers High profile; this browser accepts only a few Baseline/Main ids, so the
// offer is shown to it as Constrained Baseline and the answer is turned back.
const AGENT_PROFILE = '640033', BROWSER_PROFILE = '42e01f';

const stats = window.viewerStats = {
  state: 'starting', path: null, frames: 0, rtpFrames: 0, dcFrames: 0, dcKeyframes: 0, pieces: 0, keyreqs: 0,
  chat: [], capstate: null, health: null, hello: null, errors: [], channels: [], answers: 0,
  closedAt: {},  // label -> Date.now() of the channel's close event
};
const $ = (id) => document.getElementById(id);
// The session's state in words; once it has ended, a window opened from the app (leave=portal)
// moves on to the portal page, which closes it.
const leaveForPortal = params.get('leave') === 'portal';
let leaving = false;
function words() {
  const s = stats.state;
  if (stats.endedByViewer) return [true, 'You ended the session.'];
  if (stats.endedFromAccount) return [true, 'Ended from the Fleet tab (End Sessions).'];
  if (stats.endedByPc) return [true, 'Ended by the PC.'];
  if (s === 'connected') return [false, stats.frames > 0 ? 'Connected — showing the PC\'s screen.' : 'Connected — waiting for the picture…'];
  if (s === 'disconnected') return [false, 'Connection interrupted — trying to recover…'];
  if (s === 'failed') return [true, 'Couldn\'t connect to the PC.'];
  if (s.startsWith('error: device offline')) return [true, 'Couldn\'t connect: the PC is offline.'];
  if (s.startsWith('error: ')) return [true, 'Couldn\'t connect: ' + s.slice(7)];
  if (s.startsWith('peer-gone: agent offline')) return [true, 'The PC went offline.'];
  if (s.startsWith('peer-gone') || s === 'bye' || s === 'closed') return [true, 'Ended by the PC.'];
  if (s === 'no device given') return [true, 'No PC was named.'];
  return [false, 'Connecting…'];
}
function show() {
  const [ended, text] = words();
  stats.status = text;
  $('status').textContent = text;
  $('end').hidden = ended;
  if (ended && leaveForPortal && !leaving) {
    leaving = true;
    setTimeout(() => location.replace('/portal.html'), 3000);
  }
  $('state').textContent = stats.state;
  $('path').textContent = stats.path || '-';
  $('frames').textContent = String(stats.frames);
}
function note(err) { stats.errors.push(String(err)); console.error(err); }

let ws, pc, control;
const early = [];  // the agent's candidates that came before its offer
function sendSignal(data) { ws.send(JSON.stringify({ t: 'signal', data })); }

function countRtpFrames(video) {
  if (video.counting) return;
  video.counting = true;
  const tick = () => {
    stats.rtpFrames++; stats.frames++; stats.path = 'rtp'; show();
    video.requestVideoFrameCallback(tick);
  };
  video.requestVideoFrameCallback(tick);
}

// Video pieces: 5-byte header (flags, frame number, piece index), payload up to 16,000 bytes.
// "avc1.PPCCLL" from the first SPS of an Annex B access unit, or null when it has none.
function codecOf(data) {
  for (let i = 0; i + 6 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 7) {
      const hex = (v) => v.toString(16).padStart(2, '0');
      return 'avc1.' + hex(data[i + 4]) + hex(data[i + 5]) + hex(data[i + 6]);
    }
  }
  return null;
}

function pieceReceiver() {
  const canvas = $('canvas');
  const ctx = canvas.getContext('2d');
  let decoder = null, current = null, waitingKey = true;
  function makeDecoder(codec) {
    decoder = new VideoDecoder({
      output: (frame) => {
        if (canvas.width !== frame.displayWidth) canvas.width = frame.displayWidth;
        if (canvas.height !== frame.displayHeight) canvas.height = frame.displayHeight;
        ctx.drawImage(frame, 0, 0);
        frame.close();
        stats.dcFrames++; stats.frames++; stats.path = 'sctp'; show();
      },
      error: (e) => { note(e); decoder = null; waitingKey = true; },
    });
    decoder.configure({ codec, optimizeForLatency: true });
    stats.codec = codec;
  }
  return (buf) => {
    const b = new Uint8Array(buf);
    if (b.length < 5 || !(b[0] & 0x80)) return;
    stats.pieces++;
    const last = (b[0] & 2) !== 0, key = (b[0] & 1) !== 0;
    const number = (b[1] << 8) | b[2], index = (b[3] << 8) | b[4];
    if (index === 0) current = { number, key, parts: [], next: 0 };
    if (!current || current.number !== number || current.next !== index) { current = null; return; }
    current.parts.push(b.subarray(5)); current.next++;
    if (!last) return;
    const f = current; current = null;
    if (waitingKey && !f.key) return;
    waitingKey = false;
    const size = f.parts.reduce((n, p) => n + p.length, 0);
    const data = new Uint8Array(size);
    let at = 0;
    for (const p of f.parts) { data.set(p, at); at += p.length; }
    canvas.hidden = false; $('screen').hidden = true;
    if (!decoder || decoder.state === 'closed') {
      if (!f.key) { waitingKey = true; return; }
      makeDecoder(codecOf(data) || 'avc1.42e01f');
    }
    try {
      decoder.decode(new EncodedVideoChunk({ type: f.key ? 'key' : 'delta', timestamp: performance.now() * 1000, data }));
      if (f.key) stats.dcKeyframes++;
    } catch (e) { note(e); waitingKey = true; }
  };
}

function onControlMessage(text) {
  let m;
  try { m = JSON.parse(text); } catch { return; }
  if (m.t === 'chat') {
    stats.chat.push(m.text);
    const d = document.createElement('div'); d.textContent = m.text; $('chat').appendChild(d);
  } else if (m.t === 'capstate') {
    stats.capstate = m;
    $('capstate').textContent = m.capturing ? (m.locked ? 'locked' : 'live') : (m.locked ? 'locked' : 'paused');
  } else if (m.t === 'health') {
    stats.health = m;
    $('health').textContent = JSON.stringify(m, null, 1);
  } else if (m.t === 'hello') {
    stats.hello = m;
  }
}

function makePeer() {
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      sendSignal({ kind: 'ice', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
  };
  pc.onconnectionstatechange = () => { stats.state = pc.connectionState; show(); };
  pc.ontrack = (e) => {
    const v = $('screen');
    v.srcObject = e.streams[0] || new MediaStream([e.track]);
    countRtpFrames(v);
  };
  const onPiece = pieceReceiver();
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    stats.channels.push(ch.label);
    ch.addEventListener('close', () => {
      stats.closedAt[ch.label] = Date.now();
      // The PC closes the channels first when it ends a session; the connection's own state
      // follows only many seconds later.
      if (ch.label === 'control' && !stats.endedByViewer) { stats.endedByPc = true; show(); }
    });
    if (ch.label === 'video') { ch.binaryType = 'arraybuffer'; ch.onmessage = (m) => onPiece(m.data); }
    if (ch.label === 'control') { control = ch; ch.onmessage = (m) => onControlMessage(m.data); clipboardView(ch); }
    if (ch.label === 'files') filesPanel(ch);
    if (ch.label === 'input') remoteInput(ch);
  };
}

// The first offer makes the peer connection; later ones (ICE restarts) renegotiate it.
async function onOffer(sdp) {
  if (!pc) makePeer();
  await pc.setRemoteDescription({ type: 'offer', sdp: sdp.split(AGENT_PROFILE).join(BROWSER_PROFILE) });
  for (const c of early.splice(0)) addCandidate(c);
  if (!allowRtp) for (const t of pc.getTransceivers()) t.direction = 'inactive';
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  const back = pc.localDescription.sdp.replace(/profile-level-id=[0-9a-fA-F]{6}/g, 'profile-level-id=' + AGENT_PROFILE);
  sendSignal({ kind: 'answer', sdp: back });
  stats.answers++;
}

function addCandidate(c) {
  pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }).catch(note);
}

$('end').onclick = () => {
  stats.endedByViewer = true;
  if (pc) pc.close();
  if (ws) ws.close();
  show();
};
$('chat-form').onsubmit = (e) => {
  e.preventDefault();
  const text = $('chat-text').value.trim();
  if (!text || !control || control.readyState !== 'open') return;
  control.send(JSON.stringify({ t: 'chat', text }));
  const d = document.createElement('div'); d.textContent = 'You: ' + text; $('chat').appendChild(d);
  $('chat-text').value = '';
};

$('keyreq').onclick = () => {
  if (control && control.readyState === 'open') { control.send(JSON.stringify({ t: 'keyreq' })); stats.keyreqs++; }
};

function start() {
  if (!device) { stats.state = 'no device given'; show(); return; }
  // A Quick Support code: the helper's road asks the PC's owner first.
  if (/^[0-9]{6}$/.test(device)) { location.replace('/connect?code=' + device + (leaveForPortal ? '&leave=portal' : '')); return; }
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  ws = new WebSocket(proto + '//' + location.host + '/viewer');
  ws.onopen = () => { stats.state = 'joining'; show(); ws.send(JSON.stringify({ t: 'connect', deviceId: device, mode: 'full' })); };
  ws.onmessage = async (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    try {
      if (m.t === 'session') { stats.session = m.session; stats.state = 'session ' + m.session; show(); }
      else if (m.t === 'error' || m.t === 'peer-gone' || m.t === 'bye') {
        if (pc) pc.close();
        const why = m.message || m.reason;
        if (m.t === 'peer-gone' && why === 'ended from the account') stats.endedFromAccount = true;
        stats.state = m.t + (why ? ': ' + why : ''); show();
      }
      else if (m.t === 'signal' && m.data && m.data.kind === 'offer') await onOffer(m.data.sdp);
      else if (m.t === 'signal' && m.data && m.data.kind === 'ice' && m.data.candidate) {
        if (pc) addCandidate(m.data); else early.push(m.data);
      }
    } catch (err) { note(err); }
  };
  ws.onclose = () => { if (stats.state.startsWith('joining') || stats.state.startsWith('session')) stats.state = 'closed'; show(); };
}
start();

// On the app's and the helper's roads the page tells the stand-in how it is doing, for tests
// that cannot look into the window: its state, frames, and whether the picture varies.
function pictureVaries() {
  const v = $('screen');
  if (!v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = 64; c.height = 36;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0, 64, 36);
  const px = g.getImageData(0, 0, 64, 36).data;
  let lo = 255, hi = 0;
  for (let i = 0; i < px.length; i += 4) { const y = (px[i] + px[i + 1] + px[i + 2]) / 3; lo = Math.min(lo, y); hi = Math.max(hi, y); }
  return hi - lo > 16;
}
if (leaveForPortal || params.get('helper') === '1') {
  setInterval(() => {
    const report = { page: 'viewer', href: location.href, device, session: stats.session || null, state: stats.state,
      status: stats.status, frames: stats.frames, varied: pictureVaries(), input: !!(stats.input && stats.input.open) };
    fetch('/api/test/viewer-report', { method: 'POST', body: JSON.stringify(report) }).catch(() => {});
  }, 1000);
}
</script>
<div id="remote-panel">
  <h4>remote control</h4>
  <div class="row">
    <span>input: <b id="input-state">-</b></span>
    <textarea id="paste-text" rows="2" cols="40" placeholder="text to paste on the PC"></textarea>
    <button id="paste">paste</button>
  </div>
  <div>PC clipboard: <pre id="clipboard-text">-</pre><img id="clipboard-image" alt="" hidden></div>
</div>
<script>
// The screen as a remote control: pointer, buttons, wheel and keys over the video surface go to
// the "input" channel (positions as fractions 0..1 of the picture). The paste box puts its text
// on the PC's clipboard and presses Ctrl+V there; Ctrl+V typed on the surface does the same. The
// PC's clipboard is shown as it changes (texts, and PNG images sent in flagged pieces).
function remoteInput(ch) {
  const rstats = window.viewerStats.input = { open: false, sent: 0 };
  const send = (m) => { if (ch.readyState === 'open') { ch.send(JSON.stringify(m)); rstats.sent++; } };
  const surfaces = [$('screen'), $('canvas')];
  // The picture's own box inside the element (a <video> letterboxes to keep its aspect).
  function position(el, e) {
    const r = el.getBoundingClientRect();
    const w = el.videoWidth || el.width || r.width, h = el.videoHeight || el.height || r.height;
    const scale = Math.min(r.width / w, r.height / h);
    const pw = w * scale, ph = h * scale;
    const left = r.left + (r.width - pw) / 2, top = r.top + (r.height - ph) / 2;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return { x: clamp((e.clientX - left) / pw), y: clamp((e.clientY - top) / ph) };
  }
  const key = (action, e) => ({ type: 'key', action, code: e.code, key: e.key.length === 1 ? e.key : '',
    meta: e.metaKey, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey });
  const paste = (text) => send({ type: 'paste', text, action: 'down', code: 'KeyV', key: '', meta: false,
    ctrl: true, alt: false, shift: false });
  for (const el of surfaces) {
    el.tabIndex = 0;
    el.addEventListener('contextmenu', (e) => e.preventDefault());
    el.addEventListener('mousemove', (e) => send({ type: 'mouse', action: 'move', ...position(el, e) }));
    el.addEventListener('mousedown', (e) => {
      el.focus();
      e.preventDefault();
      send({ type: 'mouse', action: 'down', button: e.button, ...position(el, e) });
    });
    el.addEventListener('mouseup', (e) => send({ type: 'mouse', action: 'up', button: e.button, ...position(el, e) }));
    el.addEventListener('wheel', (e) => {
      e.preventDefault();
      // The agent takes the browser's pixels; lines and pages are turned into pixels.
      const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
      send({ type: 'wheel', dx: e.deltaX * unit, dy: e.deltaY * unit });
    }, { passive: false });
    el.addEventListener('keydown', (e) => {
      e.preventDefault();
      const text = $('paste-text').value;
      if (e.code === 'KeyV' && (e.ctrlKey || e.metaKey) && text) paste(text);
      else send(key('down', e));
    });
    el.addEventListener('keyup', (e) => { e.preventDefault(); send(key('up', e)); });
  }
  $('paste').onclick = () => {
    const text = $('paste-text').value;
    if (!text) return;
    send({ type: 'key', action: 'down', code: 'ControlLeft', key: '', meta: false, ctrl: true, alt: false, shift: false });
    paste(text);
    send({ type: 'key', action: 'up', code: 'ControlLeft', key: '', meta: false, ctrl: false, alt: false, shift: false });
  };
  const opened = () => { rstats.open = true; $('input-state').textContent = 'open'; };
  ch.onopen = opened;
  ch.onclose = () => { rstats.open = false; $('input-state').textContent = 'closed'; };
  if (ch.readyState === 'open') opened();
}

function clipboardView(ch) {
  const cstats = window.viewerStats.clipboard = { texts: [], images: [] };
  let parts = [];
  ch.binaryType = 'arraybuffer';
  const onText = ch.onmessage;
  ch.onmessage = (m) => {
    if (typeof m.data === 'string') {
      onText(m);
      let j;
      try { j = JSON.parse(m.data); } catch { return; }
      if (j.t === 'clipboard' && typeof j.text === 'string') {
        cstats.texts.push(j.text);
        $('clipboard-text').textContent = j.text;
      }
      return;
    }
    const b = new Uint8Array(m.data);
    if (b.length === 0) return;
    parts.push(b.subarray(1));
    if (b[0] !== 1) return;
    const blob = new Blob(parts, { type: 'image/png' });
    parts = [];
    cstats.images.push(blob.size);
    const img = $('clipboard-image');
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    img.hidden = false;
  };
}
</script>
<div id="files-panel">
  <h4>files</h4>
  <div class="row">
    <input id="files-path" size="60" placeholder="folder (empty: home)">
    <button id="files-list">list</button>
    <button id="files-up">up</button>
  </div>
  <div>totals: <span id="files-totals">-</span></div>
  <table id="files-entries"></table>
  <div>download: <span id="files-progress">-</span></div>
  <div class="row">
    <input id="files-upload-input" type="file">
    <button id="files-upload">upload here</button>
  </div>
  <div>upload: <span id="files-upload-progress">-</span></div>
</div>
<script>
// The file panel on the "files" channel: a folder's listing with its totals, the download of
// a file, or of a folder as zip, with progress (each chunk's and the whole file's SHA-256 are
// checked before the browser saves it), and resumable uploads into the listed folder.
function filesPanel(ch) {
  const fstats = window.viewerStats.files = { open: false, listing: null, totals: null, downloads: [] };
  let current = null, dl = null, listingParts = null;
  ch.binaryType = 'arraybuffer';
  const send = (m) => { if (ch.readyState === 'open') ch.send(JSON.stringify(m)); };
  const join = (dir, name) => (dir.endsWith('/') ? dir : dir + '/') + name;
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
  // Sizes as the agent writes them: below 1024 in bytes, else one decimal of KB, MB, GB or TB.
  function size(n) {
    if (n < 1024) return n + ' B';
    let v = n / 1024, unit = 0;
    while (v >= 1024 && unit < 3) { v /= 1024; unit++; }
    return v.toFixed(1) + ' ' + ['KB', 'MB', 'GB', 'TB'][unit];
  }
  const percent = (at, total) => (total ? Math.floor(100 * at / total) : 100) + '%';
  function list(path) { send({ t: 'ls', path }); send({ t: 'stat', path }); }
  function progress(text) { $('files-progress').textContent = text; }
  function render(ls) {
    fstats.listing = ls;
    current = ls;
    $('files-path').value = ls.path || '';
    const table = $('files-entries');
    table.replaceChildren();
    if (ls.error) { const tr = table.insertRow(); tr.insertCell().textContent = ls.error; return; }
    for (const e of ls.entries) {
      const tr = table.insertRow();
      tr.className = e.dir ? 'files-dir' : 'files-file';
      const name = tr.insertCell();
      if (e.dir) {
        const a = document.createElement('a');
        a.href = '#';
        a.textContent = e.name + '/';
        a.onclick = (ev) => { ev.preventDefault(); list(join(ls.path, e.name)); };
        name.appendChild(a);
      } else {
        name.textContent = e.name;
      }
      tr.insertCell().textContent = e.dir ? '' : size(e.size);
      const b = document.createElement('button');
      b.textContent = e.dir ? 'download as zip' : 'download';
      b.dataset.name = e.name;
      b.onclick = () => download(join(ls.path, e.name));
      tr.insertCell().appendChild(b);
    }
  }
  function download(path) {
    dl = { id: 'dl-' + Date.now(), path, parts: [], received: 0, size: 0, name: null, chunk: null, problems: [] };
    fstats.downloads.push({ path, state: 'requested' });
    progress('requested');
    send({ t: 'download', path, id: dl.id, protocol: 2 });
  }
  async function finish(done) {
    const rec = fstats.downloads[fstats.downloads.length - 1];
    const blob = new Blob(dl.parts);
    const digest = hex(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
    if (digest !== done.sha256) dl.problems.push('whole-file digest differs');
    Object.assign(rec, { state: dl.problems.length ? 'failed' : 'done', name: dl.name, size: dl.received, sha256: digest, problems: dl.problems });
    progress(rec.state + ': ' + dl.name + ' (' + size(dl.received) + ')');
    if (rec.state !== 'done') return;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = dl.name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }
  async function onChunk(data) {
    const bytes = new Uint8Array(data);
    const payload = bytes.subarray(1);
    const want = dl.chunk;
    dl.chunk = null;
    if (!want) dl.problems.push('a frame without its header');
    else if (hex(await crypto.subtle.digest('SHA-256', payload)) !== want.sha256) dl.problems.push('chunk digest differs at ' + want.offset);
    dl.parts.push(payload);
    dl.received += payload.length;
    progress(dl.name + ': ' + size(dl.received) + ' of ' + size(dl.size) + ' (' + percent(dl.received, dl.size) + ')');
  }
  // Messages are handled one after another, in order, although the digests are awaited.
  let queue = Promise.resolve();
  ch.onmessage = (m) => { queue = queue.then(() => onMessage(m.data)).catch(note); };
  async function onMessage(data) {
    if (typeof data !== 'string') { if (dl) await onChunk(data); return; }
    const m = JSON.parse(data);
    if (m.t === 'ls-result') {
      // A listing too large for one message comes in parts, each but the last marked "more".
      if (listingParts) m.entries = listingParts.entries.concat(m.entries);
      const parts = listingParts ? listingParts.parts + 1 : 1;
      listingParts = m.more ? { entries: m.entries, parts } : null;
      if (!m.more) { fstats.listingParts = parts; render(m); }
    }
    else if (m.t === 'stat-result') {
      fstats.totals = m;
      $('files-totals').textContent = m.error ? m.error : `${m.files} files, ${m.dirs} folders, ${size(m.bytes)}${m.capped ? ' (capped)' : ''}`;
      if (up && up.stopping) { up.stopping = false; lastUpload().state = 'stopped'; }
    } else if (typeof m.t === 'string' && m.t.startsWith('upload-')) onUploadMessage(m);
    else if (!dl || m.id !== dl.id) return;
    else if (m.t === 'download-zipping') progress('zipping ' + dl.path);
    else if (m.t === 'download-begin') { dl.name = m.name; dl.size = m.size; progress(m.name + ': 0 B of ' + size(m.size)); }
    else if (m.t === 'download-chunk') dl.chunk = m;
    else if (m.t === 'download-done') await finish(m);
    else if (m.t === 'download-error') {
      Object.assign(fstats.downloads[fstats.downloads.length - 1], { state: 'error', error: m.error });
      progress('error: ' + m.error);
    }
  }
  // Uploads into the listed folder in checksummed chunks. The id is kept per file and folder in
  // local storage, so that after a reload the same file resumes where the agent's checkpoint is.
  // ?uploadStopAt=N stops sending after N bytes (tests interrupt an upload with it).
  // A chunk of at most 1 MiB, with its 41-byte header within one message the agent takes.
  const uploadChunk = () => Math.min(1 << 20, (pc && pc.sctp ? pc.sctp.maxMessageSize : 65536) - 41);
  const LEASE_RETRIES = 30;    // the old session's close may reach the agent after the resume
  const stopAt = Number(new URLSearchParams(location.search).get('uploadStopAt') || 0);
  fstats.uploads = [];
  let up = null;
  const lastUpload = () => fstats.uploads[fstats.uploads.length - 1];
  function uploadProgress(text) { $('files-upload-progress').textContent = text; }
  async function upload() {
    const file = $('files-upload-input').files[0];
    if (!file || up) return;
    const dir = current ? current.path : '';
    const key = 'vemto-upload:' + [dir, file.name, file.size, file.lastModified].join('|');
    up = { key, file, dir, buf: null, sha256: null, pump: 0, retries: 0, stopping: false };
    up.buf = new Uint8Array(await file.arrayBuffer());
    up.sha256 = hex(await crypto.subtle.digest('SHA-256', up.buf));
    // The agent names a new upload; its id, kept here, resumes it after a reload.
    const resume = localStorage.getItem(key) !== null;
    up.id = resume ? localStorage.getItem(key) : null;
    fstats.uploads.push({ id: up.id, name: file.name, size: file.size, state: 'requested', resumed: resume, start: null, nacks: 0, chunk: 0 });
    uploadProgress('requested ' + file.name);
    begin();
  }
  function begin() {
    const m = { t: 'upload-begin', name: up.file.name, dir: up.dir, size: up.file.size, protocol: 2, sha256: up.sha256, resume: true };
    if (up.id) m.id = up.id;
    send(m);
  }
  function waitDrain() {
    return new Promise((resolve) => {
      ch.bufferedAmountLowThreshold = 1 << 20;
      ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; resolve(); };
    });
  }
  async function pump(from) {
    const mine = ++up.pump, u = up, rec = lastUpload();
    let at = from;
    while (up === u && u.pump === mine && ch.readyState === 'open') {
      if (stopAt && at >= stopAt) { u.stopping = true; send({ t: 'stat', path: '' }); return; }
      if (ch.bufferedAmount > (4 << 20)) { await waitDrain(); continue; }
      const n = Math.min(uploadChunk(), u.buf.length - at, stopAt ? stopAt - at : Infinity);
      rec.chunk = Math.max(rec.chunk, n);
      const payload = u.buf.subarray(at, at + n);
      const last = at + n === u.buf.length;
      const chunk = new Uint8Array(41 + n);
      chunk[0] = 0x80 | (last ? 1 : 0);
      new DataView(chunk.buffer).setBigUint64(1, BigInt(at));
      chunk.set(new Uint8Array(await crypto.subtle.digest('SHA-256', payload)), 9);
      chunk.set(payload, 41);
      if (up !== u || u.pump !== mine) return;
      ch.send(chunk);
      at += n;
      rec.sent = at;
      uploadProgress(u.file.name + ': ' + size(at) + ' of ' + size(u.buf.length) + ' (' + percent(at, u.buf.length) + ')');
      if (last) return;
    }
  }
  function onUploadMessage(m) {
    if (!up) return;
    const rec = lastUpload();
    if (m.t === 'upload-ready' && rec.state === 'requested') {
      up.id = rec.id = m.id;
      localStorage.setItem(up.key, up.id);
    }
    if (m.id !== up.id && up.id !== null) return;
    if (m.t === 'upload-ready') {
      rec.path = m.path;
      rec.start = m.offset;
      rec.state = 'sending';
      pump(m.offset);
    } else if (m.t === 'upload-nack') {
      rec.nacks++;
      pump(m.offset);
    } else if (m.t === 'upload-exists') {
      Object.assign(rec, { state: 'exists' });
      uploadProgress(m.name + ' already exists there');
      up = null;
    } else if (m.t === 'upload-done' && !m.ok && String(m.error).startsWith('upload is already leased') && up.retries++ < LEASE_RETRIES) {
      setTimeout(begin, 1000);
    } else if (m.t === 'upload-done') {
      if (m.ok) {
        Object.assign(rec, { state: 'done', bytes: m.bytes, sha256: m.sha256, path: m.path });
        localStorage.removeItem(up.key);
        uploadProgress('done: ' + m.name + ' (' + size(m.bytes) + ') → ' + m.path);
      } else {
        Object.assign(rec, { state: 'error', error: m.error });
        uploadProgress('error: ' + m.error);
      }
      up = null;
    }
  }
  $('files-upload').onclick = () => { upload().catch(note); };
  $('files-list').onclick = () => list($('files-path').value);
  $('files-up').onclick = () => { if (current && current.parent !== null) list(current.parent); };
  ch.onopen = () => { fstats.open = true; list(''); };
  if (ch.readyState === 'open') ch.onopen();
}
</script>
</body>
</html>
)PAGE";
    return PAGE.substr(1);
}

}  // namespace zr::testing
