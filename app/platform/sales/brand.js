// Settings › 🎨 Brand & Invoice: the invoice number series (prefix, starting number, padding, financial
// year) with the live preview of the next number. The next number is always derived by the server from
// the saved invoices; the preview asks it on every change.
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { currentPage, onNavEnter } from '/platform/core/nav.js';
import { ensureSettingsStyles, registerPanelSave } from './settings-save.js';

const html = htm.bind(h);

// Fired after the settings are saved: the invoice form empties its number so its next visit takes the
// new series.
export const INV_SETTINGS_SAVED = 'kova:inv-settings-saved';

const PADDINGS = [
  ['3', '3 digits (001)'],
  ['4', '4 digits (0001)'],
  ['5', '5 digits (00001)'],
];

const DEFAULTS = { prefix: 'INV', nextSeq: '1', padding: '4', includeFY: false };

let saveNumbering = async () => false;

function Numbering() {
  const [form, setForm] = useState(DEFAULTS);
  const [next, setNext] = useState('');
  const [warning, setWarning] = useState('');
  const [busy, setBusy] = useState(false);

  const take = (r) => {
    if (!r) return; // a newer preview is on its way
    if (r.form) setForm({ ...DEFAULTS, ...r.form });
    setNext(r.next || '');
    setWarning(r.warning || '');
  };

  const load = async () => {
    try {
      take(await api('inv', 'settings', {}));
    } catch (err) {
      reportFailure('inv/settings', err);
    }
  };

  // Built with the frame: loads when settings is shown, and on every visit.
  useEffect(() => {
    if (currentPage() === 'settings') load();
    onNavEnter((page) => {
      if (page === 'settings') load();
    });
  }, []);

  const preview = async (f) => {
    try {
      const r = await api('inv', 'settings-preview', f, { channel: 'inv-settings-preview' });
      if (r) {
        setNext(r.next || '');
        setWarning(r.warning || '');
      }
    } catch (err) {
      reportFailure('inv/settings-preview', err);
    }
  };

  const change = (key, value) => {
    const f = { ...form, [key]: value };
    setForm(f);
    preview(f);
  };

  saveNumbering = async () => {
    if (busy) return false;
    setBusy(true);
    try {
      const r = await api('inv', 'settings-save', form);
      take(r);
      document.dispatchEvent(new CustomEvent(INV_SETTINGS_SAVED, { detail: { next: r.next } }));
      return true;
    } catch (err) {
      reportFailure('inv/settings-save', err);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const submit = (e) => {
    e.preventDefault();
    saveNumbering();
  };

  return html`
    <form class="sf-card" id="ns-form" onSubmit=${submit} novalidate>
      <h3 class="sf-subtitle">Invoice Numbering</h3>
      <div class="sf-grid">
        <label class="sf-field" for="ns-prefix">
          <span class="sf-label">Prefix</span>
          <input id="ns-prefix" class="sf-input sf-upper" autocomplete="off" placeholder="INV" value=${form.prefix}
                 onInput=${(e) => change('prefix', e.currentTarget.value)} />
        </label>
        <label class="sf-field" for="ns-start">
          <span class="sf-label">Starting Number</span>
          <input id="ns-start" class="sf-input" type="number" min="1" step="1" placeholder="1" value=${form.nextSeq}
                 onInput=${(e) => change('nextSeq', e.currentTarget.value)} />
        </label>
        <label class="sf-field" for="ns-padding">
          <span class="sf-label">Number Padding (digits)</span>
          <select id="ns-padding" class="sf-input" value=${form.padding}
                  onChange=${(e) => change('padding', e.currentTarget.value)}>
            ${PADDINGS.map(([v, label]) => html`<option key=${v} value=${v}>${label}</option>`)}
          </select>
        </label>
        <label class="sf-check sf-field" for="ns-fy">
          <input id="ns-fy" type="checkbox" checked=${!!form.includeFY}
                 onChange=${(e) => change('includeFY', e.currentTarget.checked)} />
          <span>Include Financial Year</span>
        </label>
      </div>
      <p class="sf-preview" id="ns-preview">Preview: <b id="ns-next">${next}</b></p>
      ${warning ? html`<p class="sf-note sf-warn" id="ns-warning" role="status">${warning}</p>` : null}
      <div class="sf-actions">
        <button type="submit" class="btn btn-primary" id="ns-save" disabled=${busy}>💾 Save Invoice Settings</button>
      </div>
    </form>
  `;
}

// Called by the settings page with this panel's own container.
export function mountPanel(container) {
  ensureSettingsStyles();
  render(html`<${Numbering} />`, container);
  registerPanelSave('spanel-integrations', () => saveNumbering());
}
