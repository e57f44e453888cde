// "📂 Saved Invoices": the invoice register. The server answers every row, badge, count and message;
// this window keeps the search text, the sort, the selection and the page, and asks the server again
// whenever one of them changes. Questions come back as confirm effects (the api layer asks and repeats).
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { _kovaSwallowed, reportFailure } from '/platform/core/errors.js';
import { askUser, closeModal } from '/platform/core/modal.js';
import { showToast } from '/platform/core/toast.js';
import { download } from './billing-files.js';
import { linkStylesheet } from '/platform/core/dom.js';

const html = htm.bind(h);

const MODAL_ID = 'inv-history-modal';
const PAY_ID = 'inv-payment-modal';
const SERVER_FAILED = '⚠️ Server query unavailable — showing locally cached invoices.';
const LOAD_FAILED = 'Could not load invoices.';
const LOADING = 'Loading invoices from server…';
const TICK_TO_DOWNLOAD = 'Tick at least one invoice to download';
const NOT_RENDERED = 'Could not render the selected invoices';
const COLUMNS = [
  ['invno', 'Invoice No'],
  ['date', 'Date'],
  ['buyer', 'Buyer'],
  ['amount', 'Amount'],
  ['status', 'Status'],
];

const st = {
  search: '',
  sort: { key: 'date', desc: true, indicators: {} },
  server: false,
  fyStart: null,
  fyChoices: [],
  page: 0,
  done: true,
  rows: [],
  countText: '',
  pagerText: '',
  emptyText: '',
  notice: '',
  loading: false,
  canClearAll: false,
  hasRecovery: false,
  selected: new Set(),
  preparing: 0,
};
let host = null;
let debounce = null;

export function ensureHistoryStyles() {
  linkStylesheet('kova-history-css', '/platform/sales/history.css');
}

function paint() {
  if (host && host.isConnected) render(h(HistoryWindow, {}), host.querySelector('.hist-box'));
}

// ---- loading ------------------------------------------------------------------------------------

async function loadLocal(notice = '') {
  const ans = await api('reg', 'history', { search: st.search, sort: st.sort, local: true }, { channel: 'reg-history' });
  if (!ans) return;
  st.server = false;
  st.rows = ans.rows || [];
  st.sort = ans.sort || st.sort;
  st.countText = ans.countText || '';
  st.emptyText = ans.emptyText || '';
  st.notice = notice;
  st.canClearAll = !!ans.canClearAll;
  st.hasRecovery = !!ans.hasRecovery;
}

async function loadServerPage() {
  st.loading = true;
  paint();
  const body = { search: st.search, sort: st.sort, page: st.page, fyStart: st.fyStart };
  const ans = await api('reg', 'page', body, { channel: 'reg-history' });
  if (!ans) return false; // a newer query is under way
  st.loading = false;
  st.rows = ans.rows || [];
  st.sort = ans.sort || st.sort;
  st.done = !!ans.done;
  st.countText = ans.countText || '';
  st.pagerText = ans.pagerText || '';
  st.emptyText = ans.emptyText || '';
  st.notice = '';
  return true;
}

// invRenderHistory / invRenderHistoryServer; a failing server page falls back to the local list.
async function refresh() {
  try {
    if (st.server) {
      try {
        await loadServerPage();
      } catch (err) {
        st.loading = false;
        if (!(err && err.name === 'ApiError')) _kovaSwallowed('history/server-page', err);
        await loadLocal(SERVER_FAILED);
      }
    } else {
      await loadLocal();
    }
  } catch (err) {
    st.loading = false;
    st.rows = [];
    st.emptyText = LOAD_FAILED;
    reportFailure('history/load', err);
  }
  const ids = new Set(st.rows.map((r) => r.id));
  for (const id of [...st.selected]) if (!ids.has(id)) st.selected.delete(id);
  paint();
}

async function opening() {
  const ans = await api('reg', 'history', { search: '', sort: st.sort }, { channel: 'reg-history' });
  if (!ans) return;
  st.canClearAll = !!ans.canClearAll;
  st.hasRecovery = !!ans.hasRecovery;
  st.fyChoices = ans.fyChoices || [];
  if (st.fyStart == null) st.fyStart = ans.fyStart;
  st.sort = ans.sort || st.sort;
  st.server = !!ans.serverMode;
  if (st.server) return refresh();
  st.rows = ans.rows || [];
  st.countText = ans.countText || '';
  st.emptyText = ans.emptyText || '';
  paint();
}

// ---- reactions ----------------------------------------------------------------------------------

function setSearch(text) {
  st.search = text;
  if (!st.server) return refresh();
  st.page = 0;
  clearTimeout(debounce);
  debounce = setTimeout(refresh, 250);
}

// invSortBy: the current column reverses; another starts descending for date and amount.
function sortBy(key) {
  if (st.sort.key === key) st.sort = { ...st.sort, desc: !st.sort.desc };
  else st.sort = { ...st.sort, key, desc: key === 'date' || key === 'amount' };
  st.page = 0;
  refresh();
}

function toggle(id, on) {
  if (on) st.selected.add(id);
  else st.selected.delete(id);
  paint();
}

function toggleAll(on) {
  st.selected = on ? new Set(st.rows.map((r) => r.id)) : new Set();
  paint();
}

async function act(action, body, where) {
  try {
    const ans = await api('reg', action, body);
    if (ans && ans.done) await refresh();
    return ans;
  } catch (err) {
    reportFailure(where, err);
    return null;
  }
}

// Books sweeps of the register: their reports come back as toasts of the answer.
async function postAllSales() {
  if (!(await askUser("Post all saved sales invoices that aren't in the books yet?"))) return;
  try {
    await api('acc', 'post-all-sales', {});
    await refresh();
  } catch (err) {
    reportFailure('history/post-all-sales', err);
  }
}

async function fixGstType() {
  try {
    await api('acc', 'fix-gst-type', {});
  } catch (err) {
    reportFailure('history/fix-gst-type', err);
  }
}

async function openRow(row) {
  try {
    const billing = await import('/platform/sales/billing.js');
    if (await billing.openInvoice(row.id || row.invNo)) closeHistory();
  } catch (err) {
    reportFailure('history/open', err);
  }
}

// A normal link opened in a new window: the desktop window hands such links to the system browser.
function openOutside(url) {
  const a = document.createElement('a');
  a.href = url;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

async function share(row) {
  try {
    const ans = await api('reg', 'wa', { id: row.id });
    if (ans && ans.url) openOutside(ans.url);
  } catch (err) {
    reportFailure('history/wa', err);
  }
}

// The row's PDF: the saved invoice rendered from its record (the billing form is left alone).
async function pdfOne(row) {
  try {
    const print = await import('/platform/sales/print.js');
    await print.invPrintSaved(row.id);
  } catch (err) {
    reportFailure('history/pdf', err);
  }
}

// invDownloadSelected: every selected invoice rendered from its record, all in one PDF window with a
// page break after each but the last. Rendering from the records never touches the form being edited.
async function pdf(ids) {
  if (!ids.length) return showToast(TICK_TO_DOWNLOAD, 3000, 'warn');
  st.preparing = ids.length;
  paint();
  const pages = [];
  let print;
  try {
    print = await import('/platform/sales/print.js');
    for (const id of ids) {
      try {
        const ans = await api('print', 'saved', { id, theme: print.printTheme() });
        if (ans && ans.html) pages.push(ans.html);
      } catch (err) {
        reportFailure('history/pdf-page', err);
      }
    }
  } catch (err) {
    reportFailure('history/pdf', err);
  } finally {
    st.preparing = 0;
    paint();
  }
  if (!pages.length) return showToast(NOT_RENDERED, 4000, 'error');
  const markup = pages.map((p, i) => `<div class="${i < pages.length - 1 ? 'hist-pdf-page' : 'hist-pdf-last'}">${p}</div>`).join('');
  let win = null;
  try {
    win = await print.openPrintWindow({ title: `Invoices (${pages.length})`, markup, mode: 'pdf' });
  } catch (err) {
    return reportFailure('history/pdf-window', err);
  }
  if (!win || !win.document) return;
  try {
    const sheet = new win.CSSStyleSheet();
    sheet.replaceSync('.hist-pdf-page { break-after: page; } * { print-color-adjust: exact; -webkit-print-color-adjust: exact; }');
    win.document.adoptedStyleSheets = [...win.document.adoptedStyleSheets, sheet];
    const btn = win.document.getElementById('pw-save');
    if (btn) btn.textContent = `📄 Save all (${pages.length}) as PDF (Ctrl+P → Save as PDF)`;
  } catch (err) {
    _kovaSwallowed('history/pdf-window', err);
  }
}

async function lockSelected() {
  const ids = [...st.selected];
  const ans = await act('lock-selected', { ids }, 'history/lock-selected');
  if (ans && ans.done) st.selected.clear();
  paint();
}

async function clearAll() {
  try {
    const ask = await api('reg', 'clear-all', {});
    if (!ask || !ask.prompt) return;
    const typed = await askUser(ask.prompt, { input: true });
    if (typed === null) return; // cancelled: nothing said, nothing done
    const ans = await api('reg', 'clear-all', { typed });
    if (ans && ans.done) {
      st.selected.clear();
      await refresh();
      st.hasRecovery = true;
      paint();
    }
  } catch (err) {
    reportFailure('history/clear', err);
  }
}

async function restore() {
  const ans = await act('restore', {}, 'history/restore');
  if (ans && ans.done) {
    st.hasRecovery = false;
    paint();
  }
}

async function setQueryMode(on) {
  try {
    await api('reg', 'query-mode', { on });
    st.page = 0;
    await opening();
  } catch (err) {
    reportFailure('history/query-mode', err);
  }
}

function setFy(value) {
  st.fyStart = Number(value);
  st.page = 0;
  refresh();
}

function goPage(delta) {
  st.page = Math.max(0, st.page + delta);
  refresh();
}

// ---- receipts -----------------------------------------------------------------------------------

function closePayment() {
  const el = document.getElementById(PAY_ID);
  if (el) closeModal(el);
}

async function showPaymentModal(row) {
  let d;
  try {
    d = await api('reg', 'payment-dialog', { id: row.id });
  } catch (err) {
    return reportFailure('history/payment', err);
  }
  if (!d) return;
  closePayment();
  const el = document.createElement('div');
  el.id = PAY_ID;
  el.className = 'modal open';
  el.setAttribute('data-dynamic', '');
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-modal', 'true');
  document.body.appendChild(el);
  const form = { amount: d.amount, date: new Date().toLocaleDateString('en-CA'), mode: d.modes[0], bank: d.banks[0] || '', ref: '' };
  const submit = async () => {
    try {
      const ans = await api('reg', 'payment', { id: row.id, ...form });
      if (ans && ans.done) {
        closePayment();
        await refresh();
      }
    } catch (err) {
      reportFailure('history/submit-payment', err);
    }
  };
  const unpaid = async () => {
    const ans = await act('unpaid', { id: row.id }, 'history/unpaid');
    if (ans && ans.done) closePayment();
  };
  const draw = () =>
    render(
      html`
        <div class="modal-box hist-pay">
          <div class="modal-head">
            <h2>${d.title}</h2>
            <button type="button" class="btn btn-ghost" aria-label="Close" onClick=${closePayment}>✕</button>
          </div>
          <p class="hist-pay-head">${d.heading}</p>
          <label class="hist-field">Amount Received (₹)
            <input id="pay-amount" class="bl-input" inputmode="decimal" value=${form.amount}
                   onInput=${(e) => (form.amount = e.currentTarget.value)} />
          </label>
          <label class="hist-field">Payment Date
            <input id="pay-date" class="bl-input" type="date" value=${form.date} onInput=${(e) => (form.date = e.currentTarget.value)} />
          </label>
          <label class="hist-field">Mode
            <select id="pay-mode" class="bl-input" value=${form.mode} onChange=${(e) => ((form.mode = e.currentTarget.value), draw())}>
              ${d.modes.map((m) => html`<option key=${m} value=${m}>${m}</option>`)}
            </select>
          </label>
          ${form.mode === 'Cash'
            ? null
            : html`<label class="hist-field">Deposit Into (Bank A/c)
                <select id="pay-bank" class="bl-input" value=${form.bank} onChange=${(e) => (form.bank = e.currentTarget.value)}>
                  ${d.banks.map((b) => html`<option key=${b} value=${b}>${b}</option>`)}
                </select>
              </label>`}
          <label class="hist-field">Reference / UTR No.
            <input id="pay-ref" class="bl-input" value=${form.ref} onInput=${(e) => (form.ref = e.currentTarget.value)} />
          </label>
          <div class="hist-pay-actions">
            ${d.canMarkUnpaid ? html`<button type="button" id="pay-unpaid" class="btn" onClick=${unpaid}>↩ Mark Unpaid</button>` : null}
            <button type="button" id="pay-submit" class="btn btn-primary" onClick=${submit}>💰 Record Payment</button>
          </div>
        </div>
      `,
      el,
    );
  draw();
  el.querySelector('#pay-amount')?.focus();
}

// ---- the window ---------------------------------------------------------------------------------

function Row({ r }) {
  const sel = st.selected.has(r.id);
  return html`
    <tr data-id=${r.id}>
      <td><input type="checkbox" class="hist-sel" aria-label="Select" checked=${sel} onChange=${(e) => toggle(r.id, e.currentTarget.checked)} /></td>
      <td class="hist-no">${r.invNo}</td>
      <td>${r.date}</td>
      <td class="hist-buyer">${r.buyerName}</td>
      <td class="hist-amt">${r.grand}</td>
      <td>
        <span class=${'hist-badge pay-' + r.paymentStatus}>${r.paymentText}</span>
        ${r.balanceText ? html`<span class="hist-bal">${r.balanceText}</span>` : null}
        <span class=${'hist-badge life-' + r.life}>${r.lifeText}</span>
      </td>
      <td class="hist-actions">
        <button type="button" class="btn hist-open" onClick=${() => openRow(r)}>📂 Open</button>
        <button type="button" class="btn hist-pay-btn" onClick=${() => showPaymentModal(r)}>${r.paid ? '💵 View Payment' : '💰 Record Payment'}</button>
        <button type="button" class="btn hist-pdf" title="PDF" onClick=${() => pdfOne(r)}>📄 PDF</button>
        <button type="button" class="btn hist-wa" onClick=${() => share(r)}>🟢 WhatsApp</button>
        <button type="button" class="btn hist-lock" onClick=${() => act('lock', { id: r.id }, 'history/lock')}>${r.filed ? '🔒 Filed' : '🔓 Lock'}</button>
        ${r.filed ? null : html`<button type="button" class="btn hist-del" title="Delete" onClick=${() => act('delete', { id: r.id }, 'history/delete')}>🗑️</button>`}
      </td>
    </tr>
  `;
}

function HistoryWindow() {
  const n = st.selected.size;
  const all = st.rows.length > 0 && n === st.rows.length;
  const some = n > 0 && !all;
  return html`
    <div class="modal-head">
      <h2>📂 Saved Invoices</h2>
      <button type="button" class="btn btn-ghost" aria-label="Close" onClick=${closeHistory}>✕</button>
    </div>
    <div class="hist-tools">
      <input id="hist-search" class="bl-input" type="search" placeholder="Search number, buyer, amount or date" autocomplete="off"
             value=${st.search} onInput=${(e) => setSearch(e.currentTarget.value)} />
      <button type="button" id="hist-export" class="btn" onClick=${() => download('POST', 'reg/export', {}, 'Sales_Invoices.xlsx')}>📊 Export Excel</button>
      <button type="button" id="hist-post-all" class="btn" onClick=${postAllSales}>📒 Post All to Accounts</button>
      <button type="button" id="hist-fix-gst" class="btn" onClick=${fixGstType}>🔧 Fix GST Type</button>
      ${st.hasRecovery ? html`<button type="button" id="hist-undo" class="btn" onClick=${restore}>♻️ Undo Clear All</button>` : null}
      ${st.canClearAll ? html`<button type="button" id="hist-clear" class="btn hist-danger" onClick=${clearAll}>🗑️ Clear All</button>` : null}
      <label class="hist-mode"><input type="checkbox" id="hist-server" checked=${st.server} onChange=${(e) => setQueryMode(e.currentTarget.checked)} /> Server query</label>
    </div>
    ${st.server
      ? html`<div class="hist-serverbar">
          <span>⚡ Server query mode</span>
          <select id="hist-fy" class="bl-input" value=${String(st.fyStart)} onChange=${(e) => setFy(e.currentTarget.value)}>
            ${st.fyChoices.map((f) => html`<option key=${f.fyStart} value=${String(f.fyStart)}>${f.label}</option>`)}
          </select>
        </div>`
      : null}
    ${st.notice ? html`<div class="hist-notice" role="status">${st.notice}</div>` : null}
    <div class="hist-bulk">
      <span id="hist-count">${st.countText}</span>
      <button type="button" id="hist-lock-sel" class="btn" disabled=${n === 0} onClick=${lockSelected}>🔒 Lock Selected (${n})</button>
      <button type="button" id="hist-pdf-sel" class="btn" disabled=${n === 0 || st.preparing > 0} onClick=${() => pdf([...st.selected])}>
        ${st.preparing ? `⏳ Preparing ${st.preparing}…` : `⬇ Download Selected (${n}) as PDF`}
      </button>
    </div>
    ${st.loading
      ? html`<div class="hist-empty">${LOADING}</div>`
      : st.rows.length === 0
        ? html`<div class="hist-empty" id="hist-empty">${st.emptyText}</div>`
        : html`
          <table class="hist-table">
            <thead>
              <tr>
                <th><input type="checkbox" id="hist-all" aria-label="Select all" checked=${all}
                           ref=${(el) => el && (el.indeterminate = some)} onChange=${(e) => toggleAll(e.currentTarget.checked)} /></th>
                ${COLUMNS.map(([key, label]) => html`
                  <th key=${key} class="hist-sort" data-sort=${key} onClick=${() => sortBy(key)}>
                    ${label} <span class="hist-ind">${(st.sort.indicators || {})[key] || '↕'}</span>
                  </th>`)}
                <th>Actions</th>
              </tr>
            </thead>
            <tbody>${st.rows.map((r) => html`<${Row} key=${r.id} r=${r} />`)}</tbody>
          </table>`}
    ${st.server
      ? html`<div class="hist-pager">
          <button type="button" id="hist-prev" class="btn" disabled=${st.page === 0} onClick=${() => goPage(-1)}>← Prev</button>
          <span id="hist-pager-text">${st.pagerText}</span>
          <button type="button" id="hist-next" class="btn" disabled=${st.done} onClick=${() => goPage(1)}>Next →</button>
        </div>`
      : null}
  `;
}

export function closeHistory() {
  const el = document.getElementById(MODAL_ID);
  if (el) closeModal(el);
  host = null;
}

// invShowHistory: opens the window with an empty search and the first page.
export async function invShowHistory() {
  ensureHistoryStyles();
  closeHistory();
  host = document.createElement('div');
  host.id = MODAL_ID;
  host.className = 'modal open';
  host.setAttribute('data-dynamic', '');
  host.setAttribute('role', 'dialog');
  host.setAttribute('aria-modal', 'true');
  const box = document.createElement('div');
  box.className = 'modal-box hist-box';
  host.appendChild(box);
  document.body.appendChild(host);
  st.search = '';
  st.page = 0;
  st.selected = new Set();
  st.notice = '';
  paint();
  try {
    await opening();
  } catch (err) {
    reportFailure('history/open-window', err);
  }
  host?.querySelector('#hist-search')?.focus();
}

export default invShowHistory;
