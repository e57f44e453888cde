// Data Capture › Purchase Invoices: the purchase bill form and its register. Every figure and text of the
// totals comes from the server's calculation (pi/calc), asked on each change on a numbered channel so an
// answer overtaken by newer typing is dropped; the page never rounds or formats an amount itself.
import { api } from '/platform/core/api.js';
import { _kovaSwallowed, reportFailure } from '/platform/core/errors.js';
import { askUser } from '/platform/core/modal.js';
import { onNavEnter } from '/platform/core/nav.js';
import { showToast } from '/platform/core/toast.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { acAttach, acQuickAdd } from '/platform/parties/autocomplete.js';
import { openPrintWindow } from '/platform/sales/print.js';
import { download } from '/platform/sales/billing-files.js';

const PAGE = 'purchaseinvoice';
const DRAFT_KEY = 'kova_pi_draft';
const RESET_QUESTION =
  '⚠️ You have data in the purchase bill form. Clear all fields and start fresh?\n\nClick OK to clear, or Cancel to keep the current form.';
const FORM_CLEARED = '🔄 Form cleared — fresh purchase bill started';
const TEXT_FIELDS = ['billNo', 'billDate', 'dueDate', 'supInv', 'poRef', 'vehicle', 'supName', 'supGstin', 'supAddr',
  'supCity', 'supState', 'buyerName', 'buyerGstin', 'buyerAddr', 'buyerCity', 'buyerState', 'notes'];

const str = (v) => (v === undefined || v === null ? '' : String(v));

const st = {
  root: null,
  choices: null, // units, gstRates, rcmCategories, tdsChoices, gta texts
  editingId: '',
  rows: [],
  calcTimer: null,
};

function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== false && v !== undefined && v !== null) e.setAttribute(k, v === true ? '' : v);
  }
  for (const k of kids) if (k !== null && k !== undefined) e.append(k);
  return e;
}
const $ = (id) => st.root.querySelector('#pi-' + id);

function field(name, label, attrs = {}) {
  return el('label', { class: 'pi-field' }, el('span', { text: label }), el('input', { id: 'pi-' + name, 'data-f': name, ...attrs }));
}
function select(id, options, value) {
  const s = el('select', { id });
  for (const o of options) {
    const opt = el('option', { value: typeof o === 'object' ? o.value : o, text: typeof o === 'object' ? o.label : o });
    s.append(opt);
  }
  if (value !== undefined) s.value = str(value);
  return s;
}

// ---- the form ------------------------------------------------------------------------------------

function build() {
  const c = st.choices;
  const root = st.root;
  root.textContent = '';
  root.append(
    el('div', { class: 'pi-page' },
      el('div', { class: 'pi-head' },
        el('h2', { text: '🛒 Purchase Invoice' }),
        el('div', { class: 'pi-actions' },
          el('button', { id: 'pi-new', class: 'btn', text: '🔄 New', onclick: () => newBill(false) }),
          el('button', { id: 'pi-save', class: 'btn btn-primary', text: '💾 Save Purchase Invoice', onclick: save }),
          el('button', { id: 'pi-post', class: 'btn', text: '📒 Post to Accounts', onclick: postBill }),
          el('button', { id: 'pi-pay', class: 'btn', text: '💰 Record Payment', onclick: () => payDialog({ from: 'record', form: body() }) }),
          el('button', { id: 'pi-print', class: 'btn', text: '🖨️ Print', onclick: () => printBill(st.editingId) }),
          el('button', { id: 'pi-history', class: 'btn', text: '📂 Purchase Invoices', onclick: showHistory }),
          el('label', { class: 'btn pi-upload', title: 'PDF, JPG, PNG or WebP' }, '🤖 Scan Bill with AI',
            el('input', { id: 'pi-scan-file', type: 'file', accept: '.pdf,.jpg,.jpeg,.png,.webp,application/pdf,image/jpeg,image/png,image/webp', hidden: true })))),
      el('div', { class: 'pi-blocks' },
        el('fieldset', { class: 'pi-block' }, el('legend', { text: 'Supplier' }),
          field('supName', 'Supplier name', { autocomplete: 'off' }), field('supGstin', 'GSTIN', { maxlength: 15 }),
          field('supAddr', 'Address'), field('supCity', 'City'), field('supState', 'State')),
        el('fieldset', { class: 'pi-block' }, el('legend', { text: 'Bill to (you)' }),
          field('buyerName', 'Name'), field('buyerGstin', 'GSTIN', { maxlength: 15 }), field('buyerAddr', 'Address'),
          field('buyerCity', 'City'), field('buyerState', 'State')),
        el('fieldset', { class: 'pi-block' }, el('legend', { text: 'Bill' }),
          field('billNo', 'Bill No'), field('billDate', 'Bill Date', { type: 'date' }),
          field('dueDate', 'Due Date', { type: 'date' }), field('supInv', 'Supplier Invoice No'),
          field('poRef', 'PO Ref'), field('vehicle', 'Vehicle No'),
          el('label', { class: 'pi-field' }, el('span', { text: 'Type' }),
            select('pi-itemType', [{ value: 'goods', label: 'Goods' }, { value: 'services', label: 'Services' }], 'goods')))),
      el('table', { class: 'pi-lines' },
        el('thead', {}, el('tr', {}, ...['Description', 'HSN/SAC', 'Qty', 'Unit', 'Rate', 'GST%', 'Amount', ''].map((t) => el('th', { text: t })))),
        el('tbody', { id: 'pi-rows' })),
      el('button', { id: 'pi-add-row', class: 'btn btn-sm', text: '+ Add Line', onclick: () => { st.rows.push(emptyRow()); drawRows(); recalc(); } }),
      el('div', { class: 'pi-switches' },
        el('fieldset', { class: 'pi-block' }, el('legend', { text: 'Reverse charge (RCM)' }),
          el('label', {}, el('input', { type: 'checkbox', id: 'pi-rcmOn' }), ' Reverse charge applies'),
          select('pi-rcmCat', c.rcmCategories.map((x) => ({ value: x.key, label: x.label })), 'gta'),
          el('input', { id: 'pi-rcmRate', type: 'number', step: 'any', min: 0, value: '5', title: 'RCM rate %' }),
          el('button', { id: 'pi-gta', class: 'btn btn-sm', text: '🚚 Transport / GTA check', onclick: gtaHelper })),
        el('fieldset', { class: 'pi-block' }, el('legend', { text: 'TDS' }),
          el('label', {}, el('input', { type: 'checkbox', id: 'pi-tdsOn' }), ' Deduct TDS'),
          select('pi-tdsSection', c.tdsChoices.map((x) => ({ value: x.choice, label: `${x.choice.split('|')[0]} — ${x.label} (${x.rate}%)` }))),
          el('input', { id: 'pi-tdsRate', type: 'number', step: 'any', min: 0, title: 'TDS rate %' }),
          el('label', {}, el('input', { type: 'checkbox', id: 'pi-tdsDecl' }), ' ' + c.transporterDeclLabel))),
      el('label', { class: 'pi-field pi-notes' }, el('span', { text: 'Notes' }), el('textarea', { id: 'pi-notes', 'data-f': 'notes', rows: 2 })),
      el('div', { id: 'pi-totals', class: 'pi-totals' }),
      el('div', { id: 'pi-register', class: 'pi-register', hidden: true })));

  root.querySelector('.pi-page').addEventListener('input', (e) => {
    if (e.target.closest('#pi-rows') || e.target.dataset.f || ['pi-rcmRate', 'pi-tdsRate'].includes(e.target.id)) recalc();
  });
  $('itemType').addEventListener('change', () => {
    if ($('itemType').value === 'services') for (const r of st.rows) r.qty = '1';
    drawRows();
    recalc();
  });
  $('rcmOn').addEventListener('change', recalc);
  $('rcmCat').addEventListener('change', () => {
    const cat = c.rcmCategories.find((x) => x.key === $('rcmCat').value);
    if (cat) $('rcmRate').value = cat.rate;
    recalc();
  });
  $('tdsOn').addEventListener('change', recalc);
  $('tdsSection').addEventListener('change', () => {
    const ch = c.tdsChoices.find((x) => x.choice === $('tdsSection').value);
    if (ch) $('tdsRate').value = $('tdsDecl').checked ? 0 : ch.rate;
    recalc();
  });
  $('tdsDecl').addEventListener('change', () => {
    // The declaration means no TDS; unticking gives back the remembered rate, else the section's.
    if ($('tdsDecl').checked) {
      st.rememberedTdsRate = $('tdsRate').value;
      $('tdsRate').value = 0;
    } else {
      const ch = c.tdsChoices.find((x) => x.choice === $('tdsSection').value);
      $('tdsRate').value = st.rememberedTdsRate !== undefined && st.rememberedTdsRate !== '' ? st.rememberedTdsRate : ch ? ch.rate : 0;
    }
    recalc();
  });
  $('scan-file').addEventListener('change', (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (file) processUpload(file);
  });
  acAttach(root, {
    '#pi-supName': {
      type: 'vendor',
      fill: (p) => fillSupplier(p),
      quickAdd: (t) => acQuickAdd(t, 'vendor', root, (p) => fillSupplier(p, true)),
    },
  });
}

function fillSupplier(p, quiet = false) {
  const put = (k, v) => { if (str(v).trim() !== '') $(k).value = str(v); };
  put('supName', p.name);
  put('supGstin', p.gstin);
  put('supAddr', p.addr ?? p.address);
  put('supCity', p.city);
  put('supState', p.state);
  if (!quiet) showToast(`✅ ${str(p.name)} — all details filled`, 2500, 'success');
  recalc();
}

function emptyRow() {
  return { desc: '', hsn: '', qty: '', unit: st.choices.units[0], rate: '', gst: '18', subDesc: '' };
}

function drawRows() {
  const tbody = $('rows');
  tbody.textContent = '';
  const services = $('itemType').value === 'services';
  st.rows.forEach((r, i) => {
    const cell = (key, attrs = {}) => {
      const input = el('input', { value: str(r[key]), 'data-row': i, 'data-k': key, ...attrs });
      input.addEventListener('input', () => {
        r[key] = input.value;
        // A services line is priced by its amount: quantity 1, rate = amount.
        if (services && key === 'rate') r.qty = '1';
      });
      return el('td', {}, input);
    };
    // A unit outside the bill's list (hours or days from an order) is offered as it is, never replaced.
    const units = r.unit && !st.choices.units.includes(str(r.unit)) ? [...st.choices.units, str(r.unit)] : st.choices.units;
    const unit = select('', units, r.unit);
    unit.addEventListener('change', () => { r.unit = unit.value; recalc(); });
    const gst = select('', st.choices.gstRates, st.choices.gstRates.includes(str(r.gst)) ? str(r.gst) : '18');
    gst.addEventListener('change', () => { r.gst = gst.value; recalc(); });
    const del = el('button', { class: 'btn btn-sm', text: '✕', title: 'Remove line', onclick: () => {
      st.rows.splice(i, 1);
      if (!st.rows.length) st.rows.push(emptyRow());
      drawRows();
      recalc();
    } });
    tbody.append(el('tr', { class: 'pi-row' },
      cell('desc', { class: 'pi-desc', placeholder: 'Item description' }), cell('hsn', { class: 'pi-hsn' }),
      services ? el('td', { text: '1' }) : cell('qty', { class: 'pi-qty', inputmode: 'decimal' }),
      services ? el('td', { text: '' }) : el('td', {}, unit),
      cell('rate', { class: 'pi-rate', inputmode: 'decimal', placeholder: services ? 'Amount' : 'Rate' }),
      el('td', {}, gst), el('td', { class: 'pi-amt', 'data-amt': i }), el('td', {}, del)));
  });
}

// The form as the server reads it: the saved bill's field names.
function body() {
  const b = {};
  for (const k of TEXT_FIELDS) b[k] = $(k).value;
  b.itemType = $('itemType').value;
  b.rows = st.rows.map((r) => ({ ...r, qty: $('itemType').value === 'services' ? '1' : r.qty }));
  b.rcmOn = $('rcmOn').checked;
  b.rcmCat = $('rcmCat').value;
  b.rcmRate = $('rcmRate').value;
  b.tdsOn = $('tdsOn').checked;
  b.tdsSection = $('tdsSection').value;
  b.tdsRate = $('tdsRate').value;
  b.tdsTransporterDecl = $('tdsDecl').checked;
  if (st.editingId) b.editingId = st.editingId;
  return b;
}

function fill(bill) {
  for (const k of TEXT_FIELDS) if ($(k)) $(k).value = str(bill[k]);
  $('itemType').value = bill.itemType === 'services' ? 'services' : 'goods';
  const rows = Array.isArray(bill.rows) ? bill.rows : [];
  st.rows = rows.map((r) => ({ ...emptyRow(), ...r, gst: str(r.gst ?? '18'), unit: str(r.unit || st.choices.units[0]) }));
  if (!st.rows.length) st.rows.push(emptyRow());
  $('rcmOn').checked = !!bill.rcmOn;
  if (bill.rcmCat) $('rcmCat').value = bill.rcmCat;
  const cat = st.choices.rcmCategories.find((x) => x.key === $('rcmCat').value);
  $('rcmRate').value = bill.rcmOn && bill.rcmRate !== undefined ? bill.rcmRate : cat ? cat.rate : '';
  $('tdsOn').checked = !!bill.tdsOn;
  if (bill.tdsSection && st.choices.tdsChoices.some((x) => x.choice === bill.tdsSection)) $('tdsSection').value = bill.tdsSection;
  const ch = st.choices.tdsChoices.find((x) => x.choice === $('tdsSection').value);
  $('tdsRate').value = bill.tdsRate !== undefined ? bill.tdsRate : ch ? ch.rate : '';
  $('tdsDecl').checked = !!bill.tdsTransporterDecl;
  st.rememberedTdsRate = undefined;
  drawRows();
  recalc();
}

// ---- the totals ------------------------------------------------------------------------------------

function recalc() {
  clearTimeout(st.calcTimer);
  st.calcTimer = setTimeout(async () => {
    try {
      const ans = await api('pi', 'calc', body(), { channel: 'pi-calc' });
      if (ans) paintTotals(ans);
    } catch (err) {
      if (!(err && err.name === 'ApiError')) _kovaSwallowed('pi/calc', err);
    }
  }, 120);
}

function paintTotals(ans) {
  const d = ans.display;
  const box = $('totals');
  box.textContent = '';
  const row = (label, text, cls = '') => box.append(el('div', { class: 'pi-trow ' + cls }, el('span', { text: label }), el('b', { text })));
  row('Taxable', d.taxableText, 'pi-taxable');
  for (const t of d.taxLines) row(t.label, t.text, t.rcm ? 'pi-rcm-line' : 'pi-tax-line');
  if (d.rcmNote) box.append(el('div', { class: 'pi-note', text: d.rcmNote }));
  row('Total', d.grandText, 'pi-grand');
  if (d.words) box.append(el('div', { class: 'pi-words', text: d.words }));
  for (const [k, cls] of [['rcmLine', 'pi-rcm-summary'], ['rcmWarning', 'pi-warn'], ['tdsLine', 'pi-tds-line']])
    if (d[k]) box.append(el('div', { class: cls, text: d[k] }));
  for (const m of ans.messages || []) if (m.level === 'error') box.append(el('div', { class: 'pi-error', text: m.text }));
  (d.lineAmounts || []).forEach((a, i) => {
    const cell = st.root.querySelector(`[data-amt="${i}"]`);
    if (cell) cell.textContent = a.text;
  });
}

// ---- actions -----------------------------------------------------------------------------------------

function hasData() {
  return ['billNo', 'supName', 'supGstin'].some((k) => $(k).value.trim() !== '');
}

async function newBill(silent) {
  if (!silent && hasData()) {
    const ok = await askUser(RESET_QUESTION);
    if (!ok) return false;
  }
  const ans = await api('pi', 'new', {});
  st.editingId = '';
  for (const k of TEXT_FIELDS) $(k).value = '';
  fill({ ...ans.bill, rcmOn: false, tdsOn: false });
  if (!silent) showToast(FORM_CLEARED, 2500, 'success');
  return true;
}

async function save() {
  try {
    const ans = await api('pi', 'save', body());
    if (ans && ans.saved) {
      st.editingId = ans.bill.id;
      if (!$('register').hidden) drawRegister();
      return true;
    }
  } catch (err) {
    if (!(err && err.name === 'ApiError')) reportFailure('pi/save', err);
  }
  return false;
}

async function postBill() {
  if (!$('supName').value.trim()) return showToast('Fill supplier name first', 3000, 'warn');
  // The books take the bill as saved: save first, then post what was stored.
  if (!(await save())) return;
  try {
    await api('pi', 'post', { id: st.editingId });
    if (!$('register').hidden) drawRegister();
  } catch (err) {
    if (!(err && err.name === 'ApiError')) reportFailure('pi/post', err);
  }
}

// piRecordPayment / piMarkPayment: the server checks the form (or the saved bill) and answers the dialog
// with the amount to pay; the payment is posted against the saved bill.
async function payDialog(req) {
  let d;
  try {
    d = await api('pi', 'pay-dialog', req);
  } catch (err) {
    if (!(err && err.name === 'ApiError')) reportFailure('pi/pay-dialog', err);
    return;
  }
  if (!d) return;
  const dlg = el('div', { class: 'modal-overlay pi-pay', id: 'pi-pay-dialog' });
  const amount = el('input', { id: 'pi-pay-amount', inputmode: 'decimal', value: d.amount });
  const date = el('input', { id: 'pi-pay-date', type: 'date', value: d.date });
  const mode = select('pi-pay-mode', d.modes, d.modes[0]);
  const bank = select('pi-pay-bank', d.banks.length ? d.banks : ['Bank Account']);
  const ref = el('input', { id: 'pi-pay-ref', value: d.ref });
  const bankField = el('label', { class: 'pi-field' }, el('span', { text: 'Paid from bank' }), bank);
  mode.addEventListener('change', () => { bankField.hidden = mode.value === 'Cash'; });
  const close = () => dlg.remove();
  const labelled = (text, input) => el('label', { class: 'pi-field' }, el('span', { text }), input);
  dlg.append(el('div', { class: 'modal-box' },
    el('h3', { text: d.title }),
    el('p', { class: 'pi-pay-heading', text: d.heading }),
    el('p', { class: 'pi-pay-state', text: `Paid ${d.paidText} · Balance ${d.balanceText}` }),
    labelled('Amount', amount), labelled('Date', date), labelled('Mode', mode), bankField, labelled('Reference', ref),
    el('div', { class: 'pi-actions' },
      el('button', { class: 'btn btn-primary', id: 'pi-pay-submit', text: '💰 Record Payment', onclick: async () => {
        try {
          const ans = await api('pi', 'pay', { id: d.id, amount: amount.value, date: date.value, mode: mode.value,
            bank: mode.value === 'Cash' ? '' : bank.value, ref: ref.value });
          if (ans && ans.done) {
            close();
            if (!$('register').hidden) drawRegister();
          }
        } catch (err) {
          if (!(err && err.name === 'ApiError')) reportFailure('pi/pay', err);
        }
      } }),
      el('button', { class: 'btn', text: 'Cancel', onclick: close }))));
  document.body.append(dlg);
}

// piProcessUpload: the server sends the file to the AI provider and answers the form's fields; the form is
// filled for the user to check, never saved.
function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

async function processUpload(file) {
  const step = el('div', { class: 'pi-scan-step', id: 'pi-scan-step', text: `Reading ${file.name}...` });
  const overlay = el('div', { class: 'modal-overlay pi-scan', id: 'pi-scan-overlay' },
    el('div', { class: 'modal-box' }, el('h3', { text: 'Reading Invoice with AI...' }),
      el('p', { text: 'Takes 15–30 seconds. Please wait.' }), step));
  document.body.append(overlay);
  try {
    const dataBase64 = await readAsBase64(file);
    step.textContent = 'Sending to AI (please wait ~20s)...';
    const ans = await api('pi', 'scan', { fileName: file.name, mediaType: file.type, dataBase64 });
    if (!ans) return;
    step.textContent = `Got response (HTTP ${ans.status})...`;
    step.textContent = 'Parsing AI response...';
    step.textContent = 'Filling form...';
    const cur = body();
    const f = ans.fields || {};
    const merged = { ...cur, ...f, rows: Array.isArray(f.rows) && f.rows.length ? f.rows : cur.rows };
    fill({ ...merged, rcmOn: cur.rcmOn, rcmCat: cur.rcmCat, rcmRate: cur.rcmRate, tdsOn: cur.tdsOn,
      tdsSection: cur.tdsSection, tdsRate: cur.tdsRate, tdsTransporterDecl: cur.tdsTransporterDecl });
  } catch (err) {
    if (!(err && err.name === 'ApiError')) reportFailure('pi/scan', err);
  } finally {
    overlay.remove();
  }
}

async function printBill(id) {
  if (!id) return showToast('Save the bill first', 3000, 'warn');
  try {
    const ans = await api('pi', 'print', { id });
    if (ans) await openPrintWindow({ title: ans.title, markup: ans.html, mode: 'print' });
  } catch (err) {
    if (!(err && err.name === 'ApiError')) reportFailure('pi/print', err);
  }
}

async function openBill(id) {
  const ans = await api('pi', 'load', { id });
  if (!ans) return;
  st.editingId = ans.editingId;
  fill(ans.bill);
}

async function gtaHelper() {
  const g = st.choices.gta;
  const dlg = el('div', { class: 'modal-overlay pi-gta', id: 'pi-gta-dialog' });
  const box = el('div', { class: 'modal-box' }, el('h3', { text: g.title }), el('p', { text: g.intro }));
  const answers = g.questions.map((q, i) => {
    const s = select('pi-gta-q' + (i + 1), [{ value: 'no', label: 'No' }, { value: 'yes', label: 'Yes' }], 'no');
    box.append(el('label', { class: 'pi-field' }, el('span', { text: `${i + 1}. ${q}` }), s));
    return s;
  });
  const verdict = el('div', { class: 'pi-gta-verdict' });
  const close = () => dlg.remove();
  box.append(verdict, el('div', { class: 'pi-actions' },
    el('button', { class: 'btn btn-primary', id: 'pi-gta-apply', text: 'Apply', onclick: async () => {
      const [a, b, c] = answers.map((s) => s.value === 'yes');
      const ans = await api('pi', 'gta', { consignmentNote: a, specifiedRecipient: b, forwardChargeOpted: c });
      verdict.textContent = ans.verdict;
      $('rcmOn').checked = ans.rcmOn;
      if (ans.rcmOn) {
        $('rcmCat').value = ans.rcmCat;
        $('rcmRate').value = ans.rcmRate;
      }
      recalc();
    } }),
    el('button', { class: 'btn', text: 'Close', onclick: close })));
  dlg.append(box);
  document.body.append(dlg);
}

// ---- the register ------------------------------------------------------------------------------------

async function showHistory() {
  const reg = $('register');
  reg.hidden = false;
  if (!reg.dataset.built) {
    reg.dataset.built = '1';
    const q = el('input', { id: 'pi-reg-q', placeholder: 'Search bill no, supplier, GSTIN' });
    q.addEventListener('input', () => drawRegister());
    const year = el('input', { id: 'pi-reg-year', placeholder: 'Year (2026 or 2025-26)', size: 12 });
    year.addEventListener('change', () => drawRegister());
    reg.append(el('h3', { text: '📂 Purchase Invoices' }),
      el('div', { class: 'pi-reg-bar' }, q, year,
        el('button', { class: 'btn btn-sm', text: '⬇️ CSV', onclick: () => download('GET', 'pi/csv', null, 'Purchase_Bills.csv') }),
        el('button', { class: 'btn btn-sm', text: '⬇️ Excel', onclick: () => download('GET', 'pi/workbook', null, 'Purchase_Bills.xlsx') }),
        el('button', { class: 'btn btn-sm', text: '📒 Post all to Accounts', onclick: async () => {
          await api('acc', 'post-all-purchase', {});
          drawRegister();
        } })),
      el('div', { id: 'pi-reg-table' }));
  }
  await drawRegister();
}

async function drawRegister() {
  const holder = $('reg-table');
  let ans;
  try {
    ans = await api('pi', 'list', { q: $('reg-q').value, year: $('reg-year').value.trim() }, { channel: 'pi-list' });
  } catch (err) {
    if (!(err && err.name === 'ApiError')) _kovaSwallowed('pi/list', err);
    return;
  }
  if (!ans) return;
  holder.textContent = '';
  if (!ans.bills.length) {
    holder.append(el('div', { class: 'pi-empty', text: ans.empty || 'No purchase invoices yet.' }));
    return;
  }
  const tbody = el('tbody');
  for (const b of ans.bills) {
    const status = el('td', {}, el('div', { class: 'pi-pay-status', text: b.status }),
      b.paymentStatus === 'partial' ? el('div', { class: 'pi-balance', text: `Balance ${b.balanceText}` }) : null,
      el('div', { class: b.inBooks ? 'pi-in-books' : 'pi-not-in-books', text: b.booksText, title: b.booksHint || '' }));
    tbody.append(el('tr', { 'data-id': b.id },
      el('td', { text: b.billNo }), el('td', { text: b.dateText }), el('td', { text: b.supName }),
      el('td', { class: 'n', text: b.grand }), status,
      el('td', {},
        el('button', { class: 'btn btn-sm pi-open', text: '📂 Open', onclick: () => openBill(b.id) }),
        el('button', { class: 'btn btn-sm pi-pdf', text: '📄 PDF', onclick: async () => {
          await openBill(b.id);
          setTimeout(() => printBill(b.id), 450);
        } }),
        el('button', { class: 'btn btn-sm pi-mark-pay', text: '💰 Pay', onclick: () => payDialog({ id: b.id, from: 'mark' }) }),
        el('button', { class: 'btn btn-sm pi-del', text: '🗑️ Del', onclick: async () => {
          try {
            const r = await api('pi', 'delete', { id: b.id });
            if (r && (r.done || (r.repeated && r.repeated.done))) {
              if (st.editingId === b.id) st.editingId = '';
            }
          } catch (err) {
            if (!(err && err.name === 'ApiError')) reportFailure('pi/delete', err);
          }
          drawRegister();
        } }))));
  }
  holder.append(el('table', { class: 'pi-reg' },
    el('thead', {}, el('tr', {}, ...['Bill No', 'Date', 'Supplier', 'Amount', 'Status', 'Actions'].map((t) => el('th', { text: t })))),
    tbody));
}

// ---- the hand-over from a purchase order -------------------------------------------------------------

async function takeDraft() {
  let draft = null;
  try {
    const raw = sessionStorage.getItem(DRAFT_KEY);
    if (!raw) return false;
    sessionStorage.removeItem(DRAFT_KEY);
    draft = JSON.parse(raw);
  } catch (err) {
    _kovaSwallowed('pi/draft', err);
    return false;
  }
  if (!draft || typeof draft !== 'object') return false;
  await newBill(true);
  const cur = body();
  const rows = Array.isArray(draft.rows) && draft.rows.length
    ? draft.rows.map((r) => ({ desc: str(r.desc), hsn: str(r.hsn), qty: str(r.qty), unit: str(r.unit), rate: str(r.rate), gst: str(r.gst) }))
    : cur.rows;
  const merged = { ...cur, rows };
  for (const k of ['billNo', 'billDate', 'supName', 'supGstin', 'supAddr', 'supCity', 'supState', 'poRef', 'notes', 'itemType'])
    if (str(draft[k]).trim() !== '') merged[k] = str(draft[k]);
  fill(merged);
  return true;
}

export async function init(container) {
  st.root = container;
  linkStylesheet('pi-bill-css', '/platform/purchases/bill.css');
  const ans = await api('pi', 'new', {});
  st.choices = ans;
  build();
  fill(ans.bill);
  await takeDraft();
}

onNavEnter((page) => {
  if (page === PAGE && st.root && st.choices) takeDraft().catch((err) => _kovaSwallowed('pi/draft', err));
});
