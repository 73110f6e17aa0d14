// "Open on a phone": the page's address on the local network as a QR code, made by the
// server (GET /qr). The picture is shown from a blob: address of the server's SVG in an
// <img>, where no script of it can run; the address is shown as text beside it.
import { get } from './api.js';
import { copyText, notify } from './ui.js';

export class PhoneLink {
  constructor(button, dialog) {
    this.dialog = dialog;
    this.image = dialog.querySelector('#qr-image');
    this.address = dialog.querySelector('#qr-url');
    this.shown = dialog.querySelector('#qr-shown');
    this.refusal = dialog.querySelector('#qr-refused');
    this.reason = dialog.querySelector('#qr-reason');
    this.copyButton = dialog.querySelector('#qr-copy');
    this.pictureUrl = null;
    button.addEventListener('click', () => this.open());
    this.copyButton.addEventListener('click', () => this.copy());
    dialog.addEventListener('close', () => this.forgetPicture());
  }

  async open() {
    this.forgetPicture();
    this.shown.hidden = true;
    this.refusal.hidden = true;
    this.copyButton.hidden = true;
    this.dialog.querySelector('#qr-wait').hidden = false;
    if (!this.dialog.open) this.dialog.showModal();
    try {
      const reply = await get('/qr');
      if (!reply || typeof reply.url !== 'string' || typeof reply.svg !== 'string') {
        throw new Error('The server sent no code.');
      }
      this.pictureUrl = URL.createObjectURL(new Blob([reply.svg], { type: 'image/svg+xml' }));
      this.image.src = this.pictureUrl;
      this.address.textContent = reply.url;
      this.shown.hidden = false;
      this.copyButton.hidden = false;
    } catch (e) {
      // 409: the server listens on loopback only, where no phone can reach it; the
      // setting that changes it is written with this page's own port.
      this.reason.textContent = e.message;
      this.refusal.querySelector('#qr-listen').textContent = `Listen=0.0.0.0:${location.port || '80'}`;
      this.refusal.querySelector('#qr-loopback').hidden = e.status !== 409;
      this.refusal.hidden = false;
    }
    this.dialog.querySelector('#qr-wait').hidden = true;
  }

  forgetPicture() {
    if (this.pictureUrl) URL.revokeObjectURL(this.pictureUrl);
    this.pictureUrl = null;
    this.image.removeAttribute('src');
  }

  async copy() {
    try {
      await copyText(this.address.textContent);
      notify('Address copied.');
    } catch (e) {
      notify(`Copy: ${e.message}`, 'error');
    }
  }
}
