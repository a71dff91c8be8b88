"use strict";
// The operator's settings page. It speaks only to the admin API below
// "api/admin/", keeps the session token for this tab alone (sessionStorage,
// sent as a bearer header, never in a URL or a cookie), shows every answer as
// a sentence, and puts every text from the API into the page as text.

const API = "api/admin/";
const TOKEN_KEY = "pelmora-admin-token";

const $ = (id) => document.getElementById(id);

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

// The one status line of a section: kind "busy" while a request runs (its
// stages replace each other there), then "ok" or "error".
function say(el, text, kind = "info") {
  el.textContent = text;
  el.dataset.kind = kind;
}

function sentence(text) {
  const t = String(text).trim();
  return /[.!?]$/.test(t) ? t : t + ".";
}

// --- Requests ---------------------------------------------------------------

// Resolves with {status, data, text, blob, header()}; status 0 when no answer came.
function request(method, path, opts = {}) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, API + path);
    const t = token();
    if (t) xhr.setRequestHeader("Authorization", "Bearer " + t);
    if (opts.json !== undefined) xhr.setRequestHeader("Content-Type", "application/json");
    xhr.responseType = opts.blob ? "blob" : "text";
    if (opts.onSent) {
      xhr.upload.onprogress = (e) => opts.onProgress && e.lengthComputable && opts.onProgress(e.loaded / e.total);
      xhr.upload.onload = () => opts.onSent();
    }
    xhr.onload = async () => {
      const answer = { status: xhr.status, data: null, text: "", blob: null,
                       header: (name) => xhr.getResponseHeader(name) || "" };
      if (opts.blob && xhr.status === 200) {
        answer.blob = xhr.response;
      } else {
        answer.text = opts.blob ? await xhr.response.text() : xhr.responseText;
        if (answer.header("Content-Type").startsWith("application/json")) {
          try {
            answer.data = JSON.parse(answer.text);
            answer.json = true;
          } catch (_) {
            answer.data = null;
          }
        }
      }
      resolve(answer);
    };
    xhr.onerror = () => resolve({ status: 0, data: null, text: "", blob: null, header: () => "" });
    xhr.send(opts.json !== undefined ? opts.json : opts.body || null);
  });
}

// A protected route: a 401 ends the session and returns to the login.
async function call(method, path, opts) {
  const answer = await request(method, path, opts);
  if (answer.status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    answer.ended = true;
    await start("Your session has ended (it expired, or the admin service restarted); log in again.", true);
  }
  return answer;
}

// The sentence for an answer that is not a success; `what` names the operation.
function explain(answer, what) {
  const { status, data, text } = answer;
  if (status === 0) return "The admin service did not answer; check that it runs and that this address reaches it.";
  if (answer.ended) return `${what} did not run: the session had ended.`;
  const error = data && typeof data.error === "string" ? data.error : "";
  if (status === 429) {
    const secs = data && Number.isInteger(data.retry_after_secs) ? data.retry_after_secs : answer.header("Retry-After");
    return `Too many login attempts from this address; try again in ${secs} seconds.`;
  }
  if (status >= 500) return `${what} failed inside the admin service; its log says why.`;
  if (error) return `${what} was refused: ${sentence(error)}`;
  if (text.trim()) return `${what} was refused (HTTP ${status}): ${sentence(text.trim().slice(0, 300))}`;
  return `${what} failed with HTTP status ${status}.`;
}

// Disables a section's buttons and fields while its request runs; the
// button that started it shows that it is the one running.
function busy(section, on, button) {
  section.dataset.busy = on ? "true" : "false";
  section.setAttribute("aria-busy", on ? "true" : "false");
  for (const el of section.querySelectorAll("button, input")) {
    el.disabled = on;
    el.removeAttribute("aria-busy");
  }
  if (on && button) button.setAttribute("aria-busy", "true");
}

// --- Confirmation -------------------------------------------------------------

// Every action that restarts the gateway asks first, since each panel then
// returns to its initial state. Resolves true only for the confirm button;
// Cancel, Escape or a click beside the dialog leave the page as it was.
function confirmRestart(action, title, text, confirmLabel) {
  const dialog = $("confirm");
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = confirmLabel;
  dialog.dataset.action = action;
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      delete dialog.dataset.action;
      resolve(dialog.returnValue === "confirm");
    }, { once: true });
    dialog.showModal();
  });
}

// --- Access: login, logout, open API ----------------------------------------

let authRequired = null;

function show(view) {
  document.body.dataset.view = view;
  $("login").hidden = view !== "login";
  $("panels").hidden = view !== "panels";
  $("logout").hidden = !(view === "panels" && authRequired);
}

function setAccess(mode, text) {
  const access = $("access");
  access.dataset.mode = mode;
  access.textContent = text;
}

// Asks how the service is secured and shows the login or the panels;
// `reason` is the line shown above the login, `refused` set after a 401.
async function start(reason, refused = false) {
  const status = await request("GET", "auth/status");
  if (status.status !== 200 || !status.data) {
    setAccess("unknown", explain(status, "Asking the admin service how it is secured") + " Reload the page to try again.");
    show("none");
    return;
  }
  authRequired = status.data.auth_required === true;
  if (!authRequired && refused) {
    // Something in front of the service asks for credentials it does not know; asking again would loop.
    setAccess("unknown", "The admin service reports no secret, yet a request was refused as unauthorized. " +
                         "Reload the page to try again.");
    show("none");
  } else if (!authRequired) {
    setAccess("open", "No admin secret is set: the admin API is open to anyone who can reach this address.");
    show("panels");
    refreshAll();
  } else if (token()) {
    setAccess("signed-in", "Logged in. The session is kept for this browser tab only.");
    show("panels");
    refreshAll();
  } else {
    setAccess("locked", "An admin secret protects this service.");
    if (reason) say($("login-outcome"), reason, "error");
    show("login");
    $("login-secret").focus();
  }
}

async function login(ev) {
  ev.preventDefault();
  const field = $("login-secret");
  const password = field.value;
  field.value = "";
  const out = $("login-outcome");
  const section = $("login");
  busy(section, true, ev.submitter);
  say(out, "Checking the secret…", "busy");
  const answer = await request("POST", "auth/login", { json: JSON.stringify({ password }) });
  busy(section, false);
  if (answer.status === 200 && answer.data && typeof answer.data.token === "string") {
    if (answer.data.token) sessionStorage.setItem(TOKEN_KEY, answer.data.token);
    const minutes = Math.round((answer.data.expires_in || 0) / 60);
    say(out, "Logged in.", "ok");
    await start();
    if (authRequired && minutes > 0) {
      setAccess("signed-in", `Logged in for ${minutes} minutes; the session is kept for this browser tab only.`);
    }
  } else if (answer.status === 401) {
    say(out, "That is not the admin secret.", "error");
    field.focus();
  } else {
    say(out, explain(answer, "The login"), "error");
  }
}

async function logout() {
  const answer = await request("POST", "auth/logout");
  sessionStorage.removeItem(TOKEN_KEY);
  const out = $("login-outcome");
  await start();
  if (answer.status === 200) say(out, "Logged out; the session token is gone from the admin service and from this tab.", "ok");
  else say(out, "Logged out of this tab. " + explain(answer, "Ending the session on the admin service"), "error");
}

// --- System information -----------------------------------------------------

// `kind` "error" for a fact that says something is missing, "path" for a
// file system path, which may break after each "/" (a <wbr>, as text nodes).
function fact(list, name, value, kind) {
  const dt = document.createElement("dt");
  dt.textContent = name;
  const dd = document.createElement("dd");
  if (kind === "path") {
    dd.className = "path";
    const block = document.createElement("span");
    value.split(/(?<=\/)/).forEach((part, i) => {
      if (i) block.append(document.createElement("wbr"));
      block.append(part);
    });
    dd.append(block);
  } else {
    dd.textContent = value;
    if (kind) dd.dataset.kind = kind;
  }
  list.append(dt, dd);
}

// Read at login, on Refresh, and after each operation (systemAfter).
async function loadSystem() {
  const section = $("system");
  const out = $("system-outcome");
  busy(section, true, $("system-refresh"));
  say(out, "Reading the system information…", "busy");
  const [info, admin] = await Promise.all([call("GET", "info"), call("GET", "admin-config")]);
  busy(section, false);
  if (info.ended || admin.ended) return;
  if (info.status !== 200 || !info.data) return say(out, explain(info, "Reading the system information"), "error");
  const list = $("system-facts");
  list.replaceChildren();
  const i = info.data;
  fact(list, "Version", String(i.version));
  fact(list, "Project directory", String(i.project_dir), "path");
  fact(list, "Gateway configuration file", String(i.config_path), "path");
  const s = i.server_config;
  if (s && typeof s === "object") {
    if (s.port !== undefined) fact(list, "Gateway port", String(s.port));
    if (s.staticDir !== undefined) fact(list, "Gateway static directory", String(s.staticDir), "path");
    if (s.assetsDir !== undefined) fact(list, "Gateway assets directory", String(s.assetsDir), "path");
    if (s.logLevel !== undefined) fact(list, "Gateway log level", String(s.logLevel));
    if (s.wsSecure !== undefined) fact(list, "Secure WebSocket", s.wsSecure ? "on" : "off");
    fact(list, "Connectors", String(s.connectorsCount));
  } else {
    fact(list, "Gateway configuration", "cannot be read: " + String(i.server_config_error || "unknown reason"), "error");
  }
  if (admin.status === 200 && admin.data) {
    const a = admin.data;
    if (typeof a.restart_cmd === "string") fact(list, "Restart command", a.restart_cmd, "path");
    else fact(list, "Restart command", "none configured: uploads and configuration changes are refused, " +
                    "and Restart runs systemctl restart pelmora-server", "error");
    fact(list, "Admin address", `${a.host}:${a.port}`);
    fact(list, "Admin secret", a.auth_required ? "set" : "not set", a.auth_required ? undefined : "error");
    fact(list, "Admin page directory", String(a.static_dir), "path");
    say(out, `Read at ${new Date().toLocaleTimeString()}.`, "ok");
  } else {
    say(out, explain(admin, "Reading the admin settings"), "error");
  }
}

// After an operation that may have changed what the System card shows (it
// succeeded, or failed once under way: a rollback restarts the gateway too),
// the card is read again before the outcome is said. A refusal changed nothing.
async function systemAfter(answer) {
  if (!answer.ended && !(answer.status >= 400 && answer.status < 500)) await loadSystem();
}

// --- Project upload and download --------------------------------------------

async function upload(ev) {
  ev.preventDefault();
  const out = $("project-outcome");
  const file = $("upload-file").files[0];
  if (!file) return say(out, "Choose an archive first.", "error");
  const go = await confirmRestart("upload", `Install ${file.name}?`,
                                  "The archive replaces the current project.", "Upload and restart");
  if (!go) return;
  const passwordField = $("upload-password");
  const form = new FormData();
  form.append("file", file, file.name);
  if (passwordField.value) form.append("password", passwordField.value);
  passwordField.value = "";

  const section = $("project");
  const progress = $("upload-progress");
  const bar = $("upload-bar");
  bar.value = 0;
  progress.hidden = false;
  progress.dataset.stage = "sending";
  busy(section, true, $("upload-button"));
  // The stages take the outcome line's place until the answer does.
  say(out, "Sending the archive…", "busy");
  const answer = await call("POST", "project", {
    body: form,
    onProgress: (part) => {
      bar.value = part;
      say(out, `Sending the archive: ${Math.floor(part * 100)} %`, "busy");
    },
    onSent: () => {
      bar.removeAttribute("value");
      progress.dataset.stage = "installing";
      say(out, "Installing the project and restarting the gateway…", "busy");
    },
  });
  busy(section, false);
  progress.hidden = true;
  await systemAfter(answer);
  if (answer.status === 200) {
    $("upload-file").value = "";
    say(out, `${file.name} is installed as the project, and the gateway was restarted.`, "ok");
  } else {
    let text = explain(answer, "The upload");
    if (answer.status >= 500) text += " If the restart failed, the previous project was put back.";
    say(out, text, "error");
  }
}

function downloadName(disposition) {
  const m = /filename="([^"]+)"/.exec(disposition);
  return m ? m[1] : "project.mivo";
}

function bytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

async function download() {
  const section = $("project");
  const out = $("project-outcome");
  busy(section, true, $("download-button"));
  say(out, "Packing the current project…", "busy");
  const answer = await call("GET", "project", { blob: true });
  busy(section, false);
  if (answer.status !== 200) return say(out, explain(answer, "The download"), "error");
  const name = downloadName(answer.header("Content-Disposition"));
  const url = URL.createObjectURL(answer.blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  say(out, `Downloaded the current project as ${name} (${bytes(answer.blob.size)}).`, "ok");
}

// --- Gateway configuration --------------------------------------------------

// The text last loaded or stored: the editor holds changes when it differs.
let configBase = null;
// Set by a Reload pressed over changes: the next press drops them.
let reloadArmed = false;

// Indents JSON text without parsing its values, so numbers beyond what a
// JavaScript number holds exactly reach the editor as the file has them.
function indentJson(text) {
  let out = "";
  let depth = 0;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      let j = i + 1;
      while (/\s/.test(text[j] || "")) j++;
      if (text[j] === close) {
        out += c + close;
        i = j;
      } else {
        depth++;
        out += c + newline();
      }
    } else if (c === "}" || c === "]") {
      depth--;
      out += newline() + c;
    } else if (c === ",") {
      out += "," + newline();
    } else if (c === ":") {
      out += ": ";
    } else if (!/\s/.test(c)) {
      out += c;
    }
  }
  return out;
}

function configDirty() {
  return configBase !== null && $("config-text").value !== configBase;
}

async function loadConfig(ev) {
  const out = $("config-outcome");
  const editor = $("config-text");
  if (ev && configDirty() && !reloadArmed) {
    reloadArmed = true;
    return say(out, "The editor holds changes that are not stored; press Reload again to drop them.", "warn");
  }
  reloadArmed = false;
  const section = $("config");
  busy(section, true, $("config-reload"));
  say(out, "Reading the gateway configuration…", "busy");
  const answer = await call("GET", "config");
  busy(section, false);
  if (answer.ended) return;
  if (answer.status !== 200 || !answer.json) return say(out, explain(answer, "Reading the configuration"), "error");
  configBase = indentJson(answer.text);
  editor.value = configBase;
  editor.removeAttribute("aria-invalid");
  say(out, "This is the gateway's configuration file as it is now.", "ok");
}

async function saveConfig() {
  const out = $("config-outcome");
  const editor = $("config-text");
  const text = editor.value;
  try {
    JSON.parse(text);
  } catch (e) {
    editor.setAttribute("aria-invalid", "true");
    return say(out, `This is not JSON, so nothing was sent: ${sentence(e.message)}`, "error");
  }
  const go = await confirmRestart("config", "Replace the gateway configuration?",
                                  "The editor's text replaces the configuration file; when the gateway does not " +
                                  "start with it, the previous file is put back.", "Replace and restart");
  if (!go) return;
  const section = $("config");
  const progress = $("config-progress");
  busy(section, true, $("config-save"));
  progress.hidden = false;
  say(out, "Replacing the configuration and restarting the gateway…", "busy");
  const answer = await call("PUT", "config", { json: text });
  busy(section, false);
  progress.hidden = true;
  await systemAfter(answer);
  if (answer.status === 200) {
    configBase = text;
    editor.removeAttribute("aria-invalid");
    say(out, "The configuration is replaced, and the gateway was restarted with it.", "ok");
  } else {
    if (answer.status === 400) editor.setAttribute("aria-invalid", "true");
    let line = explain(answer, "The configuration");
    if (answer.status >= 500) line += " If the restart failed, the previous file was put back.";
    say(out, line + " Your text is still in the editor.", "error");
  }
}

// --- Admin secret -----------------------------------------------------------

async function changeSecret(ev) {
  ev.preventDefault();
  const out = $("secret-outcome");
  const first = $("secret-new");
  const again = $("secret-again");
  const secret = first.value;
  const same = secret === again.value;
  first.value = "";
  again.value = "";
  if (!secret.trim()) return say(out, "Type the new secret; a blank one is not stored.", "error");
  if (!same) return say(out, "The two entries differ, so nothing was stored; type the new secret twice.", "error");
  const section = $("secret");
  busy(section, true, $("secret-button"));
  say(out, "Storing the new secret…", "busy");
  const answer = await call("PUT", "admin-config", { json: JSON.stringify({ admin_secret: secret }) });
  busy(section, false);
  await systemAfter(answer);
  if (answer.status !== 200) return say(out, explain(answer, "The new secret"), "error");
  const message = answer.data && typeof answer.data.message === "string" ? answer.data.message : "";
  if (/restart admin service to apply/.test(message)) {
    say(out, "The new secret is stored. It applies when the admin service next starts: on a device with " +
             "systemctl restart pelmora-admin, in the demo at the next make demo. From then on it takes the " +
             "place of the secret file's; until then the current secret stays valid.", "ok");
  } else {
    say(out, "The new secret is stored" + (message ? `: ${sentence(message)}` : "."), "ok");
  }
}

// --- Restart ----------------------------------------------------------------

async function restart() {
  const go = await confirmRestart("restart", "Restart the gateway?",
                                  "It stops and starts again with its current project and configuration.", "Restart");
  if (!go) return;
  const section = $("restart");
  const out = $("restart-outcome");
  const progress = $("restart-progress");
  busy(section, true, $("restart-button"));
  progress.hidden = false;
  say(out, "Restarting the gateway…", "busy");
  const answer = await call("POST", "restart");
  busy(section, false);
  progress.hidden = true;
  await systemAfter(answer);
  if (answer.status === 200) say(out, "The gateway was restarted: the restart command succeeded.", "ok");
  else say(out, explain(answer, "The restart"), "error");
}

// ---------------------------------------------------------------------------

function refreshAll() {
  loadSystem();
  // Text typed before a session ended stays in the editor.
  if (!configDirty()) loadConfig();
}

document.addEventListener("DOMContentLoaded", () => {
  $("login-form").addEventListener("submit", login);
  $("logout").addEventListener("click", logout);
  $("system-refresh").addEventListener("click", loadSystem);
  $("upload-form").addEventListener("submit", upload);
  $("download-button").addEventListener("click", download);
  $("config-reload").addEventListener("click", loadConfig);
  $("config-save").addEventListener("click", saveConfig);
  $("config-text").addEventListener("input", () => {
    $("config-text").removeAttribute("aria-invalid");
    if (reloadArmed) say($("config-outcome"), "", "info");
    reloadArmed = false;
  });
  $("secret-form").addEventListener("submit", changeSecret);
  $("restart-button").addEventListener("click", restart);
  $("confirm-cancel").addEventListener("click", () => $("confirm").close("cancel"));
  $("confirm-ok").addEventListener("click", () => $("confirm").close("confirm"));
  start();
});
