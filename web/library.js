// The image library: the list with size, date and drive, upload by button or drop,
// download, delete, a new blank disk, images fetched from a link, the files on an image
// and the insert dialog the drive cards open.
import { get, post, del, upload, download, libraryName, displayName, imagePath, ApiError, features } from './api.js';
import { el, notify, confirmAction, formatSize, formatDate, progressRow, acceptFileDrops } from './ui.js';
import { FilesDialog } from './files.js';

export class Library {
  constructor(section) {
    this.images = [];
    this.shown = ''; // the list as last drawn, as JSON
    this.list = section.querySelector('#library-list');
    this.empty = section.querySelector('#library-empty');
    this.progress = section.querySelector('#library-progress');
    this.fileInput = section.querySelector('#upload-input');
    section.querySelector('#upload-button').addEventListener('click', () => this.fileInput.click());
    this.fileInput.addEventListener('change', () => {
      const files = [...this.fileInput.files];
      this.fileInput.value = '';
      this.uploadAll(files);
    });
    section.querySelector('#new-disk-button').addEventListener('click', () => this.newDisk());
    section.querySelector('#link-button').addEventListener('click', () => this.fromLink());
    this.fetches = new Map(); // a running fetch's id → its progress row
    this.watchDrops(section);
    this.setupInsertDialog();
    this.files = new FilesDialog((name) => {
      const image = this.images.find((i) => i.name === name);
      return image && image.drive !== null && image.drive !== undefined ? image.drive : null;
    }, () => this.refresh());
  }

  async refresh() {
    try {
      this.show(await get('/images'));
    } catch (e) {
      notify(`Library: ${e.message}`, 'error');
    }
  }

  show(images) {
    // Unchanged lists are left alone, so a button keeps its focus across refreshes.
    const text = JSON.stringify(images);
    if (text === this.shown) return;
    this.shown = text;
    this.images = (images || []).slice().sort((a, b) => a.name.localeCompare(b.name));
    this.empty.hidden = this.images.length > 0;
    this.list.replaceChildren(...this.images.map((image) => this.row(image)));
  }

  row(image) {
    const mounted = image.drive !== null && image.drive !== undefined;
    const meta = [formatSize(image.size), formatDate(image.modified)];
    const shown = displayName(image.name);
    return el('li', { class: 'image-row', 'data-name': image.name },
      el('span', { class: 'image-name' }, shown),
      el('span', { class: 'image-meta' }, meta.filter(Boolean).join(' · ')),
      el('span', { class: mounted ? 'image-drive badge' : 'image-drive' }, mounted ? `Drive ${image.drive}` : ''),
      el('span', { class: 'image-actions' },
        features.files ? el('button', { type: 'button', class: 'small', onclick: () => this.showFiles(image.name),
          'aria-label': `Files on ${shown}` }, 'Files') : null,
        el('button', { type: 'button', class: 'small download', onclick: () => this.download(image),
          'aria-label': `Download ${shown}` }, 'Download'),
        el('button', { type: 'button', class: 'small danger', onclick: () => this.remove(image),
          'aria-label': `Delete ${shown}` }, 'Delete')));
  }

  // The image's bytes through the API (with the key), saved under its name.
  async download(image) {
    const shown = displayName(image.name);
    try {
      await download(imagePath(image.name), shown);
    } catch (e) {
      notify(`Download ${shown}: ${e.message}`, 'error');
    }
  }

  async remove(image) {
    const shown = displayName(image.name);
    if (!await confirmAction(`Delete “${shown}” from the library? This cannot be undone.`, 'Delete')) return;
    try {
      await del(imagePath(image.name));
      notify(`${shown} deleted.`);
    } catch (e) {
      if (e.status === 409) {
        const where = image.drive !== null && image.drive !== undefined ? `drive ${image.drive}` : 'a drive';
        notify(`“${shown}” is in ${where}: eject it before deleting it.`, 'error');
      } else {
        notify(`Delete ${shown}: ${e.message}`, 'error');
      }
    }
    this.refresh();
  }

  async uploadAll(files) {
    for (const file of files) await this.uploadOne(file);
    this.refresh();
  }

  async uploadOne(file, replace = false) {
    const name = libraryName(file.name);
    let job;
    const bar = progressRow(`Uploading ${file.name}`, () => job.abort());
    this.progress.append(bar.row);
    job = upload(name, file, { replace, onProgress: (sent, total) => bar.update(sent, total) });
    try {
      const reply = await job.done;
      notify(`${file.name} uploaded.`);
      if (reply && reply.set && this.offerSet) this.offerSet(reply.set);
    } catch (e) {
      bar.row.remove();
      if (e instanceof ApiError && e.status === 409 && !replace) {
        const mounted = this.images.find((i) => i.name === name && i.drive !== null && i.drive !== undefined);
        if (mounted) {
          notify(`${e.message} It is in drive ${mounted.drive}, so it cannot be replaced now.`, 'error');
        } else if (await confirmAction(`${e.message} Replace it with this file (${formatSize(file.size)})?`, 'Replace')) {
          return this.uploadOne(file, true);
        }
        return;
      }
      notify(e.message, 'error');
      return;
    }
    bar.row.remove();
  }

  // Asks for a link (and a drive) and has the server fetch it; its progress comes as
  // fetch events, or by asking when the event stream is down.
  async fromLink() {
    const dialog = document.getElementById('link-dialog');
    const input = dialog.querySelector('#link-url');
    const drive = dialog.querySelector('#link-drive');
    input.value = '';
    dialog.returnValue = '';
    dialog.showModal();
    await new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
    const url = input.value.trim();
    if (dialog.returnValue !== 'fetch' || !url) return;
    const body = { url };
    if (drive.value !== '') body.insert = Number(drive.value);
    let state;
    try {
      state = await post('/images/fetch', body);
    } catch (e) {
      notify(`Add from a link: ${e.message}`, 'error');
      return;
    }
    const caption = `Fetching ${url.split('/').pop() || url}`;
    const bar = progressRow(caption, () => del(`/images/fetch/${state.id}`).catch(() => {}));
    bar.caption = caption;
    bar.seen = Date.now();
    bar.poll = setInterval(async () => {
      if (Date.now() - bar.seen < 1500) return;
      try {
        this.fetchEvent(await get(`/images/fetch/${state.id}`));
      } catch {
        // the stream or the next poll will tell
      }
    }, 1000);
    this.fetches.set(state.id, bar);
    this.progress.append(bar.row);
    this.fetchEvent(this.early?.get(state.id) || state);
  }

  // A fetch event: the progress row follows it, and its end is told.
  fetchEvent(event) {
    const bar = this.fetches.get(event.id);
    if (!bar) {
      // It may come before the request's own reply.
      this.early = this.early || new Map();
      this.early.set(event.id, event);
      if (this.early.size > 16) this.early.delete(this.early.keys().next().value);
      return;
    }
    bar.seen = Date.now();
    if (event.state === 'running') {
      bar.update(event.bytes, event.total || 0);
      return;
    }
    clearInterval(bar.poll);
    bar.row.remove();
    this.fetches.delete(event.id);
    const name = event.name ? displayName(event.name) : 'the image';
    if (event.state === 'done') {
      const into = event.drive !== undefined && event.drive !== null ? ` and inserted into drive ${event.drive}` : '';
      notify(`${name} fetched${into}.`);
      this.refresh();
    } else if (event.state === 'cancelled') {
      notify(`${bar.caption}: cancelled.`);
    } else {
      notify(`${bar.caption}: ${event.error}`, 'error');
    }
  }

  watchDrops(section) {
    acceptFileDrops(section, (files) => this.uploadAll(files));
  }

  // Asks for a name and makes a blank disk of it; resolves to the name or null.
  async newDisk(suggested = '') {
    const dialog = document.getElementById('new-disk-dialog');
    const input = dialog.querySelector('#new-disk-name');
    input.value = suggested;
    dialog.returnValue = '';
    dialog.showModal();
    await new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
    const typed = input.value.trim();
    if (dialog.returnValue !== 'make' || !typed) return null;
    const name = libraryName(typed);
    const format = dialog.querySelector('input[name="new-disk-format"]:checked')?.value || 'empty';
    try {
      await post('/images', { name, format });
      notify(`Disk ${typed} made.`);
      await this.refresh();
      return name;
    } catch (e) {
      notify(e.status === 409 ? `An image named “${typed}” is already in the library.` : `New disk ${typed}: ${e.message}`, 'error');
      return null;
    }
  }

  // The insert dialog: the library's images, filtered as one types; a name that is not
  // there offers a blank disk of that name, as the window's insert dialog does.
  setupInsertDialog() {
    const dialog = document.getElementById('insert-dialog');
    this.insertDialog = dialog;
    this.filter = dialog.querySelector('#insert-filter');
    this.choices = dialog.querySelector('#insert-list');
    this.makeButton = dialog.querySelector('#insert-new');
    this.filter.addEventListener('input', () => this.fillChoices());
    this.filter.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      const first = this.choices.querySelector('button:not(:disabled)');
      if (first) first.click();
      else if (!this.makeButton.hidden) this.makeButton.click();
    });
    this.makeButton.addEventListener('click', async () => {
      const name = libraryName(this.filter.value.trim());
      dialog.close();
      const card = this.insertCard;
      try {
        await post('/images', { name });
      } catch (e) {
        notify(`New disk ${name}: ${e.message}`, 'error');
        return;
      }
      await card.insert(name);
    });
  }

  async openInsert(card) {
    this.insertCard = card;
    this.insertDialog.querySelector('#insert-title').textContent = `Insert into drive ${card.number}`;
    this.filter.value = '';
    this.fillChoices();
    this.insertDialog.showModal();
    this.filter.focus();
    await this.refresh();
    this.fillChoices();
  }

  fillChoices() {
    const text = this.filter.value.trim();
    const needle = text.toLowerCase();
    const card = this.insertCard;
    const matches = this.images.filter((i) => displayName(i.name).toLowerCase().includes(needle));
    this.choices.replaceChildren(...matches.map((image) => {
      const elsewhere = image.drive !== null && image.drive !== undefined && image.drive !== card.number;
      const here = image.drive === card.number;
      const note = here ? 'in this drive' : elsewhere ? `in drive ${image.drive}` : formatSize(image.size);
      return el('li', {},
        el('button', { type: 'button', class: 'choice', disabled: elsewhere || here,
          onclick: async () => {
            this.insertDialog.close();
            await card.insert(image.name);
          } },
        el('span', { class: 'choice-name' }, displayName(image.name)), el('span', { class: 'choice-note' }, note)));
    }));
    const exact = this.images.some((i) => displayName(i.name) === text);
    this.makeButton.hidden = !text || exact;
    this.makeButton.textContent = `New blank disk “${text}”`;
    this.insertDialog.querySelector('#insert-none').hidden = matches.length > 0 || !this.makeButton.hidden;
  }

  // The files on a disk: read out, viewed, and on a Disk BASIC disk in no drive, written.
  showFiles(name) {
    return this.files.show(name);
  }
}
