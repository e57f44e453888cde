// GST › GSTR-3B: the month's outward supplies (the same documents as GSTR-1), the input tax credit of the
// purchase bills with its reversals, the tax to pay, the return's checks, and the portal's offline file.
// Every figure and its text come from the server; the page draws them.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { reportFailure } from '/platform/core/errors.js';
import { showToast } from '/platform/core/toast.js';
import { periodPicker, saveText } from '/platform/returns/returns-common.js';

const html = htm.bind(h);

const st = { container: null, periods: [], period: '', data: null, error: '' };

function draw() {
  if (st.container) render(html`<${Page} />`, st.container);
}

async function loadPeriods() {
  try {
    const a = await api('gst', 'periods');
    // The return is monthly: quarters are left out.
    st.periods = ((a && a.periods) || []).filter((p) => !String(p.key).startsWith('q'));
  } catch (e) {
    reportFailure('gstr3b', e);
  }
  if (!st.period && st.periods.length) st.period = st.periods[0].key;
  draw();
  if (st.period) await load();
}

async function load() {
  st.data = null;
  st.error = '';
  draw();
  try {
    st.data = await api('gst', 'gstr3b', { period: st.period });
  } catch (e) {
    st.error = 'Could not compute GSTR-3B: ' + (e && e.message ? e.message : String(e));
    if (e && e.name === 'ApiError') e.shown = true;
  }
  draw();
}

async function downloadFile() {
  if (!st.period) {
    showToast('⚠️ Select a client and month first', 4000, 'warn');
    return;
  }
  try {
    const f = await api('gst', 'gstr3b/file', { period: st.period });
    saveText(f.fileName, f.json);
    showToast('💾 GSTR-3B JSON downloaded — Portal › Returns Dashboard › GSTR-3B › Prepare Offline › Upload', 6000);
  } catch (e) {
    showToast('❌ Could not build JSON: ' + (e && e.message ? e.message : String(e)), 6000, 'error');
  }
}

function row(id, label, t, taxes = true) {
  return html`<tr id=${id}><td>${label}</td><td class="num">${t.txvalText}</td>
    <td class="num">${taxes ? t.iamtText : '—'}</td><td class="num">${taxes ? t.camtText : '—'}</td><td class="num">${taxes ? t.samtText : '—'}</td></tr>`;
}

function Blocks() {
  const d = st.data;
  const s = d.s31;
  const itc = d.itc;
  const pays = d.payable.value > 0.005;
  return html`
    <div class="g3b-box" id="g3b-31"><h3>3.1 Outward supplies</h3>
      <table class="g1-table"><thead><tr><th>Nature of supply</th><th>Taxable</th><th>IGST</th><th>CGST</th><th>SGST</th></tr></thead>
      <tbody>
        ${row('g3b-31a', '(a) Outward taxable (other than zero-rated, nil, exempt)', s.a)}
        ${row('g3b-31b', '(b) Outward zero-rated (exports + SEZ)', s.b)}
        ${row('g3b-31c', '(c) Other outward (nil-rated / exempt)', s.c, false)}
        ${row('g3b-31d', '(d) Inward supplies liable to reverse charge', s.d)}
      </tbody></table>
      ${d.s32.length
        ? html`<h3>3.2 Inter-state supplies to unregistered persons</h3>
          <table class="g1-table" id="g3b-32"><thead><tr><th>Place of supply</th><th>Taxable</th><th>IGST</th></tr></thead>
          <tbody>${d.s32.map((r) => html`<tr><td>${r.pos}</td><td class="num">${r.txvalText}</td><td class="num">${r.iamtText}</td></tr>`)}</tbody></table>`
        : ''}
    </div>
    <div class="g3b-box" id="g3b-4"><h3>4. Eligible ITC</h3>
      <table class="g1-table"><tbody>
        <tr id="g3b-4a"><td>4A. ITC available (gross)</td><td class="num">${itc.gross.text}</td></tr>
        <tr id="g3b-4a3"><td>of which reverse charge (IGST / CGST / SGST)</td><td class="num">${fmtSum(itc.rcm)}</td></tr>
        <tr id="g3b-4b164"><td>4B. Reversal — 16(4) time-barred</td><td class="num">-${itc.rev164.text}</td></tr>
        <tr id="g3b-4b175"><td>4B. Reversal — 17(5) blocked (review)</td><td class="num">-${itc.rev175.text}</td></tr>
        <tr id="g3b-4c"><td><b>4C. Net ITC</b></td><td class="num"><b>${itc.net.text}</b></td></tr>
      </tbody></table>
      ${d.blocked.length
        ? html`<ul class="g3b-blocked">${d.blocked.map((b) => html`<li>${b.bill}: ${b.section} ${b.label}${b.note ? ' — ' + b.note : ''}</li>`)}</ul>`
        : ''}
      <div class="g1-note">17(5) is advisory: review each blocked bill before filing.</div>
    </div>
    <div class="g3b-box" id="g3b-61"><h3>6.1 Payment of tax</h3>
      <table class="g1-table"><tbody>
        <tr id="g3b-out"><td>Output tax (3.1a)</td><td class="num">${d.outTax.text}</td></tr>
        ${d.zeroRatedTax.value > 0 ? html`<tr><td>IGST on zero-rated supplies (3.1b)</td><td class="num">${d.zeroRatedTax.text}</td></tr>` : ''}
        <tr><td>Less: Net ITC</td><td class="num">-${itc.net.text}</td></tr>
        ${d.rcmTax.value > 0 ? html`<tr><td>Reverse charge (3.1d), in cash</td><td class="num">${d.rcmTax.text}</td></tr>` : ''}
        <tr id="g3b-payable"><td class=${pays ? 'g3b-pay' : 'g3b-nopay'}>${pays ? 'Payable in cash' : 'No cash payable'}</td>
          <td class=${'num ' + (pays ? 'g3b-pay' : 'g3b-nopay')}>${d.payable.text}</td></tr>
      </tbody></table>
    </div>
    <div class="g3b-box" id="g3b-findings"><h3>🔍 3B validation</h3>
      <ul class="g3b-findings">${d.findings.map((f) => html`<li class=${f.level}>${f.level.toUpperCase()} — ${f.msg}</li>`)}</ul>
    </div>`;
}

// The reverse-charge credit of the three heads, as the server wrote each.
function fmtSum(t) {
  return [t.iamtText, t.camtText, t.samtText].join(' / ');
}

function Page() {
  return html`<div class="g3b-page">
    <div class="g3b-head"><h2>💳 GSTR-3B</h2>
      ${periodPicker('g3b-period', st.periods, st.period, (key) => { st.period = key; load(); })}
      <button type="button" id="g3b-download" disabled=${!st.data} onClick=${downloadFile}>💾 Download 3B JSON</button>
    </div>
    ${st.error ? html`<div class="g1-empty g1-bad" id="g3b-error">${st.error}</div>` : ''}
    ${st.data ? html`<${Blocks} />` : st.error ? '' : html`<div class="g1-empty">Loading…</div>`}
  </div>`;
}

export function init(container) {
  linkStylesheet('kova-returns-css', '/platform/returns/returns.css');
  st.container = container;
  st.data = null;
  draw();
  loadPeriods();
}
