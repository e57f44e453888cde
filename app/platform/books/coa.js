// Accounts › Chart of Accounts: the ledger list with the selected year's balances and usage, the add/edit
// dialog, and the posting map with its split-ledger check. Every figure, classification and message comes
// from the server (coa/* actions); the page only filters and lays out what it was given.
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useMemo, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { showToast } from '/platform/core/toast.js';
import { linkStylesheet } from '/platform/core/dom.js';

const html = htm.bind(h);

// Fired after the chart changed, so ledger pickers elsewhere (the account view) reload their lists.
export const COA_CHANGED = 'kova:coa-changed';
// Fired when a ledger name is clicked: the account view of that ledger opens.
export const COA_OPEN_LEDGER = 'kova:open-ledger';

const TYPE_FILTERS = [
  ['', 'All Types'],
  ['BS', 'Balance Sheet'],
  ['PL', 'P&L'],
];
const SIDE_FILTERS = [
  ['', 'All Sides'],
  ['Assets', 'Assets'],
  ['Liabilities', 'Liabilities'],
  ['Capital', 'Capital'],
  ['Income', 'Income'],
  ['Expense', 'Expenses'],
];

function ensureStyles() {
  linkStylesheet('kova-coa-css', '/platform/books/coa.css');
}

function announceChange() {
  document.dispatchEvent(new CustomEvent(COA_CHANGED));
}

// The year the Accounts page has selected, unless the caller named one.
function pageYear(fixed) {
  if (fixed) return fixed;
  return document.getElementById('acc-fy')?.value || '';
}

// The group list of the dialog, kept from the last answer that carried it.
let groupChoices = [];

async function loadGroups() {
  if (groupChoices.length) return groupChoices;
  const r = await api('coa', 'ledgers', {});
  groupChoices = (r && r.groups) || [];
  return groupChoices;
}

// ---- add / edit dialog ---------------------------------------------------------------------------

function findGroup(groups, name) {
  for (const sec of groups) for (const g of sec.groups) if (g.group === name) return g;
  return null;
}

function LedgerDialog({ mode, original, initialName, initialGroup, lines, standard, groups, close, saved }) {
  const [name, setName] = useState(initialName || '');
  const [group, setGroup] = useState(initialGroup || (mode === 'add' ? 'Indirect Expenses' : ''));
  const [busy, setBusy] = useState(false);
  const info = findGroup(groups, group);
  // A group outside the dialog's list (an imported one) stays selectable while editing.
  const extra = group && !info ? group : '';

  const submit = async (e) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      const body = { name, group };
      if (mode === 'edit') body.original = original;
      const r = await api('coa', 'save', body);
      if (r && r.saved) {
        close();
        announceChange();
        saved && saved(r.name);
      }
    } catch (err) {
      reportFailure('coa/save', err);
    } finally {
      setBusy(false);
    }
  };

  return html`
    <div class="modal-box coa-dialog" role="dialog" aria-modal="true" aria-labelledby="coa-dialog-title">
      <form onSubmit=${submit} novalidate>
        <div class="modal-head">
          <h2 id="coa-dialog-title">${mode === 'add' ? '+ Add New Ledger' : '✏️ Edit Ledger'}</h2>
          <button type="button" class="btn btn-ghost" aria-label="Close" onClick=${close}>✕</button>
        </div>
        <label class="coa-field" for="coa-name">
          <span class="coa-label">Ledger Name</span>
          <input id="coa-name" class="coa-input" autocomplete="off" value=${name}
                 onInput=${(e) => setName(e.currentTarget.value)} />
        </label>
        <label class="coa-field" for="coa-group">
          <span class="coa-label">Group</span>
          <select id="coa-group" class="coa-input" value=${group} disabled=${standard}
                  onChange=${(e) => setGroup(e.currentTarget.value)}>
            <option value="">— Select group —</option>
            ${extra ? html`<option value=${extra}>${extra}</option>` : null}
            ${groups.map(
              (sec) => html`<optgroup key=${sec.heading} label=${sec.heading}>
                ${sec.groups.map((g) => html`<option key=${g.group} value=${g.group}>${g.group}</option>`)}
              </optgroup>`,
            )}
          </select>
        </label>
        ${standard ? html`<p class="coa-note" id="coa-standard-note">Standard ledger — its group comes from the standard chart.</p>` : null}
        <div class="coa-derived">
          <span>Type: <b id="coa-type-out">${info ? (info.type === 'BS' ? 'Balance Sheet' : 'Profit & Loss') : '—'}</b></span>
          <span>Side: <b id="coa-side-out">${info ? info.side : '—'}</b></span>
        </div>
        ${mode === 'edit' && lines > 0
          ? html`<p class="coa-note coa-warn" id="coa-rename-warn">Renaming will update ${lines} existing journal entries to use the new name.</p>`
          : null}
        <div class="coa-actions">
          <button type="button" class="btn" id="coa-cancel" onClick=${close}>Cancel</button>
          <button type="submit" class="btn btn-primary" id="coa-save" disabled=${busy}>💾 Save</button>
        </div>
      </form>
    </div>
  `;
}

// Opens the dialog in a backdrop of its own; Escape (which removes dynamic modals) closes it as well.
function openLedgerDialog(props) {
  document.getElementById('coa-ledger-modal')?.remove();
  const host = document.createElement('div');
  host.id = 'coa-ledger-modal';
  host.className = 'modal open';
  host.setAttribute('data-dynamic', '');
  document.body.appendChild(host);
  const close = () => {
    render(null, host);
    host.remove();
  };
  host.addEventListener('mousedown', (e) => {
    if (e.target === host) close();
  });
  render(html`<${LedgerDialog} ...${props} close=${close} />`, host);
  setTimeout(() => host.querySelector('#coa-name')?.focus(), 0);
}

// Opens the add dialog with the name filled in (a manual journal or an approval named a ledger that is
// not in the chart).
export async function accPromptAddLedger(name) {
  try {
    const groups = await loadGroups();
    openLedgerDialog({ mode: 'add', initialName: name, groups, standard: false, lines: 0 });
    showToast(`New ledger "${name}" — pick its group and Save, then re-post the entry.`, 5000);
  } catch (err) {
    reportFailure('coa/prompt-add', err);
  }
}

// ---- Ledgers sub-tab -----------------------------------------------------------------------------

function UnclassifiedBanner({ names }) {
  if (!names.length) return null;
  const n = names.length;
  const shown = names.slice(0, 6);
  return html`
    <tr class="coa-banner-row">
      <td colspan="8">
        <div class="coa-banner" id="coa-unclassified" role="status">
          <b>⚠ ${n} ${n === 1 ? 'ledger needs' : 'ledgers need'} a group.</b>${' '}
          Shown as Assets by default — they may distort your P&L and Balance Sheet until classified:${' '}
          ${shown.map((x, i) => html`${i ? ', ' : ''}<b>${x}</b>`)}${n > 6 ? '…' : ''}.${' '}
          Click ✏️ Edit on each to assign the correct group.
        </div>
      </td>
    </tr>
  `;
}

function LedgerRow({ row, fy, onEdit, onDelete }) {
  const openLedger = () => document.dispatchEvent(new CustomEvent(COA_OPEN_LEDGER, { detail: { name: row.name, fy } }));
  const sideClass = row.closingSide === 'Dr' ? 'coa-dr' : row.closingSide === 'Cr' ? 'coa-cr' : 'coa-nil';
  return html`
    <tr class="coa-row" data-name=${row.name}>
      <td><button type="button" class="coa-link" onClick=${openLedger}>${row.name}</button>
        ${row.unclassified
          ? html` <span class="coa-badge" title="No group assigned — treated as Asset by default. Click Edit to classify.">⚠ unclassified</span>`
          : null}
      </td>
      <td>${row.group}</td>
      <td>${row.type === 'PL' ? 'P&L' : 'BS'}</td>
      <td>${row.side}</td>
      <td class=${'coa-num ' + sideClass}>${row.closingSide ? `${row.closingText} ${row.closingSide}` : row.closingText}</td>
      <td class="coa-num coa-count">${row.count}</td>
      <td>${row.source === 'standard' ? 'Standard' : 'Custom'}</td>
      <td class="coa-row-actions">
        <button type="button" class="btn coa-edit" title="Edit" onClick=${() => onEdit(row)}>✏️</button>
        ${row.count > 0
          ? html`<button type="button" class="btn coa-locked" disabled title=${`Cannot delete — ${row.count} journal entries reference this`}>🔒</button>`
          : html`<button type="button" class="btn coa-delete" title="Delete" onClick=${() => onDelete(row)}>🗑️</button>`}
      </td>
    </tr>
  `;
}

function Ledgers({ fy, data, reload }) {
  const [search, setSearch] = useState('');
  const [type, setType] = useState('');
  const [side, setSide] = useState('');

  const rows = useMemo(() => {
    const q = search.trim().toLowerCase();
    return (data ? data.ledgers : []).filter(
      (l) =>
        (!q || l.name.toLowerCase().includes(q) || l.group.toLowerCase().includes(q)) &&
        (!type || l.type === type) &&
        (!side || l.side === side),
    );
  }, [data, search, type, side]);

  const groups = (data && data.groups) || [];
  const add = () => openLedgerDialog({ mode: 'add', initialName: '', groups, standard: false, lines: 0, saved: reload });
  const edit = (row) =>
    openLedgerDialog({
      mode: 'edit',
      original: row.name,
      initialName: row.name,
      initialGroup: row.group,
      lines: row.lines,
      standard: row.source === 'standard',
      groups,
      saved: reload,
    });
  const remove = async (row) => {
    try {
      const r = await api('coa', 'delete', { name: row.name, fy: data ? data.fy : fy });
      if (r && r.deleted) {
        announceChange();
        reload();
      }
    } catch (err) {
      reportFailure('coa/delete', err);
    }
  };
  const repair = async () => {
    try {
      const r = await api('coa', 'repair-groups', {});
      if (r && r.fixed > 0) {
        announceChange();
        reload();
      }
    } catch (err) {
      reportFailure('coa/repair-groups', err);
    }
  };

  let lastSide = null;
  const body = [];
  for (const row of rows) {
    if (row.side !== lastSide) {
      lastSide = row.side;
      body.push(html`<tr class="coa-side-head" key=${'side-' + row.side}><th colspan="8">${row.side}</th></tr>`);
    }
    body.push(html`<${LedgerRow} key=${row.name} row=${row} fy=${data ? data.fy : fy} onEdit=${edit} onDelete=${remove} />`);
  }

  return html`
    <div class="coa-ledgers">
      <div class="coa-toolbar">
        <input id="coa-search" class="coa-input coa-search" type="search" placeholder="Search ledger or group…"
               value=${search} onInput=${(e) => setSearch(e.currentTarget.value)} />
        <select id="coa-type" class="coa-input" value=${type} onChange=${(e) => setType(e.currentTarget.value)}>
          ${TYPE_FILTERS.map(([v, label]) => html`<option key=${v} value=${v}>${label}</option>`)}
        </select>
        <select id="coa-side" class="coa-input" value=${side} onChange=${(e) => setSide(e.currentTarget.value)}>
          ${SIDE_FILTERS.map(([v, label]) => html`<option key=${v} value=${v}>${label}</option>`)}
        </select>
        <span class="coa-spacer"></span>
        <button type="button" class="btn" id="coa-repair" onClick=${repair}>🔧 Fix Group Classification</button>
        <button type="button" class="btn btn-primary" id="coa-add" onClick=${add}>+ Add Ledger</button>
      </div>
      ${!data
        ? html`<p class="coa-loading" id="coa-loading">Loading chart of accounts from server…</p>`
        : html`
          <div class="coa-table-wrap">
            <table class="coa-table" id="coa-table">
              <thead>
                <tr>
                  <th>Ledger Name</th><th>Group</th><th>Type</th><th>Side</th>
                  <th class="coa-num">Closing Balance</th><th class="coa-num">Used in JEs</th><th>Source</th><th>Actions</th>
                </tr>
              </thead>
              <tbody>
                <${UnclassifiedBanner} names=${data.unclassified || []} />
                ${body.length ? body : html`<tr class="coa-empty"><td colspan="8">No ledgers match the current filters.</td></tr>`}
              </tbody>
            </table>
          </div>`}
    </div>
  `;
}

// ---- Posting Map sub-tab -------------------------------------------------------------------------

function SplitsPanel({ splits, merged }) {
  const mergeAll = async () => {
    try {
      const r = await api('coa', 'merge-all', {});
      if (r && r.lines > 0) {
        announceChange();
        merged();
      }
    } catch (err) {
      reportFailure('coa/merge-all', err);
    }
  };
  if (!splits.length)
    return html`<div class="coa-splits coa-splits-ok" id="coa-splits">✓ Every posting role lands in exactly one ledger. No splits.</div>`;
  const n = splits.length;
  return html`
    <div class="coa-splits coa-splits-bad" id="coa-splits" role="alert">
      <b>⚠ ${n} ${n === 1 ? 'posting role does not match' : 'posting roles do not match'} your posting map</b>
      <p>The same tax sits in more than one ledger, or in a ledger the posting map does not name. Merging moves every
        journal line into the mapped ledger: balances move, nothing is netted, and the trial balance stays the same.</p>
      <ul>
        ${splits.map(
          (s) => html`<li key=${s.role} class="coa-split">
            <b>${s.label}</b> → keeping <b>${s.target}</b>:${' '}
            ${s.members.map((m, i) => html`${i ? ', ' : ''}${m.ledger} (${m.balanceText})`)}
          </li>`,
        )}
      </ul>
      <button type="button" class="btn btn-primary" id="coa-merge-all" onClick=${mergeAll}>Merge them into one</button>
    </div>
  `;
}

function RoleRow({ role, ledgers, choose }) {
  const options = [role.def, ...ledgers.filter((l) => l !== role.def)];
  if (!options.includes(role.ledger)) options.push(role.ledger);
  return html`
    <div class="coa-role" data-role=${role.role}>
      <div class="coa-role-text">
        <div class="coa-role-label">${role.label}${role.remapped ? html` <span class="coa-remapped">remapped</span>` : null}</div>
        <div class="coa-role-note">${role.note}</div>
      </div>
      <select class="coa-input coa-role-select" data-role=${role.role} value=${role.ledger}
              onChange=${(e) => choose(role.role, e.currentTarget.value)}>
        ${options.map(
          (l) => html`<option key=${l} value=${l}>${l === role.def && !role.remapped ? `${l} (default)` : l}</option>`,
        )}
      </select>
    </div>
  `;
}

function PostingMap({ data, setData, reload }) {
  const choose = async (role, ledger) => {
    try {
      const r = await api('coa', 'map-set', { role, ledger });
      if (r) {
        setData(r);
        announceChange();
      }
    } catch (err) {
      reportFailure('coa/map-set', err);
    }
  };
  if (!data) return html`<p class="coa-loading">Loading posting map…</p>`;
  return html`
    <div class="coa-map" id="coa-map">
      <${SplitsPanel} splits=${data.splits || []} merged=${reload} />
      <p class="coa-note">Sales and purchases can also be routed per item from the Stock master. Remapping a role moves
        nothing already posted — only future entries follow.</p>
      ${data.sections.map(
        (sec) => html`<section class="coa-map-section" key=${sec.title}>
          <h3 class="coa-map-title">${sec.title}</h3>
          ${sec.roles.map((r) => html`<${RoleRow} key=${r.role} role=${r} ledgers=${data.ledgers} choose=${choose} />`)}
        </section>`,
      )}
    </div>
  `;
}

// ---- the screen ----------------------------------------------------------------------------------

function Coa({ fixedFy }) {
  const [tab, setTab] = useState('ledgers');
  const [fy, setFy] = useState(pageYear(fixedFy));
  const [ledgers, setLedgers] = useState(null);
  const [map, setMap] = useState(null);
  const [tick, setTick] = useState(0);
  const reload = () => setTick((t) => t + 1);

  // Follows the Accounts page's year picker.
  useEffect(() => {
    if (fixedFy) return undefined;
    const onChange = (e) => {
      if (e.target && e.target.id === 'acc-fy') setFy(e.target.value);
    };
    document.addEventListener('change', onChange);
    return () => document.removeEventListener('change', onChange);
  }, [fixedFy]);

  useEffect(() => {
    let live = true;
    api('coa', 'ledgers', fy ? { fy } : {})
      .then((r) => {
        if (!live || !r) return;
        if (r.groups) groupChoices = r.groups;
        setLedgers(r);
      })
      .catch((err) => reportFailure('coa/ledgers', err));
    api('coa', 'map', {})
      .then((r) => live && r && setMap(r))
      .catch((err) => reportFailure('coa/map', err));
    return () => {
      live = false;
    };
  }, [fy, tick]);

  const splitCount = map ? (map.splits || []).length : ledgers ? ledgers.splits : 0;
  return html`
    <div class="coa" id="coa-root">
      <div class="coa-subtabs" role="tablist">
        <button type="button" role="tab" class=${'coa-subtab' + (tab === 'ledgers' ? ' active' : '')} data-tab="ledgers"
                aria-selected=${tab === 'ledgers'} onClick=${() => setTab('ledgers')}>Ledgers</button>
        <button type="button" role="tab" class=${'coa-subtab' + (tab === 'map' ? ' active' : '')} data-tab="map"
                aria-selected=${tab === 'map'} onClick=${() => setTab('map')}>
          Posting Map${splitCount > 0 ? html` <span class="coa-alert-mark" title="Split ledgers found">!</span>` : null}
        </button>
      </div>
      ${tab === 'ledgers'
        ? html`<${Ledgers} fy=${fy} data=${ledgers} reload=${reload} />`
        : html`<${PostingMap} data=${map} setData=${(d) => { setMap(d); reload(); }} reload=${reload} />`}
    </div>
  `;
}

// Mounts the Chart of Accounts screen in `container`. `opts.fy` fixes the year ("2026-27"); without it the
// Accounts page's year picker is followed (today's year when there is none).
export function mountCoa(container, opts = {}) {
  ensureStyles();
  render(html`<${Coa} fixedFy=${opts.fy || ''} />`, container);
}
