// The Customer Master and Vendor Master pages: one page, two configurations. The list, its filters and
// every figure come from the server (party/list); the page only draws them.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { nav, onNavEnter } from '/platform/core/nav.js';
import { showToast } from '/platform/core/toast.js';
import { download } from '/platform/sales/billing-files.js';
import { pmCreateInvoiceFill } from './autocomplete.js';
import { PAYTERMS, REGTYPES, ensurePartyStyles, openPartyForEdit, openPartyForm } from './form.js';

const html = htm.bind(h);
const REGTYPE_LABEL = Object.fromEntries(REGTYPES);
const PAYTERM_LABEL = Object.fromEntries(PAYTERMS);

const pages = new Map(); // type -> page state

function MasterView({ st }) {
  const { type, data, filters } = st;
  const customer = type === 'customer';
  const noun = customer ? 'Customer' : 'Vendor';
  const rows = data ? data.rows : [];
  const setFilter = (k) => (e) => {
    st.filters = { ...st.filters, [k]: e.currentTarget.value };
    st.reload();
  };
  return html`
    <div class="pm-page" data-party-type=${type}>
      <div class="page-head pm-head">
        <h1 class="page-title">${customer ? '👥 Customer Master' : '🏭 Vendor Master'}</h1>
        <div class="pm-tools">
          <button type="button" class="btn btn-primary" id=${'pm-add-' + type} onClick=${() => openPartyForm({ type, onSaved: st.reload })}>➕ Add ${noun}</button>
          <button type="button" class="btn" id=${'pm-sync-' + type} onClick=${() => st.act('sync', { type })}>🔄 Sync from ${customer ? 'Invoices' : 'Bills'}</button>
          <button type="button" class="btn" id=${'pm-dedupe-' + type} onClick=${() => st.act('dedupe', { type })}>🧹 Merge Duplicates</button>
          ${customer ? null : html`<button type="button" class="btn" id="pm-fix-types" onClick=${() => st.act('fix-types', {}, true)}>🔧 Fix Types</button>`}
          <button type="button" class="btn" id=${'pm-import-' + type} onClick=${st.pick}>⬆ Import</button>
          <input type="file" class="pm-hidden-file" id=${'pm-file-' + type} accept=".csv,.txt,.tsv,.xlsx,.xls,text/csv" onChange=${st.importFile} />
          <button type="button" class="btn" id=${'pm-export-' + type} onClick=${() => download('POST', 'party/export', { type }, 'parties.xlsx')}>⬇ Export</button>
          <button type="button" class="btn" id=${'pm-template-' + type} onClick=${() => download('POST', 'party/template', { type }, 'template.xlsx')}>📄 Template</button>
        </div>
      </div>
      <div class="pm-filters">
        <input class="pm-input" id=${'pm-q-' + type} type="search" placeholder=${'🔍 Search name, GSTIN, city, contact, e-mail, phone'}
               value=${filters.q} onInput=${setFilter('q')} aria-label="Search" />
        <select class="pm-input" id=${'pm-regtype-' + type} value=${filters.regtype} onChange=${setFilter('regtype')} aria-label="Registration type">
          <option value="">All Types</option>
          ${REGTYPES.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}
        </select>
        <select class="pm-input" id=${'pm-state-' + type} value=${filters.state} onChange=${setFilter('state')} aria-label="State">
          <option value="">All States</option>
          ${(data ? data.states : []).map((s) => html`<option key=${s} value=${s}>${s}</option>`)}
        </select>
        <span class="pm-counter" id=${'pm-counter-' + type}>${data ? data.counter : ''}</span>
      </div>
      <div class="pm-table-wrap">
        <table class="pm-table" id=${'pm-table-' + type}>
          <thead>
            <tr>
              <th>#</th><th>Name</th><th>GSTIN</th><th>City / State</th><th>Contact</th><th>Phone</th><th>Type</th>
              ${customer ? html`<th>Credit Days</th>` : html`<th>Payment Terms</th><th>Bank</th>`}
              <th>Closing Balance</th><th>Actions</th>
            </tr>
          </thead>
          <tbody>
            ${rows.map((p, i) => html`<${Row} key=${p.id || i} p=${p} i=${i} st=${st} customer=${customer} />`)}
          </tbody>
        </table>
        ${data && !rows.length ? html`<div class="pm-empty">No ${customer ? 'customers' : 'vendors'} yet</div>` : null}
      </div>
    </div>
  `;
}

function Row({ p, i, st, customer }) {
  const bank = String(p.bank || '');
  const bal = p.balance || {};
  const place = [p.city, p.state].filter((x) => String(x || '').trim()).join(' / ');
  return html`
    <tr data-party-id=${p.id}>
      <td>${i + 1}</td>
      <td><div class="pm-name">${p.name}</div>${p.email ? html`<div class="pm-sub">${p.email}</div>` : null}</td>
      <td>${p.gstin || '—'}</td>
      <td>${place || '—'}</td>
      <td>${p.contact || '—'}</td>
      <td>${p.phone || p.mobile || '—'}</td>
      <td><span class="pm-badge">${REGTYPE_LABEL[p.regtype] || p.regtype || 'Regular (GSTIN)'}</span></td>
      ${customer
        ? html`<td>${String(p.creditDays ?? '').trim() || '30'}d</td>`
        : html`<td>${PAYTERM_LABEL[p.payterms] || p.payterms || 'Net 30'}</td><td>${bank ? (bank.length > 14 ? bank.slice(0, 14) + '…' : bank) : '—'}</td>`}
      <td>
        ${bal.side
          ? html`<button type="button" class=${'pm-bal ' + (bal.side === 'Dr' ? 'pm-dr' : 'pm-cr')} onClick=${() => nav('accounts')}>${bal.text}</button>`
          : '—'}
      </td>
      <td class="pm-actions">
        <button type="button" class="icon-btn pm-edit" title="Edit" aria-label="Edit" onClick=${() => openPartyForEdit(p.id, st.type, st.reload)}>✏️</button>
        ${customer
          ? html`<button type="button" class="icon-btn pm-invoice" title="New Invoice" aria-label="New Invoice" onClick=${() => st.newInvoice(p)}>🧾</button>`
          : html`<button type="button" class="icon-btn pm-po" title="New Purchase Order" aria-label="New Purchase Order" onClick=${() => nav('purchaseorders')}>📦</button>`}
        <button type="button" class="icon-btn pm-delete" title="Delete" aria-label="Delete" onClick=${() => st.act('delete', { id: p.id })}>🗑️</button>
      </td>
    </tr>
  `;
}

function makeState(type, root) {
  const st = {
    type,
    root,
    data: null,
    filters: { q: '', regtype: '', state: '' },
    seq: 0,
  };
  st.paint = () => render(h(MasterView, { st }), root);
  st.reload = async () => {
    const seq = ++st.seq;
    try {
      const ans = await api('party', 'list', { type, ...st.filters }, { channel: 'party-list-' + type });
      if (!ans || seq !== st.seq) return;
      st.data = ans;
      st.paint();
    } catch (err) {
      reportFailure('party/list', err);
    }
  };
  st.act = async (action, body, both) => {
    try {
      await api('party', action, body);
    } catch (err) {
      reportFailure('party/' + action, err);
    }
    if (both) for (const s of pages.values()) s.reload();
    else st.reload();
  };
  st.pick = () => root.querySelector('#pm-file-' + type)?.click();
  st.importFile = async (e) => {
    const input = e.currentTarget;
    const file = input.files && input.files[0];
    if (!file) return;
    try {
      if (!/\.(csv|txt|tsv)$/i.test(file.name)) {
        showToast('Excel read error: this file is a workbook — save its first sheet as CSV (comma-separated) and import that', 6000, 'error');
        return;
      }
      const text = await file.text();
      await api('party', 'import', { type, csv: text, fileName: file.name });
    } catch (err) {
      reportFailure('party/import', err);
    } finally {
      input.value = '';
      st.reload();
    }
  };
  st.newInvoice = (p) => {
    pmCreateInvoiceFill(p);
    nav('billing');
  };
  return st;
}

export async function initMaster(container, type) {
  ensurePartyStyles();
  let st = pages.get(type);
  if (!st || !st.root.isConnected) {
    const root = document.createElement('div');
    root.className = 'pm-root';
    container.prepend(root);
    st = makeState(type, root);
    pages.set(type, st);
  }
  st.paint();
  await st.reload();
}

// Every visit shows the master as stored now (a save elsewhere may have added parties).
onNavEnter((page) => {
  const st = pages.get(page === 'customers' ? 'customer' : page === 'vendors' ? 'vendor' : '');
  if (st && st.root.isConnected) st.reload();
});
