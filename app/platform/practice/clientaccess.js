// Management › Users & Roles: the client access panel. Administrators see every client login with its
// modules, rights and freeze, and change them one toggle at a time; the server confirms each change by
// reading it back from the cloud, and the panel always ends by showing what the cloud holds.
import { h, render } from '/vendor/preact/preact.module.js';
import { useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { _kovaSwallowed, reportFailure } from '/platform/core/errors.js';
import { closeModal, createDynamicModal, openModal } from '/platform/core/modal.js';
import { showToast } from '/platform/core/toast.js';
import { linkStylesheet } from '/platform/core/dom.js';

const html = htm.bind(h);

export const TOGGLES = [
  ['invoicing', 'Invoicing'],
  ['accounting', 'Accounting'],
  ['multigst', '🧾 Multiple GST registrations'],
  ['allowClearAll', 'Allow Clear All'],
  ['frozen', '🔒 Freeze account — full read-only'],
];

function ensureStyles() {
  linkStylesheet('kova-clientaccess-css', '/platform/practice/clientaccess.css');
}

const st = {
  root: null,
  loading: false,
  error: '',
  rows: [],
  masterLoaded: false,
  orphans: 0,
  seq: 0,
};

function paint() {
  if (st.root && st.root.isConnected) render(h(Panel, {}), st.root);
}

function Panel() {
  return html`
    <div class="ca-panel" id="ca-panel">
      <div class="page-head ca-head">
        <h1 class="page-title">🔐 Client Access</h1>
        <button type="button" class="btn" id="ca-refresh" disabled=${st.loading} onClick=${() => caRender()}>↻ Refresh</button>
      </div>
      ${st.loading ? html`<div class="ca-note" id="ca-loading">Loading latest from cloud…</div>` : null}
      ${!st.loading && st.error ? html`<div class="ca-note ca-error" id="ca-error">${st.error}</div>` : null}
      ${!st.loading && !st.error && !st.rows.length
        ? html`<div class="ca-note" id="ca-empty">No client login accounts yet. Onboard a client first.</div>`
        : null}
      ${!st.loading && st.orphans > 0
        ? html`<div class="ca-orphan-bar" id="ca-orphan-bar">
            ⚠️ ${st.orphans} orphaned login${st.orphans > 1 ? 's' : ''} — no Client Master record has the same e-mail or GSTIN.
            <button type="button" class="btn ca-remove" id="ca-remove-orphans" onClick=${() => caRemoveOrphans()}>🗑 Remove all</button>
          </div>`
        : null}
      <div class="ca-list" id="ca-list">
        ${st.rows.map((r) => html`<${Row} key=${r.owner_id || r.email} r=${r} />`)}
      </div>
    </div>
  `;
}

function Row({ r }) {
  const rights = r.rights || {};
  return html`
    <div class=${'ca-row' + (rights.frozen ? ' ca-frozen' : '')} data-owner=${r.owner_id} data-email=${r.email}>
      <div class="ca-who">
        <div class="ca-name">
          ${r.name}
          ${r.orphan ? html`<span class="ca-tag ca-orphan">ORPHAN</span>` : null}
        </div>
        <div class="ca-sub">${r.email}${r.gstin ? ' · ' + r.gstin : ''}</div>
        <div class="ca-actions">
          <button type="button" class="btn ca-view" onClick=${() => caViewClient(r.owner_id)}>👁 View (read-only)</button>
          <button type="button" class="btn ca-remove" onClick=${() => caDeleteLogin(r.email)}>🗑 Remove</button>
        </div>
      </div>
      <div class="ca-toggles">
        ${TOGGLES.map(([key, label]) => html`
          <label key=${key} class=${'ca-toggle ca-toggle-' + key}>
            <input type="checkbox" data-key=${key} checked=${!!rights[key]}
                   onChange=${(e) => caToggle(r.owner_id, key, e.currentTarget.checked)} />
            <span class="ca-label">${label}</span>
            ${key === 'frozen'
              ? html`<span class=${'ca-hint' + (rights.frozen ? ' ca-hint-on' : '')}>${rights.frozen ? '● FROZEN' : 'Blocks all edits for everyone until unfrozen'}</span>`
              : null}
          </label>
        `)}
      </div>
    </div>
  `;
}

function rowOf(ownerId) {
  return st.rows.find((r) => r.owner_id === ownerId) || null;
}

// Opening the panel: the users map and the client master are re-read from the cloud first.
export async function caRender() {
  const seq = ++st.seq;
  st.loading = true;
  st.error = '';
  paint();
  try {
    const ans = await api('clientaccess', 'list', {});
    if (seq !== st.seq) return;
    st.rows = Array.isArray(ans.rows) ? ans.rows : [];
    st.masterLoaded = !!ans.masterLoaded;
    st.orphans = Number(ans.orphans) || 0;
  } catch (err) {
    if (seq !== st.seq) return;
    st.rows = [];
    st.orphans = 0;
    st.error = err && err.message ? err.message : 'An error occurred';
    if (!(err && err.name === 'ApiError')) _kovaSwallowed('clientaccess/list', err);
  }
  st.loading = false;
  paint();
}

export async function caToggle(ownerId, key, on) {
  const row = rowOf(ownerId);
  if (!row) return;
  const remembered = { ...(row.rights || {}) };
  row.rights = { ...remembered, [key]: !!on };
  paint();
  showToast('☁️ Saving ' + row.name + '…', 1500);
  try {
    const ans = await api('clientaccess', 'set', { client_id: ownerId, key, on: !!on });
    // What the cloud holds now (or, after a refusal, what it held before).
    row.rights = ans && ans.row && ans.row.rights ? ans.row.rights : remembered;
  } catch (err) {
    row.rights = remembered;
    if (!(err && err.shown)) {
      showToast('⚠️ NOT saved — ' + ((err && err.message) || 'An error occurred') + '. The setting has been put back as it was.', 9000, 'error');
    }
    if (!(err && err.name === 'ApiError')) _kovaSwallowed('clientaccess/set', err);
  }
  paint();
}

function money(n) {
  return '₹' + Number(n || 0).toLocaleString('en-IN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

function ViewBody({ v }) {
  if (v.loading) return html`<div class="ca-note">Loading snapshot from cloud…</div>`;
  if (v.error) return html`<div class="ca-note ca-error">Could not load: ${v.error}</div>`;
  const d = v.data || {};
  if (d.empty) return html`<div class="ca-note">This client has no synced data yet.</div>`;
  const invoices = Array.isArray(d.invoices) ? d.invoices : [];
  return html`
    <div class="ca-cards">
      <div class="ca-card"><div class="ca-card-label">Invoices</div><div class="ca-card-value" id="ca-view-invoices">${d.invoiceCount ?? 0}</div></div>
      <div class="ca-card"><div class="ca-card-label">Total Sales</div><div class="ca-card-value" id="ca-view-sales">${money(d.totalSales)}</div></div>
      <div class="ca-card"><div class="ca-card-label">Parties</div><div class="ca-card-value">${d.partyCount ?? 0}</div></div>
      <div class="ca-card"><div class="ca-card-label">Last Synced</div><div class="ca-card-value ca-small">${d.syncedAt ? new Date(d.syncedAt).toLocaleString('en-IN') : '—'}</div></div>
    </div>
    ${d.viewedBy ? html`<div class="ca-sub">Access logged · viewed by ${d.viewedBy}</div>` : null}
    <table class="ca-inv-table">
      <thead><tr><th>Invoice No</th><th>Date</th><th>Buyer</th><th>Amount</th></tr></thead>
      <tbody>
        ${invoices.map((inv, i) => html`<tr key=${i}><td>${inv.invNo}</td><td>${inv.invDate}</td><td>${inv.buyerName}</td><td class="ca-num">${money(inv.grandNum)}</td></tr>`)}
      </tbody>
    </table>
    ${(d.invoiceCount || 0) > invoices.length ? html`<div class="ca-sub">Showing latest 200 of ${d.invoiceCount}.</div>` : null}
  `;
}

function ViewDialog({ r, v, onClose }) {
  return html`
    <div class="modal-box ca-view-box" role="dialog" aria-modal="true" aria-labelledby="ca-view-title">
      <div class="modal-head">
        <h2 id="ca-view-title">Viewing: ${r.name}</h2>
        <button type="button" class="icon-btn" aria-label="Close" onClick=${onClose}>✕</button>
      </div>
      <div class="ca-sub">${r.email}${r.gstin ? ' · ' + r.gstin : ''}</div>
      <${ViewBody} v=${v} />
    </div>
  `;
}

export async function caViewClient(ownerId) {
  const r = rowOf(ownerId);
  if (!r) return;
  ensureStyles();
  const modal = createDynamicModal('ca-view-modal');
  const close = () => {
    render(null, modal);
    closeModal(modal);
  };
  const v = { loading: true, error: '', data: null };
  const draw = () => {
    if (modal.isConnected) render(h(ViewDialog, { r, v, onClose: close }), modal);
  };
  draw();
  openModal(modal);
  try {
    v.data = await api('clientaccess', 'view', { client_id: ownerId });
  } catch (err) {
    v.error = (err && err.message) || 'An error occurred';
    if (!(err && err.name === 'ApiError')) _kovaSwallowed('clientaccess/view', err);
  }
  v.loading = false;
  draw();
}

// The removal dialog: its red button works only once the user ticked that this cannot be undone.
function RemoveDialog({ title, names, onAnswer }) {
  const [sure, setSure] = useState(false);
  return html`
    <div class="modal-box ca-remove-box" role="dialog" aria-modal="true" aria-labelledby="ca-remove-title">
      <div class="modal-head">
        <h2 id="ca-remove-title">${title}</h2>
        <button type="button" class="icon-btn" aria-label="Close" onClick=${() => onAnswer(false)}>✕</button>
      </div>
      <ul class="ca-remove-list">${names.map((n) => html`<li key=${n}>${n}</li>`)}</ul>
      <p>The login is deleted: it can no longer sign in. The books it stored are not deleted.</p>
      <label class="ca-sure">
        <input type="checkbox" id="ca-remove-sure" checked=${sure} onChange=${(e) => setSure(e.currentTarget.checked)} />
        I understand this permanently deletes this login and cannot be undone.
      </label>
      <div class="modal-actions">
        <button type="button" class="btn" onClick=${() => onAnswer(false)}>Cancel</button>
        <button type="button" class="btn ca-danger" id="ca-remove-go" disabled=${!sure} onClick=${() => onAnswer(true)}>
          🗑 Remove
        </button>
      </div>
    </div>
  `;
}

function confirmRemoval(title, names) {
  ensureStyles();
  const modal = createDynamicModal('ca-remove-modal');
  return new Promise((resolve) => {
    const onAnswer = (yes) => {
      render(null, modal);
      closeModal(modal);
      resolve(yes);
    };
    render(h(RemoveDialog, { title, names, onAnswer }), modal);
    openModal(modal);
  });
}

export async function caDeleteLogin(email) {
  if (!(await confirmRemoval('Remove ' + email + '?', [email]))) return;
  try {
    await api('clientaccess', 'remove', { email });
  } catch (err) {
    reportFailure('clientaccess/remove', err);
  }
  await caRender();
}

export async function caRemoveOrphans() {
  const names = st.rows.filter((r) => r.orphan).map((r) => r.email);
  if (!names.length) return;
  const title = 'Remove ' + names.length + ' orphaned login' + (names.length > 1 ? 's' : '') + '?';
  if (!(await confirmRemoval(title, names))) return;
  try {
    // Exactly the logins the admin confirmed: the server removes those still orphaned and reports the rest.
    await api('clientaccess', 'remove-orphans', { emails: names });
  } catch (err) {
    reportFailure('clientaccess/remove-orphans', err);
  }
  await caRender();
}

export async function caShowPanel(container) {
  ensureStyles();
  if (!st.root || !st.root.isConnected) {
    st.root = document.createElement('div');
    st.root.className = 'ca-root';
    container.prepend(st.root);
  }
  await caRender();
}

export function init(container) {
  return caShowPanel(container);
}
