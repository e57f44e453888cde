// GST › GSTR-1 Preview & Filing: the period's documents sorted into the return's tables, each table on its
// own tab with a count, a row opening its document, and the portal file offered only after its checks
// have been shown. Every figure and its text come from the server; the page draws them.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { reportFailure } from '/platform/core/errors.js';
import { askUser } from '/platform/core/modal.js';
import { showToast } from '/platform/core/toast.js';
import { periodPicker, saveText } from '/platform/returns/returns-common.js';

const html = htm.bind(h);

const TABS = [
  ['overview', '📊 Overview', null],
  ['b2b', 'B2B', 'b2b'],
  ['b2cl', 'B2C-Large', 'b2cl'],
  ['b2cs', 'B2C-Small', 'b2cs'],
  ['cdnr', 'CDNR (Notes Reg)', 'cdnr'],
  ['cdnur', 'CDNUR (Notes Unreg)', 'cdnur'],
  ['eco', 'ECO (Table 14)', 'eco'],
  ['compliance', '⚖️ Compliance', null],
  ['hsn', 'HSN Summary', 'hsn'],
  ['docs', '📑 Documents', null],
];

const st = { container: null, periods: [], period: '', data: null, tab: 'overview', rules: null, detail: null, check: null, busy: false };

function draw() {
  if (st.container) render(html`<${Page} />`, st.container);
}

async function run(fn) {
  try {
    return await fn();
  } catch (e) {
    reportFailure('gstr1', e);
    return null;
  }
}

async function loadPeriods() {
  const a = await run(() => api('gst', 'periods'));
  st.periods = (a && a.periods) || [];
  if (!st.period && st.periods.length) st.period = st.periods[0].key;
  draw();
  if (st.period) await loadPeriod();
}

async function loadPeriod() {
  st.data = null;
  draw();
  const d = await run(() => api('gst', 'gstr1/sections', { period: st.period }));
  st.data = d;
  // The compliance findings, where the server offers them; without them the tab is not shown.
  try {
    const r = await api('gst', 'gstr1/rules', { period: st.period });
    st.rules = r && Array.isArray(r.findings) ? r.findings : null;
  } catch {
    st.rules = null;
  }
  if (st.tab === 'compliance' && !st.rules) st.tab = 'overview';
  draw();
}

function badge(id) {
  const d = st.data;
  if (!d) return 0;
  if (id === 'compliance') return (st.rules || []).filter((f) => (f.level || f.severity) !== 'info').length;
  const key = TABS.find((t) => t[0] === id)?.[2];
  return key && d.counts ? d.counts[key] || 0 : 0;
}

function showTab(id) {
  st.tab = id;
  draw();
}

// ---- the download, after its checks ----

async function openCheck() {
  if (!st.period) return;
  st.busy = true;
  draw();
  const f = await run(() => api('gst', 'gstr1/file', { period: st.period }));
  st.busy = false;
  st.check = f;
  draw();
}

async function downloadChecked() {
  const f = st.check;
  if (!f) return;
  if (f.errors > 0) {
    const sure = await askUser(f.verdict + '\n\nDownload the file anyway?', { ok: '⬇ Download anyway', cancel: 'Cancel' });
    if (!sure) return;
  }
  saveText(f.fileName, f.json);
  st.check = null;
  draw();
  showToast('⬇ ' + f.fileName, 4000);
}

function CheckWindow() {
  const f = st.check;
  if (!f) return null;
  const close = () => { st.check = null; draw(); };
  const findings = f.findings || [];
  const errors = findings.filter((x) => x.level === 'err');
  const warns = findings.filter((x) => x.level === 'warn');
  const oks = findings.filter((x) => x.level === 'ok');
  const listed = [...errors, ...warns];
  return html`<div class="g1-modal" id="g1-check" onClick=${(e) => { if (e.target === e.currentTarget) close(); }}>
    <div class="g1-modal-box" role="dialog" aria-modal="true">
      <h3>📋 GSTR-1 JSON Validation</h3>
      <div id="g1-verdict" class=${errors.length ? 'g1-bad' : 'g1-good'}>${f.verdict}</div>
      ${listed.length
        ? html`<ul class="g1-findings">${listed.map((x) => html`<li class=${x.level}><b>${x.level === 'err' ? 'ERROR' : 'WARN'}</b> [${x.sec}] ${x.msg}</li>`)}</ul>`
        : html`<p>All ${oks.length} structural checks passed.</p>`}
      <div class="g1-actions">
        <button type="button" id="g1-check-cancel" onClick=${close}>Cancel</button>
        <button type="button" id="g1-check-download" onClick=${downloadChecked}>${errors.length ? '⬇ Download anyway' : '⬇ Download JSON'}</button>
      </div>
    </div>
  </div>`;
}

// ---- a document's figures ----

function DetailWindow() {
  const d = st.detail;
  if (!d) return null;
  const close = () => { st.detail = null; draw(); };
  return html`<div class="g1-modal" id="g1-detail" onClick=${(e) => { if (e.target === e.currentTarget) close(); }}>
    <div class="g1-modal-box" role="dialog" aria-modal="true">
      <h3>${d.title}</h3>
      <div>${d.date} · ${d.supply} · seller ${d.sellerCode || '—'} / buyer ${d.buyerCode || '—'}</div>
      <div>${d.buyer} · ${d.gstin} · ${d.pos}</div>
      <table class="g1-table">
        <thead><tr><th>Description</th><th>HSN/SAC</th><th>Qty</th><th>Amount</th><th>Rate</th><th>Tax</th></tr></thead>
        <tbody>${d.lines.map((l) => html`<tr><td>${l.desc}</td><td>${l.hsn}</td><td class="num">${l.qty}</td><td class="num">${l.amount}</td><td class="num">${l.rate}</td><td class="num">${l.tax}</td></tr>`)}</tbody>
      </table>
      <div class="g1-sums">
        <div>Taxable <b>${d.taxable}</b></div>
        ${d.taxLines.map((t) => html`<div>${t.label} <b>${t.amount}</b></div>`)}
        <div>Invoice value <b>${d.total}</b></div>
      </div>
      <div class="g1-actions"><button type="button" id="g1-detail-close" onClick=${close}>Close</button></div>
    </div>
  </div>`;
}

// ---- tabs ----

function table(id, head, rows, cells, empty, onRow) {
  if (!rows || !rows.length) return html`<div class="g1-empty" id=${'g1-empty-' + id}>${empty}</div>`;
  return html`<table class="g1-table" id=${'g1-table-' + id}>
    <thead><tr>${head.map((c) => html`<th>${c}</th>`)}</tr></thead>
    <tbody>${rows.map((r) => html`<tr class=${(r.grand ? 'g1-grand ' : '') + (onRow && !r.grand ? 'g1-click' : '')} onClick=${onRow && !r.grand ? () => onRow(r) : undefined}>${cells(r).map((c, i) => html`<td class=${i >= head.length - (head.numeric || 0) ? 'num' : ''}>${c}</td>`)}</tr>`)}</tbody>
  </table>`;
}

function numericHead(cols, n) {
  cols.numeric = n;
  return cols;
}

function openDetail(r) {
  st.detail = r.detail;
  draw();
}

function TabBody() {
  const v = st.data && st.data.view;
  if (!v) return html`<div class="g1-empty">${st.period ? 'Loading…' : 'Select a period'}</div>`;
  switch (st.tab) {
    case 'b2b':
      return html`<div class="g1-seller">Seller state code: ${v.sellerCode}</div>${table('b2b',
        numericHead(['Buyer GSTIN', 'Buyer', 'Invoice No', 'Date', 'POS', 'Taxable', 'Rate %', 'IGST', 'CGST', 'SGST', 'Total'], 6),
        v.b2b, (r) => [r.gstin, r.name, r.number, r.date, r.pos, r.taxable, r.rate, r.igst, r.cgst, r.sgst, r.total],
        'No B2B invoices in this period.', openDetail)}`;
    case 'b2cl':
      if (!v.b2cl.length)
        return html`<div class="g1-empty" id="g1-empty-b2cl">No B2C-Large invoices in this period.<div class="g1-note">B2C-L = Inter-state sales to unregistered buyers > ₹2.5L per invoice.</div></div>`;
      return table('b2cl', numericHead(['POS', 'Invoice No', 'Date', 'Buyer', 'Taxable', 'Rate %', 'IGST', 'Total'], 4),
        v.b2cl, (r) => [r.pos, r.number, r.date, r.buyer, r.taxable, r.rate, r.igst, r.total], '', openDetail);
    case 'b2cs':
      return table('b2cs', numericHead(['POS', 'Rate %', 'Tax Type', 'Invoices', 'Taxable', 'GST', 'Total'], 3),
        v.b2cs, (r) => [r.pos, r.rate, r.type, r.count, r.taxable, r.gst, r.total], 'No B2C-Small invoices in this period.');
    case 'cdnr':
      return table('cdnr', numericHead(['Type', 'Buyer GSTIN', 'Buyer', 'Note No', 'Note Date', 'Original Invoice', 'Taxable', 'GST', 'Total'], 3),
        v.cdnr, (r) => [r.type, r.gstin, r.name, r.number, r.date, r.orig, r.taxable, r.gst, r.total],
        'No registered credit/debit notes in this period.');
    case 'cdnur':
      return table('cdnur', numericHead(['Type', 'POS', 'Buyer', 'Note No', 'Date', 'Taxable', 'GST', 'Total'], 3),
        v.cdnur, (r) => [r.type, r.pos, r.buyer, r.number, r.date, r.taxable, r.gst, r.total],
        'No registered credit/debit notes in this period.');
    case 'eco':
      return table('eco', numericHead(['Operator GSTIN', 'Net Taxable', 'IGST', 'CGST', 'SGST', 'Cess', 'Records'], 6),
        v.eco, (r) => [r.etin, r.suppval, r.igst, r.cgst, r.sgst, r.cess, r.records], 'No e-commerce (Table 14) supplies in this period.');
    case 'compliance': {
      const order = { error: 0, err: 0, block: 0, warn: 1, warning: 1, info: 2 };
      const tag = { 0: 'MUST FIX', 1: 'VERIFY', 2: 'UNVERIFIED' };
      const list = [...(st.rules || [])].sort((a, b) => (order[a.level || a.severity] ?? 2) - (order[b.level || b.severity] ?? 2));
      return table('compliance', ['Severity', 'Rule', 'Finding'], list,
        (f) => [tag[order[f.level || f.severity] ?? 2], f.rule || f.title || f.sec || '', f.msg || f.message || f.text || ''], 'No findings.');
    }
    case 'hsn':
      return table('hsn', numericHead(['HSN/SAC', 'Unit', 'Rate %', 'Total Qty', 'Taxable', 'IGST', 'CGST', 'SGST', 'Total Tax'], 7),
        v.hsn, (r) => [r.hsn, r.unit, r.rate, r.qty, r.taxable, r.igst, r.cgst, r.sgst, r.tax], 'No HSN data.');
    case 'docs':
      return table('docs', numericHead(['Document', 'From', 'To', 'Total', 'Cancelled', 'Net Issued'], 3),
        v.docs, (r) => [r.label, r.from, r.to, r.total, r.cancelled, r.net], '');
    default:
      return table('overview', numericHead(['Table', 'Count', 'Taxable', 'IGST', 'CGST', 'SGST', 'Invoice Value'], 6),
        v.overview, (r) => [r.label, r.count, r.taxable, r.igst, r.cgst, r.sgst, r.value], '',
        (r) => { if (r.count > 0 && r.tab && r.tab !== 'overview') showTab(r.tab); });
  }
}

function Cards() {
  const v = st.data && st.data.view;
  if (!v) return null;
  return html`<div class="g1-cards">${v.cards.map((c) => html`<button type="button" class="g1-card" id=${'g1-card-' + c.id}
      onClick=${() => { if (c.count > 0 && c.tab) showTab(c.tab); }}>
      <div class="g1-card-label">${c.label}</div><div class="g1-card-count">${c.count}</div><div class="g1-card-amount">${c.amount}</div>
    </button>`)}</div>`;
}

function Page() {
  const tabs = TABS.filter(([id]) => id !== 'compliance' || st.rules);
  return html`<div class="g1-page">
    <div class="g1-head"><h2>📋 GSTR-1 Preview & Filing</h2>
      ${periodPicker('g1-period', st.periods, st.period, (key) => { st.period = key; loadPeriod(); })}
      <button type="button" id="g1-download" disabled=${!st.data || st.busy} onClick=${openCheck}>💾 Download JSON</button>
    </div>
    <${Cards} />
    <div class="g1-tabs" role="tablist">${tabs.map(([id, label]) => {
      const n = badge(id);
      return html`<button type="button" id=${'g1-tab-' + id} role="tab" aria-selected=${st.tab === id} onClick=${() => showTab(id)}>${label}${n > 0 ? html` <span class="g1-badge">${n}</span>` : ''}</button>`;
    })}</div>
    <div class="g1-body"><${TabBody} /></div>
    <${DetailWindow} />
    <${CheckWindow} />
  </div>`;
}

export function init(container) {
  linkStylesheet('kova-returns-css', '/platform/returns/returns.css');
  st.container = container;
  st.data = null;
  st.check = null;
  st.detail = null;
  draw();
  loadPeriods();
}
