// Keyboard shortcuts: one key handler for the whole page. Escape belongs to nav.js.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { pageAllowedNow } from './access.js';
import { isTypingTarget } from './dom.js';
import { _kovaSwallowed } from './errors.js';
import { closeModal, openModal } from './modal.js';
import { currentPage, nav } from './nav.js';
import { showToast } from './toast.js';

const html = htm.bind(h);

// What later screens plug in. Savers return true (or a promise of true) only when the save
// succeeded; anything else counts as not saved.
export const kbdHooks = {
  journalOpen: null, // () => true while the manual journal modal is visible
  journalSave: null,
  journalNew: null, // open a new manual journal entry
  journalAddLine: null,
  ccEditorOpen: null, // () => true while the projects and branches editor is open
  ccEditorSave: null,
  billingNew: null, // clear the invoice form
  billingPost: null, // post the saved invoice to the accounts
};

const pageSavers = new Map();

// The save of a page: "billing", "creditnotes", "debitnotes", "purchaseinvoice", "purchaseorders",
// "settings".
// A null fn removes the page's save.
export function kbdRegisterPageSave(page, fn) {
  if (fn) pageSavers.set(page, fn);
  else pageSavers.delete(page);
}

const ALT_DIGIT_PAGES = ['clienthome', 'billing', 'accounts', 'stock', 'compliance', 'reports', 'mis', 'settings'];

export const SHORTCUT_ROWS = [
  ['Ctrl / ⌘ + S', 'Save what is in front of you — invoice, journal, purchase bill, settings'],
  ['Ctrl / ⌘ + Enter', 'Save AND post to the books (on Billing: save then post to accounts)'],
  ['Alt + J', 'New journal entry (opens the manual journal from anywhere)'],
  ['Alt + N', 'New document in the current module'],
  ['Alt + A', 'Add a line — inside the journal entry'],
  ['Esc', 'Go back one level. Closes a modal, then a drill-down, then the page'],
  ['/', 'Jump to “Ask your books” and start typing a question'],
  ['?', 'Show this list'],
];
const ALT_DIGIT_LABELS = ['Dashboard', 'Billing', 'Accounts', 'Stock', 'Compliance', 'Reports', 'Ask your books', 'Settings'];

function call(fn) {
  try {
    return Promise.resolve(fn());
  } catch (err) {
    return Promise.reject(err);
  }
}

export async function kbdSave() {
  if (kbdHooks.journalOpen?.() && kbdHooks.journalSave) return call(kbdHooks.journalSave);
  if (kbdHooks.ccEditorOpen?.() && kbdHooks.ccEditorSave) return call(kbdHooks.ccEditorSave);
  const saver = pageSavers.get(currentPage());
  if (saver) return call(saver);
  showToast('Nothing to save on this screen', 2200);
  return false;
}

// On billing the invoice is posted only after its save succeeded, and only when the accounts are
// open to this login.
export async function kbdSavePost() {
  if (kbdHooks.journalOpen?.() && kbdHooks.journalSave) return call(kbdHooks.journalSave);
  const saver = currentPage() === 'billing' ? pageSavers.get('billing') : null;
  if (!saver) return kbdSave();
  const saved = await call(saver);
  if (saved === true && kbdHooks.billingPost && pageAllowedNow('accounts').allowed) {
    setTimeout(() => call(kbdHooks.billingPost).catch((err) => _kovaSwallowed('kbd/post', err)), 600);
  }
  return saved;
}

function newJournal() {
  if (!kbdHooks.journalNew) return nav('accounts');
  const verdict = pageAllowedNow('accounts');
  if (!verdict.allowed) {
    showToast(verdict.message, 3000, 'error');
    return false;
  }
  return kbdHooks.journalNew();
}

export function kbdNew() {
  const page = currentPage();
  if (page === 'accounts') {
    if (kbdHooks.journalNew) return newJournal();
    return false;
  }
  if (page === 'billing') {
    if (!kbdHooks.billingNew) return false;
    kbdHooks.billingNew();
    showToast('New invoice', 1800);
    return true;
  }
  return nav('billing');
}

function helpModal() {
  return document.getElementById('kbd-help-modal');
}

// Shows or hides the shortcut list.
export function kbdHelp() {
  const modal = helpModal();
  if (!modal) return;
  if (modal.classList.contains('open')) closeModal(modal);
  else {
    openModal(modal);
    modal.querySelector('.modal-close')?.focus();
  }
}

function ShortcutList() {
  const rows = [
    ...SHORTCUT_ROWS,
    ...ALT_DIGIT_LABELS.map((label, i) => [`Alt + ${i + 1}`, label]),
  ];
  return html`
    <div class="modal-box kbd-box">
      <div class="modal-head">
        <h2 id="kbd-help-title">⌨️ Keyboard shortcuts</h2>
        <button type="button" class="icon-btn modal-close" title="Close" aria-label="Close" onClick=${kbdHelp}>✕</button>
      </div>
      <table class="kbd-table">
        <tbody>
          ${rows.map(
            ([keys, text]) => html`<tr><td class="kbd-keys"><kbd>${keys}</kbd></td><td>${text}</td></tr>`,
          )}
        </tbody>
      </table>
      <p class="kbd-note">Single-key shortcuts only work when you are not typing in a field.</p>
    </div>
  `;
}

function goTo(page, afterFocus) {
  if (nav(page) && afterFocus) setTimeout(afterFocus, 220);
}

function focusQuestion() {
  const box = document.querySelector('#page-mis textarea, #page-mis input:not([type="hidden"])');
  box?.focus();
}

function onKey(e) {
  if (e.defaultPrevented || e.isComposing) return;
  const mod = e.ctrlKey || e.metaKey;

  if (mod && !e.altKey) {
    if (e.shiftKey) return; // Ctrl+Shift+S and friends stay with the browser
    if (e.key === 's' || e.key === 'S' || e.code === 'KeyS') {
      e.preventDefault();
      if (!e.repeat) kbdSave().catch((err) => _kovaSwallowed('kbd/save', err));
      return;
    }
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!e.repeat) kbdSavePost().catch((err) => _kovaSwallowed('kbd/savepost', err));
      return;
    }
    if (e.key === '/' || e.code === 'Slash') {
      e.preventDefault();
      kbdHelp();
    }
    return;
  }

  if (e.altKey && !mod) {
    // Physical keys, so the shortcuts work whatever the keyboard layout types.
    const digit = /^Digit([1-8])$/.exec(e.code);
    if (digit) {
      e.preventDefault();
      const page = ALT_DIGIT_PAGES[Number(digit[1]) - 1];
      goTo(page, page === 'mis' ? focusQuestion : null);
      return;
    }
    if (e.code === 'KeyJ') {
      e.preventDefault();
      newJournal();
    } else if (e.code === 'KeyN') {
      e.preventDefault();
      kbdNew();
    } else if (e.code === 'KeyA') {
      e.preventDefault();
      if (kbdHooks.journalOpen?.() && kbdHooks.journalAddLine) kbdHooks.journalAddLine();
    }
    return;
  }

  if (e.altKey || mod) return;
  if (isTypingTarget(e.target) || isTypingTarget(document.activeElement)) return;
  if (!document.getElementById('app')?.classList.contains('visible')) return;
  if (e.key === '?') {
    e.preventDefault();
    kbdHelp();
  } else if (e.key === '/') {
    e.preventDefault();
    goTo('mis', focusQuestion);
  }
}

let installed = false;
export function kbdInit() {
  if (installed) return;
  installed = true;
  const modal = helpModal();
  if (modal) render(html`<${ShortcutList} />`, modal);
  document.addEventListener('keydown', onKey);
}
