"use strict";
// The demo panel: opens the gateway's secure session with WebCrypto, checks
// the server hello against the device key pinned in settings.json, lists the
// handsets, attaches to one and keeps its current page live.

const LABEL = "PM-WSv1";
const subtle = crypto.subtle;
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
    const pair = await subtle.generateKey({ name: "X25519" }, true, ["deriveBits"]);
    const cPub = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
    const nonceC = crypto.getRandomValues(new Uint8Array(16));
    const text = JSON.stringify({ type: "client_hello", c_pub: b64(cPub), nonceC: b64(nonceC) });
    return { privateKey: pair.privateKey, cPub, nonceC, text };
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
    if (!(await subtle.verify({ name: "Ed25519" }, deviceKey, signature, transcript))) {
      throw new Refused("the gateway's signature does not verify against the pinned device key");
    }
    const serverKey = await subtle.importKey("raw", sPub, { name: "X25519" }, false, []);
    const shared = await subtle.deriveBits({ name: "X25519", public: serverKey }, hello.privateKey, 256);
    const prk = await subtle.importKey("raw", shared, "HKDF", false, ["deriveBits"]);
    const salt = concat(hello.nonceC, nonceS);
    const key = async (direction, usage) => {
      const info = utf8.encode(`${LABEL}|${direction}|${identifier}`);
      const bits = await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt, info }, prk, 256);
      return subtle.importKey("raw", bits, "AES-GCM", false, [usage]);
    };
    return new SecureSession(await key("client->server", "encrypt"), await key("server->client", "decrypt"), doc);
  }

  async seal(type, text) {
    const seq = ++this.txSeq;
    const aad = utf8.encode(`{"seq":${seq},"t":${JSON.stringify(type)},"v":1}`);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ct = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: aad }, this.c2s, utf8.encode(text));
    return JSON.stringify({ aad: b64(aad), ct: b64(new Uint8Array(ct)), iv: b64(iv), seq, v: 1 });
  }

  // The message type and text of the next envelope; throws when it is not
  // the next number or does not open.
  async open(text) {
    const env = JSON.parse(text);
    if (env.seq !== this.rxSeq + 1) throw new Error(`envelope ${env.seq} after ${this.rxSeq}`);
    const aadBytes = unb64(env.aad);
    const aad = JSON.parse(strictUtf8.decode(aadBytes));
    if (aad.seq !== env.seq) throw new Error("additional data names another number");
    const plain = await subtle.decrypt({ name: "AES-GCM", iv: unb64(env.iv, 12), additionalData: aadBytes },
      this.s2c, unb64(env.ct));
    this.rxSeq = env.seq;
    return { type: aad.t, text: strictUtf8.decode(plain) };
  }
}

// ---- the page ------------------------------------------------------------

const $ = (id) => document.getElementById(id);
const stats = { sealedIn: 0, sealedOut: 0 };

function setState(state, text) {
  $("status").dataset.state = state;
  $("session-state").textContent = text || state;
}

function showCounts() {
  $("sealed-in").textContent = stats.sealedIn;
  $("sealed-out").textContent = stats.sealedOut;
}

let ws = null;
let session = null;
let outbox = Promise.resolve();  // sealing is asynchronous; numbers go out in order
let inbox = Promise.resolve();

let handsetList = [];
let handsetId = null;
let layout = null;   // the attached handset's "handset" object
let pageId = null;   // the page shown
const values = new Map();  // element id -> {property: value}
const known = new Map();   // "id property" -> the last value the gateway sent, as JSON text
const pending = [];        // "attach" or "refresh" per snapshot asked for, until its pong

function send(type, obj) {
  const text = JSON.stringify(obj);
  outbox = outbox.then(async () => {
    ws.send(await session.seal(type, text));
    stats.sealedOut++;
    showCounts();
  }).catch((e) => console.warn("send failed", e));
}

function request(obj) {
  send(obj.type || "request", obj);
}

function askSnapshot(kind) {
  pending.push(kind);
  request({ method: "POST", path: "/api/v1/set-handset", body: { handset_id: handsetId } });
  // Replies come in order: the pong closes the snapshot's replies.
  request({ type: "ping" });
}

function attach(id) {
  handsetId = id;
  layout = null;
  pageId = null;
  values.clear();
  known.clear();
  showHandsets();
  render();
  request({ method: "GET", path: "/api/v1/space/layout/" + id });
  askSnapshot("attach");
}

function gesture(el, name, value) {
  const body = { handset_id: handsetId, view_id: el.id, view_name: el.name || "", gesture: name };
  if (value !== undefined) body.values = [value];
  request({ method: "POST", path: "/api/v1/event", body });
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
    if (overlay) setValue(p.openFrameId, "overlay_page_id", overlay, true);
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
  const kind = pending[0] || "live";
  for (const c of msg.deltas) {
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
  switch (msg.type) {
    case "handset_collection_message": {
      handsetList = Array.isArray(msg.handsets) ? msg.handsets : [];
      const wanted = location.hash.slice(1);
      const first = handsetList.find((h) => h.id === wanted) || handsetList[0];
      if (!handsetId && first) attach(first.id);
      else showHandsets();
      break;
    }
    case "handset_delta_message":
      applyDeltas(msg);
      break;
    case "handset_navigation_message":
      if (msg.handset_id === handsetId && msg.navigation_action) {
        pageId = msg.navigation_action.page_id;
        render();
      }
      break;
    case "brain_status_color_msg":
      $("brain").textContent = `brain ${msg.status}: ${msg.reason}`;
      break;
    case "pong":
      pending.shift();
      break;
    default:
      if (msg.handset && typeof msg.handset === "object" && msg.handset.handset_id === handsetId) {
        layout = msg.handset;
        render();
      } else {
        console.info("unhandled", type, msg);
      }
  }
}

async function receive(data) {
  if (!session) return;
  const { type, text } = await session.open(data);
  stats.sealedIn++;
  showCounts();
  handle(type, JSON.parse(text));
}

async function start() {
  if (!window.isSecureContext || !subtle) {
    setState("closed", "no WebCrypto here: open the page on http://127.0.0.1 or http://localhost");
    return;
  }
  const settings = await (await fetch("settings.json", { cache: "no-store" })).json();
  const deviceKey = await subtle.importKey("raw", unb64(settings.devicePublicKey, 32), { name: "Ed25519" },
    false, ["verify"]);
  const hello = await SecureSession.hello();
  ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}${settings.wsPath}`);
  ws.onopen = () => ws.send(hello.text);
  ws.onclose = () => {
    if ($("status").dataset.state !== "refused") setState("closed", "closed: reload the page to connect again");
  };
  ws.onmessage = (ev) => {
    inbox = inbox.then(async () => {
      if (session) return receive(ev.data);
      try {
        session = await SecureSession.accept(hello, ev.data, deviceKey);
      } catch (e) {
        refuse(e);
        return;
      }
      const id = session.identity && session.identity.device_id;
      $("gateway").textContent = `gateway ${typeof id === "string" ? id : "(no device id)"}`;
      setState("verified");
      request({ method: "GET", path: "/api/v1/space/query-handsets" });
    }).catch((e) => console.warn("dropped a message", e));
  };
}

function refuse(e) {
  ws.close();
  setState("refused");
  const refusal = $("refusal");
  refusal.textContent = `Refused the gateway: ${e instanceof Refused ? e.message : "its server hello is malformed"}. ` +
    "Nothing was sent sealed.";
  refusal.hidden = false;
}

// ---- rendering -------------------------------------------------------------

function pages() {
  return ((layout && layout.elements) || []).filter((e) => e.type === "page");
}

function overlays() {
  return (layout && layout.overlayPages) || [];
}

function findElement(id) {
  for (const list of [...pages(), ...overlays()].map((p) => p.elements || [])) {
    const found = list.find((e) => e.id === id);
    if (found) return found;
  }
  return null;
}

function showHandsets() {
  const nav = $("handsets");
  nav.replaceChildren(...handsetList.map((h) => {
    const b = document.createElement("button");
    b.textContent = h.name || h.id;
    b.title = h.description || "";
    b.setAttribute("aria-current", String(h.id === handsetId));
    b.onclick = () => attach(h.id);
    return b;
  }));
}

function render() {
  const main = $("handset");
  main.replaceChildren();
  if (!layout) return;
  const page = pages().find((p) => p.id === pageId) || pages()[0];
  const title = document.createElement("h2");
  title.textContent = `${layout.name || handsetId} · ${page ? page.name || page.id : "no page"}`;
  main.append(title, elementList(page ? page.elements : []));
}

function elementList(elements) {
  const box = document.createElement("div");
  box.className = "elements";
  for (const el of elements || []) box.append(renderElement(el));
  return box;
}

function labelled(text, ...children) {
  const label = document.createElement("label");
  label.append(text, ...children);
  return label;
}

function renderElement(el) {
  const v = values.get(el.id) || {};
  const p = el.props || {};
  const text = String(v.text ?? p.text ?? el.name ?? el.id);
  let node;
  switch (el.type) {
    case "button":
    case "advancedbutton": {
      node = document.createElement("button");
      node.textContent = text;
      node.className = "ui-" + String(v.uiState ?? p.uiState ?? "default");
      node.onclick = () => gesture(el, "tap");
      break;
    }
    case "slider": {
      const input = document.createElement("input");
      input.type = "range";
      input.min = p.min ?? 0;
      input.max = p.max ?? 100;
      input.value = v.value ?? input.min;
      input.onchange = () => gesture(el, "value_changed", Number(input.value));
      node = labelled(el.name || el.id, input);
      break;
    }
    case "gauge": {
      const meter = document.createElement("meter");
      meter.min = p.min ?? 0;
      meter.max = p.max ?? 100;
      meter.value = Number(v.value ?? meter.min);
      node = labelled(el.name || el.id, meter, String(v.value ?? "–"));
      break;
    }
    case "text":
      node = document.createElement("p");
      node.className = "text";
      node.textContent = text;
      break;
    case "image":
      node = document.createElement("img");
      node.src = p.src || "";
      node.alt = el.name || el.id;
      break;
    case "frame": {
      node = document.createElement("section");
      node.className = "frame";
      const overlay = overlays().find((o) => o.id === v.overlay_page_id);
      const shown = Boolean(overlay) && v.hidden !== true;
      node.dataset.shown = String(shown);
      const caption = document.createElement("h3");
      caption.textContent = `${el.name || el.id}: ${shown ? overlay.name || overlay.id : "hidden"}`;
      node.append(caption);
      if (shown) node.append(elementList(overlay.elements));
      break;
    }
    default:
      node = document.createElement("span");
      node.className = "other";
      node.textContent = `${el.type} ${el.name || el.id}`;
  }
  node.dataset.id = el.id;
  if (v.hidden === true && el.type !== "frame") node.hidden = true;
  if (v.backgroundColor) node.style.background = String(v.backgroundColor);
  if (v.fontColor) node.style.color = String(v.fontColor);
  return node;
}

start().catch((e) => {
  setState("closed", "could not start: " + e.message);
  console.error(e);
});
