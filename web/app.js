// The control page: takes the key from the address, loads the server's state, wires
// the four parts to it and keeps them live from the event stream, refetching
// everything after a reconnect. Without a key, or with one the server refuses, it
// only says how to get the address.
import { get, EventFeed, takeKeyFromAddress, hasKey, whenKeyRefused } from './api.js';
import { notify } from './ui.js';
import { Drives } from './drives.js';
import { Library } from './library.js';
import { Printer } from './printer.js';
import { Link } from './link.js';
import { PhoneLink } from './phone.js';
import { Sets } from './sets.js';

takeKeyFromAddress();
// An address with a new key pasted over this one changes the fragment only, which
// loads nothing: the page starts again with that key.
window.addEventListener('hashchange', () => {
  if (takeKeyFromAddress()) location.reload();
});

const connection = document.getElementById('connection');
const version = document.getElementById('version');
// The parts of the page that change things on the server: disabled while the event
// stream is not live, so nothing is sent that cannot arrive or would act on a state
// the page no longer knows.
const liveOnly = [...document.querySelectorAll('fieldset.live-only')];

let feed = null;

function lock() {
  if (feed) feed.stop();
  document.body.classList.add('locked');
  document.body.dataset.connection = 'locked';
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  document.getElementById('nokey').hidden = false;
  connection.textContent = 'No key';
  enableControls(false);
}

function enableControls(on) {
  for (const fieldset of liveOnly) fieldset.disabled = !on;
}

if (!hasKey()) {
  lock();
} else {
  start();
}

function start() {
  whenKeyRefused(lock);
  const library = new Library(document.getElementById('library'));
  const printer = new Printer(document.getElementById('printer'));
  const link = new Link(document.getElementById('link'));
  let drives = null;
  const sets = new Sets(document.getElementById('sets'), {
    loaded: (objects) => {
      drives.showStatus(objects);
      library.refresh();
    },
  });
  library.offerSet = (set) => sets.offer(set);
  drives = new Drives(document.getElementById('drive-list'), {
    openInsert: (card) => library.openInsert(card),
    imagesChanged: () => library.refresh(),
    showFiles: (name) => library.showFiles(name),
    offerSet: (set) => sets.offer(set),
  });
  new PhoneLink(document.getElementById('qr-button'), document.getElementById('qr-dialog'));

  function showStatus(status) {
    if (status.version) version.textContent = `version ${status.version}`;
    drives.showStatus(status.drives);
    link.showStatus(status);
    if (status.printer) printer.showPending(status.printer.pending);
  }

  // Everything from scratch: at start and after the event stream came back.
  async function refresh() {
    try {
      showStatus(await get('/status'));
    } catch (e) {
      if (e.status === 401) return;
      notify(`Status: ${e.message}`, 'error');
    }
    await Promise.all([library.refresh(), sets.refresh(), printer.refresh(), link.refreshLog()]);
  }

  let wasLost = false;
  function showConnection(state) {
    document.body.dataset.connection = state;
    enableControls(state === 'live');
    if (state === 'live') {
      connection.textContent = 'Live';
      if (wasLost) {
        wasLost = false;
        refresh();
      }
    } else if (state === 'lost' || wasLost) {
      wasLost = true;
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

  feed = new EventFeed({
    status: (status) => showStatus(status),
    drive: (event) => {
      drives.driveEvent(event);
      if ('image' in event) imagesMayHaveChanged();
    },
    port: (event) => link.showStatus(event),
    statistics: (statistics) => link.showStatistics(statistics),
    log: (event) => link.logEvent(event),
    printer: (event) => printer.printerEvent(event),
    fetch: (event) => library.fetchEvent(event),
    sets: (event) => sets.show(event.sets),
  }, showConnection);

  refresh();
  feed.connect();
}
