// Fixed lists of the billing form: choices offered in its pickers and the small state tables its
// reactions need while the user types (the figures themselves always come from the server).

export const UNITS = ['Nos', 'Pcs', 'Kgs', 'Ltr', 'Mtr', 'Hrs', 'Days', 'Box', 'Set', 'Pair', 'Months'];
export const LINE_RATES = [0, 5, 12, 18, 28];
export const CHARGE_RATES = ['auto', '0', '5', '12', '18', '28'];
export const CURRENCIES = ['INR', 'USD', 'EUR', 'GBP', 'AED', 'SGD'];
const SYMBOLS = { INR: '₹', USD: '$', EUR: '€', GBP: '£', AED: 'AED ', SGD: 'S$' };

export const PAY_TERMS = [
  ['', 'None'],
  ['0', 'Due on receipt'],
  ['7', 'Net 7'],
  ['15', 'Net 15'],
  ['30', 'Net 30'],
  ['45', 'Net 45'],
  ['60', 'Net 60'],
  ['90', 'Net 90'],
  ['custom', 'Custom'],
];

export const B2C_INTRA = 'Intra-state (CGST+SGST)';
export const B2C_INTER = 'Inter-state (IGST)';

// Places of supply offered for a consumer sale.
export const B2C_POS = [
  'Andaman and Nicobar Islands', 'Andhra Pradesh', 'Arunachal Pradesh', 'Assam', 'Bihar', 'Chandigarh',
  'Chhattisgarh', 'Dadra and Nagar Haveli and Daman and Diu', 'Delhi', 'Goa', 'Gujarat', 'Haryana',
  'Himachal Pradesh', 'Jammu and Kashmir', 'Jharkhand', 'Karnataka', 'Kerala', 'Ladakh', 'Lakshadweep',
  'Madhya Pradesh', 'Maharashtra', 'Manipur', 'Meghalaya', 'Mizoram', 'Nagaland', 'Odisha', 'Puducherry',
  'Punjab', 'Rajasthan', 'Sikkim', 'Tamil Nadu', 'Telangana', 'Tripura', 'Uttar Pradesh', 'Uttarakhand',
  'West Bengal',
];

// State name -> code: the name lower-cased with everything but a-z removed, matched whole.
const STATE_ALIASES = {
  '01': ['jammukashmir', 'jammuandkashmir'],
  '02': ['himachalpradesh'],
  '03': ['punjab'],
  '04': ['chandigarh'],
  '05': ['uttarakhand', 'uttaranchal'],
  '06': ['haryana'],
  '07': ['delhi'],
  '08': ['rajasthan'],
  '09': ['uttarpradesh'],
  10: ['bihar'],
  11: ['sikkim'],
  12: ['arunachalpradesh'],
  13: ['nagaland'],
  14: ['manipur'],
  15: ['mizoram'],
  16: ['tripura'],
  17: ['meghalaya'],
  18: ['assam'],
  19: ['westbengal'],
  20: ['jharkhand'],
  21: ['odisha', 'orissa'],
  22: ['chhattisgarh', 'chattisgarh'],
  23: ['madhyapradesh'],
  24: ['gujarat'],
  25: ['damandiu', 'damananddiu'],
  26: ['dadranagarhaveli', 'dadraandnagarhaveli', 'dadraandnagarhavelianddamananddiu'],
  27: ['maharashtra'],
  29: ['karnataka'],
  30: ['goa'],
  31: ['lakshadweep'],
  32: ['kerala'],
  33: ['tamilnadu'],
  34: ['puducherry', 'pondicherry'],
  35: ['andaman', 'andamannicobar', 'andamanandnicobarislands'],
  36: ['telangana'],
  37: ['andhrapradesh'],
  38: ['ladakh'],
};
const CODE_BY_NAME = new Map();
for (const [code, names] of Object.entries(STATE_ALIASES)) for (const n of names) CODE_BY_NAME.set(n, code);

export function gstCode(name) {
  const key = String(name ?? '').toLowerCase().replace(/[^a-z]/g, '');
  return CODE_BY_NAME.get(key) || '';
}

// The buyer state written when the buyer GSTIN changes (this table differs from the validator's on
// purpose: no 25, 28, 38, 97, 99 and its own short names for 26 and 35).
const BUYER_STATE_BY_CODE = {
  '01': 'Jammu & Kashmir', '02': 'Himachal Pradesh', '03': 'Punjab', '04': 'Chandigarh', '05': 'Uttarakhand',
  '06': 'Haryana', '07': 'Delhi', '08': 'Rajasthan', '09': 'Uttar Pradesh', 10: 'Bihar', 11: 'Sikkim',
  12: 'Arunachal Pradesh', 13: 'Nagaland', 14: 'Manipur', 15: 'Mizoram', 16: 'Tripura', 17: 'Meghalaya',
  18: 'Assam', 19: 'West Bengal', 20: 'Jharkhand', 21: 'Odisha', 22: 'Chhattisgarh', 23: 'Madhya Pradesh',
  24: 'Gujarat', 26: 'Dadra & NH', 27: 'Maharashtra', 29: 'Karnataka', 30: 'Goa', 31: 'Lakshadweep',
  32: 'Kerala', 33: 'Tamil Nadu', 34: 'Puducherry', 35: 'A&N Islands', 36: 'Telangana', 37: 'Andhra Pradesh',
};

// invAutoSetBuyerState: the new buyer state for a changed buyer GSTIN; undefined leaves it alone.
export function autoBuyerState(gstin, b2c) {
  const g = String(gstin ?? '').trim();
  if (g.length < 2) return b2c ? undefined : '';
  return BUYER_STATE_BY_CODE[g.slice(0, 2)];
}

// The state a failed GSTIN lookup falls back on: six codes only, any other code gives no state.
const FETCH_FALLBACK_STATES = {
  33: 'Tamil Nadu', 27: 'Maharashtra', 29: 'Karnataka', '07': 'Delhi', '09': 'Uttar Pradesh', 19: 'West Bengal',
};
export function fetchFallbackState(gstin) {
  return FETCH_FALLBACK_STATES[String(gstin ?? '').slice(0, 2)] || '';
}

// invSetPOS: the intra/inter choice for a consumer sale's place of supply; `current` when either
// side's code is unknown.
export function b2cIntraFor(pos, sellerState, profileState, profileGstin, current) {
  const home = gstCode(sellerState) || gstCode(profileState) || String(profileGstin ?? '').trim().slice(0, 2);
  const chosen = gstCode(pos);
  if (!home || !chosen) return current;
  return home === chosen;
}

// The withholding sections the invoice offers, in the section database's order.
export const TDS_SECTIONS = [
  {
    key: '194C-oth', label: '194C / Sec.393 – Contractors (Others)', rate: 2, type: 'tds', category: 'services',
    traces: 'Form 140 (was 26Q) | Quarterly return | Challan 281',
  },
  {
    key: '194Q', label: '194Q / Sec.393 – Purchase of Goods (>₹50L)', rate: 0.1, type: 'tds', category: 'goods',
    traces: 'Form 140 (was 26Q) | Quarterly return | Challan 281',
  },
  {
    key: '206C-1H', label: '206C(1H) / Sec.394 – Sale of Goods (>₹50L turnover)', rate: 0.1, type: 'tcs', category: 'goods',
    traces: 'Form 143 (was 27EQ) | Quarterly return | Challan 281 | TCS Certificate 131',
  },
];

// 206C(1H) collection was withdrawn from 1 April 2025; older invoices keep it.
export function tdsSectionsFor(type, invDate, today) {
  const date = invDate || today;
  return TDS_SECTIONS.filter((s) => s.type === type && !(s.key === '206C-1H' && date >= '2025-04-01'));
}

export function defaultTdsSection(type, itemType, invDate, today) {
  const listed = new Set(tdsSectionsFor(type, invDate, today).map((s) => s.key));
  let key = '';
  if (itemType === 'services') key = type === 'tds' ? '194C-oth' : '';
  else key = type === 'tcs' ? '206C-1H' : '194Q';
  return listed.has(key) ? key : '';
}

export function tdsSection(key) {
  return TDS_SECTIONS.find((s) => s.key === key) || null;
}

// Money as the totals show it: the currency's symbol, Indian digit grouping, two decimals, rounded
// half up to paise; negative amounts as "-₹1,000.00".
export function symbolOf(currency) {
  const c = String(currency || 'INR').toUpperCase();
  return SYMBOLS[c] ?? c + ' ';
}

export function money(x, currency = 'INR') {
  const n = Number(x);
  const v = Number.isFinite(n) ? Math.round(n * 100) / 100 : 0;
  const [int, dec] = Math.abs(v).toFixed(2).split('.');
  let grouped = int;
  if (int.length > 3) {
    const head = int.slice(0, -3).replace(/\B(?=(\d{2})+(?!\d))/g, ',');
    grouped = head + ',' + int.slice(-3);
  }
  return (v < 0 ? '-' : '') + symbolOf(currency) + grouped + '.' + dec;
}

// A typed amount read the way the server reads it: blank is empty, anything that is not a number is 0.
export function num(text) {
  const s = String(text ?? '').trim();
  if (s === '') return 0;
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return 0;
  const n = Number(s);
  return Number.isFinite(n) ? n : 0;
}
