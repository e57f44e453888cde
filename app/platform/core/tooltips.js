// Titles for icon-only controls, chosen from what the control does, then from its icon, then from
// the name of its action. A control's action is its data-action text (e.g. "pmDeleteParty(3)").

// Keywords match as camel-case words: at the start of the name, after a non-letter, or written
// with an upper-case first letter. So "cnCreditNote" holds no "edit" and "loadData" no "add".
const EDIT_THEN_CAPITAL = { word: 'edit', next: /[A-Z(]/ };
const ADD_THEN_CAPITAL = { word: 'add', next: /[A-Z(]/ };
const COPY_WORD = { word: 'copy', next: /^(?![a-z])/ };

const ACTION_RULES = [
  ['Delete', ['delete', 'removeparty', 'trash', 'discard', 'deleteentry', 'deleterow', 'delline', 'delitem']],
  ['Edit', ['openedit', 'editentry', 'editledger', 'editrow', EDIT_THEN_CAPITAL]],
  ['New Invoice', ['createinvoice', 'newinvoice']],
  ['New Purchase Order', ['createpo', 'newpo', 'purchaseorder']],
  ['Duplicate', ['duplicate', 'clone', 'copyrow', COPY_WORD]],
  ['Download', ['exportpdf', 'topdf', 'savepdf', 'downloadpdf', 'download']],
  ['Export', ['export']],
  ['Import', ['import', 'upload']],
  ['Print', ['print']],
  ['Refresh', ['refresh', 'reload', 'sync']],
  ['View', ['preview', 'view', 'show', 'detail', 'expand', 'opendetail']],
  ['Add', ['addrow', 'additem', 'addline', 'addparty', ADD_THEN_CAPITAL]],
  ['Remove', ['remove', 'minus']],
  ['Save', ['save']],
  ['Lock', ['lock']],
  ['Close', ['close', 'dismiss', 'cancel', 'hidemodal']],
  ['Clear', ['clear', 'reset']],
  ['Fix', ['fix']],
  ['Search', ['search', 'find']],
  ['Settings', ['settings', 'config']],
  ['Send on WhatsApp', ['whatsapp']],
  ['Email', ['email', 'mail']],
  ['Share', ['share']],
];

// Icons without their emoji variation selector; text is compared the same way.
const ICON_RULES = [
  ['✏', 'Edit'], ['📝', 'Edit'], ['🗑', 'Delete'], ['🧾', 'Invoice'], ['🛒', 'Purchase'],
  ['🧺', 'Merge duplicates'], ['👁', 'View'], ['📄', 'View / document'], ['📥', 'Download'],
  ['📤', 'Export'], ['🔧', 'Fix'], ['➕', 'Add'], ['💾', 'Save'], ['🔒', 'Locked'], ['🔓', 'Unlock'],
  ['📋', 'Copy'], ['🔄', 'Refresh / sync'], ['🖨', 'Print'], ['❌', 'Close'], ['✕', 'Clear'],
  ['✖', 'Clear'], ['✗', 'Clear'], ['🔍', 'Search'], ['📊', 'Report'], ['📎', 'Attach'],
  ['⚙', 'Settings'], ['💳', 'Payment'], ['💰', 'Receipt'], ['🔁', 'Contra'], ['⬇', 'Download'],
  ['⬆', 'Upload'], ['📧', 'Email'], ['📞', 'Call'], ['✅', 'Confirm'],
];

const MODULE_PREFIXES = [
  'pm', 'acc', 'coa', 'inv', 'cp', 'reg', 'cn', 'dn', 'pi', 'po', 'dc', 'ewb', 'g1', 'wf', 'erp', 'stock',
  'ch', 'cm', 'pdn', 'pcn', 'biz', 'gst', 'rec', 'vch', 'qe', 'ob', 'nav',
].sort((a, b) => b.length - a.length);

function isLetter(ch) {
  return /[A-Za-z]/.test(ch);
}

function wordStartAt(s, i) {
  if (i === 0 || !isLetter(s[i - 1])) return true;
  return s[i] >= 'A' && s[i] <= 'Z';
}

function matches(action, keyword) {
  const word = typeof keyword === 'string' ? keyword : keyword.word;
  const lower = action.toLowerCase();
  for (let i = lower.indexOf(word); i !== -1; i = lower.indexOf(word, i + 1)) {
    if (!wordStartAt(action, i)) continue;
    if (typeof keyword === 'string') return true;
    if (keyword.next.test(action.slice(i + word.length, i + word.length + 1))) return true;
  }
  return false;
}

function byAction(action) {
  if (!action) return null;
  for (const [title, keywords] of ACTION_RULES) {
    if (keywords.some((k) => matches(action, k))) return title;
  }
  return null;
}

function byIcon(text) {
  const t = text.replace(/\uFE0F/g, '');
  for (let i = 0; i < t.length; i++) {
    for (const [icon, title] of ICON_RULES) if (t.startsWith(icon, i)) return title;
  }
  return null;
}

// "accOpenLedger('Cash')" -> "Open Ledger"
function byName(action) {
  if (!action) return null;
  const call = action.match(/([A-Za-z_$][\w$]*)\s*\(/);
  let name = call ? call[1] : (action.trim().match(/^[A-Za-z_$][\w$.]*$/) || [''])[0].split('.').pop();
  if (!name) return null;
  for (const p of MODULE_PREFIXES) {
    if (name.length > p.length && name.startsWith(p) && /[A-Z_]/.test(name[p.length])) {
      name = name.slice(p.length);
      break;
    }
  }
  const readable = name
    .replace(/_/g, ' ')
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/\s+/g, ' ')
    .trim();
  if (readable.length < 2) return null;
  return readable[0].toUpperCase() + readable.slice(1);
}

// The title an icon-only control gets, or null. `text` is the control's visible text.
export function autoTooltipFor(action, text) {
  return byAction(action) || byIcon(text || '') || byName(action);
}

const CANDIDATES = 'button, a, [role="button"], .btn, [data-action], .nav-icon';
const HAS_WORD = /[\p{L}\p{N}]/u;

export function applyAutoTooltips(root = document) {
  if (!root || !root.querySelectorAll) return;
  for (const el of root.querySelectorAll(CANDIDATES)) {
    if (el.getAttribute('title')) continue;
    const text = el.textContent || '';
    if (HAS_WORD.test(text)) continue;
    const title = autoTooltipFor(el.getAttribute('data-action') || el.getAttribute('onclick') || '', text);
    if (title) el.title = title;
  }
}

let observer = null;
let pending = null;

// Once when the document is ready, then 350 ms after elements are added anywhere (additions
// within that window join the same pass).
export function tooltipsInit() {
  if (observer) return;
  const run = () => applyAutoTooltips(document);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
  else run();
  observer = new MutationObserver((records) => {
    if (pending) return;
    if (!records.some((r) => [...r.addedNodes].some((n) => n.nodeType === 1))) return;
    pending = setTimeout(() => {
      pending = null;
      run();
    }, 350);
  });
  observer.observe(document.documentElement, { childList: true, subtree: true });
}
