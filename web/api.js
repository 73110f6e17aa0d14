// The control API as the page uses it: JSON requests, uploads with progress and the
// live event stream. Every request goes to this page's own origin with its session
// cookie; the browser adds the Origin header that state-changing requests need.

const BASE = '/api/v1';

// Shows a "Files" button on drives and library rows once the server can list the
// files of a disk (GET /images/NAME/files).
export const features = { files: true };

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

export async function request(method, path, body) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(BASE + path, init);
  } catch {
    throw new ApiError(0, 'The server cannot be reached.');
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(response.status, errorText(response.status, text, response.statusText));
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
export const del = (path) => request('DELETE', path);

// The library's name of a file from this computer: in the API's names "%" stands for
// itself only as "%25" (a "%XX" is a byte that is not UTF-8).
export const libraryName = (fileName) => fileName.replace(/%/g, '%25');
// A library name as people read it: "%25" as "%"; a byte that is not UTF-8 stays "%XX".
export const displayName = (name) => name.replace(/%25/g, '%');

export const imagePath = (name) => '/images/' + encodeURIComponent(name);
export const imageUrl = (name) => BASE + imagePath(name);

// Uploads a file into the library under name. onProgress(sent, total) follows it.
// Returns { done: Promise, abort() }; done rejects with an ApiError whose text says
// what went wrong in words (name taken, file too large, cut off).
export function upload(name, file, { replace = false, onProgress = () => {} } = {}) {
  const xhr = new XMLHttpRequest();
  const shown = displayName(name);
  const done = new Promise((resolve, reject) => {
    xhr.open('PUT', BASE + imagePath(name) + (replace ? '?replace=1' : ''));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve();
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

// Follows /events. handlers maps an event name to a function of its parsed data;
// onState('live' | 'lost' | 'connecting') tells the page how the stream is doing.
// EventSource reconnects by itself after a dropped connection; when it gives up (the
// server was down at the retry, or answered with an error) this starts it again,
// waiting a little longer each time, and at once when the page becomes visible.
export class EventFeed {
  constructor(handlers, onState) {
    this.handlers = handlers;
    this.onState = onState;
    this.source = null;
    this.retryTimer = 0;
    this.delay = 1000;
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && !this.isOpen()) this.connect();
    });
    window.addEventListener('online', () => {
      if (!this.isOpen()) this.connect();
    });
  }

  isOpen() {
    return this.source !== null && this.source.readyState === EventSource.OPEN;
  }

  connect() {
    clearTimeout(this.retryTimer);
    if (this.source) this.source.close();
    this.onState('connecting');
    const source = new EventSource(BASE + '/events');
    this.source = source;
    source.onopen = () => {
      this.delay = 1000;
      this.onState('live');
    };
    source.onerror = () => {
      this.onState('lost');
      if (source.readyState === EventSource.CLOSED) {
        this.retryTimer = setTimeout(() => this.connect(), this.delay);
        this.delay = Math.min(this.delay * 2, 15000);
      }
    };
    for (const [name, handler] of Object.entries(this.handlers)) {
      source.addEventListener(name, (e) => {
        let data;
        try {
          data = JSON.parse(e.data);
        } catch {
          return; // a torn or foreign event is skipped, the next one follows
        }
        handler(data);
      });
    }
  }
}
