// Data Capture › Sales Invoices: the billing form. The page holds the form and its reactions; every
// figure, message and the preview come from the server's one calculation action (inv/calc), posted on
// every change on a numbered channel so that an answer overtaken by newer typing is dropped.
import { h, render } from '/vendor/preact/preact.module.js';
import { api, apiGet } from '/platform/core/api.js';
import { _kovaSwallowed, reportFailure } from '/platform/core/errors.js';
import { kbdHooks, kbdRegisterPageSave } from '/platform/core/keyboard.js';
import { currentPage, nav } from '/platform/core/nav.js';
import { getSession } from '/platform/core/session.js';
import { showToast } from '/platform/core/toast.js';
import { askUser } from '/platform/core/modal.js';
import { clearUnsaved, isUnsaved, markUnsaved } from '/platform/core/unsaved.js';
import { download } from './billing-files.js';
import {
  BANK_KEYS, SELLER_KEYS, addDays, cleanGstin, emptyForm, fallbackNumber, formToBody, newRow,
  numberLooksAutomatic, recordToForm, todayIso,
} from './billing-form.js';
import { defaultTdsSection, tdsSection } from './billing-tables.js';
import { BillingPage } from './billing-view.js';
import { applyAccent, ensurePrintStyles, invDownloadPDF, invEmailInvoice, invPrint, setPrintTheme } from './print.js';

const RESET_QUESTION =
  '⚠️ You have unsaved invoice data. Clear all fields and start fresh?\n\nClick OK to clear, or Cancel to keep the current form.';
const FORM_CLEARED = '🔄 Form cleared — fresh invoice started';
const EXPORT_POS = '96-Foreign Country';
// A fetch that found nothing says why; the form keeps what was typed.
const FETCH_MISSES = {
  not_configured: '⚠️ GSTIN directory is not configured on this server — nothing was fetched; the details you typed are kept.',
  unavailable: '⚠️ GSTIN directory could not be reached — nothing was fetched; the details you typed are kept.',
  not_found: '⚠️ GSTIN not found in the directory — the details you typed are kept.',
};

// ---- state ----------------------------------------------------------------------------------------

// The page's store, painted by paint(): the form, the last calculation answer, the page's own view state,
// and the actions the view calls (at the end of this file).
let form = emptyForm();
let calc = null;
const view = {
  saving: false,
  banner: null, // the edit banner of an opened invoice
  marks: {}, // GSTIN field marks: {sellerGstin: {valid, text}, ...}
  saved: [], // the saved invoices offered by "📂 Open"
  openNo: '',
  calcError: '',
  today: todayIso(),
  b2cPlaces: [], // the consumer sale's places of supply, as the server lists them
  amounts: new Map(), // line uid -> {row, text, value}: the amount column of the last calculation
  theme: 'gst', // the printed invoice's theme, kept until the page is reloaded
  pickerOpen: false,
  brand: null, // {themes, swatches, color, defaultColor, logo, esign, showShipAlways} from the server
  regs: null, // {on, options:[{id, label, principal}], activeId} when the business supplies from several GSTINs
  regId: '', // the supplying registration chosen for this form
};
// What the page keeps between its actions and does not show.
const page = {
  root: null,
  seller: null, // the last seller block from the business profile: {seller, bank, profileSet}
  sellerFrom: null, // the profile that block was made from
  lastSaved: null, // {id, invNo} of the invoice this form last saved
  hsnTyped: false, // an HSN/SAC code was typed since the last calculation
  calcQueued: false,
  // GSTIN checks are numbered per field: only the newest may mark the field, and the buyer state that
  // typing writes is taken from every answer in the order the text was typed.
  gstinSeq: {},
  buyerStateSeq: 0,
  autoTerms: '', // the default terms this form filled in, replaced while the user leaves them as they are
};

function paint() {
  if (!page.root) return;
  render(h(BillingPage, { s: form, r: calc, v: view, a: actions }), page.root);
  applyAccent(page.root.querySelector('#bl-preview'));
}

// Every change of the form goes through here; it repaints and recalculates.
function update(patch) {
  form = { ...form, ...(typeof patch === 'function' ? patch(form) : patch) };
  paint();
  queueCalc();
}

function setRows(fn) {
  update((s) => ({ rows: fn(s.rows) }));
}

function lut(s = form) {
  return s.isExport && s.exportPay === 'WOPAY';
}

// The identity the actions read: the invoice being edited, or the one this form saved last while its
// number is unchanged (saving it again updates it instead of clashing with itself).
function formId() {
  if (form.editingId) return form.editingId;
  if (page.lastSaved && page.lastSaved.invNo.trim().toUpperCase() === String(form.invNo).trim().toUpperCase()) return page.lastSaved.id;
  return '';
}

// ---- calculation ----------------------------------------------------------------------------------

function queueCalc() {
  if (page.calcQueued) return;
  page.calcQueued = true;
  queueMicrotask(() => {
    page.calcQueued = false;
    recalculate();
  });
}

// The form as the calculation and the printed invoice take it.
function calcBody() {
  return { ...formToBody(form, formId()), theme: view.theme };
}

async function recalculate() {
  const body = calcBody();
  const rows = form.rows;
  const decide = form.b2cPending;
  const follow = form.dueFollows;
  let ans;
  try {
    ans = await api('inv', 'calc', body, { channel: 'inv-calc' });
  } catch (err) {
    // The previous figures stay on screen; the reason shows under them.
    view.calcError = err && err.name === 'ApiError' ? err.message : '';
    if (!(err && err.name === 'ApiError')) _kovaSwallowed('billing/calc', err);
    paint();
    return;
  }
  if (!ans) return; // overtaken by a newer calculation
  calc = ans;
  view.calcError = '';
  const d = ans.display || {};
  const amounts = Array.isArray(d.lineAmounts) ? d.lineAmounts : [];
  view.amounts = new Map(rows.map((row, i) => [row.uid, { row, ...(amounts[i] || {}) }]));
  // The place just chosen decided the intra/inter choice (unless one was picked by hand since).
  if (decide && form.b2cPending) form = { ...form, b2cIntra: d.b2cIntra !== false, b2cPending: false };
  // A date or terms just chosen move the due date to what the terms give (a later pick waits for its own answer).
  if (follow && form.dueFollows && form.invDate === body.invDate && form.payTerms === body.payTerms) {
    form = { ...form, dueFollows: false, ...(ans.due ? { invDue: ans.due } : {}) };
  }
  // The charges section opens by itself as soon as any charge is non-zero.
  if (!form.chargesOpen && (d.freight || d.loadunload || d.reimb)) form = { ...form, chargesOpen: true };
  const typed = page.hsnTyped;
  page.hsnTyped = false;
  const sac = typed && Array.isArray(ans.messages) ? ans.messages.find((m) => m.switchTo === 'services') : null;
  if (sac && form.itemType === 'goods') {
    setType('services');
    showToast(sac.text, 4000);
    return;
  }
  paint();
}

// ---- reactions ------------------------------------------------------------------------------------

function setType(t) {
  if (t === form.itemType) return;
  update((s) => ({
    itemType: t,
    rows: s.rows.map((row) => {
      if (t === 'services') {
        const perQty = String(row.qty).trim() !== '' && Number(row.qty) !== 1;
        return perQty ? { ...row, qr: true } : { ...row, qr: false, amt: row.rate && Number(row.rate) !== 0 ? row.rate : row.amt };
      }
      if (row.qr) return { ...row, qr: false };
      return { ...row, qty: '1', rate: row.amt || row.rate };
    }),
  }));
}

function setDate(d) {
  update((s) => {
    // The server's calculation answers the due date for the new date (see recalculate()).
    const patch = { invDate: d, dueFollows: true };
    if (!String(s.posDisplay).trim() && s.buyerState) patch.posDisplay = s.buyerState;
    return patch;
  });
}

function setTerms(t) {
  update((s) => {
    return { payTerms: t, dueFollows: true };
  });
}

// invSetPOS: the chosen place becomes the buyer state; the calculation decides intra or inter state.
function setB2c(on) {
  if (!on) return update({ b2c: false, b2cPending: false });
  view.marks = { ...view.marks, buyerGstin: null };
  update((s) => (s.b2cPos ? { b2c: true, buyerState: s.b2cPos, b2cPending: true } : { b2c: true }));
}

function setB2cPos(pos) {
  update(pos ? { b2cPos: pos, buyerState: pos, b2cPending: true } : { b2cPos: pos });
}

function setB2cChoice(intra) {
  update({ b2cIntra: intra, b2cPending: false });
}

async function loadB2cPlaces() {
  if (view.b2cPlaces.length) return;
  try {
    const ans = await apiGet('inv/b2c-pos');
    view.b2cPlaces = ans && Array.isArray(ans.places) ? ans.places : [];
    paint();
  } catch (err) {
    reportFailure('billing/b2c-places', err);
  }
}

function zeroRates(rows) {
  return rows.map((r) => ({ ...r, gst: '0' }));
}

function setExport(on) {
  update((s) => {
    if (on) {
      const patch = { isExport: true, posDisplay: String(s.posDisplay).includes('96') ? s.posDisplay : EXPORT_POS };
      if (s.exportPay === 'WOPAY') patch.rows = zeroRates(s.rows);
      return patch;
    }
    const clearPos = /^\s*96\s*-?\s*Foreign Country\s*$/i.test(String(s.posDisplay));
    return { isExport: false, posDisplay: clearPos ? '' : s.posDisplay };
  });
}

function setSupplyType(type) {
  update({ supplyType: type });
}

function setExportPay(mode) {
  update((s) => (mode === 'WOPAY' && s.isExport ? { exportPay: mode, rows: zeroRates(s.rows) } : { exportPay: mode }));
}

// validateGstinField: the mark, and the state beside the GSTIN when it is blank or holds only a code.
// `typed`: the text was just typed, so the buyer state follows it (invAutoSetBuyerState).
async function validateGstin(key, typed = false) {
  const gstin = form[key];
  const seq = (page.gstinSeq[key] || 0) + 1;
  page.gstinSeq[key] = seq;
  const autoFill = typed && key === 'buyerGstin';
  if (!gstin && !autoFill) {
    view.marks = { ...view.marks, [key]: null };
    paint();
    return;
  }
  let ans;
  try {
    ans = await api('gstin', 'validate', { gstin, b2c: form.b2c });
  } catch (err) {
    reportFailure('billing/gstin', err);
    return;
  }
  if (!ans) return;
  const patch = {};
  if (autoFill && seq > page.buyerStateSeq) {
    page.buyerStateSeq = seq;
    if (typeof ans.buyerState === 'string') patch.buyerState = ans.buyerState;
  }
  if (seq === page.gstinSeq[key] && form[key] === gstin) {
    view.marks = { ...view.marks, [key]: gstin ? { valid: ans.valid, text: ans.mark } : null };
    const stateKey = key.replace(/Gstin$/, 'State');
    const current = stateKey in patch ? patch[stateKey] : form[stateKey];
    if (ans.valid && stateKey in form && ans.state && /^\d{0,2}$/.test(String(current).trim())) patch[stateKey] = ans.state;
  }
  if (Object.keys(patch).length) update(patch);
  else paint();
}

function setGstin(key, raw) {
  update({ [key]: cleanGstin(raw) });
  validateGstin(key, true);
}

// invFetchGST: the registration from the server's GSTIN directory. Without an answer the server's
// fallback applies: no name, the state of the six fallback codes, the address left alone.
async function fetchGst(side) {
  const key = side + 'Gstin';
  // Checks of the field still under way must not mark it or fill its state after the fetch did.
  const seq = (page.gstinSeq[key] || 0) + 1;
  page.gstinSeq[key] = seq;
  if (key === 'buyerGstin') page.buyerStateSeq = Math.max(page.buyerStateSeq, seq);
  let ans;
  try {
    ans = await api('gstin', 'fetch', { gstin: form[key], side });
  } catch (err) {
    reportFailure('billing/fetch', err);
    return;
  }
  if (!ans || seq !== page.gstinSeq[key]) return;
  view.marks = { ...view.marks, [key]: { valid: ans.valid, text: ans.mark } };
  if (ans.found === false) {
    // Nothing came from a directory: what was typed stays, and the state follows the GSTIN only where
    // none was chosen yet.
    const patch = { [key]: ans.gstin };
    if (ans.state && !String(form[side + 'State'] || '').trim()) patch[side + 'State'] = ans.state;
    update(patch);
    showToast(FETCH_MISSES[ans.reason] || FETCH_MISSES.not_found, 5000, 'warn');
    return;
  }
  const patch = { [key]: ans.gstin, [side + 'Name']: ans.name || form[side + 'Name'] || '', [side + 'State']: ans.state || form[side + 'State'] || '' };
  if (ans.address) patch[side + 'Addr'] = ans.address;
  update(patch);
  showToast(ans.message, 3000, 'success');
}

// ---- lines ----------------------------------------------------------------------------------------

function addRow() {
  const row = newRow(lut());
  setRows((rows) => [...rows, row]);
  setTimeout(() => page.root?.querySelector(`[data-invoice-rows] tr:last-child [name="desc"]`)?.focus(), 0);
}

function delRow(uid) {
  markUnsaved();
  setRows((rows) => {
    const left = rows.filter((r) => r.uid !== uid);
    return left.length ? left : [newRow(lut())];
  });
}

function setRow(uid, key, val) {
  if (key === 'hsn') page.hsnTyped = true;
  setRows((rows) => rows.map((r) => (r.uid === uid ? { ...r, [key]: val } : r)));
}

function toggleQr(uid) {
  setRows((rows) =>
    rows.map((r) => {
      if (r.uid !== uid) return r;
      if (!r.qr) {
        const qty = String(r.qty).trim() === '' || Number(r.qty) === 0 ? '1' : r.qty;
        const rate = r.rate && Number(r.rate) !== 0 ? r.rate : r.amt;
        return { ...r, qr: true, qty, rate: rate || '0' };
      }
      // The line keeps the amount the last calculation gave it, when it was made from this very line.
      const known = view.amounts.get(uid);
      const amount = known && known.row === r ? known.value : 0;
      return { ...r, qr: false, amt: amount ? String(amount) : r.amt };
    }),
  );
}

// ---- TDS / TCS ------------------------------------------------------------------------------------

function sectionPatch(type, key) {
  const sec = tdsSection(key);
  return { type, key, rate: sec ? String(sec.rate) : '' };
}

function setTdsOn(on) {
  update((s) => {
    if (!on) return { tdsOn: false };
    const key = s.tds.key || defaultTdsSection(s.tds.type, s.itemType, s.invDate, view.today);
    return { tdsOn: true, tds: { ...s.tds, ...(s.tds.key ? {} : sectionPatch(s.tds.type, key)) } };
  });
}

function setTdsType(type) {
  update((s) => ({ tds: { ...s.tds, ...sectionPatch(type, defaultTdsSection(type, s.itemType, s.invDate, view.today)) } }));
}

function setTdsSection(key) {
  update((s) => ({ tds: { ...s.tds, ...sectionPatch(s.tds.type, key) } }));
}

function setTds(k, val) {
  update((s) => ({ tds: { ...s.tds, [k]: val } }));
}

// ---- opening, reset, load -------------------------------------------------------------------------


function defaultTerms(city) {
  const c = String(city ?? '').trim();
  return 'Goods once sold will not be taken back or exchanged.' + (c ? `\nAll disputes are subject to ${c} jurisdiction only.` : '');
}

function fillSeller(ans) {
  if (!ans || form.editingId) return;
  const patch = {};
  const sl = ans.seller || {};
  for (const k of SELLER_KEYS) {
    const f = k.slice(6).toLowerCase();
    if (f in sl) patch[k] = String(sl[f] ?? '');
  }
  const bank = ans.bank || {};
  for (const k of BANK_KEYS) if (!form[k] && bank[k]) patch[k] = String(bank[k]);
  // Default terms name the seller's own city, never a place the business is not in; terms the user
  // wrote are left alone.
  if (!String(form.terms ?? '').trim() || form.terms === page.autoTerms) {
    page.autoTerms = defaultTerms(patch.sellerCity ?? form.sellerCity);
    patch.terms = page.autoTerms;
  }
  const name = patch.sellerName ?? form.sellerName;
  if (!String(name).trim()) {
    const s = getSession();
    const u = s.user || {};
    const fromUser = u.businessName || s.businessName || u.name || '';
    if (fromUser) patch.sellerName = fromUser;
    if (u.gstin && !(patch.sellerGstin ?? form.sellerGstin)) patch.sellerGstin = u.gstin;
    if (u.email && !(patch.sellerEmail ?? form.sellerEmail)) patch.sellerEmail = u.email;
  }
  update(patch);
}

async function fillNumber() {
  if (form.editingId) return;
  let number = '';
  let prefix = '';
  try {
    const reg = view.regId ? { regId: view.regId } : {};
    const [next, settings] = await Promise.all([api('inv', 'next-number', reg), api('inv', 'settings', reg)]);
    number = (next && next.number) || '';
    prefix = (settings && settings.form && settings.form.prefix) || '';
  } catch (err) {
    if (!(err && err.name === 'ApiError')) _kovaSwallowed('billing/number', err);
  }
  if (form.editingId) return;
  if (number) {
    if (numberLooksAutomatic(form.invNo, prefix) && form.invNo !== number) update({ invNo: number });
  } else if (!String(form.invNo).trim()) {
    update({ invNo: fallbackNumber() });
  }
}

async function refreshSavedList() {
  try {
    const ans = await api('inv', 'list', { limit: 500 });
    view.saved = (ans && Array.isArray(ans.invoices) ? ans.invoices : []).filter((i) => i.invNo);
    paint();
  } catch (err) {
    reportFailure('billing/list', err);
  }
}

// The seller block as the business profile gives it. The profile is read on every visit; the seller
// action (whose notices say what the profile lacks) is asked again only when the profile changed, so
// its warnings are not repeated on every visit.
async function sellerBlock() {
  const p = await api('biz', 'profile', {});
  const key = JSON.stringify([(p && p.profile) || {}, view.regId]);
  if (!page.seller || key !== page.sellerFrom) {
    page.seller = await api('biz', 'seller', view.regId ? { regId: view.regId } : {});
    page.sellerFrom = key;
  }
  return page.seller;
}

// The business's GST registrations, when it supplies from several: the form offers them and keeps the
// one chosen (or the active one).
async function loadRegs() {
  try {
    const ans = await api('biz', 'regs', view.regId ? { regId: view.regId } : {});
    const on = !!(ans && ans.on && Array.isArray(ans.options) && ans.options.length > 1);
    view.regs = on ? ans : null;
    if (!on) view.regId = '';
    else if (!view.regId || !ans.options.some((o) => o.id === view.regId)) view.regId = ans.activeId || ans.options[0].id;
    paint();
  } catch (err) {
    view.regs = null;
    reportFailure('billing/regs', err);
  }
}

// The invoice is supplied from another registration: its GSTIN, state and number series follow.
async function selectReg(regId) {
  if (!regId || regId === view.regId) return;
  let ans;
  try {
    ans = await api('biz', 'regs-select', { regId });
  } catch (err) {
    reportFailure('billing/regs-select', err);
    paint();
    return;
  }
  if (!ans) return;
  view.regId = regId;
  const sl = ans.seller || {};
  const patch = { sellerGstin: String(sl.gstin || '') };
  if (sl.state) patch.sellerState = String(sl.state);
  if (!form.editingId && ans.number && numberLooksAutomatic(form.invNo, '')) patch.invNo = ans.number;
  markUnsaved();
  update(patch);
  validateGstin('sellerGstin');
}

// invInit: dates where empty, the next number when the field looks automatic, the seller block from
// the business profile, one empty line. On a return to the page a form with unsaved typing keeps
// its seller block.
async function opening({ reuseSeller = false } = {}) {
  view.today = todayIso();
  update((s) => {
    const patch = {};
    if (!s.invDate) patch.invDate = view.today;
    if (!s.invDue) patch.invDue = addDays(view.today, 30);
    if (!s.rows.length) patch.rows = [newRow(lut(s))];
    return patch;
  });
  await loadRegs();
  const numberDone = fillNumber();
  try {
    const block = reuseSeller && page.seller ? page.seller : await sellerBlock();
    if (reuseSeller || !isUnsaved()) fillSeller(block);
  } catch (err) {
    reportFailure('billing/seller', err);
  }
  await numberDone;
}

// An empty invoice that keeps the seller block, the dates and the terms.
function freshForm() {
  const keep = {};
  for (const k of [...SELLER_KEYS, 'invDate', 'invDue', 'payTerms']) keep[k] = form[k];
  form = { ...emptyForm(), ...keep };
  view.banner = null;
  view.marks = {};
  page.lastSaved = null;
  clearUnsaved();
}

// invReset. -> false when the user kept the form.
async function reset(ask = true) {
  if (ask && isUnsaved() && !(await askUser(RESET_QUESTION))) return false;
  freshForm();
  showToast(FORM_CLEARED, 3000);
  opening({ reuseSeller: true }).catch((err) => _kovaSwallowed('billing/reset', err));
  return true;
}

function applyRecord(ans) {
  form = recordToForm(ans.invoice || {}, ans.editingId || '', ans.b2cPos || '');
  if (!form.rows.length) form.rows = [newRow(lut())];
  view.banner = ans.banner || null;
  view.marks = {};
  page.lastSaved = null;
  paint();
  queueCalc();
  for (const k of ['sellerGstin', 'buyerGstin', 'shipGstin']) if (form[k]) validateGstin(k);
}

// invLoadInvoice: opens a saved invoice by its number (or identity) for editing.
async function openInvoice(key) {
  const k = String(key ?? '').trim();
  if (!k) return false;
  let ans;
  try {
    ans = await api('inv', 'load', { invNo: k });
  } catch (err) {
    reportFailure('billing/open', err);
    return false;
  }
  if (!ans) return false;
  if (currentPage() !== 'billing') nav('billing');
  applyRecord(ans);
  view.openNo = '';
  clearUnsaved();
  setTimeout(() => {
    paint();
    queueCalc();
  }, 150);
  return true;
}

// invSave. -> true only when the invoice was stored.
async function save() {
  if (view.saving) return false;
  view.saving = true;
  paint();
  try {
    const ans = await api('inv', 'save', formToBody(form, formId()));
    if (!ans || !ans.saved) return false;
    clearUnsaved();
    const rec = ans.invoice || {};
    page.lastSaved = { id: String(rec.id || ''), invNo: String(rec.invNo || '') };
    form = { ...form, editingId: '' };
    view.banner = null;
    refreshSavedList();
    return true;
  } catch (err) {
    reportFailure('billing/save', err);
    return false;
  } finally {
    view.saving = false;
    paint();
  }
}

// Shares the invoice on the form through WhatsApp (the server writes the message; the link opens outside).
async function waShare() {
  try {
    const ans = await api('reg', 'wa-current', {
      invNo: form.invNo, buyerName: form.buyerName, buyerPhone: form.buyerPhone, invDate: form.invDate,
      grand: (calc && calc.display && calc.display.grandText) || '',
    });
    if (!ans || !ans.url) return;
    const link = document.createElement('a');
    link.href = ans.url;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
  } catch (err) {
    reportFailure('billing/whatsapp', err);
  }
}

async function postSaved() {
  const target = page.lastSaved || { id: formId(), invNo: form.invNo };
  try {
    await api('inv', 'post', target);
  } catch (err) {
    reportFailure('billing/post', err);
  }
}

// ---- printed invoice --------------------------------------------------------------------------------

const IMAGE_LIMITS = {
  logo: { bytes: 500000, side: 360, tooBig: 'Logo file must be under 500KB' },
  esign: { bytes: 300000, side: 320, tooBig: 'Signature file must be under 300KB' },
};

function takeBrand(ans) {
  if (ans && Array.isArray(ans.themes)) {
    view.brand = ans;
    paint();
  }
}

async function loadBrand() {
  try {
    takeBrand(await api('print', 'brand', {}));
  } catch (err) {
    reportFailure('billing/brand', err);
  }
}

function selectTheme(id) {
  const theme = view.brand && view.brand.themes.find((t) => t.id === id);
  if (!theme) return;
  view.theme = id;
  setPrintTheme(id);
  view.pickerOpen = false;
  paint();
  queueCalc();
  showToast('🎨 Theme changed to ' + theme.label, 2500);
}

async function brandCall(action, body) {
  try {
    const ans = await api('print', action, body);
    takeBrand(ans);
    queueCalc();
    return ans;
  } catch (err) {
    reportFailure('billing/' + action, err);
    return null;
  }
}

function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

// Downscaled to the longer side's limit and redrawn as PNG (transparency kept); the smaller of the two
// data URLs is kept. Any failure keeps the upload as it is.
async function downscale(dataUrl, limit) {
  try {
    const img = new Image();
    await new Promise((resolve, reject) => {
      img.onload = resolve;
      img.onerror = reject;
      img.src = dataUrl;
    });
    const scale = Math.min(1, limit / Math.max(img.naturalWidth, img.naturalHeight));
    if (!(scale < 1)) return dataUrl;
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(img.naturalWidth * scale);
    canvas.height = Math.round(img.naturalHeight * scale);
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    const png = canvas.toDataURL('image/png');
    return png.length < dataUrl.length ? png : dataUrl;
  } catch (err) {
    _kovaSwallowed('billing/downscale', err);
    return dataUrl;
  }
}

async function uploadImage(kind, e) {
  const input = e.currentTarget;
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  const lim = IMAGE_LIMITS[kind];
  if (file.size > lim.bytes) {
    showToast(lim.tooBig, 3500, 'error');
    return;
  }
  let url;
  try {
    url = await readDataUrl(file);
  } catch (err) {
    reportFailure('billing/image-read', err);
    return;
  }
  await brandCall('image', { kind, dataUrl: await downscale(url, lim.side) });
}

function printAction(fn) {
  return () => fn(calcBody());
}

// ---- files ----------------------------------------------------------------------------------------

function csvPick() {
  page.root?.querySelector('#bl-csv-file')?.click();
}

async function csvImport(e) {
  const input = e.currentTarget;
  const file = input.files && input.files[0];
  if (!file) return;
  try {
    const text = await file.text();
    const ans = await api('inv', 'csv-import', { csv: text, fileName: file.name });
    if (ans) {
      applyRecord({ invoice: ans.invoice, editingId: '' });
    }
  } catch (err) {
    reportFailure('billing/import', err);
  } finally {
    input.value = '';
  }
}

const actions = {
  set: (k, val) => update({ [k]: val }),
  setDate,
  setTerms,
  setType,
  setB2c,
  setB2cPos,
  setB2cChoice,
  setExport,
  setExportPay,
  setSupplyType,
  setGstin,
  validateGstin,
  fetchGst,
  selectReg,
  addRow,
  delRow,
  setRow,
  toggleQr,
  setTdsOn,
  setTdsType,
  setTdsSection,
  setTds,
  toggleCharges: () => update((s) => ({ chargesOpen: !s.chargesOpen })),
  save,
  resetAsk: () => reset(true),
  setOpenNo: (no) => {
    view.openNo = no;
    paint();
  },
  openTyped: () => openInvoice(view.openNo),
  postSaved,
  waShare,
  workbook: () => download('POST', 'inv/workbook', formToBody(form, formId()), 'invoice.xlsx'),
  csvTemplate: () => download('GET', 'inv/csv-template', null, 'invoice_import_template.csv'),
  csvPick,
  csvImport,
  openThemePicker: () => {
    view.pickerOpen = !view.pickerOpen;
    paint();
  },
  selectTheme,
  setColor: (color) => brandCall('color', { color }),
  resetColor: () => brandCall('color', { reset: true }),
  pickImage: (kind) => page.root?.querySelector(`#pt-${kind}-file`)?.click(),
  uploadImage,
  removeImage: (kind) => brandCall('image-remove', { kind }),
  setShipAlways: (on) => brandCall('ship-always', { on }),
  print: printAction(invPrint),
  pdf: printAction(invDownloadPDF),
  email: printAction(invEmailInvoice),
};

// ---- the page -------------------------------------------------------------------------------------

// Ctrl+S saves the invoice; Alt+N starts a new one; Ctrl+Enter posts it after a save that worked.
kbdRegisterPageSave('billing', save);
kbdHooks.billingNew = () => reset(true);
kbdHooks.billingPost = postSaved;

export async function init(container) {
  if (!page.root || !page.root.isConnected) {
    page.root = document.createElement('div');
    page.root.className = 'billing-root';
    container.prepend(page.root);
  }
  ensurePrintStyles();
  // The invoice saved on the last visit is in the register now: offering its lines again under the next
  // number would invite a duplicate, so a return starts a new one (unsaved typing is kept).
  if (page.lastSaved && !isUnsaved() && !form.editingId) freshForm();
  paint();
  refreshSavedList();
  loadB2cPlaces();
  loadBrand();
  await opening();
}

// For the register and other screens that open an invoice in this form.
export { openInvoice, reset as invReset, save as invSave };
