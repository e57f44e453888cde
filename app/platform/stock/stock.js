// Management › Stock: an overview, the item master with its balances, the movement ledger, the valuation
// as of a date, the services, the inventory-mode question, the two workbooks and the repairs of stored
// data. Every figure and its text come from the server; the page draws them.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { reportFailure } from '/platform/core/errors.js';
import { download } from '/platform/sales/billing-files.js';

const html = htm.bind(h);
const UNITS = ['NOS', 'PCS', 'KGS', 'MTR', 'LTR', 'BOX', 'SET', 'TON', 'BAG'];
const RATES = [0, 5, 12, 18, 28];
const CATEGORIES = [
  ['trading', 'Trading'], ['raw_material', 'Raw material'], ['finished_goods', 'Finished goods'],
  ['semi_finished', 'Semi-finished'], ['consumable', 'Consumable'], ['service', 'Service'],
];

const st = { container: null, tab: 'overview', overview: null, services: null, phantoms: null, items: null, mode: null, moves: null, val: null, asOf: '', dialog: null, filterItem: '' };

function draw() {
  if (st.container) render(html`<${Page} />`, st.container);
}

async function run(fn) {
  try {
    return await fn();
  } catch (e) {
    reportFailure('stock', e);
    return null;
  }
}

async function load() {
  const a = await run(() => api('stk', 'items'));
  if (a) {
    st.items = a.items;
    st.total = a.totalText;
    st.mode = a.mode;
  }
  if (st.tab === 'overview') {
    const o = await run(() => api('stk', 'overview'));
    if (o) st.overview = o;
  }
  if (st.tab === 'services') {
    const v = await run(() => api('stk', 'services'));
    if (v) st.services = v.services;
  }
  if (st.tab === 'ledger') {
    const m = await run(() => api('stk', 'movements', { itemId: st.filterItem }));
    if (m) st.moves = m.movements;
  }
  if (st.tab === 'valuation') {
    const v = await run(() => api('stk', 'valuation', { asOf: st.asOf }));
    if (v) st.val = v;
  }
  draw();
}

async function setMode(mode) {
  const a = await run(() => api('stk', 'mode', { mode }));
  if (a) st.mode = a;
  draw();
}

function ModeQuestion() {
  const m = st.mode;
  if (!m) return null;
  if (m.mode) {
    return html`<div class="stk-mode">
      <label>Inventory:
        <select id="stk-mode" value=${m.mode} onChange=${(e) => setMode(e.currentTarget.value)}>
          <option value="on">✅ Yes — maintains stock</option>
          <option value="off">🧾 No — I only file their returns</option>
          <option value="">↺ Not answered</option>
        </select>
      </label>
    </div>`;
  }
  return html`<div class="stk-question" id="stk-question">
    <strong>Does this client keep stock?</strong>
    <div>${m.reason}</div>
    <button id="stk-mode-on" onClick=${() => setMode('on')}>Yes — they keep stock</button>
    <button id="stk-mode-off" onClick=${() => setMode('off')}>No — I only file their returns</button>
  </div>`;
}

function ItemsTab() {
  const rows = st.items || [];
  return html`<table class="stk-table" id="stk-items">
      <thead><tr><th>Item</th><th>HSN/SAC</th><th>Unit</th><th class="num">GST %</th><th class="num">Qty</th>
        <th class="num">Avg Rate</th><th class="num">Value</th><th></th></tr></thead>
      <tbody>
        ${rows.map((it) => html`<tr key=${it.id} data-id=${it.id}>
          <td class="stk-name">${it.name}${it.isService ? ' (SERVICE)' : ''}</td>
          <td>${it.hsn}</td><td>${it.unit}</td><td class="num">${it.gstRate}</td>
          <td class="num stk-qty">${it.qtyText}${it.reorder ? html` <span class="stk-reorder" title="At or below the reorder level">⚠ reorder</span>` : ''}</td>
          <td class="num">${it.avgText}</td><td class="num stk-value">${it.valueText}</td>
          <td>
            <button class="stk-edit" onClick=${() => openItem(it)}>Edit</button>
            ${it.isService ? '' : html`<button class="stk-adjust" onClick=${() => openDialog('adjust', it)}>Adjust</button>
            <button class="stk-issue" onClick=${() => openDialog('issue', it)}>Issue</button>`}
            <button class="stk-ledger" onClick=${() => { st.filterItem = it.id; showTab('ledger'); }}>Ledger</button>
            <button class="stk-delete" onClick=${() => deleteItem(it)}>Delete</button>
          </td>
        </tr>`)}
      </tbody>
      <tfoot><tr class="stk-total"><td colspan="6">Total stock value</td><td class="num" id="stk-total">${st.total || ''}</td><td></td></tr></tfoot>
    </table>`;
}

function LedgerTab() {
  const rows = st.moves || [];
  return html`<div>
    <label>Item:
      <select id="stk-ledger-item" value=${st.filterItem} onChange=${(e) => { st.filterItem = e.currentTarget.value; load(); }}>
        <option value="">All items</option>
        ${(st.items || []).map((it) => html`<option value=${it.id}>${it.name}</option>`)}
      </select>
    </label>
    ${st.filterItem ? html`<button id="stk-ledger-xlsx" onClick=${() => download('POST', 'stk/ledger-xlsx', { itemId: st.filterItem }, 'Stock_Ledger.xlsx')}>⬇️ Item ledger (Excel)</button>` : ''}
    <table class="stk-table" id="stk-moves">
      <thead><tr><th>Date</th><th>Item</th><th>Type</th><th class="num">In Qty</th><th class="num">Out Qty</th>
        <th>Party · Reference</th><th class="num">Rate</th><th class="num">Balance Qty</th><th class="num">Balance Value (₹)</th></tr></thead>
      <tbody>${rows.map((m) => html`<tr key=${m.id}>
        <td>${m.dateText}</td><td>${m.itemName}</td><td>${m.label}</td><td class="num">${m.inText}</td><td class="num">${m.outText}</td>
        <td>${m.party} · ${m.ref}</td><td class="num">${m.rateText}</td><td class="num">${m.balQtyText}</td><td class="num">${m.balValText}</td>
      </tr>`)}</tbody>
    </table>
  </div>`;
}

function ValuationTab() {
  const v = st.val;
  return html`<div>
    <label>As on <input type="date" id="stk-asof" value=${st.asOf} onChange=${(e) => { st.asOf = e.currentTarget.value; load(); }} /></label>
    <button id="stk-summary-xlsx" onClick=${() => download('POST', 'stk/summary-xlsx', { asOf: st.asOf }, 'Stock_Summary.xlsx')}>⬇️ Summary (Excel)</button>
    ${v && html`<table class="stk-table" id="stk-valuation">
      <thead><tr><th>Item</th><th class="num">Qty</th><th class="num">Avg Rate</th><th class="num">Value</th><th class="num">Cost of goods sold</th></tr></thead>
      <tbody>${v.items.map((r) => html`<tr key=${r.itemId}>
        <td>${r.name}${r.shortfalls.length ? html` <span class="stk-reorder">⚠ sold ${r.shortfalls.map((s) => s.qty).join(', ')} more than held</span>` : ''}</td>
        <td class="num">${r.qtyText}</td><td class="num">${r.avgText}</td><td class="num">${r.valueText}</td><td class="num">${r.cogsText}</td>
      </tr>`)}</tbody>
      <tfoot><tr class="stk-total"><td colspan="3">Total</td><td class="num" id="stk-val-total">${v.totalText}</td><td class="num" id="stk-val-cogs">${v.cogsText}</td></tr></tfoot>
    </table>`}
  </div>`;
}

function OverviewTab() {
  const o = st.overview;
  if (!o) return null;
  return html`<div id="stk-overview">
    <div class="stk-cards">
      <div class="stk-card"><span>Goods items</span><strong id="stk-ov-goods">${o.goods}</strong></div>
      <div class="stk-card"><span>Services</span><strong id="stk-ov-services">${o.services}</strong></div>
      <div class="stk-card"><span>Movements</span><strong id="stk-ov-moves">${o.movements}</strong></div>
      <div class="stk-card"><span>Total stock value</span><strong id="stk-ov-total">${o.totalText}</strong></div>
    </div>
    <h3>At or below the reorder level</h3>
    ${o.reorder.length
      ? html`<table class="stk-table" id="stk-ov-reorder"><thead><tr><th>Item</th><th class="num">On hand</th><th class="num">Reorder level</th></tr></thead>
        <tbody>${o.reorder.map((r) => html`<tr key=${r.id}><td>${r.name}</td><td class="num">${r.qtyText}</td><td class="num">${r.reorderText}</td></tr>`)}</tbody></table>`
      : html`<p class="stk-muted">No item is at or below its reorder level.</p>`}
    <h3>Recent movements</h3>
    ${o.recent.length
      ? html`<table class="stk-table" id="stk-ov-recent"><thead><tr><th>Date</th><th>Item</th><th>Type</th><th class="num">Qty</th><th>Party · Reference</th></tr></thead>
        <tbody>${o.recent.map((m) => html`<tr key=${m.id}><td>${m.dateText}</td><td>${m.itemName}</td><td>${m.label}</td><td class="num">${m.qtyText}</td><td>${m.party} · ${m.ref}</td></tr>`)}</tbody></table>`
      : html`<p class="stk-muted">No stock movements yet.</p>`}
    <h3>Repairs</h3>
    <div class="stk-repairs">
      <button id="stk-repair-openings" onClick=${repairOpenings}>🔧 Repair opening dates</button>
      <button id="stk-repair-services" onClick=${repairServices}>🔧 Take services out of inventory</button>
      <button id="stk-phantoms" onClick=${findPhantoms}>🔍 Find phantom items</button>
      <button id="stk-relink" onClick=${relink}>🔗 Relink bills and invoices</button>
    </div>
    ${st.phantoms ? html`<div id="stk-phantom-list">
      <p>${st.phantoms.message}</p>
      ${st.phantoms.phantoms.length ? html`<ul>${st.phantoms.phantoms.map((p) => html`<li key=${p.id}>${p.name}${p.hsn ? ' (' + p.hsn + ')' : ''}</li>`)}</ul>
        <button id="stk-repair-phantoms" onClick=${repairPhantoms}>🗑 Remove these items</button>` : ''}
    </div>` : ''}
  </div>`;
}

function ServicesTab() {
  const rows = st.services || [];
  return html`<table class="stk-table" id="stk-services">
    <thead><tr><th>Service</th><th>SAC</th><th>Description</th><th class="num">GST %</th><th></th></tr></thead>
    <tbody>${rows.length
      ? rows.map((s) => html`<tr key=${s.id}><td>${s.name}</td><td>${s.sac}</td><td>${s.hsnDesc}</td><td class="num">${s.gstText}</td>
          <td><button class="stk-edit" onClick=${() => openItem((st.items || []).find((it) => it.id === s.id))}>Edit</button></td></tr>`)
      : html`<tr><td colspan="5" class="stk-muted">No services in the master yet.</td></tr>`}</tbody>
  </table>`;
}

async function repairOpenings() {
  if (!window.confirm('Rewrite every item\'s opening movement from its opening quantity, rate and date, and recompute the balances?')) return;
  if (await run(() => api('stk', 'repair-openings', {}))) load();
}

async function repairServices() {
  if (!window.confirm('Mark items with a SAC (99) code as services and remove their stock movements?')) return;
  if (await run(() => api('stk', 'repair-services', {}))) load();
}

async function findPhantoms() {
  const a = await run(() => api('stk', 'phantoms', {}));
  if (a) st.phantoms = a;
  draw();
}

async function repairPhantoms() {
  if (!window.confirm('Remove these items and their movements from the stock master?')) return;
  if (await run(() => api('stk', 'repair-phantoms', {}))) {
    st.phantoms = null;
    load();
  }
}

async function relink() {
  const ask = await run(() => api('stk', 'relink', {}));
  if (!ask || !ask.needsConfirm || !window.confirm(ask.question)) return;
  if (await run(() => api('stk', 'relink', { confirmed: true }))) load();
}

function showTab(tab) {
  st.tab = tab;
  load();
}

function openItem(it) {
  st.dialog = { kind: 'item', form: { id: '', name: '', hsn: '', hsnDesc: '', unit: 'NOS', gstRate: 18, category: 'trading', reorderLevel: '', openingQty: '', openingRate: '', openingDate: '', aliases: '', ...(it || {}) }, codes: [] };
  draw();
}

function openDialog(kind, it) {
  st.dialog = { kind, item: it, form: { qty: '', count: '', project: '', ref: '', reason: '', date: '' } };
  draw();
}

async function deleteItem(it) {
  if (!window.confirm(`Delete ${it.name}?`)) return;
  if (await run(() => api('stk', 'item-delete', { itemId: it.id }))) load();
}

async function submitDialog(e) {
  e.preventDefault();
  const d = st.dialog;
  let ok = null;
  if (d.kind === 'item') ok = await run(() => api('stk', 'item-save', { item: d.form }));
  if (d.kind === 'adjust') ok = await run(() => api('stk', 'adjust', { itemId: d.item.id, count: d.form.count, reason: d.form.reason }));
  if (d.kind === 'issue') {
    const body = { itemId: d.item.id, qty: d.form.qty, project: d.form.project, ref: d.form.ref, date: d.form.date };
    ok = await run(() => api('stk', 'issue', body));
    if (ok && ok.needsConfirm) ok = window.confirm(ok.question) ? await run(() => api('stk', 'issue', { ...body, confirmed: true })) : null;
  }
  if (!ok) return;
  st.dialog = null;
  load();
}

async function searchCodes(q) {
  const a = await run(() => api('stk', 'hsn-search', { q }));
  if (a && st.dialog) {
    st.dialog.codes = a.codes;
    draw();
  }
}

function field(d, key, label, props = {}) {
  return html`<label>${label}<input id=${'stk-f-' + key} value=${d.form[key]} onInput=${(e) => { d.form[key] = e.currentTarget.value; }} ...${props} /></label>`;
}

function Dialog() {
  const d = st.dialog;
  if (!d) return null;
  const close = () => { st.dialog = null; draw(); };
  let body;
  if (d.kind === 'item') {
    body = html`<h3>${d.form.id ? 'Edit stock item' : 'New stock item'}</h3>
      ${field(d, 'name', 'Item name')}
      <label>HSN/SAC<input id="stk-f-hsn" value=${d.form.hsn} onInput=${(e) => { d.form.hsn = e.currentTarget.value; if (e.currentTarget.value.length >= 2) searchCodes(e.currentTarget.value); }} /></label>
      ${(d.codes || []).length ? html`<ul class="stk-codes">${d.codes.map((c) => html`<li><button type="button" onClick=${() => { d.form.hsn = c.code; d.form.hsnDesc = c.desc; d.form.gstRate = c.gstRate; d.codes = []; draw(); }}>${c.code} — ${c.desc} (${c.gstRate}%)</button></li>`)}</ul>` : ''}
      <label>Unit<select id="stk-f-unit" value=${d.form.unit} onChange=${(e) => { d.form.unit = e.currentTarget.value; }}>${UNITS.map((u) => html`<option>${u}</option>`)}</select></label>
      <label>GST %<select id="stk-f-gstRate" value=${String(d.form.gstRate)} onChange=${(e) => { d.form.gstRate = Number(e.currentTarget.value); }}>${RATES.map((r) => html`<option value=${String(r)}>${r}</option>`)}</select></label>
      <label>Category<select id="stk-f-category" value=${d.form.category} onChange=${(e) => { d.form.category = e.currentTarget.value; }}>${CATEGORIES.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select></label>
      ${field(d, 'aliases', 'Other names (comma separated)')}
      ${field(d, 'reorderLevel', 'Reorder level', { inputmode: 'decimal' })}
      ${field(d, 'openingQty', 'Opening quantity', { inputmode: 'decimal' })}
      ${field(d, 'openingRate', 'Opening rate', { inputmode: 'decimal' })}
      ${field(d, 'openingDate', 'Opening date', { type: 'date' })}`;
  } else if (d.kind === 'adjust') {
    body = html`<h3>Adjust stock for: ${d.item.name}</h3>
      <div>Current: ${d.item.qtyText}</div>
      ${field(d, 'count', 'Enter new physical count:', { inputmode: 'decimal' })}
      ${field(d, 'reason', 'Reason', { placeholder: 'Physical adjustment' })}`;
  } else {
    body = html`<h3>Issue ${d.item.name}</h3>
      <div>Available: ${d.item.qtyText} · avg cost ${d.item.avgText}</div>
      ${field(d, 'qty', 'Quantity', { inputmode: 'decimal' })}
      ${field(d, 'project', 'Project / site')}
      ${field(d, 'ref', 'Reference')}
      ${field(d, 'date', 'Date', { type: 'date' })}`;
  }
  return html`<div class="stk-dialog" id="stk-dialog"><form onSubmit=${submitDialog}>
    ${body}
    <div class="stk-actions"><button type="button" id="stk-f-cancel" onClick=${close}>Cancel</button><button type="submit" id="stk-f-save">Save</button></div>
  </form></div>`;
}

function Page() {
  const tabs = [['overview', 'Overview'], ['items', 'Stock Items'], ['ledger', 'Stock Ledger'], ['valuation', 'Summary Report'], ['services', 'Services (SAC)']];
  const views = { overview: OverviewTab, items: ItemsTab, ledger: LedgerTab, valuation: ValuationTab, services: ServicesTab };
  return html`<div class="stk-page">
    <div class="stk-head"><h2>🏷️ Stock</h2><button id="stk-add" onClick=${() => openItem(null)}>➕ Add Item</button></div>
    <${ModeQuestion} />
    <div class="stk-tabs" role="tablist">${tabs.map(([id, label]) => html`<button id=${'stk-tab-' + id} role="tab" aria-selected=${st.tab === id} onClick=${() => showTab(id)}>${label}</button>`)}</div>
    <${views[st.tab] || OverviewTab} />
    <${Dialog} />
  </div>`;
}

export function init(container) {
  linkStylesheet('kova-stock-css', '/platform/stock/stock.css');
  st.container = container;
  draw();
  openPage();
}

// Opening the page first puts the openings right, silently when there is nothing to do; a user who may
// not write still sees the page.
async function openPage() {
  try {
    await api('stk', 'repair-openings', { quiet: true });
  } catch {
    /* read-only access: nothing to repair from here */
  }
  load();
}

