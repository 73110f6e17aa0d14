// The files on a disk of the library: each one downloaded, viewed as text (a BASIC program
// as LIST shows it), deleted or renamed; files added by button or drop; OS-9 directories
// opened. A disk in a drive takes no writes: the CoCo keeps its own copy of its table.
import { get, post, del, download, getText, putFile, displayName, imagePath, ApiError } from './api.js';
import { el, notify, confirmAction, formatSize, acceptFileDrops } from './ui.js';

export const EJECT_FIRST = "eject it first: the CoCo keeps its own copy of this disk's table";
const FORMATS = { decb: 'Disk BASIC', os9: 'OS-9', unknown: 'Unknown format' };

// A disk path as the API takes it: each part escaped, the '/' between them kept.
const filePath = (image, path) =>
  `${imagePath(image)}/files/${path.split('/').map(encodeURIComponent).join('/')}`;

export class FilesDialog {
  // imageDrive(name): the drive that holds the image, or null.
  constructor(imageDrive, imagesChanged) {
    this.imageDrive = imageDrive;
    this.imagesChanged = imagesChanged;
    this.dialog = document.getElementById('files-dialog');
    this.title = this.dialog.querySelector('#files-title');
    this.summary = this.dialog.querySelector('#files-summary');
    this.where = this.dialog.querySelector('#files-where');
    this.upButton = this.dialog.querySelector('#files-up');
    this.list = this.dialog.querySelector('#files-list');
    this.listPart = this.dialog.querySelector('#files-body');
    this.viewPart = this.dialog.querySelector('#files-view');
    this.viewTitle = this.dialog.querySelector('#files-view-title');
    this.viewText = this.dialog.querySelector('#files-view-text');
    this.addButton = this.dialog.querySelector('#files-add');
    this.addInput = this.dialog.querySelector('#files-add-input');
    this.note = this.dialog.querySelector('#files-note');
    this.dropNote = this.dialog.querySelector('#files-drop-note');
    this.upButton.addEventListener('click', () => this.open(this.path.split('/').slice(0, -1).join('/')));
    this.dialog.querySelector('#files-back').addEventListener('click', () => this.showList());
    this.addButton.addEventListener('click', () => this.addInput.click());
    this.addInput.addEventListener('change', () => {
      const files = [...this.addInput.files];
      this.addInput.value = '';
      this.addAll(files);
    });
    acceptFileDrops(this.listPart, (files) => {
      if (this.writable()) this.addAll(files);
      else notify(this.whyReadOnly(), 'error');
    });
  }

  // Opens the dialog on the image's root (or its OS-9 directory path).
  async show(image) {
    this.image = image;
    this.title.textContent = `Files on ${displayName(image)}`;
    this.showList();
    if (!this.dialog.open) this.dialog.showModal();
    await this.open('');
  }

  showList() {
    this.viewPart.hidden = true;
    this.listPart.hidden = false;
  }

  // Writes go to Disk BASIC disks that are in no drive.
  writable() {
    return this.format === 'decb' && !this.damaged && this.imageDrive(this.image) === null;
  }

  whyReadOnly() {
    if (this.imageDrive(this.image) !== null) return EJECT_FIRST;
    if (this.format === 'os9') return 'OS-9 disks are read-only here: their files can be read out, not written.';
    if (this.damaged) return 'The disk is damaged: its files are not written here.';
    return 'Files are written to Disk BASIC disks only.';
  }

  // Lists the root, or an OS-9 directory by its path.
  async open(path) {
    this.path = path;
    this.upButton.parentElement.hidden = !path;
    this.where.textContent = path ? `/${path}` : '';
    this.list.replaceChildren(el('li', { class: 'hint' }, 'Reading…'));
    let files;
    try {
      if (!path) {
        const listing = await get(`${imagePath(this.image)}/files`);
        this.format = listing.format;
        this.damaged = listing.damaged;
        const head = [FORMATS[listing.format] || listing.format];
        if (listing.label) head.push(`“${listing.label}”`);
        if (listing.free !== null && listing.free !== undefined) head.push(`${formatSize(listing.free)} free`);
        if (listing.damaged) head.push(`damaged: ${listing.problem || ''}`.trim());
        this.summary.textContent = head.join(' — ');
        files = listing.files || [];
      } else {
        files = (await get(filePath(this.image, path))).files || [];
      }
    } catch (e) {
      this.list.replaceChildren(el('li', { class: 'error-text' }, e.message));
      return;
    }
    const writable = this.writable();
    this.addButton.disabled = !writable;
    this.addButton.title = writable ? '' : this.whyReadOnly();
    this.note.textContent = writable || this.format === 'unknown' ? '' : this.whyReadOnly();
    this.note.hidden = !this.note.textContent;
    this.dropNote.hidden = !writable;
    this.names = files.map((f) => f.name.toUpperCase());
    this.list.replaceChildren(...(files.length ? files.map((f) => this.row(f, writable))
      : [el('li', { class: 'hint' }, 'No files.')]));
  }

  row(file, writable) {
    const path = this.path ? `${this.path}/${file.name}` : file.name;
    const kind = [file.type, file.ascii ? 'ASCII' : ''].filter(Boolean).join(', ');
    const readOnly = writable ? '' : this.whyReadOnly();
    const action = (label, handler, extra = {}) => el('button', {
      type: 'button', class: `small ${extra.class || ''}`.trim(), onclick: handler,
      disabled: extra.disabled, title: extra.title, 'aria-label': `${label} ${file.name}`,
    }, label);
    const buttons = file.directory
      ? [action('Open', () => this.open(path), { class: 'open' })]
      : [action('View', () => this.view(path, file.name), { class: 'view' }),
        action('Download', () => this.download(path, file.name), { class: 'download' }),
        this.format === 'decb' ? action('Rename', () => this.rename(file.name),
          { class: 'rename', disabled: !writable, title: readOnly }) : null,
        this.format === 'decb' ? action('Delete', () => this.remove(file.name),
          { class: 'danger', disabled: !writable, title: readOnly }) : null];
    return el('li', { class: 'file-row', 'data-name': file.name },
      el('span', { class: 'file-name' }, file.name + (file.directory ? '/' : '')),
      el('span', { class: 'file-meta' }, [kind, file.directory ? '' : formatSize(file.size)].filter(Boolean).join(' · ')),
      el('span', { class: 'file-actions' }, buttons));
  }

  async view(path, name) {
    this.viewTitle.textContent = name;
    this.viewText.textContent = 'Reading…';
    this.listPart.hidden = true;
    this.viewPart.hidden = false;
    try {
      this.viewText.textContent = await getText(`${filePath(this.image, path)}?text=1`);
    } catch (e) {
      this.viewText.textContent = e.message;
    }
    this.viewText.focus();
  }

  async download(path, name) {
    try {
      await download(filePath(this.image, path), name);
    } catch (e) {
      notify(`Download ${name}: ${e.message}`, 'error');
    }
  }

  async remove(name) {
    if (!await confirmAction(`Delete “${name}” from ${displayName(this.image)}?`, 'Delete')) return;
    try {
      await del(filePath(this.image, name));
      notify(`${name} deleted.`);
    } catch (e) {
      notify(`Delete ${name}: ${e.message}`, 'error');
    }
    this.changed();
  }

  async rename(name) {
    const dialog = document.getElementById('file-name-dialog');
    const input = dialog.querySelector('#file-name-input');
    dialog.querySelector('#file-name-title').textContent = `Rename ${name}`;
    input.value = name;
    dialog.returnValue = '';
    dialog.showModal();
    input.select();
    await new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
    const to = input.value.trim();
    if (dialog.returnValue !== 'rename' || !to || to === name) return;
    try {
      const reply = await post(filePath(this.image, name), { name: to });
      notify(`${name} renamed to ${reply.name}.`);
    } catch (e) {
      notify(`Rename ${name}: ${e.message}`, 'error');
    }
    this.changed();
  }

  async addAll(files) {
    for (const file of files) await this.addOne(file);
    this.changed();
  }

  // A file of a name on the disk is replaced only after asking.
  async addOne(file) {
    let replace = false;
    if (this.names.includes(file.name.toUpperCase())) {
      if (!await confirmAction(`${file.name.toUpperCase()} is on the disk already. Replace it?`, 'Replace')) return;
      replace = true;
    }
    try {
      const reply = await putFile(filePath(this.image, file.name) + (replace ? '?replace=1' : ''), file);
      notify(`${reply.name} added (${formatSize(reply.size)}; ${formatSize(reply.free)} free).`);
    } catch (e) {
      notify(e instanceof ApiError ? `Add ${file.name}: ${e.message}` : String(e), 'error');
    }
  }

  changed() {
    this.open(this.path);
    this.imagesChanged();
  }
}
