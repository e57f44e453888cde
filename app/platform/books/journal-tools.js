// The books' server maintenance on the Accounts page: the red bar of entries that did not reach the
// server, the deleted vouchers of the server's audit trail with their restore, and the support commands
// (source check, repair from the server, push unsynced). Every text comes from the server's
// journal-tools/* actions, except the page's own dialog labels.
import { h } from '/vendor/preact/preact.module.js';
import { useEffect, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { reportFailure } from '/platform/core/errors.js';
import { askUser } from '/platform/core/modal.js';
import { showToast } from '/platform/core/toast.js';
import { downloadLocalBackup } from '/platform/core/history.js';

const html = htm.bind(h);
const BAR_ID = 'kova-unsaved-bar';
const WATCH_MS = 15000;

// ---- Unsaved entries ------------------------------------------------------------------------------------

export async function kovaUnsavedEntries() {
  const r = await api('journal-tools', 'unsaved', {});
  return (r && r.bar) || null;
}

// Draws the bar (or takes it away). It has no close button: it goes only when the entries are saved.
export function kovaRenderUnsavedBar(bar) {
  let el = document.getElementById(BAR_ID);
  if (!bar) {
    if (el) el.remove();
    return;
  }
  if (!el) {
    el = document.createElement('div');
    el.id = BAR_ID;
    el.className = 'kova-banner banner-error';
    el.setAttribute('role', 'alert');
    const host = document.getElementById('kova-banners') || document.body;
    host.prepend(el);
  }
  el.textContent = '';
  const text = document.createElement('span');
  text.className = 'banner-text';
  const parts = ['⚠️', bar.title, bar.note, bar.items, bar.more].filter(Boolean);
  text.textContent = parts.join(' ');
  el.appendChild(text);
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'btn banner-btn';
  retry.id = 'kova-unsaved-retry';
  retry.textContent = 'Retry now';
  retry.addEventListener('click', () => kovaRetryUnsaved());
  el.appendChild(retry);
}

export async function kovaRetryUnsaved() {
  try {
    const r = await api('journal-tools', 'retry', {});
    kovaRenderUnsavedBar(r && r.bar);
    return r;
  } catch (err) {
    reportFailure('journal-tools/retry', err);
    return null;
  }
}

async function refreshBar() {
  try {
    kovaRenderUnsavedBar(await kovaUnsavedEntries());
  } catch (err) {
    // Signed out or the server busy: the next round looks again.
    if (err && err.status && err.status !== 401) reportFailure('journal-tools/unsaved', err);
  }
}

let watch = null;
// Looks now and every 15 seconds.
export function startUnsavedWatch() {
  if (watch) return;
  refreshBar();
  watch = setInterval(refreshBar, WATCH_MS);
}

// ---- Deleted vouchers -------------------------------------------------------------------------------------

export async function accDeletedVouchers() {
  const r = await api('journal-tools', 'deleted', {});
  return (r && r.rows) || [];
}

export async function accRestoreDeleted(rowId) {
  const r = await api('journal-tools', 'restore', { rowId });
  return !!(r && r.restored);
}

// The server delete of one voucher (its row first, then this copy), for support use.
export async function accDeleteFromServer(id) {
  const r = await api('journal-tools', 'delete', { id });
  return (r && r.removed) || 0;
}

const money = (v) => Number(v || 0).toLocaleString('en-IN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

function DeletedVouchers({ onChanged }) {
  const [rows, setRows] = useState(null);
  const load = () => accDeletedVouchers().then(setRows).catch((err) => reportFailure('journal-tools/deleted', err));
  useEffect(() => {
    load();
  }, []);
  const restore = async (row) => {
    try {
      if (await accRestoreDeleted(row.id)) onChanged();
      load();
    } catch (err) {
      reportFailure('journal-tools/restore', err);
    }
  };
  if (!rows) return html`<p class="acc-empty">Loading…</p>`;
  if (!rows.length) return html`<p class="acc-empty" id="jt-deleted-none">No deleted vouchers.</p>`;
  return html`<div class="acc-table-wrap"><table class="acc-table" id="jt-deleted">
    <thead><tr><th>Deleted</th><th>By</th><th>Date</th><th>Ref</th><th>Narration</th><th>Amount</th><th></th></tr></thead>
    <tbody>${rows.map((r) => html`<tr key=${r.id} data-row=${r.id}>
      <td>${String(r.created_at || '').slice(0, 16).replace('T', ' ')}</td><td>${r.actor_email || ''}</td>
      <td>${r.doc_date || ''}</td><td>${r.ref || ''}</td><td>${r.narration || ''}</td>
      <td class="num">${money(r.amount)}</td>
      <td><button type="button" class="btn jt-restore" onClick=${() => restore(r)}>↩ Restore</button></td></tr>`)}
    </tbody></table></div>`;
}

// ---- Support commands ----------------------------------------------------------------------------------

function EntryList({ title, list, id }) {
  if (!list || !list.length) return null;
  return html`<div class="jt-list" id=${id}><h3 class="acc-table-title">${title}</h3>
    <ul>${list.map((e) => html`<li key=${e.id + e.ref}>${e.date} · ${e.ref} · ${e.narration}
      <ul>${e.lines.map((l, i) => html`<li key=${i}>${l.ledger}: Dr ${l.dr} / Cr ${l.cr}</li>`)}</ul></li>`)}</ul></div>`;
}

function RepairDialog({ plan, onClose }) {
  const [state, setState] = useState('ask'); // ask | working | done | failed
  const [result, setResult] = useState('');
  const apply = async () => {
    setState('working');
    try {
      await downloadLocalBackup();
      await new Promise((r) => setTimeout(r, 1200));
      const r = await api('journal-tools', 'repair-apply', {});
      setResult('✓ Repaired. ' + r.entries + ' entries · ' + r.debits + ' of debits');
      setState('done');
    } catch (err) {
      setResult(err && err.message ? err.message
        : 'Repair failed: the server could not be reached\nNothing was written back to the server. Your backup file is on your machine.');
      setState('failed');
    }
  };
  const same = plan && plan.identical;
  return html`<div id="jt-repair-modal" class="modal open" style="display:flex">
    <div class="modal-box" role="dialog" aria-modal="true" aria-labelledby="jt-repair-title">
      <div class="modal-head"><h2 id="jt-repair-title">🔧 Repair the books from the server</h2></div>
      ${!plan ? html`<p>Comparing…</p>` : html`
        <p>Books in this browser: ${plan.local} entries · ${plan.localDebits} of debits</p>
        <p>Books on the server: ${plan.server} entries · ${plan.serverDebits} of debits</p>
        ${same ? html`<p id="jt-repair-same">✓ They are identical. Nothing to repair.</p>` : html`
          ${plan.localDuplicateIds.length ? html`<p>Ids held twice in this browser: ${plan.localDuplicateIds.join(', ')}</p>` : null}
          <${EntryList} id="jt-will-restore" title=${'WILL BE RESTORED (' + plan.onlyServer + ')'} list=${plan.restore} />
          <${EntryList} id="jt-will-remove" title=${'WILL BE REMOVED (' + plan.onlyLocal + ')'} list=${plan.remove} />
          <p>A full backup of your books downloads first.</p>`}`}
      ${result ? html`<p id="jt-repair-result" style="white-space:pre-line">${result}</p>` : null}
      <div class="modal-actions">
        ${state === 'done'
          ? html`<button type="button" class="btn btn-primary" onClick=${() => location.reload()}>Reload</button>`
          : same || state === 'failed' || !plan
            ? html`<button type="button" class="btn" onClick=${onClose}>Close</button>`
            : html`<button type="button" class="btn" onClick=${onClose}>Cancel</button>
              <button type="button" class="btn btn-primary" id="jt-repair-go" disabled=${state === 'working'}
                onClick=${apply}>Back up, then repair from the server</button>`}
      </div>
    </div></div>`;
}

export function BooksMaintenance({ onChanged = () => {} }) {
  const [status, setStatus] = useState(null);
  const [open, setOpen] = useState(false);
  const [details, setDetails] = useState(null);
  const [repair, setRepair] = useState(null); // { plan }
  useEffect(() => {
    api('journal-tools', 'status', {}).then(setStatus).catch((err) => reportFailure('journal-tools/status', err));
  }, []);
  if (!status || !status.canPost || !status.onServer) return null;

  const sourceCheck = async () => {
    try {
      setDetails(await api('journal-tools', 'source-check', {}));
    } catch (err) {
      reportFailure('journal-tools/source-check', err);
    }
  };
  const openRepair = async () => {
    setRepair({ plan: null });
    try {
      setRepair({ plan: await api('journal-tools', 'repair-plan', {}) });
    } catch (err) {
      setRepair(null);
      reportFailure('journal-tools/repair-plan', err);
    }
  };
  const push = async () => {
    try {
      const plan = await api('journal-tools', 'push-plan', {});
      if (!plan || !plan.question) return;
      if (!(await askUser(plan.question, { ok: 'Push' }))) {
        showToast('Cancelled — nothing was written.', 4000, 'info');
        return;
      }
      await api('journal-tools', 'push', {});
      onChanged();
    } catch (err) {
      reportFailure('journal-tools/push', err);
    }
  };

  return html`<section class="jt-section" id="jt-maintenance">
    <button type="button" class="btn btn-ghost" id="jt-toggle" aria-expanded=${open ? 'true' : 'false'}
      onClick=${() => setOpen(!open)}>🛠 Books maintenance</button>
    ${open ? html`<div class="jt-body">
      <div class="jt-actions">
        <button type="button" class="btn" id="jt-source-check" onClick=${sourceCheck}>🔍 Source check</button>
        <button type="button" class="btn" id="jt-repair" onClick=${openRepair}>🔧 Repair from the server</button>
        <button type="button" class="btn" id="jt-push" onClick=${push}>⬆ Push unsynced</button>
      </div>
      ${details && !details.failed ? html`<pre class="jt-details" id="jt-details">${JSON.stringify(details, null, 2)}</pre>` : null}
      <h3 class="acc-table-title">🗑 Deleted vouchers</h3>
      <${DeletedVouchers} onChanged=${onChanged} />
    </div>` : null}
    ${repair ? html`<${RepairDialog} plan=${repair.plan} onClose=${() => setRepair(null)} />` : null}
  </section>`;
}
