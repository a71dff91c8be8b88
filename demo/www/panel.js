// The demo panel: opens the gateway's secure session, checks the server
// hello against the device key pinned in settings.json, attaches
// to a handset and draws it as a panel does: the active page at the
// handset's declared resolution, scaled to the window, with frames, overlay
// pages and popups. When the gateway goes away it connects again by itself
// and verifies the new hello before it sends anything sealed.
//
// The cryptography is the noble libraries' (vendor/noble.js), not
// WebCrypto: a tablet opening the page by the device's LAN address over
// plain HTTP is no secure context, and there the browser has no
// crypto.subtle. Only its random source, which every context has, is used.
import { ed25519, gcm, hkdf, sha256, x25519 } from "./vendor/noble.js";

const LABEL = "PM-WSv1";
const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

function b64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function unb64(text, length) {
  if (typeof text !== "string") throw new Error("expected Base64 text");
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  if (length !== undefined && bytes.length !== length) throw new Error(`expected ${length} bytes`);
  return bytes;
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

class Refused extends Error {}

// Ed25519 as RFC 8032 has it (no non-canonical encodings); a key or
// signature that is no valid encoding does not verify.
function verifies(signature, message, publicKey) {
  try {
    return ed25519.verify(signature, message, publicKey, { zip215: false });
  } catch {
    return false;
  }
}

// One open session: sequence numbers and the two direction keys.
class SecureSession {
  constructor(c2s, s2c, identity) {
    this.c2s = c2s;
    this.s2c = s2c;
    this.identity = identity;
    this.txSeq = 0;
    this.rxSeq = 0;
  }

  // A fresh ephemeral key and nonce, and the client_hello text.
  static async hello() {
    const privateKey = x25519.utils.randomSecretKey();
    const cPub = x25519.getPublicKey(privateKey);
    const nonceC = crypto.getRandomValues(new Uint8Array(16));
    const text = JSON.stringify({ type: "client_hello", c_pub: b64(cPub), nonceC: b64(nonceC) });
    return { privateKey, cPub, nonceC, text };
  }

  // Verifies the server hello with the pinned key, then derives the keys.
  static async accept(hello, text, deviceKey) {
    const sh = JSON.parse(text);
    if (sh.type !== "server_hello") throw new Refused("the first message is not a server hello");
    const nonceS = unb64(sh.nonceS, 16);
    const sPub = unb64(sh.s_pub, 32);
    const signature = unb64(sh.sigDevice, 64);
    const doc = sh.identity;
    const isObject = doc !== null && typeof doc === "object" && !Array.isArray(doc);
    const identifier = isObject && typeof doc.device_id === "string" ? doc.device_id : "";
    const id = utf8.encode(identifier);
    const transcript = concat(utf8.encode(LABEL), hello.nonceC, nonceS, hello.cPub, sPub, id);
    if (!verifies(signature, transcript, deviceKey)) {
      throw new Refused("the gateway's signature does not verify against the pinned device key");
    }
    // Throws for a low-order server key (an all-zero secret).
    const shared = x25519.getSharedSecret(hello.privateKey, sPub);
    const salt = concat(hello.nonceC, nonceS);
    const key = (direction) => hkdf(sha256, shared, salt, utf8.encode(`${LABEL}|${direction}|${identifier}`), 32);
    return new SecureSession(key("client->server"), key("server->client"), doc);
  }

  async seal(type, text) {
    const seq = ++this.txSeq;
    const aad = utf8.encode(`{"seq":${seq},"t":${JSON.stringify(type)},"v":1}`);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = gcm(this.c2s, iv, aad).encrypt(utf8.encode(text));
    return JSON.stringify({ aad: b64(aad), ct: b64(ct), iv: b64(iv), seq, v: 1 });
  }

  // The message type and text of the next envelope; throws when it is not
  // the next number or does not open.
  async open(text) {
    const env = JSON.parse(text);
    if (env.seq !== this.rxSeq + 1) throw new Error(`envelope ${env.seq} after ${this.rxSeq}`);
    const aadBytes = unb64(env.aad);
    const aad = JSON.parse(strictUtf8.decode(aadBytes));
    if (aad.seq !== env.seq) throw new Error("additional data names another number");
    const plain = gcm(this.s2c, unb64(env.iv, 12), aadBytes).decrypt(unb64(env.ct));
    this.rxSeq = env.seq;
    return { type: aad.t, text: strictUtf8.decode(plain) };
  }
}

// ---- the connection --------------------------------------------------------

const $ = (id) => document.getElementById(id);
const FIRST_RETRY_MS = 500;
const MAX_RETRY_MS = 8000;

let settings = null;
let deviceKey = null;
let conn = null;      // the current connection; a new one for every attempt
let retries = 0;      // attempts since the last verified session
let refused = false;  // a gateway that failed the pinned key is not tried again

function setState(state, text) {
  $("status").dataset.state = state;
  $("session-state").textContent = text || state;
  $("screen").dataset.online = String(state === "verified");
}

function showCounts() {
  $("sealed-in").textContent = conn ? conn.sealedIn : 0;
  $("sealed-out").textContent = conn ? conn.sealedOut : 0;
}

async function start() {
  settings = await (await fetch("settings.json", { cache: "no-store" })).json();
  deviceKey = unb64(settings.devicePublicKey, 32);
  // The window, or the status line above the screen, changes the room left.
  new ResizeObserver(fit).observe($("stage"));
  // On a narrow screen the status line shows its details on demand.
  $("status-more").onclick = () => {
    const open = $("status").dataset.open !== "true";
    $("status").dataset.open = String(open);
    $("status-more").setAttribute("aria-expanded", String(open));
    $("status-more").textContent = open ? "less" : "details";
  };
  window.addEventListener("hashchange", followHash);
  connect();
}

function connect() {
  const c = { ws: null, session: null, hello: null, outbox: Promise.resolve(), inbox: Promise.resolve(),
    pending: [], sealedIn: 0, sealedOut: 0, closed: false };
  conn = c;
  showCounts();
  showSynced();
  setState(retries ? "reconnecting" : "connecting", retries ? `connecting again (attempt ${retries + 1})` : "connecting");
  SecureSession.hello().then((hello) => {
    if (conn !== c) return;
    c.hello = hello;
    const ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}${settings.wsPath}`);
    c.ws = ws;
    ws.onopen = () => ws.send(hello.text);
    ws.onmessage = (ev) => {
      c.inbox = c.inbox.then(() => receive(c, ev.data)).catch((e) => console.warn("dropped a message", e));
    };
    ws.onclose = () => closed(c);
  }).catch((e) => {
    setState("closed", "could not start a session: " + e.message);
  });
}

// Every frame after the first opens under the session; the first must be a
// server hello signed by the pinned key, or nothing sealed is ever sent.
async function receive(c, data) {
  if (conn !== c || c.closed) return;
  if (!c.session) {
    try {
      c.session = await SecureSession.accept(c.hello, data, deviceKey);
    } catch (e) {
      refuse(c, e);
      return;
    }
    retries = 0;
    const id = c.session.identity && c.session.identity.device_id;
    $("gateway").textContent = `gateway ${typeof id === "string" ? id : "(no device id)"}`;
    setState("verified");
    request({ method: "GET", path: "/api/v1/space/query-handsets" });
    return;
  }
  const { type, text } = await c.session.open(data);
  c.sealedIn++;
  showCounts();
  handle(type, JSON.parse(text));
}

function closed(c) {
  if (conn !== c || c.closed) return;
  c.closed = true;
  showSynced();
  if (refused) return;
  // Back-off: 0.5 s, 1 s, 2 s, ... up to 8 s while the gateway stays away.
  const delay = Math.min(FIRST_RETRY_MS * 2 ** retries, MAX_RETRY_MS);
  retries++;
  setState("reconnecting", `connection lost: connecting again in ${(delay / 1000).toFixed(1)} s`);
  setTimeout(connect, delay);
}

function refuse(c, e) {
  refused = true;
  c.closed = true;
  c.ws.close();
  setState("refused");
  const refusal = $("refusal");
  refusal.textContent = `Refused the gateway: ${e instanceof Refused ? e.message : "its server hello is malformed"}. ` +
    "Nothing was sent sealed.";
  refusal.hidden = false;
}

function send(type, obj) {
  const c = conn;
  if (!c || !c.session || c.closed) return false;
  const text = JSON.stringify(obj);
  c.outbox = c.outbox.then(async () => {
    const sealed = await c.session.seal(type, text);
    if (c.closed) return;
    c.ws.send(sealed);
    c.sealedOut++;
    showCounts();
  }).catch((e) => console.warn("send failed", e));
  return true;
}

function request(obj) {
  return send(obj.type || "request", obj);
}

// ---- the handset's state ---------------------------------------------------

let handsetList = [];
let handsetId = null;
let layout = null;   // the attached handset's "handset" object
let pageId = null;   // the page shown; none means the first page
const values = new Map();  // element id -> {property: value}
const known = new Map();   // "id property" -> the last value the gateway sent, as JSON text

// Whether the screen shows the gateway's state as of the last snapshot
// asked for: what a tap acts on.
function showSynced() {
  const c = conn;
  $("screen").dataset.synced = String(Boolean(c && c.session && !c.closed && c.pending.length === 0 && layout));
}

function askSnapshot(kind) {
  if (!request({ method: "POST", path: "/api/v1/set-handset", body: { handset_id: handsetId } })) return;
  conn.pending.push(kind);
  showSynced();
  // Replies come in order: the pong closes the snapshot's replies.
  request({ type: "ping" });
}

// Attaching starts from nothing: a restarted gateway has a fresh state and
// maybe a new project, so the layout is asked for again too.
function attach(id) {
  handsetId = id;
  layout = null;
  pageId = null;
  values.clear();
  known.clear();
  if (location.hash.slice(1) !== id) history.replaceState(null, "", "#" + id);
  showHandsets();
  render();
  request({ method: "GET", path: "/api/v1/space/layout/" + id });
  askSnapshot("attach");
}

// A new address on the open page (#hs-kitchen) picks that handset, at once
// or, while the gateway is away, when the session is back; one naming no
// handset gives way to the one shown.
function followHash() {
  const id = location.hash.slice(1);
  if (id === handsetId) return;
  if (!handsetList.some((h) => h.id === id)) {
    if (handsetId) history.replaceState(null, "", "#" + handsetId);
  } else if (conn && conn.session && !conn.closed) {
    attach(id);
  } else {
    handsetId = id;
  }
}

function gesture(el, name, value) {
  const body = { handset_id: handsetId, view_id: el.id, view_name: el.name || "", gesture: name };
  if (value !== undefined) body.values = [value];
  if (!request({ method: "POST", path: "/api/v1/event", body })) return;
  if (el.type === "advancedbutton") applyFrameProps(el);
  // The gateway tells only the other panels what a gesture changed; this
  // panel reads it back from a fresh snapshot.
  askSnapshot("refresh");
}

// A frame opened again, or hidden again, leaves the gateway's stored state
// as it was, so a snapshot cannot show it: the page applies an advanced
// button's frame props itself.
function applyFrameProps(el) {
  const p = el.props || {};
  if (p.hideFrameId) setValue(p.hideFrameId, "hidden", true, false);
  if (p.openFrameId) {
    const frame = findElement(p.openFrameId);
    const overlay = frame && frame.props && frame.props.overlay_page_id;
    if (overlay && displayType(frame) !== "hiddenType") setValue(p.openFrameId, "overlay_page_id", overlay, true);
  }
  const link = p.linkToSaveData;
  if (link && link.targetId && link.frameId) {
    const overlay = overlays().find((o) => o.name === link.targetId || o.id === link.targetId);
    if (overlay) setValue(link.frameId, "overlay_page_id", overlay.id, true);
  }
  render();
}

// A frame given an overlay opens, except in the attach snapshot, where its
// stored "hidden" says whether it shows.
function setValue(id, property, value, opens) {
  const v = values.get(id) || {};
  v[property] = value;
  if (property === "overlay_page_id" && opens) v.hidden = false;
  values.set(id, v);
}

function applyDeltas(msg) {
  if (msg.handset_id !== handsetId || !Array.isArray(msg.deltas)) return;
  const kind = conn.pending[0] || "live";
  for (const c of msg.deltas) {
    if (!c || typeof c.view_id !== "string" || typeof c.property_name !== "string") continue;
    const key = c.view_id + " " + c.property_name;
    const text = JSON.stringify(c.new_value);
    // A refresh applies only what changed since the gateway last said so.
    if (kind === "refresh" && known.get(key) === text) continue;
    known.set(key, text);
    setValue(c.view_id, c.property_name, c.new_value, kind !== "attach");
  }
  render();
}

function handle(type, msg) {
  if (!msg || typeof msg !== "object") return;
  switch (msg.type) {
    case "handset_collection_message": {
      handsetList = (Array.isArray(msg.handsets) ? msg.handsets : []).filter((h) => h && typeof h.id === "string");
      const wanted = handsetId || location.hash.slice(1);
      const target = handsetList.find((h) => h.id === wanted) || handsetList[0];
      if (target) attach(target.id);
      else showHandsets();
      break;
    }
    case "handset_delta_message":
      applyDeltas(msg);
      break;
    case "handset_navigation_message":
      if (msg.handset_id === handsetId && msg.navigation_action && typeof msg.navigation_action.page_id === "string") {
        pageId = msg.navigation_action.page_id;
        render();
      }
      break;
    case "brain_status_color_msg":
      $("brain").textContent = `brain ${msg.status}: ${msg.reason}`;
      break;
    case "pong":
      conn.pending.shift();
      showSynced();
      break;
    default:
      if (msg.handset && typeof msg.handset === "object" && msg.handset.handset_id === handsetId) {
        layout = msg.handset;
        render();
        showSynced();
      } else {
        console.info("unhandled", type, msg);
      }
  }
}

// ---- drawing ---------------------------------------------------------------

const DEFAULT_SIZE = { width: 1024, height: 600 };
const MAX_DEPTH = 4;  // frames inside overlays inside frames ...

function number(v, fallback) {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function list(v) {
  return Array.isArray(v) ? v.filter((e) => e && typeof e === "object") : [];
}

function pages() {
  return list(layout && layout.elements).filter((e) => e.type === "page");
}

function overlays() {
  return list(layout && layout.overlayPages);
}

function findElement(id, elements = [...pages(), ...overlays()]) {
  for (const el of elements) {
    if (el.id === id && el.type !== "page") return el;
    const found = findElement(id, list(el.elements));
    if (found) return found;
  }
  return null;
}

function displayType(el) {
  const fp = el.frameProps;
  return fp && typeof fp === "object" && typeof fp.displayType === "string" ? fp.displayType : "";
}

function showHandsets() {
  const nav = $("handsets");
  nav.replaceChildren(...handsetList.map((h) => {
    const b = document.createElement("button");
    b.textContent = typeof h.name === "string" ? h.name : h.id;
    b.title = typeof h.description === "string" ? h.description : "";
    b.setAttribute("aria-current", String(h.id === handsetId));
    b.onclick = () => { if (conn && conn.session) attach(h.id); };
    return b;
  }));
}

function screenSize() {
  return {
    width: Math.max(1, number(layout && layout.width, DEFAULT_SIZE.width)),
    height: Math.max(1, number(layout && layout.height, DEFAULT_SIZE.height)),
  };
}

// The whole screen at its declared size, scaled to fit the stage, centred.
function fit() {
  const screen = $("screen");
  if (!layout) return;
  const { width, height } = screenSize();
  const stage = $("stage");
  const scale = Math.min(stage.clientWidth / width, stage.clientHeight / height);
  if (!(scale > 0)) return;
  screen.style.transform = `scale(${scale})`;
  screen.style.left = `${Math.floor((stage.clientWidth - width * scale) / 2)}px`;
  screen.dataset.scale = String(scale);
}

function render() {
  const screen = $("screen");
  if (!layout) {
    screen.hidden = true;
    screen.replaceChildren();
    return;
  }
  const { width, height } = screenSize();
  screen.style.width = `${width}px`;
  screen.style.height = `${height}px`;
  const all = pages();
  const page = all.find((p) => p.id === pageId) || all[0];
  screen.dataset.page = page ? page.id : "";
  screen.setAttribute("aria-label", `${typeof layout.name === "string" ? layout.name : handsetId}: ` +
    `${page && typeof page.name === "string" ? page.name : "no page"}`);
  const popups = [];
  screen.replaceChildren(...drawList(page ? list(page.elements) : [], popups, 0));
  // Popups come last, each over a backdrop that closes it when tapped.
  for (const { el, node } of popups) {
    if (node.dataset.shown === "true") {
      const backdrop = document.createElement("div");
      backdrop.className = "backdrop";
      backdrop.dataset.for = el.id;
      backdrop.onclick = () => {
        setValue(el.id, "hidden", true, false);
        gesture(el, "backdrop_tap");
        render();
      };
      screen.append(backdrop);
    }
    screen.append(node);
  }
  screen.hidden = false;
  fit();
}

function drawList(elements, popups, depth) {
  const nodes = [];
  for (const el of elements) {
    const node = drawElement(el, popups, depth);
    if (el.type === "frame" && displayType(el) === "popupType" && depth === 0) popups.push({ el, node });
    else nodes.push(node);
  }
  return nodes;
}

function place(node, el) {
  node.style.left = `${number(el.x, 0)}px`;
  node.style.top = `${number(el.y, 0)}px`;
  node.style.width = `${Math.max(0, number(el.width, 0))}px`;
  node.style.height = `${Math.max(0, number(el.height, 0))}px`;
}

// Only images of this origin: a project names files, not other sites.
function safeSrc(src) {
  if (typeof src !== "string" || src === "") return "";
  try {
    const url = new URL(src, location.href);
    return url.origin === location.origin ? url.href : "";
  } catch (e) {
    return "";
  }
}

function label(text) {
  const span = document.createElement("span");
  span.textContent = text;
  return span;
}

function drawElement(el, popups, depth) {
  const v = values.get(el.id) || {};
  const p = el.props && typeof el.props === "object" ? el.props : {};
  const name = typeof el.name === "string" ? el.name : "";
  const text = String(v.text ?? p.text ?? name);
  let node;
  switch (el.type) {
    case "button":
    case "advancedbutton": {
      node = document.createElement("button");
      node.type = "button";
      node.textContent = text;
      node.dataset.uiState = String(v.uiState ?? p.uiState ?? "default").toLowerCase();
      node.onclick = () => gesture(el, "tap");
      break;
    }
    case "slider": {
      node = document.createElement("label");
      const input = document.createElement("input");
      input.type = "range";
      input.min = number(p.min, 0);
      input.max = number(p.max, 100);
      input.value = number(Number(v.value), Number(input.min));
      input.onchange = () => gesture(el, "value_changed", Number(input.value));
      const caption = document.createElement("span");
      caption.className = "caption";
      caption.append(label(name), label(v.value === undefined ? "" : String(v.value)));
      node.append(caption, input);
      break;
    }
    case "gauge": {
      node = document.createElement("div");
      const min = number(p.min, 0);
      const max = number(p.max, 100);
      const value = number(Number(v.value), min);
      const bar = document.createElement("div");
      bar.className = "bar";
      const fill = document.createElement("div");
      fill.className = "fill";
      fill.style.width = `${max > min ? Math.max(0, Math.min(1, (value - min) / (max - min))) * 100 : 0}%`;
      bar.append(fill);
      const caption = document.createElement("span");
      caption.className = "caption";
      caption.append(label(name), label(v.value === undefined ? "–" : String(v.value)));
      node.append(caption, bar);
      break;
    }
    case "text":
      node = document.createElement("p");
      node.textContent = text;
      break;
    case "image": {
      node = document.createElement("div");
      const img = document.createElement("img");
      img.src = safeSrc(p.src);
      img.alt = name;
      node.append(img);
      break;
    }
    case "frame":
      node = drawFrame(el, v, popups, depth);
      break;
    default:
      node = document.createElement("div");
      node.classList.add("other");
      node.textContent = `${el.type} ${name || el.id}`;
  }
  node.classList.add("el", typeof el.type === "string" && /^[A-Za-z][\w-]*$/.test(el.type) ? el.type : "other");
  node.dataset.id = el.id;
  place(node, el);
  if (v.hidden === true && el.type !== "frame") node.hidden = true;
  // Colours through the style object: a value that is no colour is ignored.
  if (v.backgroundColor !== undefined) node.style.backgroundColor = String(v.backgroundColor);
  if (v.fontColor !== undefined) node.style.color = String(v.fontColor);
  if (el.type !== "frame" && el.type !== "page" && depth < MAX_DEPTH) {
    for (const child of drawList(list(el.elements), popups, depth + 1)) node.append(child);
  }
  return node;
}

// An embedded frame shows its overlay page (the stored one, else its
// default); a popup or hidden frame only once something put an overlay page
// in it, and none while it is hidden.
function drawFrame(el, v, popups, depth) {
  const node = document.createElement("section");
  const display = displayType(el);
  node.dataset.display = display || "embeddedType";
  const p = el.props && typeof el.props === "object" ? el.props : {};
  const embedded = display !== "popupType" && display !== "hiddenType";
  // A stored overlay wins, a cleared one (null) included.
  const overlayId = "overlay_page_id" in v ? v.overlay_page_id : embedded ? p.overlay_page_id : null;
  const overlay = typeof overlayId === "string" ? overlays().find((o) => o.id === overlayId) : undefined;
  const shown = Boolean(overlay) && v.hidden !== true;
  node.dataset.shown = String(shown);
  node.dataset.overlay = shown ? overlay.id : "";
  if (!shown) {
    if (!embedded) node.hidden = true;
  } else if (depth < MAX_DEPTH) {
    node.append(...drawList(list(overlay.elements), popups, depth + 1));
  }
  return node;
}

start().catch((e) => {
  setState("closed", "could not start: " + e.message);
  console.error(e);
});
