// Management › Accounts: the statements of the books (trial balance, profit and loss, balance sheet,
// ledger, registers, ageing) and the tabs of the other books screens. Every figure, its formatting and
// every message come from the server's accounts/* actions; the page lays out the report it is given.
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useRef, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { closeModal, createDynamicModal, openModal } from '/platform/core/modal.js';
import { addEscStep, currentPage, onNavEnter, takeTabRequest } from '/platform/core/nav.js';
import { showToast } from '/platform/core/toast.js';
import { download } from '/platform/sales/billing-files.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { BooksMaintenance, startUnsavedWatch } from '/platform/books/journal-tools.js';

const html = htm.bind(h);

// In screen order. `server` names the report an accounts/* action builds for the tab.
export const TABS = [
  { key: 'trial', label: 'Trial Balance', server: 'trial' },
  { key: 'pl', label: 'P&L', server: 'pl' },
  { key: 'bs', label: 'Balance Sheet', server: 'bs' },
  { key: 'ledger', label: 'Ledger', server: 'ledger' },
  { key: 'journal', label: 'Journal' },
  { key: 'newentry', label: 'New Entry' },
  { key: 'salesreg', label: 'Sales Register', server: 'sales' },
  { key: 'purchasereg', label: 'Purchase Register', server: 'purchase' },
  { key: 'debtors', label: 'Debtors Aging', server: 'debtors' },
  { key: 'creditors', label: 'Creditors Aging', server: 'creditors' },
  { key: 'coa', label: 'Chart of Accounts' },
  { key: 'tds', label: 'TDS' },
  { key: 'brs', label: 'BRS' },
  { key: 'fixedassets', label: 'Fixed Assets' },
  { key: 'auditlog', label: 'Audit Log' },
];
const tabByKey = (k) => TABS.find((t) => t.key === k);
const PLACE = { trial: 'Trial Balance', pl: 'P&L', bs: 'Balance Sheet', salesreg: 'Sales Register',
  purchasereg: 'Purchase Register', debtors: 'Debtors Aging', creditors: 'Creditors Aging' };

function ensureStyles() {
  linkStylesheet('kova-books-accounts-css', '/platform/books/accounts.css');
}

// ---- the report a tab shows ------------------------------------------------------------------------

function Table({ t, onLedger }) {
  return html`
    ${t.title ? html`<h3 class="acc-table-title">${t.title}</h3>` : null}
    ${t.cols && t.cols.length
      ? html`<div class="acc-table-wrap"><table class="acc-table">
          <thead><tr>${t.cols.map((c, i) => html`<th key=${i}>${c}</th>`)}</tr></thead>
          <tbody>
            ${t.rows.map((r, i) => html`<tr key=${i} class=${'acc-r-' + r.kind}>
              ${r.cells.map((c, j) => {
                const neg = r.neg && r.neg.includes(j);
                if (j === 0 && r.ledger && onLedger)
                  return html`<td key=${j}><button type="button" class="acc-link" data-ledger=${r.ledger}
                    onClick=${() => onLedger(r.ledger)}>${c}</button></td>`;
                return html`<td key=${j} class=${neg ? 'neg' : ''} colspan=${r.cells.length === 1 ? t.cols.length : undefined}>${c}</td>`;
              })}
            </tr>`)}
          </tbody></table></div>`
      : null}
  `;
}

function ReportView({ report, onLedger }) {
  if (!report) return html`<p class="acc-loading">Loading…</p>`;
  const hasRows = report.tables.some((t) => t.rows && t.rows.length);
  return html`
    <div class="acc-report" id="acc-report">
      <h2 class="acc-report-title">${report.title}</h2>
      ${report.heading.map((l, i) => html`<p key=${i} class="acc-heading">${l}</p>`)}
      ${report.notices.map((n, i) => html`<p key=${i} class=${'acc-notice acc-notice-' + n.severity} role="status">${n.text}</p>`)}
      ${hasRows || !report.empty
        ? html`<div class=${report.layout === 'pair' ? 'acc-pair' : 'acc-stack'}>
            ${report.tables.map((t, i) => html`<div key=${i} class="acc-block"><${Table} t=${t} onLedger=${onLedger} /></div>`)}
          </div>`
        : html`<p class="acc-empty" id="acc-empty">${report.empty}</p>`}
      ${report.summary.map((s, i) => html`<p key=${i} class="acc-summary">${s}</p>`)}
      ${report.check ? html`<p class=${'acc-check ' + (report.checkOk ? 'ok' : 'bad')} id="acc-check">${report.check}</p>` : null}
    </div>
  `;
}

// ---- printing --------------------------------------------------------------------------------------

function escapeText(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

async function printTab(body) {
  const w = window.open('', '_blank');
  if (!w) {
    showToast('⚠️ Popup blocked — allow popups, then try again', 5000, 'warn');
    return;
  }
  let r;
  try {
    r = await api('accounts', 'print', body);
  } catch (err) {
    w.close();
    reportFailure('accounts/print', err);
    return;
  }
  // The server escaped every value of the body; the title is escaped here.
  w.document.open();
  w.document.write('<!doctype html><html><head><meta charset="utf-8"><title>' + escapeText(r.title) +
    '</title><link rel="stylesheet" href="' + location.origin + '/platform/books/accounts.css"></head>' +
    '<body class="acc-print-body">' + r.html + '</body></html>');
  w.document.close();
  w.document.getElementById('acc-print-pdf')?.addEventListener('click', () => w.print());
  w.document.getElementById('acc-print-close')?.addEventListener('click', () => w.close());
  setTimeout(() => {
    try {
      w.print();
    } catch {
      // the window was closed first
    }
  }, 500);
}

// ---- "📒 Post to Accounts" ------------------------------------------------------------------------

// The documents not yet in the books, as acc/unposted lists them, and the one sweep that posts them all.
function PostAllModal({ unposted, onClose, onPosted }) {
  const [posting, setPosting] = useState(false);
  const postAll = async () => {
    setPosting(true);
    try {
      await api('acc', 'post-all', {});
    } catch (err) {
      reportFailure('acc/post-all', err);
      setPosting(false);
      return;
    }
    onPosted();
  };
  return html`
    <div class="modal-box" role="dialog" aria-modal="true" aria-labelledby="acc-post-title">
      <div class="modal-head">
        <h2 id="acc-post-title">${unposted.title}</h2>
        <button type="button" class="btn btn-ghost" aria-label="Close" onClick=${onClose}>✕</button>
      </div>
      ${(unposted.kinds || []).map((k) => html`<div key=${k.kind} class="acc-post-kind">
        <h3 class="acc-table-title">${k.title} (${k.count})</h3>
        <div class="acc-table-wrap"><table class="acc-table" id=${'acc-post-' + k.kind}>
          <thead><tr><th>Document</th><th>Party</th><th>Amount</th></tr></thead>
          <tbody>${k.rows.map((d) => html`<tr key=${d.id}><td>${d.docNo}</td><td>${d.party}</td>
            <td class="num">${d.amountText}</td></tr>`)}
          </tbody></table></div></div>`)}
      <div class="modal-actions">
        <button type="button" class="btn" onClick=${onClose}>Cancel</button>
        <button type="button" class="btn btn-primary" id="acc-post-go" disabled=${posting} onClick=${postAll}>${unposted.button}</button>
      </div>
    </div>
  `;
}

// A click beside the dialog closes it, like its ✕ and Cancel; after the sweep it closes and `onPosted` runs.
function openPostAllModal(unposted, onPosted) {
  const modal = createDynamicModal('acc-post-modal');
  const close = () => {
    render(null, modal);
    closeModal(modal);
  };
  modal.addEventListener('click', (e) => e.target === modal && close());
  const posted = () => {
    close();
    onPosted();
  };
  render(html`<${PostAllModal} unposted=${unposted} onClose=${close} onPosted=${posted} />`, modal);
  openModal(modal);
}

// ---- the filters above the report ------------------------------------------------------------------

function Controls({ t, f, change, formats, setFormat, ledgers }) {
  if (!t.server) return null;
  const search = (placeholder) => html`<input id="acc-search" class="acc-input" type="search" placeholder=${placeholder}
    value=${f.search} onInput=${(e) => change({ search: e.currentTarget.value })} />`;
  const range = html`
    <label class="acc-inline">From <input id="acc-from" class="acc-input" type="date" value=${f.dateFrom}
      onChange=${(e) => change({ dateFrom: e.currentTarget.value })} /></label>
    <label class="acc-inline">To <input id="acc-to" class="acc-input" type="date" value=${f.dateTo}
      onChange=${(e) => change({ dateTo: e.currentTarget.value })} /></label>`;
  if (t.key === 'trial') return search('Search account or group…');
  if (t.key === 'pl' || t.key === 'bs') {
    const cur = formats[t.key] || 'horizontal';
    return html`<div class="acc-switch" role="group">
      ${['horizontal', 'vertical'].map((x) => html`<button key=${x} type="button" id=${'acc-fmt-' + x}
        class=${'btn' + (cur === x ? ' btn-primary' : '')} onClick=${() => setFormat(t.key, x)}>
        ${x === 'horizontal' ? 'Horizontal' : 'Vertical (Sch III)'}</button>`)}
    </div>`;
  }
  if (t.key === 'ledger')
    return html`
      <select id="acc-ledger-pick" class="acc-input" value=${f.name} onChange=${(e) => change({ name: e.currentTarget.value })}>
        <option value="">— Select account —</option>
        ${f.name && !ledgers.some((g) => g.ledgers.includes(f.name)) ? html`<option value=${f.name}>${f.name}</option>` : null}
        ${ledgers.map((g) => html`<optgroup key=${g.group} label=${g.group}>
          ${g.ledgers.map((n) => html`<option key=${n} value=${n}>${n}</option>`)}</optgroup>`)}
      </select>
      ${range} ${search('Search date, ref or narration…')}`;
  if (t.key === 'salesreg' || t.key === 'purchasereg')
    return html`${range} ${search('Search party or ref…')}
      <button type="button" class="btn" id="acc-order" onClick=${() => change({ newestFirst: !f.newestFirst })}>
        ${f.newestFirst ? '↓ Newest first' : '↑ Oldest first'}</button>`;
  return search('Search name…');
}

// ---- the page ------------------------------------------------------------------------------------

// The Chart of Accounts tab is its own module, mounted into its pane (again when the year changes).
function useCoaPane(tab, fy) {
  const coaRef = useRef(null);
  const coaState = useRef('');
  const coaMod = useRef(null);
  useEffect(() => {
    if (tab !== 'coa') return;
    if (coaMod.current) {
      coaMod.current.mountCoa(coaRef.current, { fy });
      return;
    }
    if (coaState.current) return;
    coaState.current = 'loading';
    import('/platform/books/coa.js')
      .then((m) => {
        if (typeof m.mountCoa !== 'function') throw new Error('mountCoa missing');
        coaState.current = 'mounted';
        coaMod.current = m;
        m.mountCoa(coaRef.current, { fy });
      })
      .catch(() => {
        coaState.current = 'failed';
        if (coaRef.current) coaRef.current.textContent = 'Chart of Accounts is not available in this version yet.';
      });
  }, [tab, fy]);
  return coaRef;
}

let setTabFromOutside = null;

function AccountsPage({ initialTab }) {
  const [tab, setTab] = useState(initialTab);
  const [years, setYears] = useState([]);
  const [fy, setFy] = useState('');
  const [granted, setGranted] = useState(null); // null: not known yet
  const [report, setReport] = useState(null);
  const [formats, setFormats] = useState({ pl: '', bs: '' });
  const [f, setF] = useState({ search: '', dateFrom: '', dateTo: '', name: '', newestFirst: true });
  const [ledgers, setLedgers] = useState([]);
  const [back, setBack] = useState(null); // the tab a drill-down came from
  const [tick, setTick] = useState(0);

  setTabFromOutside = (t) => {
    if (tabByKey(t)) setTab(t);
  };

  const loadYears = () =>
    api('accounts', 'years', {})
      .then(async (r) => {
        // The ledger map is brought back in line with the catalogue before any statement is read.
        if (r.granted) await api('coa', 'auto-repair', {}).catch((err) => reportFailure('coa/auto-repair', err));
        setGranted(!!r.granted);
        setYears(r.choices || []);
        setFy((cur) => cur || r.current);
      })
      .catch((err) => reportFailure('accounts/years', err));

  useEffect(() => {
    loadYears();
    // Every visit shows the books as they are now.
    onNavEnter((page) => {
      if (page !== 'accounts') return;
      loadYears();
      // The TDS item opens this page on its tab (the request itself is taken at the first visit).
      if (document.querySelector('.nav-item.active')?.id === 'nav-tds') setTab('tds');
      setTick((n) => n + 1);
    });
  }, []);

  const t = tabByKey(tab);
  const body = () => ({ tab: t.server, fy, ...f, ...(t.key === 'pl' || t.key === 'bs' ? { format: formats[t.key] || undefined } : {}) });

  useEffect(() => {
    if (!fy || !granted || !t || !t.server) return;
    if (t.key === 'ledger') {
      api('accounts', 'ledgers', {}).then((r) => setLedgers(r.groups || [])).catch((err) => reportFailure('accounts/ledgers', err));
      if (!f.name) {
        setReport(null);
        return;
      }
    }
    let cancelled = false;
    setReport(null);
    const b = body();
    let call;
    if (t.key === 'trial') call = api('accounts', 'trial', b, { channel: 'acc-report' });
    else if (t.key === 'pl' || t.key === 'bs') call = api('accounts', t.key, b, { channel: 'acc-report' });
    else if (t.key === 'ledger') call = api('accounts', 'ledger', b, { channel: 'acc-report' });
    else if (t.key === 'salesreg' || t.key === 'purchasereg') call = api('accounts', 'register', { ...b, side: t.server }, { channel: 'acc-report' });
    else call = api('accounts', 'aging', { ...b, side: t.server }, { channel: 'acc-report' });
    call
      .then((r) => {
        if (cancelled || !r) return;
        if (r.format) setFormats((x) => ({ ...x, [t.key]: r.format }));
        setReport(r.report);
      })
      .catch((err) => {
        if (!cancelled) reportFailure('accounts/' + t.key, err);
      });
    return () => {
      cancelled = true;
    };
  }, [granted, tab, fy, f.search, f.dateFrom, f.dateTo, f.name, f.newestFirst, formats.pl, formats.bs, tick]);

  const coaRef = useCoaPane(tab, fy);

  // Esc after a drill-down returns to the tab it came from.
  const backRef = useRef(null);
  backRef.current = back;
  useEffect(() => {
    addEscStep('before', () => {
      if (currentPage() !== 'accounts' || !backRef.current) return false;
      const to = backRef.current;
      backRef.current = null;
      setBack(null);
      setTab(to);
      return true;
    });
  }, []);

  const change = (patch) => setF((x) => ({ ...x, ...patch }));
  const openLedger = (name) => {
    setBack(tab);
    setF((x) => ({ ...x, name, search: '', dateFrom: '', dateTo: '' }));
    setTab('ledger');
  };
  // A ledger name clicked in the Chart of Accounts opens that ledger's account view.
  const openLedgerRef = useRef(openLedger);
  openLedgerRef.current = openLedger;
  useEffect(() => {
    const onOpen = (e) => e.detail && e.detail.name && openLedgerRef.current(e.detail.name);
    document.addEventListener('kova:open-ledger', onOpen);
    return () => document.removeEventListener('kova:open-ledger', onOpen);
  }, []);
  const pickTab = (k) => {
    setBack(null);
    if (k !== tab) setF((x) => ({ ...x, search: '' }));
    setTab(k);
  };
  const setFormat = async (which, format) => {
    setFormats((x) => ({ ...x, [which]: format }));
    try {
      await api('accounts', 'format', { which, format });
    } catch (err) {
      reportFailure('accounts/format', err);
    }
  };
  const exportAll = () => download('POST', 'accounts/export-all', { fy }, 'KOVIRA_Reports.xlsx');
  const exportTab = () => {
    if (!t.server) {
      showToast(t.label + ' is not available in this version yet.', 3000, 'warn');
      return;
    }
    if (t.key === 'ledger' && !f.name) {
      showToast('Select an account first', 3000, 'warn');
      return;
    }
    download('POST', 'accounts/export-tab', body(), 'report.xlsx');
  };
  const print = () => {
    if (!t.server) return showToast(t.label + ' is not available in this version yet.', 3000, 'warn');
    if (t.key === 'ledger' && !f.name) return showToast('Select an account first', 3000, 'warn');
    printTab(body());
  };

  const openPostAll = async () => {
    try {
      const r = await api('acc', 'unposted', {});
      // Nothing unposted: the answer's toast says the books are up to date.
      if (r && r.count > 0) openPostAllModal(r, () => setTick((n) => n + 1));
    } catch (err) {
      reportFailure('acc/unposted', err);
    }
  };

  return html`
    <div class="acc-page">
      <div class="acc-top">
        <h2 class="acc-title">📚 Accounts</h2>
        <label class="acc-inline">FY
          <select id="acc-fy" class="acc-input" value=${fy} onChange=${(e) => setFy(e.currentTarget.value)}>
            ${years.map((y) => html`<option key=${y} value=${y}>FY ${y}</option>`)}
          </select>
        </label>
        <span class="acc-spacer"></span>
        <button type="button" class="btn" id="acc-post-all" onClick=${openPostAll}>📒 Post to Accounts</button>
        <button type="button" class="btn" id="acc-export-all" onClick=${exportAll}>📊 Export All Reports</button>
        <button type="button" class="btn" id="acc-export-tab" onClick=${exportTab}>⬇ Export This Tab</button>
        <button type="button" class="btn" id="acc-print" onClick=${print}>🖨️ Print</button>
      </div>
      <div class="acc-tabs" role="tablist">
        ${TABS.map((x) => html`<button key=${x.key} type="button" role="tab" id=${'acc-tab-' + x.key}
          aria-selected=${x.key === tab ? 'true' : 'false'} class=${'acc-tab' + (x.key === tab ? ' active' : '')}
          onClick=${() => pickTab(x.key)}>${x.label}</button>`)}
      </div>
      ${back && tab === 'ledger'
        ? html`<button type="button" class="acc-back-hint" id="acc-back-hint" onClick=${() => { setBack(null); setTab(back); }}>
            ← Press Esc to return to ${PLACE[back] || back}</button>`
        : null}
      <div class="acc-controls">
        <${Controls} t=${t} f=${f} change=${change} formats=${formats} setFormat=${setFormat} ledgers=${ledgers} />
      </div>
      <div class="acc-view" id="acc-view">
        ${granted === false && t.server
          ? html`<p class="acc-na" id="acc-not-granted">📒 Accounting is not enabled for your account.</p>`
          : t.key === 'coa' ? null
          : t.server
            ? t.key === 'ledger' && !f.name
              ? html`<p class="acc-empty">Select an account to see its ledger.</p>`
              : html`<${ReportView} report=${report} onLedger=${t.key === 'ledger' ? null : openLedger} />`
            : html`<p class="acc-na" id="acc-na">${t.label} is not available in this version yet.</p>`}
      </div>
      <div class="acc-coa" ref=${coaRef} hidden=${t.key !== 'coa'}></div>
      <${BooksMaintenance} onChanged=${() => setTick((n) => n + 1)} />
    </div>
  `;
}

export function init(container, pageId) {
  if (!container) return;
  ensureStyles();
  startUnsavedWatch();
  const requested = takeTabRequest(pageId || 'accounts');
  const initialTab = requested && tabByKey(requested) ? requested : 'trial';
  if (container.dataset.accMounted) {
    if (setTabFromOutside) setTabFromOutside(initialTab);
    return;
  }
  container.dataset.accMounted = '1';
  render(html`<${AccountsPage} initialTab=${initialTab} />`, container);
}
