// The four drive cards: what is in each drive, its LED, write protection, eject,
// insert from the library, and a file dropped on a card uploaded and inserted.
import { post, upload, libraryName, displayName, ApiError, features } from './api.js';
import { el, notify, confirmAction, baseName, progressRow, formatSize, acceptFileDrops } from './ui.js';

const DRIVES = 4;
// An LED stays lit at least this long, so a single read shows as a blink.
const LED_MIN_MS = 120;

// The LED a drive object or event shows: 'green' (read), 'red' (write), 'off', or
// undefined when it says nothing of it. The server says when an LED goes on and out.
function ledOf(fields) {
  return ['green', 'red', 'off'].includes(fields.led) ? fields.led : undefined;
}

// The name a drive shows: the library name, else the file name of an image mounted
// from outside the library, else "empty".
function shownName(drive) {
  if (drive.image) return displayName(drive.image);
  if (drive.path) return baseName(drive.path);
  return null;
}

class DriveCard {
  constructor(number, context) {
    this.number = number;
    this.context = context;
    this.state = { drive: number, image: null, path: null, protect: false, readonly: false, sequence: null };
    this.ledTimer = 0;
    this.litAt = 0;

    const id = `drive-${number}`;
    this.led = el('span', { class: 'led', role: 'img', 'aria-label': 'LED off' });
    this.label = el('span', { class: 'disk-label' });
    this.slot = el('div', { class: 'slot' }, this.label);
    this.tab = el('span', { class: 'wp-tab', title: 'Write protected', hidden: true });
    this.name = el('span', { class: 'drive-image', id: `${id}-image` });
    this.lock = el('span', { class: 'lock', role: 'img', 'aria-label': 'Read-only file', title: 'Read-only file', hidden: true });
    this.origin = el('span', { class: 'drive-origin' });
    this.protect = el('input', { type: 'checkbox', role: 'switch', id: `${id}-protect`, class: 'switch-input' });
    this.protect.addEventListener('change', () => this.setProtect(this.protect.checked));
    this.insertButton = el('button', { type: 'button', class: 'insert', onclick: () => context.openInsert(this) }, 'Insert…');
    this.ejectButton = el('button', { type: 'button', class: 'eject', onclick: () => this.eject() }, 'Eject');
    this.filesButton = el('button', { type: 'button', class: 'files', hidden: true,
      onclick: () => context.showFiles(this.state.image) }, 'Files');
    this.progress = el('div', { class: 'drive-progress' });
    // A drive in a set's sequence of disks: the next one with one tap, and where it is.
    this.position = el('span', { class: 'next-position' });
    this.nextButton = el('button', { type: 'button', class: 'next', onclick: () => this.next() }, 'Next disk ', this.position);
    this.sequenceSet = el('span', { class: 'sequence-set' });
    this.sequenceRow = el('div', { class: 'drive-sequence', hidden: true }, this.nextButton, this.sequenceSet);

    this.card = el('article', { class: 'drive', id, 'aria-labelledby': `${id}-title`, 'data-drive': number },
      el('div', { class: 'bezel', 'aria-hidden': 'true' },
        el('span', { class: 'drive-num' }, String(number)),
        el('div', { class: 'drive-front' }, this.slot, this.tab, el('div', { class: 'led-row' }, this.led))),
      el('h3', { id: `${id}-title`, class: 'drive-title' }, `Drive ${number}`, el('span', { class: 'visually-hidden' }, ': '),
        this.name, this.lock),
      this.origin,
      el('div', { class: 'drive-controls' },
        el('label', { class: 'switch', for: `${id}-protect` }, this.protect,
          el('span', { class: 'switch-track', 'aria-hidden': 'true' }), 'Write protect'),
        el('div', { class: 'buttons' }, this.insertButton, this.ejectButton, this.filesButton)),
      this.sequenceRow,
      this.progress,
      el('p', { class: 'drop-hint', 'aria-hidden': 'true' }, 'Drop an image file here'));
    this.watchDrops();
    this.render();
  }

  // A drive object of the server (its whole state, its LED too), or an LED event
  // ({drive, led}).
  update(fields) {
    const { led, ...state } = fields;
    if (ledOf(fields) !== undefined) this.setLed(led);
    if (Object.keys(state).some((key) => key !== 'drive')) {
      Object.assign(this.state, state);
      this.render();
    }
  }

  render() {
    const s = this.state;
    const name = shownName(s);
    const loaded = name !== null;
    this.card.classList.toggle('loaded', loaded);
    this.name.textContent = loaded ? name : 'empty';
    this.label.textContent = loaded ? name : '';
    this.slot.title = s.path || '';
    this.origin.textContent = loaded && !s.image ? `Outside the library: ${s.path}` : '';
    this.origin.hidden = !(loaded && !s.image);
    this.lock.hidden = !s.readonly;
    this.tab.hidden = !(loaded && (s.protect || s.readonly));
    this.protect.checked = Boolean(s.protect || s.readonly);
    this.protect.disabled = !loaded || Boolean(s.readonly);
    this.ejectButton.disabled = !loaded;
    this.filesButton.hidden = !(features.files && s.image);
    const sequence = loaded && s.sequence ? s.sequence : null;
    this.sequenceRow.hidden = !sequence;
    this.position.textContent = sequence ? `${sequence.position} of ${sequence.count}` : '';
    this.sequenceSet.textContent = sequence ? `Set ${displayName(sequence.set)}` : '';
  }

  // The next image of the drive's sequence (after the last, the first).
  async next() {
    try {
      this.update(await post(`/drives/${this.number}/next`));
      this.context.imagesChanged();
    } catch (e) {
      notify(`Drive ${this.number}: ${e.message}`, 'error');
    }
  }

  // Lights one LED until the server puts it out; an LED goes out no sooner than LED_MIN_MS
  // after it went on, so a single read shows as a blink.
  setLed(colour) {
    clearTimeout(this.ledTimer);
    const apply = (c) => {
      this.led.className = `led ${c === 'off' ? '' : c}`.trim();
      this.led.setAttribute('aria-label', c === 'green' ? 'LED green: reading' : c === 'red' ? 'LED red: writing' : 'LED off');
    };
    if (colour !== 'off') {
      this.litAt = performance.now();
      apply(colour);
      return;
    }
    const left = this.litAt + LED_MIN_MS - performance.now();
    if (left > 0) this.ledTimer = setTimeout(() => apply('off'), left);
    else apply('off');
  }

  async setProtect(on) {
    try {
      await post(`/drives/${this.number}/protect`, { on });
      this.update({ protect: on });
    } catch (e) {
      this.render();
      notify(`Drive ${this.number}: ${e.message}`, 'error');
    }
  }

  async eject() {
    try {
      await post(`/drives/${this.number}/eject`);
      this.update({ image: null, path: null, protect: false, readonly: false, sequence: null });
      this.context.imagesChanged();
    } catch (e) {
      notify(`Drive ${this.number}: ${e.message}`, 'error');
    }
  }

  async insert(image) {
    try {
      const drive = await post(`/drives/${this.number}/insert`, { image });
      this.update({ image, path: null, protect: false, readonly: false, sequence: null, ...drive });
      this.context.imagesChanged();
      return true;
    } catch (e) {
      const text = e.status === 404 ? `There is no image “${displayName(image)}” in the library.` : e.message;
      notify(`Drive ${this.number}: ${text}`, 'error');
      return false;
    }
  }

  watchDrops() {
    acceptFileDrops(this.card, (files) => {
      if (files[0]) this.uploadAndInsert(files[0]);
    });
  }

  // Puts a file from this computer into the library and then into this drive.
  async uploadAndInsert(file, replace = false) {
    const name = libraryName(file.name);
    let job;
    const bar = progressRow(`Uploading ${name}`, () => job.abort());
    this.progress.replaceChildren(bar.row);
    job = upload(name, file, { replace, onProgress: (sent, total) => bar.update(sent, total) });
    let reply;
    try {
      reply = await job.done;
    } catch (e) {
      this.progress.replaceChildren();
      if (e instanceof ApiError && e.status === 409 && !replace) {
        if (await confirmAction(`An image named “${file.name}” is already in the library. Replace it with this file (${formatSize(file.size)})?`, 'Replace')) {
          return this.uploadAndInsert(file, true);
        }
        return;
      }
      notify(e.message, 'error');
      return;
    }
    this.progress.replaceChildren();
    this.context.imagesChanged();
    // A zip archive went in as its images: one goes into the drive; of several, the
    // library's chooser asks which.
    const images = reply && Array.isArray(reply.images) ? reply.images : [name];
    if (reply && reply.set) this.context.offerSet(reply.set);
    if (images.length > 1) {
      notify(`${file.name} holds ${images.length} disks (${images.map(displayName).join(', ')}): pick one for drive ${this.number}.`);
      this.context.openInsert(this);
      return;
    }
    if (await this.insert(images[0])) notify(`${displayName(images[0])} is in drive ${this.number}.`);
  }
}

// Builds the cards into container; context gives { openInsert(card),
// imagesChanged(), showFiles(name), offerSet(set) }.
export class Drives {
  constructor(container, context) {
    this.cards = [];
    for (let n = 0; n < DRIVES; n++) {
      const card = new DriveCard(n, context);
      this.cards.push(card);
      container.append(card.card);
    }
  }

  showStatus(drives) {
    for (const drive of drives || []) {
      const card = this.cards[drive.drive];
      if (card) card.update({ image: null, path: null, protect: false, readonly: false, sequence: null, ...drive });
    }
  }

  // A drive event: a drive object, or {drive, led}.
  driveEvent(event) {
    const card = this.cards[event.drive];
    if (card) card.update(event);
  }
}
