// The party form: a dialog over any page, for a new party or one being edited. Saving stores the party
// through the server and hands the stored record to the caller (the quick-add of a document form fills
// it straight into that document).
import { h, render } from '/vendor/preact/preact.module.js';
import { useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { closeModal, createDynamicModal, openModal } from '/platform/core/modal.js';
import { linkStylesheet } from '/platform/core/dom.js';

const html = htm.bind(h);

export const REGTYPES = [
  ['regular', 'Regular (GSTIN)'],
  ['composition', 'Composition Dealer'],
  ['sez', 'SEZ Unit / Developer'],
  ['unregistered', 'Unregistered (URD)'],
  ['consumer', 'Consumer (B2C)'],
  ['overseas', 'Overseas / Import-Export'],
  ['govt', 'Government / PSU'],
];
const GSTCATS = [
  ['b2b', 'B2B (Registered)'],
  ['b2c', 'B2C (Consumer)'],
  ['export', 'Export'],
  ['sez', 'SEZ Supply'],
  ['nil', 'Nil Rated'],
];
export const PAYTERMS = [
  ['immediate', 'Immediate'],
  ['net7', 'Net 7'],
  ['net15', 'Net 15'],
  ['net30', 'Net 30'],
  ['net45', 'Net 45'],
  ['net60', 'Net 60'],
  ['net90', 'Net 90'],
];
const TDS_SECTIONS = ['', '194C-oth', '194C-ind', '194C-manpower', '194J-b', '194J-a', '194I-b', '194I-a', '194H', '194T', '194Q', '206C-1H'];

const FIELDS = [
  'name', 'gstin', 'pan', 'regtype', 'gstcat', 'addr', 'city', 'state', 'pin', 'country', 'pos', 'contact', 'phone', 'phone2',
  'email', 'website', 'group', 'tags', 'bank', 'acc', 'ifsc', 'upi', 'creditLimit', 'creditDays', 'payterms', 'notes',
  'tdsApplicable', 'tdsSection', 'tdsRate',
];

const DEFAULTS = { regtype: 'regular', gstcat: 'b2b', country: 'India', creditDays: '30', payterms: 'net30', tdsApplicable: 'no' };

export function typeLabel(type) {
  return type === 'vendor' ? 'Vendor' : 'Customer';
}

export function ensurePartyStyles() {
  linkStylesheet('kova-parties-css', '/platform/parties/parties.css');
}

function toForm(party) {
  const f = { id: '', ...DEFAULTS };
  const p = party || {};
  const alias = { addr: 'address', pin: 'pincode', phone: 'mobile' };
  for (const k of FIELDS) {
    const v = p[k] ?? (alias[k] ? p[alias[k]] : undefined);
    if (v !== undefined && v !== null && String(v) !== '') f[k] = String(v);
    else if (!(k in f)) f[k] = '';
  }
  f.id = p.id || '';
  return f;
}

function PartyForm({ type, initial, mark: initialMark, quickAdd, onClose, onSaved }) {
  const [f, setF] = useState(() => toForm(initial));
  const [mark, setMark] = useState(initialMark || '');
  const [busy, setBusy] = useState(false);
  const set = (k) => (e) => {
    const v = e.currentTarget.value;
    setF((s) => ({ ...s, [k]: v }));
  };

  async function checkGstin() {
    const gstin = f.gstin;
    if (!gstin.trim()) return setMark('');
    try {
      const ans = await api('gstin', 'validate', { gstin });
      if (!ans) return;
      setMark(ans.mark || '');
      setF((s) => ({
        ...s,
        gstin: ans.gstin || s.gstin,
        pan: s.pan || ans.pan || '',
        state: s.state || (ans.valid ? ans.state || '' : ''),
      }));
    } catch (err) {
      reportFailure('party/gstin', err);
    }
  }

  async function fetchGst() {
    try {
      const ans = await api('party', 'fetch-gst', { gstin: f.gstin, form: f });
      if (ans && ans.patch) setF((s) => ({ ...s, ...ans.patch }));
    } catch (err) {
      reportFailure('party/fetch', err);
    }
  }

  async function save(e) {
    e && e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      const ans = await api('party', 'save', { type, party: f, quickAdd: !!quickAdd });
      if (ans && ans.saved) {
        onClose();
        onSaved && onSaved(ans.party);
      }
    } catch (err) {
      reportFailure('party/save', err);
    } finally {
      setBusy(false);
    }
  }

  const input = (k, label, opts = {}) => html`
    <div class=${'pm-field' + (opts.wide ? ' pm-wide' : '')}>
      <label for=${'pm-f-' + k}>${label}${opts.required ? ' *' : ''}</label>
      <input id=${'pm-f-' + k} class="pm-input" value=${f[k]} type=${opts.type || 'text'} autocomplete="off"
             inputmode=${opts.inputmode} onInput=${set(k)} onBlur=${opts.onBlur} />
    </div>`;
  const select = (k, label, options) => html`
    <div class="pm-field">
      <label for=${'pm-f-' + k}>${label}</label>
      <select id=${'pm-f-' + k} class="pm-input" value=${f[k]} onChange=${set(k)}>
        ${options.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}
      </select>
    </div>`;
  const title = (f.id ? '✏️ Edit ' : '➕ New ') + typeLabel(type);
  return html`
    <form class="modal-box pm-form-box" id="pm-form" role="dialog" aria-modal="true" aria-label=${title} onSubmit=${save}>
      <h2>${title}</h2>
      <div class="pm-form-grid">
        ${input('name', 'Business / Trade Name', { required: true, wide: true })}
        <div class="pm-field">
          <label for="pm-f-gstin">GSTIN</label>
          <div class="pm-inline">
            <input id="pm-f-gstin" class="pm-input" value=${f.gstin} autocomplete="off" maxlength="15"
                   onInput=${(e) => setF((s) => ({ ...s, gstin: e.currentTarget.value.toUpperCase() }))} onBlur=${checkGstin} />
            <button type="button" id="pm-f-fetch" class="btn" onClick=${fetchGst}>🔍 Fetch</button>
          </div>
          ${mark ? html`<div class="pm-mark" id="pm-f-gstin-mark">${mark}</div>` : null}
        </div>
        ${input('pan', 'PAN')}
        ${select('regtype', 'Registration Type', REGTYPES)}
        ${select('gstcat', 'GST Category', GSTCATS)}
      </div>
      <h3 class="pm-section">📍 Address</h3>
      <div class="pm-form-grid">
        ${input('addr', 'Address', { wide: true })}
        ${input('city', 'City')}
        ${input('state', 'State', { required: true })}
        ${input('pin', 'PIN', { inputmode: 'numeric' })}
        ${input('country', 'Country')}
        ${input('pos', 'Place of Supply')}
      </div>
      <h3 class="pm-section">📞 Contact</h3>
      <div class="pm-form-grid">
        ${input('contact', 'Contact Person')}
        ${input('phone', 'Phone', { type: 'tel' })}
        ${input('phone2', 'Alt. Phone / WhatsApp', { type: 'tel' })}
        ${input('email', 'Email', { type: 'email' })}
        ${input('website', 'Website')}
        ${input('group', 'Category / Group')}
        ${input('tags', 'Tags')}
      </div>
      <h3 class="pm-section">🏦 Bank & Credit</h3>
      <div class="pm-form-grid">
        ${input('bank', 'Bank Name')}
        ${input('acc', 'Account No')}
        ${input('ifsc', 'IFSC')}
        ${input('upi', 'UPI ID')}
        ${input('creditLimit', 'Credit Limit (₹)', { inputmode: 'decimal' })}
        ${input('creditDays', 'Credit Days', { inputmode: 'numeric' })}
        ${select('payterms', 'Payment Terms', PAYTERMS)}
      </div>
      <h3 class="pm-section">🏛️ TDS</h3>
      <div class="pm-form-grid">
        ${select('tdsApplicable', 'TDS Applicable', [['no', 'No'], ['yes', 'Yes']])}
        ${select('tdsSection', 'Default TDS Section', TDS_SECTIONS.map((s) => [s, s || '-- None --']))}
        ${input('tdsRate', 'TDS Rate (%)', { inputmode: 'decimal' })}
      </div>
      <div class="pm-form-grid">
        <div class="pm-field pm-wide">
          <label for="pm-f-notes">Internal Notes</label>
          <textarea id="pm-f-notes" class="pm-input" rows="2" value=${f.notes} onInput=${set('notes')}></textarea>
        </div>
      </div>
      <div class="pm-form-foot">
        <button type="button" class="btn" id="pm-f-cancel" onClick=${onClose}>Cancel</button>
        <button type="submit" class="btn btn-primary" id="pm-f-save" disabled=${busy}>💾 Save ${typeLabel(type)}</button>
      </div>
    </form>
  `;
}

// Opens the form. `party`: the record to edit, or the fields a new party starts with.
export function openPartyForm({ type, party = null, mark = '', quickAdd = false, onSaved = null }) {
  ensurePartyStyles();
  const modal = createDynamicModal('pm-form-modal');
  const close = () => {
    render(null, modal);
    closeModal(modal);
  };
  render(h(PartyForm, { type, initial: party, mark, quickAdd, onClose: close, onSaved }), modal);
  openModal(modal);
  setTimeout(() => modal.querySelector('#pm-f-name')?.focus(), 0);
  return modal;
}

// Opens a stored party for editing (the server re-checks its GSTIN and fills a blank PAN and state).
export async function openPartyForEdit(id, type, onSaved) {
  try {
    const ans = await api('party', 'get', { id });
    if (ans && ans.party) openPartyForm({ type, party: ans.party, mark: ans.mark, onSaved });
  } catch (err) {
    reportFailure('party/get', err);
  }
}
