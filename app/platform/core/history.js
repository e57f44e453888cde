// Cloud history and backups: the snapshots the cloud keeps of a login's books and the restore of one, the
// backup file (download, and re-load with a preview), the local-store inspection and dump for support, and
// the backend connection test. The server builds and checks everything; this module asks, shows and
// downloads. Every restore first downloads the current state, and the page reloads once it is written.
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useRef, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api, apiGet } from './api.js';
import { linkStylesheet } from './dom.js';
import { _kovaSwallowed } from './errors.js';
import { closeModal, createDynamicModal, openModal } from './modal.js';
import { onNavEnter } from './nav.js';
import { getSession, onSession } from './session.js';
import { showToast } from './toast.js';
import { download } from '/platform/sales/billing-files.js';

const html = htm.bind(h);

const HISTORY_MODAL = 'cloud-history-modal';
const ASK_MODAL = 'chist-ask-modal';
const JOURNALS_KEPT = 'Journal entries and their audit log are not part of a restore: they stay as they are.';
const UNCHANGED = '\n\nYour local data is unchanged.';

function ensureStyles() {
  linkStylesheet('kova-cloudhist-css', '/platform/core/history.css');
}

// ---- the app's own question and message boxes ------------------------------------------------------------

function AskBox({ title, text, notes, ok, cancel, onAnswer }) {
  return html`
    <div class="modal-box chist-ask" role="dialog" aria-modal="true" aria-labelledby="chist-ask-title">
      <div class="modal-head"><h2 id="chist-ask-title">${title}</h2></div>
      ${String(text || '')
        .split('\n\n')
        .map((p, i) => html`<p class="chist-para" key=${'p' + i}>${p}</p>`)}
      ${(notes || []).map((n, i) => html`<p class="chist-note" key=${'n' + i}>${n}</p>`)}
      <div class="modal-actions">
        ${cancel ? html`<button type="button" class="btn" id="chist-ask-no" onClick=${() => onAnswer(false)}>${cancel}</button>` : null}
        <button type="button" class="btn btn-primary" id="chist-ask-yes" onClick=${() => onAnswer(true)}>${ok}</button>
      </div>
    </div>
  `;
}

// -> true when the user chose `ok`.
function ask(opts) {
  ensureStyles();
  const modal = createDynamicModal(ASK_MODAL);
  modal.classList.add('chist-ask-modal');
  return new Promise((resolve) => {
    const onAnswer = (yes) => {
      render(null, modal);
      closeModal(modal);
      resolve(yes);
    };
    render(h(AskBox, { ...opts, onAnswer }), modal);
    openModal(modal);
    modal.querySelector('#chist-ask-yes')?.focus();
  });
}

function tell(title, text) {
  return ask({ title, text, ok: 'OK' });
}

function restoreFailedText(err) {
  const msg = (err && err.message) || 'An error occurred';
  return msg.startsWith('Restore failed: ') ? msg : 'Restore failed: ' + msg + UNCHANGED;
}

// The page starts again from the restored books, unless the save that followed was refused or failed:
// its explanation stays on screen.
function reloadAfter(answer) {
  const effects = (answer && Array.isArray(answer.effects) && answer.effects) || [];
  const held = effects.some((e) => e && (e.kind === 'dialog' || (e.kind === 'banner' && e.show !== false)));
  if (held) return false;
  setTimeout(() => location.reload(), Number(answer && answer.reloadMs) || 1500);
  return true;
}

// ---- cloud history -------------------------------------------------------------------------------------

const hist = { modal: null, loading: false, error: '', key: '', storage: '', rows: [], saveBtn: '⏳ Run Test Save Now', diagnosis: '', busy: false };

function paintHistory() {
  if (hist.modal && hist.modal.isConnected) render(h(HistoryDialog, {}), hist.modal);
}

function closeHistory() {
  if (!hist.modal) return;
  render(null, hist.modal);
  closeModal(hist.modal);
  hist.modal = null;
}

function fmtTime(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return d.toLocaleString('en-IN', { dateStyle: 'medium', timeStyle: 'short' });
}

function HistoryRows() {
  return html`
    <table class="chist-table" id="chist-table">
      <thead>
        <tr>
          <th>Version</th><th>Saved</th><th class="num">Invoices</th><th class="num">Bills</th><th class="num">Notes</th>
          <th class="num">Parties</th><th class="num">Journals</th><th class="num">Stock</th><th class="num">Size</th><th></th>
        </tr>
      </thead>
      <tbody>
        ${hist.rows.map(
          (r) => html`
            <tr key=${r.version} data-version=${r.version} class=${r.latest ? 'chist-latest' : ''}>
              <td class="chist-v"><span class="chist-label">${r.label}</span>${r.latest ? html`<span class="chist-badge">LATEST</span>` : null}</td>
              <td>${fmtTime(r.syncedAt)}</td>
              <td class="num">${r.counts.invoices}</td>
              <td class="num">${r.counts.pibills}</td>
              <td class="num">${r.counts.notes}</td>
              <td class="num">${r.counts.parties}</td>
              <td class="num">${r.counts.journals}</td>
              <td class="num">${r.counts.stockItems}</td>
              <td class="num">${r.size}</td>
              <td><button type="button" class="btn chist-restore" onClick=${() => restoreFromSupabaseVersion(r.version)}>♻️ Restore</button></td>
            </tr>
          `,
        )}
      </tbody>
    </table>
  `;
}

function HistoryBody() {
  if (hist.loading) return html`<p class="chist-status" id="chist-loading">⏳ Loading snapshots from Supabase...</p>`;
  if (hist.error)
    return html`<div class="chist-error" id="chist-error"><b>⚠️ Could not load cloud history</b><div>${hist.error}</div></div>`;
  if (!hist.rows.length)
    return html`
      <div class="chist-empty" id="chist-empty">
        <p>No snapshots yet for ${hist.key}</p>
        <button type="button" class="btn btn-primary" id="chist-save-now" disabled=${hist.busy} onClick=${testVersionedSync}>
          ${hist.saveBtn}
        </button>
        ${hist.diagnosis ? html`<p class="chist-diagnosis" id="chist-diagnosis">${hist.diagnosis}</p>` : null}
      </div>
    `;
  return html`<${HistoryRows} />`;
}

// ---- how the books are kept in the cloud (client logins) ------------------------------------------------

const STORAGE_MODES = [
  ['records', 'Records (each save sends what changed)'],
  ['dual', 'Records and document'],
  ['blob', 'Document only'],
];

// The server asks first (a confirm that repeats the call once accepted); a declined question changes nothing.
async function changeStorageMode(mode) {
  if (!mode || mode === hist.storage) return false;
  let answer = null;
  try {
    answer = await api('history', 'storage', { mode });
  } catch (err) {
    if (!err.shown) showToast((err && err.message) || 'An error occurred', 5000, 'error');
  }
  if (answer && answer.done) hist.storage = answer.mode || hist.storage;
  paintHistory();
  return Boolean(answer && answer.done);
}

function StorageRow() {
  if (!hist.storage) return null;
  return html`
    <div class="chist-storage" id="chist-storage" style="display:flex;gap:8px;align-items:center;margin:8px 0">
      <label for="chist-storage-mode">Storage</label>
      <select id="chist-storage-mode" value=${hist.storage} onChange=${(e) => changeStorageMode(e.target.value)}>
        ${STORAGE_MODES.map(([v, label]) => html`<option key=${v} value=${v} selected=${v === hist.storage}>${label}</option>`)}
      </select>
    </div>
  `;
}

function HistoryDialog() {
  return html`
    <div class="modal-box chist-box" role="dialog" aria-modal="true" aria-labelledby="chist-title">
      <div class="modal-head">
        <h2 id="chist-title">☁️ Cloud History (Supabase)</h2>
        <button type="button" class="icon-btn" aria-label="Close" onClick=${closeHistory}>✕</button>
      </div>
      <p class="chist-sub">Each row is a snapshot of your data on the cloud. Up to 50 versions per user are kept automatically.</p>
      <${StorageRow} />
      <${HistoryBody} />
    </div>
  `;
}

async function loadHistory() {
  hist.loading = true;
  hist.error = '';
  paintHistory();
  try {
    const r = await api('history', 'list', {});
    hist.key = r.key || '';
    hist.storage = r.storage || '';
    hist.rows = Array.isArray(r.rows) ? r.rows : [];
  } catch (err) {
    hist.error = (err && err.message) || 'An error occurred';
    hist.rows = [];
  }
  hist.loading = false;
  paintHistory();
}

export async function showCloudHistory() {
  ensureStyles();
  hist.modal = createDynamicModal(HISTORY_MODAL);
  hist.modal.classList.add('chist-modal');
  hist.saveBtn = '⏳ Run Test Save Now';
  hist.diagnosis = '';
  hist.busy = false;
  paintHistory();
  openModal(hist.modal);
  await loadHistory();
}

// A cloud save and a snapshot at once; the server answers once the backend has registered it.
export async function testVersionedSync() {
  hist.busy = true;
  hist.diagnosis = '';
  paintHistory();
  let r = null;
  try {
    r = await api('history', 'save-now', {});
  } catch (err) {
    r = { saved: false, button: '⚠️ Snapshot not saved', diagnosis: (err && err.message) || 'An error occurred' };
  }
  hist.busy = false;
  if (r && r.saved) {
    await showCloudHistory();
    return true;
  }
  hist.saveBtn = (r && r.button) || '⚠️ Snapshot not saved';
  hist.diagnosis = (r && r.diagnosis) || '';
  paintHistory();
  return false;
}

export async function restoreFromSupabaseVersion(version) {
  const n = Number(version);
  const question =
    'Restore your data from snapshot v' + n + '?\n\nThis will OVERWRITE your current local data with the chosen historical version.' +
    '\n\nA safety backup of your CURRENT state will be downloaded as a JSON file before the restore proceeds. Continue?';
  if (!(await ask({ title: '♻️ Restore v' + n, text: question, notes: [JOURNALS_KEPT], ok: 'Continue', cancel: 'Cancel' }))) return false;
  const saved = await download('POST', 'history/safety-backup', { version: n }, 'kovira_pre_restore_v' + n + '.json');
  if (!saved) {
    await tell('Restore failed', 'Restore failed: the safety backup could not be downloaded' + UNCHANGED);
    return false;
  }
  showToast('⏳ Fetching snapshot v' + n + ' from Supabase...', 4000);
  let answer;
  try {
    answer = await api('history', 'restore', { version: n, confirmed: true });
  } catch (err) {
    await tell('Restore failed', restoreFailedText(err));
    return false;
  }
  closeHistory();
  reloadAfter(answer);
  return true;
}

// ---- backup files --------------------------------------------------------------------------------------

const panels = new Set();

function repaintPanels() {
  for (const p of [...panels]) {
    if (!p.el.isConnected) panels.delete(p);
    else if (p.refresh) p.refresh();
  }
}

export async function downloadLocalBackup() {
  const ok = await download('POST', 'backup/download', {}, 'kovira_backup.json');
  repaintPanels();
  return ok;
}

export async function restoreFromBackup(file) {
  if (!file) return false;
  let text;
  try {
    text = await file.text();
  } catch (err) {
    showToast('❌ Invalid backup file: ' + ((err && err.message) || 'the file could not be read'), 5000, 'error');
    return false;
  }
  let preview;
  try {
    preview = await api('backup', 'preview', { text });
  } catch (err) {
    if (!err.shown) showToast((err && err.message) || 'An error occurred', 5000, 'error');
    return false;
  }
  const notes = [...(preview.lines || [])];
  if (Array.isArray(preview.kept) && preview.kept.length) notes.push(JOURNALS_KEPT);
  const yes = await ask({
    title: '⬆ Restore from backup',
    text: '⚠️ This will OVERWRITE current data in this login.\n\nProceed?',
    notes,
    ok: 'Proceed',
    cancel: 'Cancel',
  });
  if (!yes) {
    showToast('Restore cancelled');
    return false;
  }
  if (!(await download('POST', 'backup/download', {}, 'kovira_backup.json'))) {
    await tell('Restore failed', 'Restore failed: the safety backup could not be downloaded' + UNCHANGED);
    return false;
  }
  let answer;
  try {
    answer = await api('backup', 'restore', { text, confirmed: true });
  } catch (err) {
    if (!err.shown) await tell('Restore failed', restoreFailedText(err));
    return false;
  }
  reloadAfter(answer);
  return true;
}

// ---- support: inspect, dump, connection test ----------------------------------------------------------------

export async function recoveryInspectLocal() {
  return api('backup', 'inspect', {});
}

export function recoveryDownloadDump() {
  return download('POST', 'backup/dump', {}, 'kovira_localstorage_dump.json');
}

// Compares this computer's copy of the books with the cloud's (the answer's toast says the verdict).
export async function verifyCloudCopy() {
  return api('sync', 'verify', {});
}

export async function checkSupabaseStatus() {
  return api('backup', 'connection-test', {});
}

// ---- the settings panels ------------------------------------------------------------------------------

function BackupCard({ status, onChanged }) {
  const fileInput = useRef(null);
  if (!status) return null;
  if (!status.ownBooks)
    return html`
      <div class="chist-card" id="chist-card">
        <h3 class="chist-title">☁️ Cloud History & Backup</h3>
        <p class="chist-muted">Cloud history, backups and restores are kept for a client login's own books.</p>
      </div>
    `;
  const pick = (e) => {
    const file = e.currentTarget.files && e.currentTarget.files[0];
    e.currentTarget.value = '';
    restoreFromBackup(file).catch((err) => _kovaSwallowed('history/restore-file', err)).finally(onChanged);
  };
  return html`
    <div class="chist-card" id="chist-card">
      <h3 class="chist-title">☁️ Cloud History & Backup</h3>
      <p class=${'chist-line' + (status.line && status.line.amber ? ' chist-amber' : '')} id="chist-backup-line">
        ${status.line ? status.line.text : ''}
      </p>
      <div class="chist-actions">
        <button type="button" class="btn" id="chist-open" onClick=${() => showCloudHistory()}>☁️ Cloud History</button>
        <button type="button" class="btn btn-primary" id="chist-backup" onClick=${() => downloadLocalBackup()}>↓ Download Backup Now</button>
        <button type="button" class="btn" id="chist-restore-file" onClick=${() => fileInput.current && fileInput.current.click()}>
          ⬆ Restore from Backup
        </button>
        <input type="file" ref=${fileInput} id="chist-file" class="chist-file" accept=".json,application/json" onChange=${pick} />
        <button type="button" class="btn" id="chist-verify" onClick=${() => verifyCloudCopy().catch((err) => _kovaSwallowed('history/verify', err))}>
          🔍 Check Cloud Copy
        </button>
      </div>
    </div>
  `;
}

function RecoveryCard() {
  const [report, setReport] = useState(null);
  const [error, setError] = useState('');
  const inspect = async () => {
    setError('');
    try {
      setReport(await recoveryInspectLocal());
    } catch (err) {
      setReport(null);
      setError((err && err.message) || 'An error occurred');
    }
  };
  return html`
    <div class="chist-card" id="chist-recovery">
      <h3 class="chist-title">🧰 Local Data Recovery</h3>
      <div class="chist-actions">
        <button type="button" class="btn" id="chist-inspect" onClick=${inspect}>🔍 Inspect Local Data</button>
        <button type="button" class="btn" id="chist-dump" onClick=${() => recoveryDownloadDump()}>📥 Download Full Dump</button>
      </div>
      ${error ? html`<p class="chist-error">${error}</p>` : null}
      ${report
        ? html`<pre class="chist-log" id="chist-inspect-out">${[...(report.lines || []), '', report.footer || ''].join('\n')}</pre>`
        : null}
    </div>
  `;
}

function ConnectionCard() {
  const [lines, setLines] = useState(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    setLines(['⏳ Testing…']);
    try {
      const r = await checkSupabaseStatus();
      setLines(r.lines || []);
    } catch (err) {
      setLines(['❌ Test failed: ' + ((err && err.message) || 'An error occurred')]);
    }
    setBusy(false);
  };
  return html`
    <div class="chist-card" id="chist-conn">
      <h3 class="chist-title">🔌 Connection Test</h3>
      <div class="chist-actions">
        <button type="button" class="btn" id="chist-conntest" disabled=${busy} onClick=${run}>🔌 Test Connection</button>
      </div>
      ${lines ? html`<pre class="chist-log" id="chist-conn-log">${lines.join('\n')}</pre>` : null}
    </div>
  `;
}

// `full`: the cloud sync panel (everything); otherwise only the client's own backup card.
function Panel({ full, handle }) {
  const [status, setStatus] = useState(null);
  // Nobody signed in has no books to back up: nothing to ask the server.
  const refresh = async () => {
    if (!getSession().user) return setStatus(null);
    try {
      const s = await apiGet('backup/status');
      if (s) setStatus(s);
    } catch (err) {
      if (!(err && err.name === 'ApiError')) _kovaSwallowed('history/status', err);
    }
  };
  useEffect(() => {
    handle.refresh = refresh;
    refresh();
  }, []);
  if (!status || (!full && !status.ownBooks)) return null;
  return html`
    <div class="chist-panel">
      <${BackupCard} status=${status} onChanged=${refresh} />
      ${full ? html`<${RecoveryCard} /><${ConnectionCard} />` : null}
    </div>
  `;
}

// The panels are built with the frame, before anyone signs in: they ask again whenever the identity in force
// changes and whenever the settings page is shown.
let identityKey = '';
onSession((s) => {
  const key = s.user ? [s.user.email, s.role, s.agentMode ? 1 : 0].join('|') : '';
  if (key === identityKey) return;
  identityKey = key;
  repaintPanels();
});
onNavEnter((page) => {
  if (page === 'settings') repaintPanels();
});

export function mountPanel(container, panelId) {
  ensureStyles();
  const handle = { refresh: null, el: container };
  panels.add(handle);
  render(h(Panel, { full: panelId === 'spanel-db', handle }), container);
}
