// Settings › 🏢 Business Profile: the business's own identity (seller on sales documents, buyer on
// purchase documents, entity on reports) and, when the firm has granted them, its GST registrations.
// The server picks the profile of the identity in force; this panel only shows and sends the form.
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { currentPage, onNavEnter } from '/platform/core/nav.js';
import { ensureSettingsStyles, registerPanelSave } from './settings-save.js';

const html = htm.bind(h);

const SIGN_IN_FIRST = '⚠ Sign in before saving a business profile.';

const BUSINESS_FIELDS = [
  { key: 'name', label: 'Legal Name', wide: true },
  { key: 'gstin', label: 'GSTIN', upper: true },
  { key: 'gstUsername', label: 'GST Portal Username' },
  { key: 'addr', label: 'Address', wide: true },
  { key: 'city', label: 'City' },
  { key: 'pin', label: 'PIN Code', inputmode: 'numeric' },
  { key: 'state', label: 'State' },
  { key: 'phone', label: 'Phone', type: 'tel' },
  { key: 'email', label: 'Email', type: 'email' },
  { key: 'pan', label: 'PAN', upper: true },
  { key: 'cin', label: 'CIN', upper: true },
  { key: 'bizHsn', label: 'Main HSN Code', inputmode: 'numeric' },
];
const BANK_FIELDS = [
  { key: 'bank', label: 'Bank Name' },
  { key: 'acc', label: 'Account Number' },
  { key: 'ifsc', label: 'IFSC', upper: true },
  { key: 'upi', label: 'UPI ID' },
];
const ALL_FIELDS = [...BUSINESS_FIELDS, ...BANK_FIELDS];

function emptyForm() {
  return Object.fromEntries(ALL_FIELDS.map((f) => [f.key, '']));
}

// A refusal the server already showed needs nothing more; anything else is said once.
// The panel is built with the frame, before anyone opens settings: it loads when the settings page is
// shown, and again on every visit (what it shows may have changed elsewhere).
const reloaders = new Set();
let enterHooked = false;
function loadOnSettingsVisit(fn) {
  reloaders.add(fn);
  if (currentPage() === 'settings') fn();
  if (enterHooked) return;
  enterHooked = true;
  onNavEnter((page) => {
    if (page === 'settings') for (const r of reloaders) r();
  });
}

function Field({ f, value, onInput, prefix }) {
  const id = prefix + f.key;
  return html`
    <label class=${'sf-field' + (f.wide ? ' sf-wide' : '')} for=${id}>
      <span class="sf-label">${f.label}</span>
      <input id=${id} name=${f.key} type=${f.type || 'text'} inputmode=${f.inputmode} autocomplete="off"
             class=${'sf-input' + (f.upper ? ' sf-upper' : '')} value=${value ?? ''}
             onInput=${(e) => onInput(f.key, f.upper ? e.currentTarget.value.toUpperCase() : e.currentTarget.value)} />
    </label>
  `;
}

// ---- the profile form -------------------------------------------------------------------------

let saveProfile = async () => false;
let gstinAsked = 0; // only the answer for the newest GSTIN typed may fill the form

function ProfileForm() {
  const [form, setForm] = useState(emptyForm());
  const [canSave, setCanSave] = useState(true);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      const r = await api('biz', 'profile', {});
      setForm({ ...emptyForm(), ...(r.form || {}) });
      setCanSave(r.canSave !== false);
    } catch (err) {
      reportFailure('biz/profile', err);
    }
  };

  useEffect(() => {
    loadOnSettingsVisit(load);
  }, []);

  // A complete GSTIN names the state it is registered in (and the PAN inside it): the form follows it.
  const followGstin = async (gstin) => {
    const seq = ++gstinAsked;
    if (gstin.trim().length !== 15) return;
    try {
      const ans = await api('gstin', 'validate', { gstin });
      if (seq !== gstinAsked || !ans || !ans.valid) return;
      setForm((f) => {
        if (f.gstin.trim().toUpperCase() !== String(ans.gstin || gstin).toUpperCase()) return f;
        const next = { ...f };
        if (ans.state) next.state = ans.state;
        if (ans.pan && !String(f.pan || '').trim()) next.pan = ans.pan;
        return next;
      });
    } catch (err) {
      reportFailure('biz/gstin', err);
    }
  };
  const onInput = (key, value) => {
    setForm((f) => ({ ...f, [key]: value }));
    if (key === 'gstin') followGstin(value);
  };

  saveProfile = async () => {
    if (busy) return false;
    setBusy(true);
    try {
      const r = await api('biz', 'save', form);
      setForm({ ...emptyForm(), ...(r.form || {}) });
      setCanSave(true);
      return r.saved === true;
    } catch (err) {
      if (err && err.code === 'sign_in_required') setCanSave(false);
      reportFailure('biz/save', err);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const submit = (e) => {
    e.preventDefault();
    saveProfile();
  };

  return html`
    <form class="sf-card" id="bp-form" onSubmit=${submit} novalidate>
      ${canSave ? null : html`<p class="sf-note sf-warn" id="bp-signin-note" role="status">${SIGN_IN_FIRST}</p>`}
      <div class="sf-grid">
        ${BUSINESS_FIELDS.map((f) => html`<${Field} key=${f.key} f=${f} value=${form[f.key]} onInput=${onInput} prefix="bp-" />`)}
      </div>
      <h3 class="sf-subtitle">Bank details on invoices</h3>
      <div class="sf-grid">
        ${BANK_FIELDS.map((f) => html`<${Field} key=${f.key} f=${f} value=${form[f.key]} onInput=${onInput} prefix="bp-" />`)}
      </div>
      <div class="sf-actions">
        <button type="submit" class="btn btn-primary" id="bp-save" disabled=${busy}>💾 Save Business Profile</button>
      </div>
    </form>
  `;
}

// ---- GST registrations ------------------------------------------------------------------------

function blankRow() {
  return { id: '', gstin: '', state: '', tradeName: '', invPrefix: '', isPrincipal: false };
}

function Registrations() {
  const [state, setState] = useState({ granted: false, on: false });
  const [rows, setRows] = useState([]);
  const [busy, setBusy] = useState(false);

  const take = (r) => {
    setState({ granted: !!r.granted, on: !!r.on });
    setRows((Array.isArray(r.regs) ? r.regs : []).map((x) => ({ ...blankRow(), ...x })));
  };

  const load = async () => {
    try {
      take(await api('biz', 'regs', {}));
    } catch (err) {
      reportFailure('biz/regs', err);
    }
  };

  useEffect(() => {
    loadOnSettingsVisit(load);
  }, []);

  // The section shows only when the firm granted multiple registrations.
  if (!state.granted) return null;

  const toggle = async (e) => {
    const on = e.currentTarget.checked;
    try {
      take(await api('biz', 'regs-switch', { on }));
    } catch (err) {
      reportFailure('biz/regs-switch', err);
      load();
    }
  };

  const edit = (i, key, value) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, [key]: value } : r)));
  const principal = (i) => setRows((rs) => rs.map((r, j) => ({ ...r, isPrincipal: j === i })));
  const remove = (i) => setRows((rs) => rs.filter((_, j) => j !== i));
  const add = () => setRows((rs) => [...rs, blankRow()]);

  const save = async () => {
    if (busy) return;
    setBusy(true);
    try {
      take(await api('biz', 'regs-save', { rows }));
    } catch (err) {
      reportFailure('biz/regs-save', err);
    } finally {
      setBusy(false);
    }
  };

  return html`
    <div class="sf-card" id="bp-regs">
      <label class="sf-check" for="bp-multigst">
        <input type="checkbox" id="bp-multigst" checked=${state.on} onChange=${toggle} />
        <span>🧾 Multiple GST registrations</span>
      </label>
      ${state.on
        ? html`
            <table class="sf-table" id="bp-regs-table">
              <thead>
                <tr><th>GSTIN</th><th>State</th><th>Place of business</th><th>Invoice prefix</th><th>Principal</th><th></th></tr>
              </thead>
              <tbody>
                ${rows.map(
                  (r, i) => html`
                    <tr key=${r.id || 'new' + i}>
                      <td><input class="sf-input sf-upper" aria-label="GSTIN" value=${r.gstin} maxlength="15"
                                 onInput=${(e) => edit(i, 'gstin', e.currentTarget.value)} /></td>
                      <td><input class="sf-input" aria-label="State" value=${r.state}
                                 onInput=${(e) => edit(i, 'state', e.currentTarget.value)} /></td>
                      <td><input class="sf-input" aria-label="Place of business" value=${r.tradeName}
                                 onInput=${(e) => edit(i, 'tradeName', e.currentTarget.value)} /></td>
                      <td><input class="sf-input sf-upper" aria-label="Invoice prefix" value=${r.invPrefix}
                                 onInput=${(e) => edit(i, 'invPrefix', e.currentTarget.value)} /></td>
                      <td class="sf-center"><input type="radio" name="bp-reg-principal" aria-label="Principal"
                                 checked=${!!r.isPrincipal} onChange=${() => principal(i)} /></td>
                      <td><button type="button" class="icon-btn" aria-label="Remove" onClick=${() => remove(i)}>✕</button></td>
                    </tr>
                  `,
                )}
              </tbody>
            </table>
            <div class="sf-actions">
              <button type="button" class="btn" id="bp-reg-add" onClick=${add}>+ Add registration</button>
              <button type="button" class="btn btn-primary" id="bp-reg-save" disabled=${busy} onClick=${save}>💾 Save registrations</button>
            </div>
          `
        : null}
    </div>
  `;
}

function BusinessPanel() {
  return html`
    <${ProfileForm} />
    <${Registrations} />
  `;
}

// Called by the settings page with this panel's own container.
export function mountPanel(container) {
  ensureSettingsStyles();
  render(html`<${BusinessPanel} />`, container);
  registerPanelSave('spanel-business', () => saveProfile());
}
