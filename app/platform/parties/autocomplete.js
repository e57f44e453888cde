// The party autocomplete of the document forms: typing in a party name field searches the master and
// offers the matches under the field; choosing one fills the document's party block. With no match the
// typed name can be added to the master (the party form opens with what the document already holds).
//
// Attached to the billing form by attachBillingAutocomplete(anchor, actions): the buyer name
// (customers, acFillBuyer) and the ship-to name (customers, acFillShipTo).
import { api } from '/platform/core/api.js';
import { _kovaSwallowed } from '/platform/core/errors.js';
import { showToast } from '/platform/core/toast.js';
import { ensurePartyStyles, openPartyForm, typeLabel } from './form.js';

// ---- fill functions: the form fields a party sets ----------------------------------------------------

const str = (v) => (v === undefined || v === null ? '' : String(v));
const addrOf = (p) => str(p.addr ?? p.address);
const pinOf = (p) => str(p.pin ?? p.pincode);
const phoneOf = (p) => str(p.phone ?? p.mobile);

// Patches for the billing form: {stateKey: value}. Empty values are left out (the form keeps its text).
function skipEmpty(pairs) {
  const out = {};
  for (const [k, v] of pairs) if (str(v).trim() !== '') out[k] = str(v);
  return out;
}

export function buyerPatch(p) {
  return skipEmpty([
    ['buyerName', p.name], ['buyerGstin', p.gstin], ['buyerAddr', addrOf(p)], ['buyerCity', p.city],
    ['buyerPin', pinOf(p)], ['buyerState', p.state], ['buyerPhone', phoneOf(p)], ['buyerEmail', p.email],
  ]);
}

export function shipToPatch(p) {
  return skipEmpty([['shipName', p.name], ['shipGstin', p.gstin], ['shipAddr', addrOf(p)], ['shipCity', p.city], ['shipPin', pinOf(p)]]);
}

// The purchase order's supplier block: every field written, empty ones too; the payment terms decide
// the expected delivery date (today + the term's days).
export function poSupplierPatch(p, todayIso) {
  const out = {
    supplierName: str(p.name),
    supplierGstin: str(p.gstin),
    supplierAddr: [addrOf(p), p.city, p.state].map(str).filter((x) => x.trim()).join(', '),
    supplierPhone: phoneOf(p),
    supplierEmail: str(p.email),
  };
  const m = /^net(7|15|30|45|60|90)$/.exec(str(p.payterms));
  if (m && todayIso) {
    const d = new Date(todayIso + 'T00:00:00Z');
    d.setUTCDate(d.getUTCDate() + Number(m[1]));
    out.expectedDate = d.toISOString().slice(0, 10);
  }
  return out;
}

// ---- the list -----------------------------------------------------------------------------------------

// The line under a match's name: GSTIN and address (or phone) joined by " · ".
export function infoLine(p) {
  const addr = [addrOf(p), p.city, p.state].map(str).filter((x) => x.trim()).join(', ');
  const parts = [str(p.gstin), addr || phoneOf(p)].filter((x) => x.trim());
  return parts.length ? parts.join(' · ') : 'No additional info';
}

export function addLabel(text, type) {
  const t = text.trim();
  const shown = t.length > 30 ? t.slice(0, 30) + '…' : t;
  return `Add "${shown}" as new ${typeLabel(type)}`;
}

const open = new Set(); // the lists shown now

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function acCloseAll() {
  for (const s of [...open]) s.close();
}

// One field's state: its list, the matches and the highlighted entry.
class Session {
  constructor(input, cfg) {
    this.input = input;
    this.cfg = cfg; // {type, fill(party), quickAdd(text)}
    this.items = []; // [{party} | {add: text}]
    this.idx = -1;
    this.box = null;
    this.seq = 0;
  }

  async search() {
    const text = this.input.value;
    const seq = ++this.seq;
    let results = [];
    try {
      const ans = await api('party', 'search', { q: text, type: this.cfg.type });
      results = ans && Array.isArray(ans.results) ? ans.results : [];
    } catch (err) {
      if (!(err && err.name === 'ApiError')) _kovaSwallowed('autocomplete/search', err);
      return;
    }
    if (seq !== this.seq || document.activeElement !== this.input) return;
    this.show(text, results);
  }

  show(text, results) {
    ensurePartyStyles();
    if (!this.box) {
      this.box = el('div', 'ac-list');
      this.box.setAttribute('role', 'listbox');
      this.box.dataset.acFor = this.input.id;
      document.body.appendChild(this.box);
      open.add(this);
    }
    this.box.textContent = '';
    this.items = [];
    this.idx = -1;
    for (const p of results) {
      const item = el('div', 'ac-item');
      item.setAttribute('role', 'option');
      const top = el('div');
      top.append(el('span', 'ac-name', str(p.name)), el('span', 'ac-tag', p.type === 'vendor' ? 'Vendor' : 'Customer'));
      item.append(top, el('div', 'ac-info', infoLine(p)));
      this.addItem(item, { party: p });
    }
    if (!results.length) {
      if (text.trim().length >= 2) {
        this.box.appendChild(el('div', 'ac-none', 'No matches found'));
        const add = el('div', 'ac-item ac-add', addLabel(text, this.cfg.type === 'vendor' ? 'vendor' : 'customer'));
        this.addItem(add, { add: text.trim() });
      } else {
        this.box.appendChild(el('div', 'ac-none', 'Type at least 2 characters to add new'));
      }
    }
    this.place();
  }

  addItem(node, entry) {
    const i = this.items.length;
    this.items.push(entry);
    node.dataset.acIdx = String(i);
    // Pressing the button selects before the field loses focus.
    node.addEventListener('mousedown', (e) => {
      e.preventDefault();
      this.select(i);
    });
    this.box.appendChild(node);
  }

  place() {
    if (!this.box) return;
    const r = this.input.getBoundingClientRect();
    this.box.style.left = r.left + 'px';
    this.box.style.top = r.bottom + 2 + 'px';
    this.box.style.width = Math.max(r.width, 280) + 'px';
  }

  highlight(i) {
    if (!this.box || !this.items.length) return;
    this.idx = Math.max(0, Math.min(this.items.length - 1, i));
    for (const n of this.box.querySelectorAll('.ac-item')) n.classList.toggle('ac-active', Number(n.dataset.acIdx) === this.idx);
    this.box.querySelector('.ac-active')?.scrollIntoView({ block: 'nearest' });
  }

  // -> true when the key was the list's.
  key(e) {
    if (!this.box) return false;
    if (e.key === 'ArrowDown') this.highlight(this.idx < 0 ? 0 : this.idx + 1);
    else if (e.key === 'ArrowUp') this.highlight(this.idx < 0 ? 0 : this.idx - 1);
    else if (e.key === 'Enter') {
      if (this.idx < 0) return false;
      this.select(this.idx);
    } else if (e.key === 'Escape') this.close();
    else return false;
    return true;
  }

  select(i) {
    const entry = this.items[i];
    this.close();
    if (!entry) return;
    if (entry.party) this.cfg.fill(entry.party);
    else if (entry.add) this.cfg.quickAdd(entry.add);
  }

  close() {
    this.seq++;
    this.box?.remove();
    this.box = null;
    this.items = [];
    this.idx = -1;
    open.delete(this);
  }
}

document.addEventListener('mousedown', (e) => {
  if (!(e.target instanceof Element) || !e.target.closest('.ac-list')) acCloseAll();
});
window.addEventListener('resize', acCloseAll);

// Attaches the autocomplete to every input under `root` matched by a field config: {selector: cfg}.
// Delegated, so inputs the page renders again keep it.
const attached = new WeakMap(); // root -> {fields, sessions}

export function acAttach(root, fields) {
  let state = attached.get(root);
  if (state) {
    state.fields = fields;
    return;
  }
  state = { fields, sessions: new WeakMap() };
  attached.set(root, state);
  const sessionFor = (target) => {
    if (!(target instanceof HTMLInputElement)) return null;
    for (const [sel, cfg] of Object.entries(state.fields)) {
      if (!target.matches(sel)) continue;
      let s = state.sessions.get(target);
      if (!s) {
        s = new Session(target, cfg);
        state.sessions.set(target, s);
      }
      s.cfg = cfg;
      return s;
    }
    return null;
  };
  root.addEventListener('input', (e) => sessionFor(e.target)?.search());
  root.addEventListener('focusin', (e) => sessionFor(e.target)?.search());
  root.addEventListener('focusout', (e) => {
    const s = sessionFor(e.target);
    if (s) setTimeout(() => document.activeElement !== s.input && s.close(), 150);
  });
  root.addEventListener('keydown', (e) => {
    const s = sessionFor(e.target);
    if (s && s.key(e)) {
      e.preventDefault();
      e.stopPropagation();
    }
  });
}

// ---- the billing form ---------------------------------------------------------------------------------

let billing = null; // {root, a}: the billing form's actions while it is on screen
let pendingBuyer = null; // a customer to fill in once the billing form shows

function applyPatch(a, patch) {
  for (const [k, v] of Object.entries(patch)) a.set(k, v);
}

// `quiet`: the caller shows its own message (the quick-add's save, the master's new-invoice action).
export function acFillBuyer(p, a = billing && billing.a, quiet = false) {
  if (!a) return false;
  applyPatch(a, buyerPatch(p));
  if (str(p.gstin).trim()) a.validateGstin('buyerGstin');
  if (!quiet) showToast(`✅ ${str(p.name)} — all details filled`, 2500, 'success');
  return true;
}

export function acFillShipTo(p, a = billing && billing.a, quiet = false) {
  if (!a) return false;
  a.set('shipSame', false);
  applyPatch(a, shipToPatch(p));
  if (str(p.gstin).trim()) a.validateGstin('shipGstin');
  if (!quiet) showToast(`✅ ${str(p.name)} — ship-to details filled`, 2500, 'success');
  return true;
}

// The quick-add: the party form for a new customer with the typed name and the buyer block's details.
function valueOf(root, id) {
  return root.querySelector('#' + id)?.value || '';
}

export function acQuickAdd(text, type, root, fill) {
  const party = { name: text };
  if (type === 'customer') {
    Object.assign(party, {
      gstin: valueOf(root, 'buyer-gstin'), addr: valueOf(root, 'buyer-addr'), city: valueOf(root, 'buyer-city'),
      state: valueOf(root, 'buyer-state'), pin: valueOf(root, 'buyer-pin'), phone: valueOf(root, 'buyer-phone'),
      email: valueOf(root, 'buyer-email'),
    });
  }
  if (!party.pan && str(party.gstin).length >= 12) party.pan = str(party.gstin).slice(2, 12).toUpperCase();
  openPartyForm({ type, party, quickAdd: true, onSaved: fill });
  showToast(`✏️ Filling new ${typeLabel(type)} details — review & save`, 3000);
}

// Called by the billing form on every render with its actions; a no-op after the first for that form.
export function attachBillingAutocomplete(anchor, a) {
  const root = anchor && anchor.closest('.billing');
  if (!root) return;
  const fresh = !billing || billing.root !== root;
  billing = { root, a };
  acAttach(root, {
    '#buyer-name': { type: 'customer', fill: (p) => acFillBuyer(p, a), quickAdd: (t) => acQuickAdd(t, 'customer', root, (p) => acFillBuyer(p, a, true)) },
    '#inv-ship-name': { type: 'customer', fill: (p) => acFillShipTo(p, a), quickAdd: (t) => acQuickAdd(t, 'customer', root, (p) => acFillShipTo(p, a, true)) },
  });
  if (fresh || pendingBuyer) takePendingBuyer();
}

function takePendingBuyer() {
  if (!pendingBuyer || !billing) return;
  const p = pendingBuyer;
  pendingBuyer = null;
  if (acFillBuyer(p, billing.a, true)) showToast(`✅ Customer "${str(p.name)}" loaded into Invoice`, 3000, 'success');
}

// The customer master's "new invoice": the buyer block is filled once the billing form is on screen.
export function pmCreateInvoiceFill(party) {
  pendingBuyer = party;
  if (billing && billing.root.isConnected) takePendingBuyer();
}

// The undo offer of an automatic add is withdrawn after 7 seconds.
const UNDO_BANNER = 'kova-banner-party-undo';
let undoTimer = null;
new MutationObserver(() => {
  const bar = document.getElementById(UNDO_BANNER);
  if (!bar || bar.dataset.acTimed) return;
  bar.dataset.acTimed = '1';
  clearTimeout(undoTimer);
  undoTimer = setTimeout(() => document.getElementById(UNDO_BANNER)?.remove(), 7000);
}).observe(document.getElementById('kova-banners') || document.documentElement, { childList: true, subtree: true });
