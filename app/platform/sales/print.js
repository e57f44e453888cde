// Print and PDF windows of the printed documents. The markup comes from the server, every text already
// escaped; this module only opens the window, writes the markup into it with the print style sheet and
// calls the system print dialog (where the user picks "Save as PDF" for a PDF). The page runs under a
// content security policy without inline styles, so the accent colour of a document travels in data
// attributes and is applied here as CSS variables.
import { h, render } from '/vendor/preact/preact.module.js';
import { useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { _kovaSwallowed, reportFailure } from '/platform/core/errors.js';
import { showToast } from '/platform/core/toast.js';

const html = htm.bind(h);

const NOTHING_TO_EXPORT = 'Nothing to export — fill the form first';
const POPUP_BLOCKED = '⚠️ Couldn\'t open the PDF view — allow popups for this site, then retry';
const EMAIL_INVALID = 'Enter valid email address';
const STYLE_HREF = '/platform/sales/print.css';

// The print page set-ups: window size, page margins, buttons and the delay before the print dialog.
const MODES = {
  print: { features: 'width=800,height=900', page: '@page { size: A4 portrait; margin: 15mm 12mm; }', delay: 400, close: true },
  pdf: { features: 'width=900,height=1100', page: '@page { size: A4; margin: 8mm; }', delay: 600, button: '📄 Save as PDF (Ctrl+P → Save to PDF)' },
  generic: { features: 'width=900,height=1100', page: '@page { size: A4; margin: 8mm; }', delay: 500, button: '📄 Save as PDF (Ctrl+P)' },
};

// Turns the accent data attributes of the documents under `root` into CSS variables.
export function applyAccent(root) {
  if (!root) return;
  for (const el of root.querySelectorAll('.inv-doc[data-acc]')) {
    el.style.setProperty('--acc', el.dataset.acc);
    el.style.setProperty('--acc-tx', el.dataset.accTx);
    el.style.setProperty('--acc-soft', el.dataset.accSoft);
  }
}

// Writes the document into a fresh window or frame document; resolves once the style sheet is in.
function writeDocument(win, { title, markup, mode, buttons }) {
  const m = MODES[mode];
  const doc = win.document;
  doc.open();
  doc.write('<!DOCTYPE html><html><head><meta charset="utf-8"><title></title></head><body></body></html>');
  doc.close();
  doc.title = title;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL(STYLE_HREF, window.location.href).href;
  const loaded = new Promise((resolve) => {
    link.addEventListener('load', resolve);
    link.addEventListener('error', resolve);
    setTimeout(resolve, 3000);
  });
  doc.head.append(link);
  try {
    // The page size and margins differ per window; a constructed sheet needs no inline style.
    const sheet = new win.CSSStyleSheet();
    sheet.replaceSync(m.page);
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  } catch (err) {
    _kovaSwallowed('print/page-size', err);
  }
  doc.body.className = 'pw pw-' + mode;
  if (buttons && m.button) {
    const bar = doc.createElement('div');
    bar.className = 'pw-bar';
    const save = doc.createElement('button');
    save.type = 'button';
    save.className = 'pw-btn pw-primary';
    save.id = 'pw-save';
    save.textContent = m.button;
    save.addEventListener('click', () => win.print());
    const close = doc.createElement('button');
    close.type = 'button';
    close.className = 'pw-btn';
    close.id = 'pw-close';
    close.textContent = 'Close';
    close.addEventListener('click', () => win.close());
    bar.append(save, close);
    doc.body.append(bar);
  }
  const sheetEl = doc.createElement('div');
  sheetEl.className = 'pw-sheet';
  sheetEl.innerHTML = markup; // escaped by the server
  doc.body.append(sheetEl);
  applyAccent(sheetEl);
  return loaded;
}

// Opens the print window of `mode` with `markup`; without a window (pop-ups refused, an installed
// application window) prints through an invisible frame of this page.
export async function openPrintWindow({ title, markup, mode }) {
  const m = MODES[mode];
  let win = null;
  try {
    win = window.open('', '_blank', m.features);
  } catch {
    win = null;
  }
  if (win) {
    await writeDocument(win, { title, markup, mode, buttons: true });
    setTimeout(() => {
      try {
        win.focus();
        win.print();
        if (m.close) win.close();
      } catch (err) {
        showToast('PDF failed: ' + (err && err.message ? err.message : err), 5000, 'error');
      }
    }, m.delay);
    return win;
  }
  return printInFrame({ title, markup, mode });
}

async function printInFrame({ title, markup, mode }) {
  let frame;
  try {
    frame = document.createElement('iframe');
    frame.className = 'pw-frame';
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    document.body.append(frame);
    await writeDocument(frame.contentWindow, { title, markup, mode, buttons: false });
  } catch (err) {
    frame?.remove();
    _kovaSwallowed('print/frame', err);
    showToast(POPUP_BLOCKED, 5000, 'warn');
    return null;
  }
  setTimeout(() => {
    try {
      frame.contentWindow.focus();
      frame.contentWindow.print();
    } catch (err) {
      showToast('PDF failed: ' + (err && err.message ? err.message : err), 5000, 'error');
    }
    setTimeout(() => frame.remove(), 1500);
  }, 450);
  return null;
}

// invPrint: the current form (its body as the calculation takes it) in `theme`.
export async function invPrint(body) {
  try {
    const ans = await api('print', 'invoice', body);
    if (ans) return openPrintWindow({ title: ans.title, markup: ans.html, mode: 'print' });
  } catch (err) {
    reportFailure('print/invoice', err);
  }
  return null;
}

// invDownloadPDF: the same markup in the PDF window.
export async function invDownloadPDF(body) {
  try {
    const ans = await api('print', 'invoice', body);
    if (ans) return openPrintWindow({ title: ans.pdfTitle, markup: ans.html, mode: 'pdf' });
  } catch (err) {
    reportFailure('print/pdf', err);
  }
  return null;
}

// The theme chosen on the billing page (kept until the page is reloaded); saved invoices print in it too.
let currentTheme = 'gst';
export function setPrintTheme(id) {
  currentTheme = String(id || 'gst');
}
export function printTheme() {
  return currentTheme;
}

// invPrintSaved: the PDF of a saved invoice, rendered from its record; the billing form is left alone.
export async function invPrintSaved(id, theme = currentTheme) {
  try {
    const ans = await api('print', 'saved', { id: String(id ?? ''), theme: theme || '' });
    if (!ans) return null;
    await new Promise((r) => setTimeout(r, 600));
    return openPrintWindow({ title: ans.pdfTitle, markup: ans.html, mode: 'pdf' });
  } catch (err) {
    reportFailure('print/saved', err);
  }
  return null;
}

// genericPDF: a document form's own element (its markup as the page shows it) in a PDF window.
export async function genericPDF(el, fileName) {
  if (!el) {
    showToast(NOTHING_TO_EXPORT, 3000, 'warn');
    return null;
  }
  const markup = `<div class="pw-generic">${el.outerHTML}</div>`;
  return openPrintWindow({ title: String(fileName || 'Document'), markup, mode: 'generic' });
}

// The same for a document described as data ({title, fileName, blocks, totals}); the server builds it.
export async function genericPDFData(doc) {
  try {
    const ans = await api('print', 'generic', doc || {});
    if (ans) return openPrintWindow({ title: ans.title, markup: `<div class="pw-generic">${ans.html}</div>`, mode: 'generic' });
  } catch (err) {
    reportFailure('print/generic', err);
  }
  return null;
}

// ---- e-mail -----------------------------------------------------------------------------------------

let mailHost = null;

function closeMail() {
  if (mailHost) {
    render(null, mailHost);
    mailHost.remove();
    mailHost = null;
  }
}

function MailDialog({ draft }) {
  const [to, setTo] = useState(draft.to || '');
  const [subject, setSubject] = useState(draft.subject || '');
  const [message, setMessage] = useState(draft.message || '');
  const [busy, setBusy] = useState(false);
  const send = async () => {
    if (!to.includes('@')) {
      showToast(EMAIL_INVALID, 3000, 'warn');
      return;
    }
    setBusy(true);
    try {
      const ans = await api('print', 'email-send', { to, subject, message });
      if (ans) closeMail();
    } catch (err) {
      reportFailure('print/email-send', err);
    } finally {
      setBusy(false);
    }
  };
  return html`
    <div class="pm-overlay" role="dialog" aria-modal="true" aria-labelledby="pm-title">
      <div class="pm-box">
        <h3 id="pm-title" class="pm-title">✉️ Email Invoice</h3>
        <label class="pm-field" for="pm-to"><span>To Email</span>
          <input id="pm-to" type="email" value=${to} autocomplete="off" onInput=${(e) => setTo(e.currentTarget.value)} /></label>
        <label class="pm-field" for="pm-subject"><span>Subject</span>
          <input id="pm-subject" value=${subject} onInput=${(e) => setSubject(e.currentTarget.value)} /></label>
        <label class="pm-field" for="pm-message"><span>Message</span>
          <textarea id="pm-message" rows="16" value=${message} onInput=${(e) => setMessage(e.currentTarget.value)}></textarea></label>
        <div class="pm-actions">
          <button type="button" id="pm-send" class="btn btn-primary" disabled=${busy} onClick=${send}>📧 Send</button>
          <button type="button" id="pm-cancel" class="btn" onClick=${closeMail}>Cancel</button>
        </div>
      </div>
    </div>
  `;
}

// invEmailInvoice: the dialog with the message built from the current form.
export async function invEmailInvoice(body) {
  let draft;
  try {
    draft = await api('print', 'email-draft', body);
  } catch (err) {
    reportFailure('print/email-draft', err);
    return;
  }
  if (!draft) return;
  closeMail();
  ensurePrintStyles();
  mailHost = document.createElement('div');
  mailHost.className = 'pm-host';
  document.body.append(mailHost);
  render(html`<${MailDialog} draft=${draft} />`, mailHost);
  mailHost.querySelector('#pm-to')?.focus();
}

// The printed documents' style sheet in this page (the live preview uses it too).
export function ensurePrintStyles() {
  if (document.querySelector('link[data-print-styles]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = STYLE_HREF;
  link.dataset.printStyles = '1';
  document.head.append(link);
}
