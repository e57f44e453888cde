// The billing form's state and its two mappings: form -> the body the invoice actions read (the saved
// record's own field names), and a saved record -> form. Text fields hold exactly what was typed.
import { tdsSection } from './billing-tables.js';

export const SELLER_KEYS = ['sellerGstin', 'sellerName', 'sellerAddr', 'sellerCity', 'sellerPin', 'sellerState', 'sellerPhone', 'sellerEmail'];
export const BUYER_KEYS = ['buyerGstin', 'buyerName', 'buyerAddr', 'buyerCity', 'buyerPin', 'buyerState', 'buyerPhone'];
export const SHIP_KEYS = ['shipName', 'shipAddr', 'shipCity', 'shipPin', 'shipGstin'];
export const BANK_KEYS = ['bank', 'acc', 'ifsc', 'upi'];
const TEXT_KEYS = [
  'invNo', 'invDate', 'invDue', 'payTerms', 'refNo', 'ewayBill', 'vehicleNo', 'posDisplay',
  ...SELLER_KEYS, ...BUYER_KEYS, ...SHIP_KEYS, ...BANK_KEYS, 'terms', 'notes',
  'discount', 'discType', 'freight', 'freightGst', 'loadunload', 'loadunloadGst', 'reimb',
];

let uidSeq = 0;
export function newRow(lut = false) {
  uidSeq += 1;
  return { uid: 'r' + uidSeq, desc: '', subDesc: '', hsn: '', qty: '1', unit: 'Nos', rate: '0', gst: lut ? '0' : '18', amt: '', qr: false };
}

export function emptyForm() {
  const f = {
    editingId: '',
    itemType: 'goods',
    isExport: false,
    exportPay: 'WOPAY',
    supplyType: '',
    currency: 'INR',
    exchangeRate: '',
    b2c: false,
    b2cPos: '',
    b2cIntra: true,
    b2cPending: false, // a place was just chosen: the server decides the intra/inter choice
    shipSame: true,
    chargesOpen: false,
    tdsOn: false,
    tds: { type: 'tds', key: '', rate: '', base: '', liable: null },
    rows: [],
  };
  for (const k of TEXT_KEYS) f[k] = '';
  Object.assign(f, {
    payTerms: '30', discount: '0', discType: 'flat', freight: '0', freightGst: 'auto', loadunload: '0',
    loadunloadGst: 'auto', reimb: '0',
  });
  return f;
}

function rowBody(row, itemType) {
  const out = { desc: row.desc, subDesc: row.subDesc, hsn: row.hsn, unit: row.unit, gst: row.gst };
  if (itemType === 'services' && !row.qr) {
    out.amt = row.amt;
    out.qr = false;
  } else {
    out.qty = row.qty;
    out.rate = row.rate;
    if (itemType === 'services') out.qr = true;
  }
  return out;
}

// The invoice actions' body: the record's field names, text as typed. `id` is the saved invoice the
// form edits ("" for a new one).
export function formToBody(f, id = f.editingId) {
  const body = { id };
  for (const k of TEXT_KEYS) body[k] = f[k];
  body.itemType = f.itemType;
  body.isExport = f.isExport;
  body.exportPay = f.exportPay;
  body.supplyType = f.isExport ? '' : f.supplyType;
  body.currency = f.isExport ? f.currency : 'INR';
  body.exchangeRate = f.isExport ? f.exchangeRate : '';
  body.b2c = f.b2c;
  body.b2cIntra = f.b2cIntra;
  body.b2cPos = f.b2cPos;
  if (f.b2cPending) body.b2cPosChosen = true;
  body.shipSame = f.shipSame;
  if (f.itemType === 'services') {
    body.ewayBill = '';
    body.vehicleNo = '';
  }
  body.rows = f.rows.map((r) => rowBody(r, f.itemType));
  if (f.tdsOn) {
    const sec = tdsSection(f.tds.key);
    body.tds = {
      key: f.tds.key,
      label: sec ? sec.label : f.tds.key,
      type: f.tds.type,
      traces: sec ? sec.traces : '',
      rate: f.tds.rate,
      base: f.tds.base,
    };
    if (f.tds.liable !== null) body.tds.q194Liable = f.tds.liable;
  } else {
    body.tds = null;
  }
  return body;
}

function text(v) {
  if (v === null || v === undefined) return '';
  return String(v);
}

// A saved record (as the open action answers it, with the place of supply it restores) in the form's shape.
export function recordToForm(rec, editingId = '', b2cPos = '') {
  const f = emptyForm();
  for (const k of TEXT_KEYS) if (rec[k] !== undefined && rec[k] !== null) f[k] = text(rec[k]);
  f.editingId = editingId;
  f.itemType = rec.itemType === 'services' ? 'services' : 'goods';
  f.isExport = rec.isExport === true;
  f.exportPay = rec.exportPay === 'WPAY' ? 'WPAY' : 'WOPAY';
  f.supplyType = !f.isExport && ['sez_wpay', 'sez_wopay', 'deemed'].includes(rec.supplyType) ? rec.supplyType : '';
  f.currency = f.isExport && rec.currency ? String(rec.currency).toUpperCase() : 'INR';
  f.exchangeRate = f.isExport && Number(rec.exchangeRate) > 0 ? text(rec.exchangeRate) : '';
  f.b2c = rec.b2c === true;
  f.b2cIntra = rec.b2cIntra !== false;
  f.b2cPos = f.b2c ? String(b2cPos || '') : '';
  f.shipSame = rec.shipSame !== false;
  for (const k of ['discount', 'freight', 'loadunload', 'reimb']) if (f[k] === '') f[k] = '0';
  if (f.discType !== 'pct') f.discType = 'flat';
  if (!f.freightGst) f.freightGst = 'auto';
  if (!f.loadunloadGst) f.loadunloadGst = 'auto';
  const t = rec.tds && typeof rec.tds === 'object' ? rec.tds : null;
  if (t && Number(t.amt) > 0) {
    f.tdsOn = true;
    f.tds = { type: t.type === 'tcs' ? 'tcs' : 'tds', key: text(t.key), rate: text(t.rate), base: '', liable: null };
  }
  const rows = Array.isArray(rec.rows) ? rec.rows : [];
  f.rows = rows
    .filter((r) => r && typeof r === 'object')
    .map((r) => {
      const row = newRow();
      row.desc = text(r.desc);
      row.subDesc = Array.isArray(r.subDesc) ? r.subDesc.filter((s) => s).join('\n') : text(r.subDesc);
      row.hsn = text(r.hsn);
      row.unit = r.unit ? text(r.unit) : 'Nos';
      row.gst = r.gst === undefined || r.gst === null || r.gst === '' ? '18' : text(r.gst);
      row.qr = r.qr === true;
      if (f.itemType === 'services' && !row.qr) {
        row.amt = text(r.amt ?? r.rate ?? '');
        row.qty = '1';
        row.rate = row.amt;
      } else {
        row.qty = r.qty === undefined || r.qty === null ? '1' : text(r.qty);
        row.rate = text(r.rate ?? 0);
        row.amt = '';
      }
      return row;
    });
  return f;
}

// ---- dates, local calendar ----------------------------------------------------------------------

function pad(n) {
  return String(n).padStart(2, '0');
}

export function isoDate(d) {
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
}

export function todayIso() {
  return isoDate(new Date());
}

export function addDays(iso, n) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso ?? '').trim());
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getMonth() !== Number(m[2]) - 1) return null;
  d.setDate(d.getDate() + n);
  return isoDate(d);
}

// invInit replaces the number only when it looks automatic.
export function numberLooksAutomatic(current, prefix) {
  const v = String(current ?? '').trim();
  if (v === '') return true;
  if (v.startsWith('INV-')) return true;
  if (prefix && v.toUpperCase().startsWith(String(prefix).toUpperCase() + '-')) return true;
  return /^[A-Za-z]+-?\d+$/.test(v);
}

export function fallbackNumber() {
  return 'INV-' + String(Date.now()).slice(-6);
}

// The GSTIN field keeps upper-case letters and digits only.
export function cleanGstin(v) {
  return String(v ?? '').toUpperCase().replace(/[^A-Z0-9]/g, '');
}
