// Management › Audit Trail: for the practice's staff, a client's books audit trail as the backend keeps it —
// the database's verdict on its hash chain and the newest hundred rows. The page only reads.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { getSession } from '/platform/core/session.js';

const html = htm.bind(h);

const st = {
  root: null,
  clients: null, // null until the first visit loads them
  clientsError: '',
  owner: '',
  verifying: false,
  verdict: null,
  verdictError: '',
  checkedAt: '',
  rows: null,
  rowsError: '',
  seq: 0,
};

function paint() {
  if (st.root && st.root.isConnected) render(h(TrailPage, {}), st.root);
}

const ACTION_CLASS = { INSERT: 'at-ins', UPDATE: 'at-upd', DELETE: 'at-del' };

function Verdict() {
  if (!st.owner) return null;
  if (st.verifying) return html`<div class="at-verdict" id="at-verdict">Verifying chain…</div>`;
  if (st.verdictError) return html`<div class="at-verdict at-error" id="at-verdict">${st.verdictError}</div>`;
  const v = st.verdict;
  if (!v) return null;
  const icon = v.kind === 'intact' ? '✅' : v.kind === 'tampered' ? '⛔' : '';
  return html`
    <div class=${'at-verdict at-' + v.kind} id="at-verdict">
      <div class="at-verdict-head">${icon ? html`<span class="at-icon">${icon}</span>` : null}<b>${v.title}</b></div>
      ${v.text ? html`<div class="at-verdict-text">${v.text}</div>` : null}
      ${v.kind === 'none'
        ? null
        : html`<div class="at-verdict-foot">Rule 11(g) · Companies (Accounts) Rules 2014 · verified ${
            st.checkedAt ? new Date(st.checkedAt).toLocaleString() : ''
          }</div>`}
    </div>
  `;
}

function Entries() {
  if (!st.owner || st.verifying) return null;
  if (st.rowsError) return html`<div class="at-note at-error" id="at-rows-error">${st.rowsError}</div>`;
  if (!st.rows) return null;
  if (!st.rows.length) return html`<div class="at-note" id="at-rows-empty">No entries.</div>`;
  return html`
    <table class="at-table" id="at-table">
      <thead>
        <tr><th>#</th><th>Action</th><th>Seq</th><th>Ref</th><th>By</th><th>When</th><th>Row hash</th></tr>
      </thead>
      <tbody>
        ${st.rows.map(
          (r) => html`
            <tr key=${r.id}>
              <td>${r.id}</td>
              <td><span class=${'at-action ' + (ACTION_CLASS[r.action] || '')}>${r.action}</span></td>
              <td>${r.entity_seq ?? ''}</td>
              <td>${r.entity_ref ?? ''}</td>
              <td title=${r.changed_by || ''}>${String(r.changed_by || '').slice(0, 8)}</td>
              <td>${r.changed_at ? new Date(r.changed_at).toLocaleString() : ''}</td>
              <td class="at-hash">${String(r.row_hash || '').slice(0, 16)}</td>
            </tr>
          `,
        )}
      </tbody>
    </table>
  `;
}

function TrailPage() {
  return html`
    <div class="at-page" id="at-page">
      <div class="page-head">
        <h1 class="page-title">🔒 Audit Trail</h1>
      </div>
      <p class="at-sub">Rule 11(g) immutable edit-log — every create / edit / delete on a client's posted books, tamper-evident.</p>
      <div class="at-bar">
        <select id="at-client" value=${st.owner} onChange=${(e) => choose(e.target.value)}>
          <option value="">${st.clientsError || 'Select a client…'}</option>
          ${(st.clients || []).map((c) => html`<option key=${c.id} value=${c.id}>${c.name}</option>`)}
        </select>
        <button type="button" class="btn" id="at-refresh" disabled=${!st.owner || st.verifying}
                onClick=${() => choose(st.owner)}>↻ Refresh</button>
      </div>
      <${Verdict} />
      <${Entries} />
    </div>
  `;
}

async function loadClients() {
  // The trail is read with the signed-in user's own rights: nobody signed in, nothing to ask.
  if (!getSession().user) {
    st.clients = [];
    st.clientsError = 'Sign in to read a client’s audit trail';
    return paint();
  }
  try {
    const r = await api('trail', 'clients', {});
    st.clients = Array.isArray(r.clients) ? r.clients : [];
    st.clientsError = '';
  } catch (err) {
    st.clients = [];
    st.clientsError = (err && err.message) || 'Could not load clients';
  }
  paint();
}

// Chooses a client (or checks the same one again): the verdict first, then the rows.
export async function choose(owner) {
  const seq = ++st.seq;
  st.owner = owner;
  st.verdict = null;
  st.verdictError = '';
  st.rows = null;
  st.rowsError = '';
  if (!owner) return paint();
  st.verifying = true;
  paint();
  try {
    const r = await api('trail', 'verify', { owner });
    if (seq !== st.seq) return;
    st.verdict = r.verdict;
    st.checkedAt = r.checkedAt || '';
  } catch (err) {
    if (seq !== st.seq) return;
    st.verdictError = (err && err.message) || 'Could not verify chain';
  }
  st.verifying = false;
  paint();
  try {
    const r = await api('trail', 'entries', { owner });
    if (seq !== st.seq) return;
    st.rows = Array.isArray(r.rows) ? r.rows : [];
  } catch (err) {
    if (seq !== st.seq) return;
    st.rowsError = (err && err.message) || 'Could not load entries';
  }
  paint();
}

export async function init(container) {
  linkStylesheet('kova-audittrail-css', '/platform/practice/audittrail.css');
  if (!st.root || !st.root.isConnected) {
    st.root = document.createElement('div');
    st.root.className = 'at-root';
    container.replaceChildren(st.root);
  }
  paint();
  if (st.clients === null || (!st.clients.length && st.clientsError)) await loadClients();
}
