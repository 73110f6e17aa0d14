// The link: port and machine type pickers, the ten statistics and the activity log,
// all following the server live.
import { get, post } from './api.js';
import { el, notify, copyText } from './ui.js';

// The page keeps the newest lines of the activity log only.
const LOG_LINES = 500;

// The statistics in the window's order, with its captions. The server names each by
// its field; the key here is that name in lower case without "Edit" and punctuation.
const STATISTICS = [
  ['lastopcode', 'Last OpCode:'],
  ['lastlsn', 'Last LSN:'],
  ['sectorsread', 'Sectors Read:'],
  ['sectorswritten', 'Sectors Written:'],
  ['lastgetstat', 'Last GetStat:'],
  ['lastsetstat', 'Last SetStat:'],
  ['readretries', 'Read Retries:'],
  ['writeretries', 'Write Retries:'],
  ['readsok', '% Reads OK:'],
  ['writesok', '% Writes OK:'],
];
const BAUD = { 1: 38400, 2: 57600, 3: 115200 };
const statisticKey = (name) => name.toLowerCase().replace(/^edit/, '').replace(/[^a-z]/g, '');

// The port list when the server does not send its own: as the window's drop-down list.
const DEFAULT_PORTS = [
  { number: 0, name: 'No Device' },
  ...Array.from({ length: 12 }, (_, i) => ({ number: i + 1, name: `COM${i + 1}` })),
  { number: 100, name: 'TCP' },
];

export class Link {
  constructor(section) {
    this.portSelect = section.querySelector('#port-select');
    this.machineInputs = [...section.querySelectorAll('input[name="machine"]')];
    this.baud = section.querySelector('#baud');
    this.logging = section.querySelector('#logging-switch');
    this.logView = section.querySelector('#log-text');
    this.statList = section.querySelector('#statistics');
    this.lines = [];
    this.current = { port: null, machine: null, logging: false };
    this.statFields = new Map();

    for (const [key, caption] of STATISTICS) {
      const value = el('dd', { id: `stat-${key}` }, '');
      this.statFields.set(key, value);
      this.statList.append(el('div', { class: 'stat' }, el('dt', {}, caption), value));
    }
    this.showPorts(DEFAULT_PORTS);
    this.portSelect.addEventListener('change', () => this.pickPort(Number(this.portSelect.value)));
    for (const input of this.machineInputs) {
      input.addEventListener('change', () => input.checked && this.pickMachine(Number(input.value)));
    }
    this.logging.addEventListener('change', () => this.setLogging(this.logging.checked));
    section.querySelector('#log-clear').addEventListener('click', () => this.clearLog());
    section.querySelector('#log-copy').addEventListener('click', () => this.copyLog());
  }

  showPorts(ports) {
    const chosen = this.current.port;
    this.portSelect.replaceChildren(...ports.map((p) =>
      el('option', { value: String(p.number), title: p.device || '' }, p.name)));
    if (chosen) this.showPort(chosen);
  }

  showPort(port) {
    this.current.port = port;
    let option = [...this.portSelect.options].find((o) => Number(o.value) === port.number);
    if (!option) {
      option = el('option', { value: String(port.number) }, port.name);
      this.portSelect.append(option);
    }
    if (port.name) option.textContent = port.name;
    if (port.device) option.title = port.device;
    this.portSelect.value = String(port.number);
    this.portSelect.title = port.device || '';
  }

  showMachine(machine, baud) {
    this.current.machine = machine;
    for (const input of this.machineInputs) input.checked = Number(input.value) === machine;
    if (baud !== undefined && baud !== null) this.baud.textContent = `${Number(baud).toLocaleString('en-US')} bps`;
  }

  showLogging(on) {
    this.current.logging = Boolean(on);
    this.logging.checked = Boolean(on);
  }

  showStatus(status) {
    if (Array.isArray(status.ports)) this.showPorts(status.ports);
    if (status.port) this.showPort(status.port);
    if (status.machine) this.showMachine(status.machine, status.baud);
    if ('logging' in status) this.showLogging(status.logging);
    if (status.statistics) this.showStatistics(status.statistics);
  }

  showStatistics(statistics) {
    for (const [name, text] of Object.entries(statistics)) {
      const field = this.statFields.get(statisticKey(name));
      if (field && field.textContent !== String(text)) field.textContent = String(text);
    }
  }

  // The server's newest log lines in place of the shown ones: at start, and after a
  // reconnect, when lines may have been missed.
  async refreshLog() {
    try {
      const reply = await get('/log');
      this.lines = [];
      this.logView.textContent = '';
      this.logEvent(reply || {});
    } catch (e) {
      if (e.status !== 401) notify(`Activity log: ${e.message}`, 'error');
    }
  }

  // A log event: {lines: [...]}.
  logEvent(event) {
    const incoming = Array.isArray(event.lines) ? event.lines.map(String) : [];
    if (incoming.length === 0) return;
    const atEnd = this.logView.scrollHeight - this.logView.scrollTop - this.logView.clientHeight < 8;
    this.lines.push(...incoming);
    if (this.lines.length > LOG_LINES) this.lines.splice(0, this.lines.length - LOG_LINES);
    this.logView.textContent = this.lines.join('\n');
    if (atEnd) this.logView.scrollTop = this.logView.scrollHeight;
  }

  async pickPort(number) {
    try {
      const reply = await post('/port', { port: number });
      if (reply && reply.port) this.showPort(reply.port);
    } catch (e) {
      notify(`Port: ${e.message}`, 'error');
      if (this.current.port) this.showPort(this.current.port);
    }
  }

  async pickMachine(machine) {
    try {
      const reply = await post('/machine', { machine });
      this.showMachine(machine, (reply && reply.baud) || BAUD[machine]);
    } catch (e) {
      notify(`Machine type: ${e.message}`, 'error');
      this.showMachine(this.current.machine);
    }
  }

  async setLogging(on) {
    try {
      await post('/logging', { on });
      this.current.logging = on;
    } catch (e) {
      notify(`Logging: ${e.message}`, 'error');
      this.showLogging(this.current.logging);
    }
  }

  clearLog() {
    this.lines = [];
    this.logView.textContent = '';
  }

  async copyLog() {
    try {
      await copyText(this.lines.join('\n'));
      notify('Log copied.');
    } catch (e) {
      notify(`Copy: ${e.message}`, 'error');
    }
  }
}
