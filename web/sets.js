// Disk sets: the library's sets, each put into its drives with one tap; what the drives
// hold saved as a set; the disks of a zip archive offered as one.
import { get, request, libraryName, displayName } from './api.js';
import { el, notify, confirmAction } from './ui.js';

export const setPath = (name) => '/sets/' + encodeURIComponent(name);

// "Drive 0: BOOT.DSK · Drive 2: GAME1.DSK, GAME2.DSK"
function drivesText(drives) {
  return Object.entries(drives || {})
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([n, images]) => `Drive ${n}: ${images.map(displayName).join(', ')}`)
    .join(' · ');
}

export class Sets {
  // context: { loaded(driveObjects) } shows the drives a load changed.
  constructor(section, context) {
    this.context = context;
    this.sets = [];
    this.shown = '';
    this.list = section.querySelector('#set-list');
    this.empty = section.querySelector('#sets-empty');
    section.querySelector('#save-set-button').addEventListener('click', () => this.saveDrives());
  }

  async refresh() {
    try {
      this.show(await get('/sets'));
    } catch (e) {
      notify(`Sets: ${e.message}`, 'error');
    }
  }

  show(sets) {
    const text = JSON.stringify(sets);
    if (text === this.shown) return;
    this.shown = text;
    this.sets = sets || [];
    this.empty.hidden = this.sets.length > 0;
    this.list.replaceChildren(...this.sets.map((set) => this.row(set)));
  }

  row(set) {
    const shown = displayName(set.name);
    const missing = set.missing || [];
    return el('li', { class: 'set-row', 'data-name': set.name },
      el('button', { type: 'button', class: 'set-load', disabled: Boolean(set.error),
        onclick: () => this.load(set), 'aria-label': `Load the set ${shown}` }, shown),
      el('span', { class: 'set-drives' }, set.error ? set.error : drivesText(set.drives)),
      missing.length ? el('span', { class: 'set-missing' },
        `Not in the library: ${missing.map(displayName).join(', ')}`) : null,
      el('button', { type: 'button', class: 'small danger', onclick: () => this.remove(set),
        'aria-label': `Delete the set ${shown}` }, 'Delete'));
  }

  async load(set) {
    const shown = displayName(set.name);
    let reply;
    try {
      reply = await request('POST', `${setPath(set.name)}/load`);
    } catch (e) {
      notify(`${shown}: ${e.message}`, 'error');
      return;
    }
    this.context.loaded(reply.drives || []);
    const inserted = Object.entries(reply.inserted || {})
      .map(([n, image]) => `${displayName(image)} in drive ${n}`);
    if (inserted.length) notify(`${shown}: ${inserted.join(', ')}.`);
    if ((reply.missing || []).length)
      notify(`${shown}: not in the library: ${reply.missing.map(displayName).join(', ')}.`, 'error');
    for (const f of reply.failed || [])
      notify(`${shown}: drive ${f.drive} keeps its disk: ${f.error} (${displayName(f.image)}).`, 'error');
  }

  async remove(set) {
    const shown = displayName(set.name);
    if (!await confirmAction(`Delete the set “${shown}”? Its images stay in the library.`, 'Delete')) return;
    try {
      await request('DELETE', setPath(set.name));
      notify(`Set ${shown} deleted.`);
    } catch (e) {
      notify(`Delete ${shown}: ${e.message}`, 'error');
    }
    this.refresh();
  }

  // Asks for a name (suggested: the one given); resolves to the API's name or null. A
  // name that is taken asks before the set is replaced.
  async askName(suggested) {
    const dialog = document.getElementById('set-dialog');
    const input = dialog.querySelector('#set-name');
    input.value = suggested ? displayName(suggested) : '';
    dialog.returnValue = '';
    dialog.showModal();
    await new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
    const typed = input.value.trim();
    if (dialog.returnValue !== 'save' || !typed) return null;
    const name = libraryName(typed);
    if (this.sets.some((s) => s.name === name) &&
        !await confirmAction(`A set named “${typed}” exists. Replace it?`, 'Replace')) return null;
    return name;
  }

  async save(name, body) {
    try {
      const set = await request('PUT', setPath(name), body);
      notify(`Set ${displayName(name)} saved: ${drivesText(set.drives)}.`);
      for (const n of set.outside || [])
        notify(`Drive ${n} holds a disk from outside the library: it is not in the set.`);
    } catch (e) {
      notify(`Save set ${displayName(name)}: ${e.message}`, 'error');
    }
    this.refresh();
  }

  // What the drives hold now (a drive in a sequence with its whole sequence).
  async saveDrives() {
    const name = await this.askName('');
    if (name) await this.save(name, { current: true });
  }

  // A zip archive's disks, in the order the server suggests.
  offer(set) {
    const count = Object.values(set.drives || {}).reduce((sum, images) => sum + images.length, 0);
    notify(`${count} disks came in together: ${drivesText(set.drives)}.`, 'info', {
      label: 'Save as a set',
      run: async () => {
        const name = await this.askName(set.name);
        if (name) await this.save(name, { drives: set.drives });
      },
    });
  }
}
