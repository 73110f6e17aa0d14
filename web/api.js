// The control API as the page uses it: JSON requests, uploads with progress, downloads
// and the live event stream. Every request goes to this page's own origin and carries
// the key as "Authorization: Bearer KEY". The key comes in the address's fragment
// ("/#key=KEY", as `halvex ctl url` prints it), lives in this tab's session storage
// and never in a cookie, and leaves the address bar as soon as the page has read it.

const BASE = '/api/v1';
const KEY_ITEM = 'halvex-key';

// Shows a "Files" button on drives and library rows once the server can list the
// files of a disk (GET /images/NAME/files).
export const features = { files: true };

// Moves a key from the address ("#key=KEY") into the tab's session storage and takes
// the fragment out of the address bar and of this history entry, so that the key is
// not bookmarked, shared or kept in the history. Other fragments (the page's own
// "#drives" links) stay. Returns true when the address held a key.
export function takeKeyFromAddress() {
  const fields = new URLSearchParams(location.hash.replace(/^#/, ''));
  if (!fields.has('key')) return false;
  history.replaceState(history.state, '', location.pathname + location.search);
  const key = fields.get('key').trim();
  if (!key) return false;
  try {
    sessionStorage.setItem(KEY_ITEM, key);
  } catch {
    memoryKey = key; // storage refused (private mode): the key lasts as long as the page
  }
  return true;
}

let memoryKey = null;

function storedKey() {
  try {
    return sessionStorage.getItem(KEY_ITEM) || memoryKey;
  } catch {
    return memoryKey;
  }
}

export const hasKey = () => Boolean(storedKey());

// Forgets the key, after the server refused it.
function forgetKey() {
  memoryKey = null;
  try {
    sessionStorage.removeItem(KEY_ITEM);
  } catch {
    // nothing stored
  }
}

// Called once when the server refuses the key (401): the key is forgotten first, and
// only a new address from `halvex ctl url` helps.
let onRefused = () => {};
export function whenKeyRefused(handler) {
  onRefused = handler;
}

function refused() {
  forgetKey();
  onRefused();
}

function authorization() {
  const key = storedKey();
  return key ? { Authorization: `Bearer ${key}` } : {};
}

// A refused or failed request: status 0 when the server could not be reached.
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The text of an {"error": text} reply, or ''.
function serverError(body) {
  try {
    const data = JSON.parse(body);
    if (data && typeof data.error === 'string') return data.error;
  } catch {
    // not JSON
  }
  return '';
}

function errorText(status, body, fallback) {
  return serverError(body) || fallback || `The server answered ${status}.`;
}

// fetch() with the key, no cookies and no cache; an ApiError when the server cannot be
// reached or does not answer 2xx.
async function send(method, path, init = {}) {
  const headers = { ...authorization(), ...(init.headers || {}) };
  let response;
  try {
    response = await fetch(BASE + path, { ...init, method, headers, credentials: 'omit', cache: 'no-store' });
  } catch {
    throw new ApiError(0, 'The server cannot be reached.');
  }
  if (!response.ok) {
    const text = await response.text().catch(() => '');
    if (response.status === 401) refused();
    throw new ApiError(response.status, errorText(response.status, text, response.statusText));
  }
  return response;
}

export async function request(method, path, body) {
  const init = {};
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await send(method, path, init);
  let text;
  try {
    text = await response.text();
  } catch {
    throw new ApiError(0, 'The reply was cut off: the server cannot be reached.');
  }
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// A reply's body as text, whatever it holds.
export async function getText(path) {
  const response = await send('GET', path);
  try {
    return await response.text();
  } catch {
    throw new ApiError(0, 'The reply was cut off: the server cannot be reached.');
  }
}

// PUT of a file's bytes; resolves to the server's JSON reply.
export async function putFile(path, file) {
  const response = await send('PUT', path, { body: file, headers: { 'Content-Type': 'application/octet-stream' } });
  try {
    return JSON.parse(await response.text());
  } catch {
    return null;
  }
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
export const del = (path) => request('DELETE', path);

// Saves a blob as a file of this computer through a short-lived blob: address.
export function saveBlob(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.className = 'offscreen';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Fetches path with the key and saves what comes as fileName. A plain link cannot
// carry the key, so the download goes through a blob.
export async function download(path, fileName) {
  const response = await send('GET', path);
  let blob;
  try {
    blob = await response.blob();
  } catch {
    throw new ApiError(0, `The download of “${fileName}” was cut off.`);
  }
  saveBlob(blob, fileName);
}

// The library's name of a file from this computer: in the API's names "%" stands for
// itself only as "%25" (a "%XX" is a byte that is not UTF-8).
export const libraryName = (fileName) => fileName.replace(/%/g, '%25');
// A library name as people read it: "%25" as "%"; a byte that is not UTF-8 stays "%XX".
export const displayName = (name) => name.replace(/%25/g, '%');

export const imagePath = (name) => '/images/' + encodeURIComponent(name);

// Uploads a file into the library under name. onProgress(sent, total) follows it.
// Returns { done: Promise, abort() }; done resolves with the server's reply (a zip archive's
// reply lists its images in "images") and rejects with an ApiError whose text says
// what went wrong in words (name taken, file too large, cut off).
export function upload(name, file, { replace = false, onProgress = () => {} } = {}) {
  const xhr = new XMLHttpRequest();
  const shown = displayName(name);
  const done = new Promise((resolve, reject) => {
    xhr.open('PUT', BASE + imagePath(name) + (replace ? '?replace=1' : ''));
    xhr.withCredentials = false;
    for (const [header, value] of Object.entries(authorization())) xhr.setRequestHeader(header, value);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        let reply = null;
        try {
          reply = JSON.parse(xhr.responseText);
        } catch {
          // no body
        }
        resolve(reply);
      } else if (xhr.status === 401) {
        refused();
        reject(new ApiError(401, errorText(401, xhr.responseText, 'The server refused the key.')));
      } else if (xhr.status === 409) {
        reject(new ApiError(409, `An image named “${shown}” is already in the library.`));
      } else if (xhr.status === 413) {
        const limit = serverError(xhr.responseText);
        const why = limit ? `: ${limit.charAt(0).toLowerCase()}${limit.slice(1)}.` : '.';
        reject(new ApiError(413, `“${shown}” is too large for the library${why}`));
      } else {
        reject(new ApiError(xhr.status, errorText(xhr.status, xhr.responseText, `Upload of “${shown}” failed (${xhr.status}).`)));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, `Upload of “${shown}” was cut off: the server cannot be reached.`));
    xhr.onabort = () => reject(new ApiError(0, `Upload of “${shown}” cancelled.`));
    xhr.send(file);
  });
  return { done, abort: () => xhr.abort() };
}

// A line of the event stream longer than this is dropped.
const MAX_LINE = 16 * 1024 * 1024;

// Splits a Server-Sent Events stream into events. push(text) takes the next piece of
// the stream and calls onEvent(name, data) for each event it completes: blocks of
// "event:" and "data:" lines ended by an empty line; lines starting with ":" are
// comments (the server's keep-alive). Lines end in LF, CRLF or CR.
export class EventParser {
  constructor(onEvent) {
    this.onEvent = onEvent;
    this.rest = '';
    this.name = '';
    this.data = [];
  }

  push(text) {
    this.rest += text;
    // A CR at the very end may be the first half of a CRLF: it waits for the next piece.
    const held = this.rest.endsWith('\r');
    const lines = (held ? this.rest.slice(0, -1) : this.rest).split(/\r\n|\r|\n/);
    this.rest = lines.pop() + (held ? '\r' : '');
    if (this.rest.length > MAX_LINE) this.rest = ''; // not the server's stream: dropped
    for (const line of lines) this.line(line);
  }

  line(line) {
    if (line === '') {
      if (this.data.length > 0) this.onEvent(this.name || 'message', this.data.join('\n'));
      this.name = '';
      this.data = [];
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.name = value;
    else if (field === 'data') this.data.push(value);
  }
}

// A stream that says nothing for this long is taken for dead (the server's keep-alive
// comes every 15 s; a phone that slept or a network that dropped sends no FIN).
const SILENCE_MS = 45000;

// Follows /events with fetch() and a stream reader, so that the request can carry the
// key (EventSource cannot). handlers maps an event name to a function of its parsed
// data; onState('live' | 'lost' | 'connecting') tells the page how the stream is doing.
// When the stream ends or fails it is started again, waiting a little longer each
// time, and at once when the page becomes visible or the network comes back. A refused
// key stops it for good.
export class EventFeed {
  constructor(handlers, onState) {
    this.handlers = handlers;
    this.onState = onState;
    this.controller = null;
    this.open = false;
    this.stopped = false;
    this.retryTimer = 0;
    this.silenceTimer = 0;
    this.delay = 1000;
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && !this.open) this.connect();
    });
    window.addEventListener('online', () => {
      if (!this.open) this.connect();
    });
  }

  connect() {
    if (this.stopped) return;
    clearTimeout(this.retryTimer);
    if (this.controller) this.controller.abort();
    const controller = new AbortController();
    this.controller = controller;
    this.open = false;
    this.onState('connecting');
    this.follow(controller);
  }

  // Ends the stream and does not start it again.
  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    clearTimeout(this.silenceTimer);
    if (this.controller) this.controller.abort();
    this.controller = null;
    this.open = false;
  }

  async follow(controller) {
    let response;
    try {
      response = await fetch(BASE + '/events', {
        headers: { ...authorization(), Accept: 'text/event-stream' },
        credentials: 'omit', cache: 'no-store', signal: controller.signal,
      });
    } catch {
      this.ended(controller);
      return;
    }
    if (controller !== this.controller) return;
    if (response.status === 401) {
      this.stop();
      refused();
      return;
    }
    if (!response.ok || !response.body) {
      this.ended(controller);
      return;
    }
    this.open = true;
    this.delay = 1000;
    this.onState('live');
    const parser = new EventParser((name, data) => this.dispatch(name, data));
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    try {
      for (;;) {
        this.watchSilence(controller);
        const { value, done } = await reader.read();
        if (done || controller !== this.controller) break;
        parser.push(value);
      }
    } catch {
      // cut off, aborted, or taken for dead
    }
    clearTimeout(this.silenceTimer);
    reader.cancel().catch(() => {});
    this.ended(controller);
  }

  watchSilence(controller) {
    clearTimeout(this.silenceTimer);
    this.silenceTimer = setTimeout(() => controller.abort(), SILENCE_MS);
  }

  dispatch(name, data) {
    const handler = this.handlers[name];
    if (!handler) return;
    let value;
    try {
      value = JSON.parse(data);
    } catch {
      return; // a torn or foreign event is skipped, the next one follows
    }
    if (value !== null && typeof value === 'object') handler(value);
  }

  // The stream of controller is over: unless a newer one took its place, say so and
  // try again after a while.
  ended(controller) {
    if (controller !== this.controller || this.stopped) return;
    this.open = false;
    this.onState('lost');
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(), this.delay);
    this.delay = Math.min(this.delay * 2, 15000);
  }
}
