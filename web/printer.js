// The printer: this run's output as the printer window shows it, following new
// flushes live, with "Flush now" and a download as a text file or as PDF pages.
import { get, post, download } from './api.js';
import { notify, downloadText } from './ui.js';

// The page keeps at most this many characters; older output scrolls away.
const MAX_CHARS = 1_000_000;

// Control bytes as the printer window shows them: caret notation ("^[" for escape),
// "M-^@".."M-^_" for 0x80..0x9F; a tab stays a tab (the view's tab stops are every 8
// columns) and a form feed shows as an empty line. Text that the server has already
// written this way passes unchanged.
export function printerText(text) {
  return text.replace(/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g, (c) => {
    const code = c.charCodeAt(0);
    if (code === 0x0c) return '\n';
    if (code === 0x7f) return '^?';
    if (code >= 0x80) return 'M-^' + String.fromCharCode(code - 0x80 + 0x40);
    return '^' + String.fromCharCode(code + 0x40);
  }).replace(/\r\n?/g, '\n');
}

const stamp = () => new Date().toISOString().slice(0, 19).replace(/[T:]/g, '-');

export class Printer {
  constructor(section) {
    this.view = section.querySelector('#printer-text');
    this.pending = section.querySelector('#printer-pending');
    this.empty = section.querySelector('#printer-empty');
    this.text = '';
    section.querySelector('#flush-button').addEventListener('click', () => this.flush());
    section.querySelector('#printer-download').addEventListener('click', () => this.download());
    section.querySelector('#printer-pdf').addEventListener('click', () => this.downloadPdf());
  }

  async refresh() {
    try {
      const printer = await get('/printer');
      this.text = '';
      this.append(printer.text || '');
      this.showPending(printer.pending);
    } catch (e) {
      notify(`Printer: ${e.message}`, 'error');
    }
  }

  showPending(pending) {
    if (pending === undefined || pending === null) return;
    const count = Number(pending) || 0;
    this.pending.textContent = count === 0 ? 'Nothing waiting' : `${count} byte${count === 1 ? '' : 's'} waiting`;
  }

  append(text) {
    const atEnd = this.view.scrollHeight - this.view.scrollTop - this.view.clientHeight < 8;
    let shown = printerText(text);
    if (this.text && !this.text.endsWith('\n') && shown) shown = '\n' + shown;
    this.text += shown;
    if (this.text.length > MAX_CHARS) this.text = this.text.slice(this.text.length - MAX_CHARS);
    this.view.textContent = this.text;
    this.empty.hidden = this.text.length > 0;
    if (atEnd) this.view.scrollTop = this.view.scrollHeight;
  }

  // A printer event: newly flushed output with the bytes still waiting, or only the
  // bytes waiting (sent whenever their number changes).
  printerEvent(event) {
    if (typeof event.text === 'string') this.append(event.text);
    this.showPending(event.pending);
  }

  async flush() {
    try {
      const reply = await post('/printer/flush');
      if (reply) this.showPending(reply.pending);
    } catch (e) {
      notify(`Flush: ${e.message}`, 'error');
    }
  }

  download() {
    downloadText(this.text, `printer-${stamp()}.txt`);
  }

  // This run's output as the server lays it out in pages.
  async downloadPdf() {
    try {
      await download('/printer.pdf', `printer-${stamp()}.pdf`);
    } catch (e) {
      notify(`PDF: ${e.message}`, 'error');
    }
  }
}
