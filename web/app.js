// The control page: loads the server's state, wires the four parts to it and keeps
// them live from the event stream, refetching everything after a reconnect.
import { get, EventFeed } from './api.js';
import { notify } from './ui.js';
import { Drives } from './drives.js';
import { Library } from './library.js';
import { Printer } from './printer.js';
import { Link } from './link.js';

const connection = document.getElementById('connection');
const version = document.getElementById('version');
const library = new Library(document.getElementById('library'));
const printer = new Printer(document.getElementById('printer'));
const link = new Link(document.getElementById('link'));
const drives = new Drives(document.getElementById('drive-list'), {
  openInsert: (card) => library.openInsert(card),
  imagesChanged: () => library.refresh(),
  showFiles: (name) => library.showFiles(name),
});

function showStatus(status) {
  if (status.version) version.textContent = `version ${status.version}`;
  drives.showStatus(status.drives);
  link.showStatus(status);
  if (status.printer) printer.showPending(status.printer.pending);
}

// Everything from scratch: at start and after the event stream came back.
async function refresh() {
  try {
    const status = await get('/status');
    showStatus(status);
  } catch (e) {
    if (e.status === 401) {
      // The key changed (or the cookie went): only a new address from the server helps.
      document.body.classList.add('locked');
      connection.textContent = 'This page needs a new key: run “halvex ctl url” on the server.';
      return;
    }
    notify(`Status: ${e.message}`, 'error');
  }
  await Promise.all([library.refresh(), printer.refresh()]);
}

let wasLost = false;
function showConnection(state) {
  document.body.dataset.connection = state;
  if (state === 'live') {
    connection.textContent = 'Live';
    if (wasLost) {
      wasLost = false;
      refresh();
    }
  } else if (state === 'lost') {
    wasLost = true;
    connection.textContent = 'Connection lost: reconnecting…';
  } else if (wasLost) {
    connection.textContent = 'Connection lost: reconnecting…';
  } else {
    connection.textContent = 'Connecting…';
  }
}

let imagesTimer = 0;
// A drive that changes its disk changes the library's drive column too.
function imagesMayHaveChanged() {
  clearTimeout(imagesTimer);
  imagesTimer = setTimeout(() => library.refresh(), 200);
}

const feed = new EventFeed({
  status: (status) => showStatus(status),
  drive: (event) => {
    drives.driveEvent(event);
    if ('image' in event || 'path' in event) imagesMayHaveChanged();
  },
  port: (event) => link.portEvent(event),
  statistics: (event) => link.showStatistics(event),
  log: (event) => link.logEvent(event),
  printer: (event) => printer.printerEvent(event),
  fetch: (event) => library.fetchEvent(event),
}, showConnection);

refresh();
feed.connect();
