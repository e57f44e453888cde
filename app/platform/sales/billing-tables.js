// Fixed lists of the billing form's pickers. State tables, places of supply, the intra/inter decision
// and every amount text come from the server.

export const UNITS = ['Nos', 'Pcs', 'Kgs', 'Ltr', 'Mtr', 'Hrs', 'Days', 'Box', 'Set', 'Pair', 'Months'];
// Every notified rate: the usual slabs, the special ones (0.1, 0.25, 1, 1.5, 3, 6, 7.5) and 40.
export const LINE_RATES = [0, 0.1, 0.25, 1, 1.5, 3, 5, 6, 7.5, 12, 18, 28, 40];
export const CHARGE_RATES = ['auto', '0', '5', '12', '18', '28'];
export const CURRENCIES = ['INR', 'USD', 'EUR', 'GBP', 'AED', 'SGD'];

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

// Labels of the consumer sale's intra/inter choice; the server decides which one a chosen place takes.
export const B2C_INTRA = 'Intra-state (CGST+SGST)';
export const B2C_INTER = 'Inter-state (IGST)';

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
