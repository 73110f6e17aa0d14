// Small helpers every part of the page shares: building elements, notices, the
// confirmation dialog and the way sizes, dates and names are written.

// el('button', { class: 'x', onclick: f }, 'text', child, ...)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// A notice at the foot of the screen; errors stay until dismissed, the rest fade. With
// action ({ label, run }) it offers a button, and stays until used or dismissed.
export function notify(text, kind = 'info', action = null) {
  const area = document.getElementById('notices');
  const close = el('button', { type: 'button', class: 'notice-close', 'aria-label': 'Dismiss' }, '×');
  const act = action ? el('button', { type: 'button', class: 'notice-action small' }, action.label) : null;
  const notice = el('div', { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', {}, text), act, close);
  close.addEventListener('click', () => notice.remove());
  if (act) {
    act.addEventListener('click', () => {
      notice.remove();
      action.run();
    });
  }
  area.append(notice);
  if (kind !== 'error' && !action) setTimeout(() => notice.remove(), 5000);
  while (area.children.length > 4) area.firstElementChild.remove();
}

// Asks a yes/no question in the page's own dialog; resolves to true for yes.
export function confirmAction(question, yesText) {
  const dialog = document.getElementById('confirm-dialog');
  dialog.querySelector('#confirm-text').textContent = question;
  dialog.querySelector('#confirm-yes').textContent = yesText;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
  });
}

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// The modification time as the server gives it (ISO text or seconds since 1970).
export function formatDate(value) {
  if (value === undefined || value === null) return '';
  const date = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export const baseName = (path) => String(path).split('/').pop();

// A progress row for an upload: a bar, a caption and a Cancel button.
export function progressRow(caption, onCancel) {
  const bar = el('progress', { max: 100, value: 0 });
  const text = el('span', { class: 'progress-text' }, caption);
  const cancel = el('button', { type: 'button', class: 'small', onclick: onCancel }, 'Cancel');
  const row = el('div', { class: 'progress-row', role: 'group', 'aria-label': caption }, text, bar, cancel);
  return {
    row,
    update(sent, total) {
      const percent = total > 0 ? Math.round((sent / total) * 100) : 0;
      bar.value = percent;
      text.textContent = `${caption}: ${percent} %`;
    },
  };
}

// Copies text to the clipboard; falls back to a selection where the asynchronous
// clipboard is not offered (plain http from another machine).
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = el('textarea', { class: 'offscreen', readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('The browser refused to copy.');
}

// Saves text as a file download.
export function downloadText(text, fileName) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = el('a', { href: url, download: fileName, class: 'offscreen' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// True while the page follows the server live (the event stream is open).
export const isLive = () => document.body.dataset.connection === 'live';

// Makes element a drop target for files from this computer: marked while files are
// dragged over it (nested elements included), onFiles(files) with the dropped ones.
// A drop here is not seen by the targets around it.
export function acceptFileDrops(element, onFiles) {
  let depth = 0;
  element.addEventListener('dragenter', (e) => {
    if (!e.dataTransfer.types.includes('Files')) return;
    depth++;
    element.classList.add('drop-target');
  });
  element.addEventListener('dragleave', () => {
    if (--depth <= 0) {
      depth = 0;
      element.classList.remove('drop-target');
    }
  });
  element.addEventListener('dragover', (e) => {
    if (!e.dataTransfer.types.includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  element.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    depth = 0;
    element.classList.remove('drop-target');
    if (!isLive()) {
      notify('The server is not connected: nothing was uploaded.', 'error');
      return;
    }
    onFiles([...e.dataTransfer.files]);
  });
}
