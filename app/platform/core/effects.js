// What the server asks the page to show or do, from API answers and from the event stream.
//   {"kind":"toast","text","ms","type"}
//   {"kind":"overlay","title","text","hint","button","reload"}   the blocking overlay
//   {"kind":"banner","id","text","type","show","actions":[{"label","reload","dismiss","repeat"}]}
//   {"kind":"indicator","state","detail","pending"}             the cloud sync indicator and status badge
//   {"kind":"nav","page"}
//   {"kind":"confirm","text","repeat":{"module","action","body"}}
//   {"kind":"dialog","title","paragraphs":[...],"buttons":[{"label","nav","open":{"docType","docNo"},"repeat"}]}
//   {"kind":"session","state":"signedout","reason","delayMs"}   the session guard signed this browser out
import { api } from './api.js';
import { _kovaSwallowed } from './errors.js';
import { askUser, closeModal, openModal } from './modal.js';
import { nav } from './nav.js';
import { showToast } from './toast.js';

// The product's own texts carry <b> emphasis and nothing else: that markup becomes <b> elements,
// every other character stays text.
export function appendMarked(parent, text) {
  let bold = false;
  for (const part of String(text ?? '').split(/(<b>|<\/b>)/i)) {
    if (/^<b>$/i.test(part)) bold = true;
    else if (/^<\/b>$/i.test(part)) bold = false;
    else if (part) {
      if (bold) {
        const b = document.createElement('b');
        b.textContent = part;
        parent.appendChild(b);
      } else parent.appendChild(document.createTextNode(part));
    }
  }
  return parent;
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) appendMarked(e, text);
  return e;
}

// Covers the page above everything else, one message at a time: a second request while one is
// shown does nothing. Only its button removes it.
export function kovaBlockingOverlay(opts = {}) {
  if (document.getElementById('kova-block-modal')) return false;
  const title = opts.title || 'Storage problem';
  const text = opts.text || 'A recent change may not have been saved to this device.';
  const hint = opts.hint || 'Your data is safe in the cloud.';
  const button = opts.button || 'I understand';
  console.error(title + ' — ' + text);

  const overlay = el('div', 'modal open block-overlay');
  overlay.id = 'kova-block-modal';
  overlay.setAttribute('data-no-dismiss', '');
  overlay.setAttribute('role', 'alertdialog');
  overlay.setAttribute('aria-modal', 'true');
  const box = el('div', 'modal-box block-box');
  box.append(el('div', 'block-icon', '⚠️'), el('h2', 'block-title', title), el('p', 'block-text', text), el('p', 'block-hint', hint));
  const btn = el('button', 'btn btn-primary', button);
  btn.type = 'button';
  btn.addEventListener('click', () => {
    if (opts.reload) location.reload();
    else overlay.remove();
  });
  box.appendChild(btn);
  overlay.appendChild(box);
  document.body.appendChild(overlay);
  btn.focus();
  return true;
}

// The cloud sync indicator of the top bar.
export function kovaSyncIndicator(state, detail) {
  const ind = document.getElementById('sync-indicator');
  if (!ind) return;
  let text;
  let cls;
  if (state === 'ready') {
    text = '☁️ Ready';
    cls = 'sync-ready';
  } else if (state === 'ok') {
    text = '☁️ Synced ' + new Date().toLocaleTimeString('en-IN');
    cls = 'sync-ok';
  } else if (state === 'skipped') {
    text = '⚠ Not saved — ' + (detail || 'skipped');
    cls = 'sync-skipped';
  } else if (state === 'conflict') {
    text = '⚠ Changed on another computer — ' + (detail || 'see the message');
    cls = 'sync-skipped';
  } else {
    text = '⛔ NOT SAVED — ' + (detail || 'see the message');
    cls = 'sync-failed';
  }
  ind.textContent = text;
  ind.className = 'sync-indicator ' + cls;
  ind.dataset.state = state || '';
}

// The status badge at the bottom left: the sync state in one word, what waits, and the start of an error.
const BADGE_COLOURS = { synced: '#1e9e5a', pending: '#e8a13c', offline: '#8a94a0', error: '#c94436', conflict: '#a03bd6' };
let badgePending = 0;

function badgeState(state, detail, pending) {
  const unreachable = /could not be reached|not signed in to the server/.test(detail || '');
  if (state === 'ok' || state === 'ready') return pending > 0 ? 'pending' : 'synced';
  if (state === 'pending') return unreachable ? 'offline' : 'pending';
  if (state === 'failed') return unreachable ? 'offline' : 'error';
  if (state === 'conflict') return 'conflict';
  return 'error';
}

export function kovaSyncBadge(state, detail, pending) {
  if (Number.isInteger(pending)) badgePending = pending;
  let badge = document.getElementById('kova-sync-badge');
  if (!badge) {
    badge = el('div', 'kova-sync-badge');
    badge.id = 'kova-sync-badge';
    document.body.appendChild(badge);
  }
  const s = badgeState(state, detail, badgePending);
  let text = 'P1 sync ' + s;
  if (badgePending > 0) text += ' (' + badgePending + ')';
  if (s === 'error' && detail) text += ' ' + Array.from(String(detail)).slice(0, 50).join('');
  badge.textContent = text;
  badge.style.backgroundColor = BADGE_COLOURS[s];
  badge.dataset.state = s;
}

function showBanner(e) {
  const host = document.getElementById('kova-banners');
  if (!host) return;
  const id = 'kova-banner-' + String(e.id || 'main').replace(/[^A-Za-z0-9_-]/g, '_');
  document.getElementById(id)?.remove();
  if (e.show === false || !e.text) return;
  const type = ['info', 'warn', 'error', 'success'].includes(e.type) ? e.type : 'info';
  const bar = el('div', 'kova-banner banner-' + type);
  bar.id = id;
  bar.setAttribute('role', type === 'error' ? 'alert' : 'status');
  bar.appendChild(el('span', 'banner-text', e.text));
  for (const a of Array.isArray(e.actions) ? e.actions : []) {
    const b = el('button', 'btn banner-btn');
    b.type = 'button';
    b.textContent = a.label || '';
    b.addEventListener('click', async () => {
      if (a.reload) return location.reload();
      if (a.dismiss) return bar.remove();
      if (a.repeat && a.repeat.module && a.repeat.action) {
        try {
          await api(a.repeat.module, a.repeat.action, a.repeat.body || {});
        } catch (err) {
          if (!err.shown) showToast('❌ ' + (err.message || 'An error occurred'), 6000, 'error');
        }
      }
    });
    bar.appendChild(b);
  }
  host.appendChild(bar);
}

// A refusal that explains itself and offers a way on (for example "Open Sales Invoice INV-1"). Every text
// is set as text. A button that names a document opens it on its page once that page is shown.
function showDialog(e) {
  document.getElementById('kova-dialog-modal')?.remove();
  const back = document.createElement('div');
  back.id = 'kova-dialog-modal';
  back.className = 'modal';
  back.setAttribute('data-dynamic', '');
  const box = document.createElement('div');
  box.className = 'modal-box';
  box.setAttribute('role', 'dialog');
  const head = document.createElement('div');
  head.className = 'modal-head';
  const h = document.createElement('h2');
  h.textContent = String(e.title ?? '');
  head.appendChild(h);
  box.appendChild(head);
  for (const p of Array.isArray(e.paragraphs) ? e.paragraphs : []) {
    const el = document.createElement('p');
    el.textContent = String(p ?? '');
    box.appendChild(el);
  }
  const row = document.createElement('div');
  row.className = 'modal-actions';
  for (const b of Array.isArray(e.buttons) ? e.buttons : []) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = b.nav || b.repeat ? 'btn btn-primary' : 'btn';
    btn.textContent = String(b.label ?? '');
    btn.addEventListener('click', () => {
      closeModal(back);
      if (b.repeat && b.repeat.module && b.repeat.action) {
        api(b.repeat.module, b.repeat.action, b.repeat.body || {}).catch((err) => _kovaSwallowed('dialog/repeat', err));
        return;
      }
      if (!b.nav) return;
      nav(b.nav);
      const doc = b.open || {};
      if (doc.docType === 'invoice' && doc.docNo) {
        import('/platform/sales/billing.js')
          .then((m) => m.openInvoice && m.openInvoice(doc.docNo))
          .catch((err) => _kovaSwallowed('dialog/open', err));
      }
    });
    row.appendChild(btn);
  }
  box.appendChild(row);
  back.appendChild(box);
  document.body.appendChild(back);
  openModal(back);
}

// The session guard (sessionguard.js) takes the session effects.
let sessionEffect = null;
export function onSessionEffect(fn) {
  sessionEffect = fn;
}

// -> { repeated } when a confirm effect was accepted and its call repeated.
export async function runEffects(list) {
  let outcome;
  for (const e of Array.isArray(list) ? list : []) {
    if (!e || typeof e !== 'object') continue;
    if (e.kind === 'confirm') {
      const r = e.repeat || {};
      if (!r.module || !r.action) continue;
      if (await askUser(String(e.text ?? ''))) {
        outcome = { repeated: await api(r.module, r.action, { ...(r.body || {}), confirmed: true }) };
      }
      continue;
    }
    try {
      switch (e.kind) {
        case 'toast':
          showToast(e.text, e.ms, e.type);
          break;
        case 'overlay':
          kovaBlockingOverlay(e);
          break;
        case 'banner':
          showBanner(e);
          break;
        case 'indicator':
          kovaSyncIndicator(e.state, e.detail);
          kovaSyncBadge(e.state, e.detail, e.pending);
          break;
        case 'nav':
          if (e.page) nav(e.page);
          break;
        case 'dialog':
          showDialog(e);
          break;
        case 'session':
          if (sessionEffect) sessionEffect(e);
          break;
        default:
          console.warn('Unknown effect: ' + e.kind);
      }
    } catch (err) {
      _kovaSwallowed('effect/' + e.kind, err);
    }
  }
  return outcome;
}

// The server-sent events stream carries effects that arise from timers (session expired, sync
// failed, another tab took over). It reconnects after a drop, waiting longer after each failure.
let source = null;
let failures = 0;
let retryTimer = null;

export function connectEvents() {
  if (typeof EventSource === 'undefined' || source) return;
  clearTimeout(retryTimer);
  // Every stream of the browser's session gets every effect, so the stream need not name its tab.
  source = new EventSource('/api/events');
  source.onopen = () => {
    failures = 0;
  };
  source.onmessage = (ev) => {
    let data;
    try {
      data = JSON.parse(ev.data);
    } catch (err) {
      _kovaSwallowed('events/parse', err);
      return;
    }
    runEffects(data && data.effects).catch((err) => _kovaSwallowed('events', err));
  };
  source.onerror = () => {
    source.close();
    source = null;
    const delay = Math.min(30000, 1000 * 2 ** failures);
    failures++;
    retryTimer = setTimeout(connectEvents, delay);
  };
}

export function disconnectEvents() {
  clearTimeout(retryTimer);
  if (source) source.close();
  source = null;
}
