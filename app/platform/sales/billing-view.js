// The billing page's markup: the invoice form, its totals and the preview. Pure rendering of the
// form state `s`, the last calculation `r` and the page's view state `v`; every change goes through
// the actions `a`.
import { h } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import {
  B2C_INTER, B2C_INTRA, CHARGE_RATES, CURRENCIES, LINE_RATES, PAY_TERMS, UNITS, tdsSection, tdsSectionsFor,
} from './billing-tables.js';

// Supplies the returns treat apart from a regular sale (exports have their own switch).
const SUPPLY_TYPES = [
  ['', 'Regular'],
  ['sez_wpay', 'SEZ — with payment of IGST'],
  ['sez_wopay', 'SEZ — without payment (LUT)'],
  ['deemed', 'Deemed export'],
];

const html = htm.bind(h);

const value = (e) => e.currentTarget.value;

// Messages of the calculation shown beside a field; the rest go under the totals.
const GSTIN_FIELDS = new Set(['sellerGstin', 'buyerGstin', 'shipGstin']);
const FIELD_MESSAGES = new Set(['invNo', 'invDate', 'invDue', 'discount', 'freight', 'freightGst', 'loadunload', 'loadunloadGst', 'reimb', 'exchangeRate']);

function messagesFor(r, field) {
  return r && Array.isArray(r.messages) ? r.messages.filter((m) => m.field === field) : [];
}

function Marks({ list }) {
  if (!list || !list.length) return null;
  return list.map((m, i) => html`<div key=${i} class=${'bl-mark bl-mark-' + (m.level || 'info')} role="note">${m.text}</div>`);
}

function Field({ id, label, val, onInput, onBlur, type = 'text', wide, placeholder, readOnly, inputmode, marks, extra, required }) {
  return html`
    <div class=${'bl-field' + (wide ? ' bl-wide' : '')}>
      <label class=${'bl-label' + (required ? ' bl-required' : '')} for=${id}>${label}</label>
      <div class="bl-inline">
        <input id=${id} type=${type} class="bl-input" value=${val ?? ''} autocomplete="off" placeholder=${placeholder}
               readOnly=${readOnly} inputmode=${inputmode} onInput=${onInput} onBlur=${onBlur} />
        ${extra}
      </div>
      <${Marks} list=${marks} />
    </div>
  `;
}

function Select({ id, label, val, onChange, options, wide }) {
  return html`
    <div class=${'bl-field' + (wide ? ' bl-wide' : '')}>
      <label class="bl-label" for=${id}>${label}</label>
      <select id=${id} class="bl-input" value=${val} onChange=${onChange}>
        ${options.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}
      </select>
    </div>
  `;
}

function Check({ id, label, checked, onChange }) {
  return html`
    <label class="bl-check" for=${id}>
      <input id=${id} type="checkbox" checked=${checked} onChange=${onChange} />
      <span>${label}</span>
    </label>
  `;
}

function Card({ title, children, cls }) {
  return html`<section class=${'bl-card' + (cls ? ' ' + cls : '')}><h2 class="bl-card-title">${title}</h2>${children}</section>`;
}

function gstinMark(v, key) {
  const m = v.marks[key];
  return m && m.text ? [{ level: m.valid ? 'ok' : 'warn', text: m.text }] : [];
}

// ---- blocks ---------------------------------------------------------------------------------------

function EditBanner({ v, a }) {
  const b = v.banner;
  if (!b) return null;
  return html`
    <div class=${'bl-edit-banner bl-edit-' + b.state} role="status">
      <div class="bl-edit-top">
        <strong class="bl-edit-title">${b.title}</strong>
        <span class="bl-edit-actions">
          <button type="button" class="btn btn-primary" disabled=${v.saving} onClick=${a.save}>${b.saveLabel}</button>
          <button type="button" class="btn" onClick=${a.resetAsk}>${b.cancelLabel}</button>
        </span>
      </div>
      <div class="bl-edit-state">${b.stateText}</div>
    </div>
  `;
}

function Toolbar({ v, a }) {
  return html`
    <div class="bl-toolbar">
      <button type="button" id="bl-save" class="btn btn-primary" disabled=${v.saving} onClick=${a.save}>
        ${v.saving ? '⏳ Saving...' : '💾 Save Invoice'}
      </button>
      <button type="button" id="bl-new" class="btn" onClick=${a.resetAsk}>🔄 New Invoice</button>
      <span class="bl-open">
        <input id="open-invno" class="bl-input" list="open-invno-list" placeholder="Invoice number" autocomplete="off"
               value=${v.openNo} onInput=${(e) => a.setOpenNo(value(e))}
               onKeyDown=${(e) => e.key === 'Enter' && (e.preventDefault(), a.openTyped())} />
        <datalist id="open-invno-list">
          ${v.saved.map((i) => html`<option key=${i.id} value=${i.invNo}>${[i.buyerName, i.grand].filter(Boolean).join(' · ')}</option>`)}
        </datalist>
        <button type="button" id="bl-open" class="btn" onClick=${a.openTyped}>📂 Open</button>
      </span>
      <button type="button" id="bl-post" class="btn" onClick=${a.postSaved}>📒 Post to Accounts</button>
      <button type="button" id="bl-wa" class="btn" onClick=${a.waShare}>🟢 WhatsApp</button>
      <button type="button" id="bl-history" class="btn"
              onClick=${() => import('/platform/sales/history.js').then((m) => m.invShowHistory())}>📂 History</button>
      <span class="bl-files">
        <button type="button" id="bl-excel" class="btn" onClick=${a.workbook}>📊 Excel</button>
        <button type="button" id="bl-csv-template" class="btn" onClick=${a.csvTemplate}>⬇ CSV Template</button>
        <button type="button" id="bl-csv-import" class="btn" onClick=${a.csvPick}>⬆ Import CSV</button>
        <input id="bl-csv-file" type="file" accept=".csv,text/csv" hidden onChange=${a.csvImport} />
      </span>
    </div>
  `;
}

function Details({ s, r, v, a }) {
  const services = s.itemType === 'services';
  return html`
    <${Card} title="🧾 Invoice Details">
      <div class="bl-type" role="radiogroup" aria-label="Invoice kind">
        <label class=${'bl-seg' + (!services ? ' on' : '')}>
          <input type="radio" id="inv-type-goods" name="inv-type" checked=${!services} onChange=${() => a.setType('goods')} /> Goods
        </label>
        <label class=${'bl-seg' + (services ? ' on' : '')}>
          <input type="radio" id="inv-type-services" name="inv-type" checked=${services} onChange=${() => a.setType('services')} /> Services
        </label>
      </div>
      <div class="bl-grid">
        ${v.regs
          ? html`<${Select} id="inv-reg" label="Supplying GST Registration" val=${v.regId}
                            options=${v.regs.options.map((o) => [o.id, o.label + (o.principal ? ' (principal)' : '')])}
                            onChange=${(e) => a.selectReg(value(e))} />`
          : null}
        <${Field} id="inv-no" label="Invoice No" val=${s.invNo} onInput=${(e) => a.set('invNo', value(e))} marks=${messagesFor(r, 'invNo')} />
        <${Field} id="inv-date" label="Invoice Date" type="date" val=${s.invDate} onInput=${(e) => a.setDate(value(e))} marks=${messagesFor(r, 'invDate')} />
        <${Select} id="inv-payterms" label="Payment Terms" val=${s.payTerms} options=${PAY_TERMS} onChange=${(e) => a.setTerms(value(e))} />
        <${Field} id="inv-due" label="Due Date" type="date" val=${s.invDue} onInput=${(e) => a.set('invDue', value(e))} marks=${messagesFor(r, 'invDue')} />
        <${Field} id="inv-pos" label="Place of Supply" val=${s.posDisplay} onInput=${(e) => a.set('posDisplay', value(e))} />
        <${Field} id="inv-ref" label="PO / Reference No" val=${s.refNo} onInput=${(e) => a.set('refNo', value(e))} />
        ${services
          ? null
          : html`
            <${Field} id="inv-ewb" label="E-Way Bill No" val=${s.ewayBill} onInput=${(e) => a.set('ewayBill', value(e))} />
            <${Field} id="inv-vehicle" label="Vehicle No" val=${s.vehicleNo} onInput=${(e) => a.set('vehicleNo', value(e))} />`}
      </div>
      <div class="bl-flags">
        <${Check} id="inv-b2c" label="B2C" checked=${s.b2c} onChange=${(e) => a.setB2c(e.currentTarget.checked)} />
        <${Check} id="inv-export" label="🌐 Export" checked=${s.isExport} onChange=${(e) => a.setExport(e.currentTarget.checked)} />
        ${s.isExport
          ? null
          : html`
            <label class="bl-inline" for="inv-supplytype">Supply Type
              <select id="inv-supplytype" class="bl-input bl-inline-select" value=${s.supplyType}
                      onChange=${(e) => a.setSupplyType(value(e))}>
                ${SUPPLY_TYPES.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}
              </select>
            </label>`}
      </div>
      ${s.b2c
        ? html`
          <div class="bl-grid bl-sub" id="bl-b2c-block">
            <${Select} id="inv-b2c-pos" label="Place of Supply" val=${s.b2cPos}
                       options=${[['', '-- Select State --'], ...v.b2cPlaces.map((n) => [n, n])]} onChange=${(e) => a.setB2cPos(value(e))} />
            <${Select} id="inv-b2c-choice" label="Supply" val=${s.b2cIntra ? 'intra' : 'inter'}
                       options=${[['intra', B2C_INTRA], ['inter', B2C_INTER]]} onChange=${(e) => a.setB2cChoice(value(e) === 'intra')} />
          </div>`
        : null}
      ${s.isExport
        ? html`
          <div class="bl-grid bl-sub" id="bl-export-block">
            <${Select} id="inv-exportpay" label="Tax Mode" val=${s.exportPay}
                       options=${[['WOPAY', 'Under LUT — no IGST'], ['WPAY', 'With IGST']]} onChange=${(e) => a.setExportPay(value(e))} />
            <${Select} id="inv-currency" label="Currency" val=${s.currency} options=${CURRENCIES.map((c) => [c, c])}
                       onChange=${(e) => a.set('currency', value(e))} />
            ${s.currency !== 'INR'
              ? html`<${Field} id="inv-exrate" label="Exchange Rate (₹ per unit)" inputmode="decimal" val=${s.exchangeRate}
                               onInput=${(e) => a.set('exchangeRate', value(e))} />`
              : null}
            ${r && r.display && r.display.exportStatus ? html`<div class="bl-status bl-wide" id="bl-export-status">${r.display.exportStatus}</div>` : null}
          </div>`
        : null}
    <//>
  `;
}

function Party({ s, v, a, side }) {
  const p = side === 'seller' ? 'seller' : 'buyer';
  const key = (k) => p + k;
  const f = (k, label, opts = {}) => html`
    <${Field} id=${p + '-' + k.toLowerCase()} label=${label} val=${s[key(k)]} onInput=${(e) => a.set(key(k), value(e))} ...${opts} />`;
  const required = p === 'buyer' && !s.b2c && !s.isExport;
  return html`
    <${Card} title=${p === 'seller' ? '🏢 Seller' : '👤 Buyer (Bill To)'}>
      <div class="bl-grid">
        <${Field} id=${p + '-gstin'} label="GSTIN" val=${s[key('Gstin')]} required=${required}
                  onInput=${(e) => a.setGstin(key('Gstin'), value(e))} onBlur=${() => a.validateGstin(key('Gstin'))}
                  marks=${gstinMark(v, key('Gstin'))}
                  extra=${html`<button type="button" id=${p + '-fetch'} class="btn bl-fetch" onClick=${() => a.fetchGst(p)}>🔍 Fetch</button>`} />
        ${f('Name', 'Name', p === 'buyer'
          ? { extra: html`<span class="pm-ac-anchor" hidden ref=${(el) => el && import('/platform/parties/autocomplete.js').then((m) => m.attachBillingAutocomplete(el, a))}></span>` }
          : {})}
        ${f('Addr', 'Address', { wide: true })}
        ${f('City', 'City')}
        ${f('Pin', 'PIN', { inputmode: 'numeric' })}
        ${f('State', 'State')}
        ${f('Phone', 'Phone', { type: 'tel' })}
        ${p === 'seller' ? f('Email', 'Email', { type: 'email' }) : null}
      </div>
    <//>
  `;
}

function ShipTo({ s, v, a }) {
  if (s.itemType === 'services') return null;
  const f = (k, label, id, opts = {}) => html`
    <${Field} id=${id} label=${label} val=${s[k]} onInput=${(e) => a.set(k, value(e))} ...${opts} />`;
  return html`
    <${Card} title="🚚 Ship To">
      <${Check} id="inv-ship-same" label="Same as bill-to" checked=${s.shipSame} onChange=${(e) => a.set('shipSame', e.currentTarget.checked)} />
      <${Check} id="inv-ship-always" label="Show a separate Ship-To block on the invoice even when same as Bill To"
                checked=${!v.brand || v.brand.showShipAlways !== false} onChange=${(e) => a.setShipAlways(e.currentTarget.checked)} />
      ${s.shipSame
        ? null
        : html`
          <div class="bl-grid">
            ${f('shipName', 'Name', 'inv-ship-name')}
            <${Field} id="inv-ship-gstin" label="GSTIN" val=${s.shipGstin} onInput=${(e) => a.setGstin('shipGstin', value(e))}
                      onBlur=${() => a.validateGstin('shipGstin')} marks=${gstinMark(v, 'shipGstin')} />
            ${f('shipAddr', 'Address', 'inv-ship-addr', { wide: true })}
            ${f('shipCity', 'City', 'inv-ship-city')}
            ${f('shipPin', 'PIN', 'inv-ship-pin', { inputmode: 'numeric' })}
          </div>`}
    <//>
  `;
}

// The GST% choices: the usual rates and the line's own when it has another.
function gstOptions(gst) {
  const list = LINE_RATES.map(String);
  if (gst !== '' && !list.includes(gst)) list.push(gst);
  return list.sort((x, y) => Number(x) - Number(y));
}

function Row({ row, i, s, r, v, a }) {
  const services = s.itemType === 'services';
  const perQty = !services || row.qr;
  const set = (k) => (e) => a.setRow(row.uid, k, value(e));
  const known = v.amounts.get(row.uid);
  const gst = String(row.gst ?? '').trim();
  const rowMarks = (r && Array.isArray(r.messages) ? r.messages : []).filter((m) => m.field.startsWith(`rows[${i}].`));
  return html`
    <tr class="bl-row" data-row=${i}>
      <td class="bl-c-no">${i + 1}</td>
      <td class="bl-c-hsn"><input name="hsn" class="bl-input" value=${row.hsn} inputmode="numeric" maxlength="8" autocomplete="off" onInput=${set('hsn')} aria-label="HSN/SAC" /></td>
      <td class="bl-c-desc">
        <input name="desc" class="bl-input" value=${row.desc} autocomplete="off" onInput=${set('desc')} aria-label="Description"
               placeholder=${!row.desc && row.hsn ? 'HSN: ' + row.hsn : ''} />
        <${Marks} list=${rowMarks} />
      </td>
      ${services
        ? html`<td class="bl-c-qr"><label class="bl-check" title="Qty×Rate"><input type="checkbox" name="qr" checked=${row.qr} onChange=${() => a.toggleQr(row.uid)} /><span>Qty×Rate</span></label></td>`
        : null}
      <td class="bl-c-qty">${perQty ? html`<input name="qty" class="bl-input bl-num" value=${row.qty} inputmode="decimal" autocomplete="off" onInput=${set('qty')} aria-label="Qty" />` : null}</td>
      <td class="bl-c-unit">${perQty
        ? html`<select name="unit" class="bl-input" value=${row.unit} onChange=${set('unit')} aria-label="Unit">${UNITS.map((u) => html`<option key=${u} value=${u}>${u}</option>`)}</select>`
        : null}</td>
      <td class="bl-c-rate">${perQty ? html`<input name="rate" class="bl-input bl-num" value=${row.rate} inputmode="decimal" autocomplete="off" onInput=${set('rate')} aria-label="Rate" />` : null}</td>
      <td class="bl-c-gst">
        <select name="gst" class="bl-input" value=${gst} onChange=${set('gst')} aria-label="GST%">
          ${gstOptions(gst).map((g) => html`<option key=${g} value=${g}>${g}%</option>`)}
        </select>
      </td>
      <td class="bl-c-amt">
        ${services && !row.qr
          ? html`<input name="amt" class="bl-input bl-num" value=${row.amt} inputmode="decimal" autocomplete="off" onInput=${set('amt')} aria-label="Amount" />`
          : html`<input name="amt" class="bl-input bl-num" value=${known ? known.text : ''} readOnly tabindex="-1" aria-label="Amount" />`}
      </td>
      <td class="bl-c-del"><button type="button" class="icon-btn bl-del" title="Delete line" aria-label="Delete line" onClick=${() => a.delRow(row.uid)}>✕</button></td>
    </tr>
  `;
}

function Items({ s, r, v, a }) {
  const services = s.itemType === 'services';
  return html`
    <${Card} title="📦 Items">
      <div class="bl-table-wrap">
        <table class=${'bl-items' + (services ? ' bl-services' : '')}>
          <thead>
            <tr>
              <th class="bl-h-no">#</th><th>HSN/SAC</th><th>Description</th>${services ? html`<th>Qty×Rate</th>` : null}
              <th class="bl-h-qty">Qty</th><th class="bl-h-unit">Unit</th><th class="bl-h-rate">Rate</th>
              <th class="bl-h-gst">GST%</th><th class="bl-h-amt">Amount</th><th class="bl-h-del"></th>
            </tr>
          </thead>
          <tbody data-invoice-rows>
            ${s.rows.map((row, i) => html`<${Row} key=${row.uid} row=${row} i=${i} s=${s} r=${r} v=${v} a=${a} />`)}
          </tbody>
        </table>
      </div>
      <button type="button" id="bl-add-row" class="btn bl-add" onClick=${a.addRow}>+ Add Line</button>
    <//>
  `;
}

function Charges({ s, r, a }) {
  const rateOpts = CHARGE_RATES.map((c) => [c, c === 'auto' ? 'auto' : c + '%']);
  return html`
    <${Card} title="💸 Discount & Charges">
      <div class="bl-grid">
        <${Field} id="inv-discount" label="Discount" inputmode="decimal" val=${s.discount} onInput=${(e) => a.set('discount', value(e))}
                  marks=${messagesFor(r, 'discount')}
                  extra=${html`<select id="inv-disctype" class="bl-input bl-disctype" value=${s.discType} aria-label="Discount kind"
                                       onChange=${(e) => a.set('discType', value(e))}>
                                 <option value="flat">₹</option><option value="pct">%</option>
                               </select>`} />
      </div>
      <button type="button" id="bl-charges-toggle" class="bl-toggle" aria-expanded=${s.chargesOpen ? 'true' : 'false'} onClick=${a.toggleCharges}>
        <span class="bl-caret" aria-hidden="true">${s.chargesOpen ? '▾' : '▸'}</span> Add freight / loading / reimbursement
      </button>
      ${s.chargesOpen
        ? html`
          <div class="bl-grid" id="bl-charges">
            <${Field} id="inv-freight" label="Freight / Transport" inputmode="decimal" val=${s.freight}
                      onInput=${(e) => a.set('freight', value(e))} marks=${[...messagesFor(r, 'freight'), ...messagesFor(r, 'freightGst')]}
                      extra=${html`<select id="inv-freight-gst" class="bl-input bl-rate" value=${s.freightGst} aria-label="Freight GST%"
                                           onChange=${(e) => a.set('freightGst', value(e))}>
                                     ${rateOpts.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>`} />
            <${Field} id="inv-loadunload" label="Loading & Unloading" inputmode="decimal" val=${s.loadunload}
                      onInput=${(e) => a.set('loadunload', value(e))} marks=${[...messagesFor(r, 'loadunload'), ...messagesFor(r, 'loadunloadGst')]}
                      extra=${html`<select id="inv-loadunload-gst" class="bl-input bl-rate" value=${s.loadunloadGst} aria-label="Loading & Unloading GST%"
                                           onChange=${(e) => a.set('loadunloadGst', value(e))}>
                                     ${rateOpts.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>`} />
            <${Field} id="inv-reimb" label="Reimbursement (no GST)" inputmode="decimal" val=${s.reimb}
                      onInput=${(e) => a.set('reimb', value(e))} marks=${messagesFor(r, 'reimb')} />
          </div>`
        : null}
    <//>
  `;
}

function Tds({ s, r, v, a }) {
  const t = s.tds;
  const d = r && r.display && r.display.tds && r.display.tds.on ? r.display.tds : null;
  const sections = tdsSectionsFor(t.type, s.invDate, v.today);
  const goods = sections.filter((x) => x.category === 'goods');
  const servicesList = sections.filter((x) => x.category === 'services');
  const sec = tdsSection(t.key);
  const tdsMarks = r && Array.isArray(r.messages) ? r.messages.filter((m) => m.field.startsWith('tds.')) : [];
  return html`
    <${Card} title="🏛️ TDS / TCS">
      <${Check} id="inv-tds-on" label=${s.tdsOn ? 'TDS / TCS Applicable' : 'TDS/TCS Not Applicable'} checked=${s.tdsOn}
                onChange=${(e) => a.setTdsOn(e.currentTarget.checked)} />
      ${s.tdsOn
        ? html`
          <div class="bl-grid" id="bl-tds">
            <${Select} id="inv-tds-type" label="Type" val=${t.type} onChange=${(e) => a.setTdsType(value(e))}
                       options=${[['tds', 'TDS (Deducted by Buyer)'], ['tcs', 'TCS (Collected by Seller)']]} />
            <div class="bl-field bl-wide">
              <label class="bl-label" for="inv-tds-section">Section</label>
              <select id="inv-tds-section" class="bl-input" value=${t.key} onChange=${(e) => a.setTdsSection(value(e))}>
                <option value="">-- Select Section --</option>
                ${goods.length ? html`<optgroup label="🏭 For Goods">${goods.map((x) => html`<option key=${x.key} value=${x.key}>${x.label}</option>`)}</optgroup>` : null}
                ${servicesList.length ? html`<optgroup label="🛠 For Services">${servicesList.map((x) => html`<option key=${x.key} value=${x.key}>${x.label}</option>`)}</optgroup>` : null}
              </select>
              ${sec ? html`<div class="bl-hint">${sec.label}<br />📋 TRACES Filing: ${sec.traces}</div>` : null}
            </div>
            <${Field} id="inv-tds-rate" label="Rate (%)" inputmode="decimal" val=${t.rate} onInput=${(e) => a.setTds('rate', value(e))} />
            <${Field} id="inv-tds-base" label="Taxable Value (₹)" inputmode="decimal" val=${t.base} placeholder=${d ? d.baseHint : ''}
                      onInput=${(e) => a.setTds('base', value(e))} />
            <${Field} id="bl-tds-amt" label="Amount (₹)" readOnly val=${d ? d.amountText : ''} />
            <${Field} id="bl-tds-net" label="Net Payable" readOnly val=${d ? d.netText : ''} />
            ${t.key === '194Q'
              ? html`
                <div class="bl-field bl-wide">
                  <${Check} id="inv-tds-liable" label="Buyer liable to deduct TDS u/s 194Q (turnover > ₹10cr)"
                            checked=${t.liable === null ? !!(d && d.q194Liable) : t.liable === true}
                            onChange=${(e) => a.setTds('liable', e.currentTarget.checked)} />
                  ${d && d.note ? html`<div class="bl-hint" id="bl-194q-note">${d.note}</div>` : null}
                </div>`
              : null}
            <div class="bl-wide"><${Marks} list=${tdsMarks} /></div>
          </div>`
        : null}
    <//>
  `;
}

function Bank({ s, a }) {
  const f = (k, id, label, opts = {}) => html`<${Field} id=${id} label=${label} val=${s[k]} onInput=${(e) => a.set(k, value(e))} ...${opts} />`;
  return html`
    <${Card} title="🏦 Bank & Terms">
      <div class="bl-grid">
        ${f('bank', 'inv-bank', 'Bank Name')}
        ${f('acc', 'inv-acc', 'Account No')}
        ${f('ifsc', 'inv-ifsc', 'IFSC')}
        ${f('upi', 'inv-upi', 'UPI ID')}
        <div class="bl-field bl-wide">
          <label class="bl-label" for="inv-terms">Terms & Conditions</label>
          <textarea id="inv-terms" class="bl-input" rows="2" value=${s.terms} onInput=${(e) => a.set('terms', value(e))}></textarea>
        </div>
        <div class="bl-field bl-wide">
          <label class="bl-label" for="inv-notes">Notes</label>
          <textarea id="inv-notes" class="bl-input" rows="2" value=${s.notes} onInput=${(e) => a.set('notes', value(e))}></textarea>
        </div>
      </div>
    <//>
  `;
}

// ---- totals and preview ---------------------------------------------------------------------------

// The totals block, every amount as the server wrote it: [key, label, text, class].
function totalRows(d) {
  const lines = Array.isArray(d.taxLines) ? d.taxLines : [];
  const rows = [['subtotal', 'Subtotal', d.subtotalText]];
  if (d.discountText) rows.push(['discount', 'Discount', d.discountText]);
  rows.push(['taxable', 'Taxable Value', d.taxableText]);
  const tax = (kind, prefix) =>
    lines.filter((l) => l.kind === kind).forEach((l, i) => rows.push([prefix + '-' + i, l.label, l.text, 'tax']));
  tax('rate', 'tax');
  if (d.freight) {
    rows.push(['freight', 'Freight / Transport', d.freight]);
    tax('freight', 'ftax');
  }
  if (d.loadunload) {
    rows.push(['loadunload', 'Loading & Unloading', d.loadunload]);
    tax('loadunload', 'ltax');
  }
  if (d.reimb) rows.push(['reimb', 'Reimbursement (no GST)', d.reimb]);
  return rows;
}

function Totals({ r, v }) {
  if (!r || !r.invoice || !r.display) {
    return html`<${Card} title="Totals" cls="bl-totals-card"><div class="bl-muted">${v.calcError || '…'}</div><//>`;
  }
  const d = r.display;
  const tds = d.tds && d.tds.on ? d.tds : null;
  const others = (Array.isArray(r.messages) ? r.messages : []).filter(
    (m) => !GSTIN_FIELDS.has(m.field) && !FIELD_MESSAGES.has(m.field) && !m.field.startsWith('rows[') &&
      !m.field.startsWith('tds') && m.field !== 'itemType',
  );
  return html`
    <${Card} title="Totals" cls="bl-totals-card">
      <table class="bl-totals" id="bl-totals">
        <tbody>
          ${totalRows(d).map(([key, label, amount, cls]) => html`
            <tr key=${key} data-total=${key} class=${cls ? 'bl-t-' + cls : ''}><th>${label}</th><td>${amount}</td></tr>`)}
          <tr data-total="grand" class="bl-t-grand"><th>Grand Total</th><td>${d.grandText}</td></tr>
          ${tds
            ? html`
              <tr data-total="tds" class="bl-t-tds"><th>${tds.rowLabel}</th><td>${tds.amtText}</td></tr>
              <tr data-total="net" class="bl-t-net"><th>Net Payable</th><td>${tds.netText}</td></tr>`
            : null}
        </tbody>
      </table>
      ${d.words ? html`<div class="bl-words" id="bl-words">${d.words}</div>` : null}
      ${d.conversion ? html`<div class=${'bl-conversion' + (d.rateNeeded ? ' bl-warn' : '')} id="bl-conversion">${d.conversion}</div>` : null}
      ${v.calcError ? html`<div class="bl-mark bl-mark-error">${v.calcError}</div>` : null}
      <${Marks} list=${others} />
    <//>
  `;
}

// ---- printed invoice: theme, accent colour, images, print / PDF / e-mail --------------------------

function ThemePicker({ v, a }) {
  const themes = (v.brand && v.brand.themes) || [];
  return html`
    <div class="pt-grid" id="pt-themes" role="listbox" aria-label="Invoice theme">
      ${themes.map((t) => html`
        <button type="button" key=${t.id} role="option" aria-selected=${v.theme === t.id} data-theme-id=${t.id}
                class=${'pt-swatch' + (v.theme === t.id ? ' on' : '')} onClick=${() => a.selectTheme(t.id)}>
          <span class=${'pt-chip pt-bg-' + t.id}></span>
          <span class="pt-label">${t.label}</span>
        </button>`)}
    </div>
  `;
}

function ColorBar({ v, a }) {
  const b = v.brand || {};
  const current = b.color || b.defaultColor || '#1f2937';
  return html`
    <div class="pt-colors" id="pt-colors" aria-label="Invoice colour">
      <button type="button" class="btn btn-sm" id="pt-color-reset" onClick=${a.resetColor}>↺</button>
      ${(b.swatches || []).map((c) => html`
        <button type="button" key=${c} class=${'pt-color' + (c === current ? ' on' : '')} data-color=${c} title=${c}
                aria-label=${c} style=${{ background: c }} onClick=${() => a.setColor(c)}></button>`)}
      <input type="color" class="pt-picker" id="pt-color-custom" value=${current} aria-label="Custom colour"
             onChange=${(e) => a.setColor(e.currentTarget.value)} />
    </div>
  `;
}

function BrandImage({ kind, label, url, a }) {
  return html`
    <div class="pt-image" data-image=${kind}>
      ${url ? html`<img src=${url} alt=${label} />` : null}
      <button type="button" class="btn btn-sm" id=${'pt-' + kind + '-pick'} onClick=${() => a.pickImage(kind)}>⬆ ${label}</button>
      ${url ? html`<button type="button" class="btn btn-sm" id=${'pt-' + kind + '-remove'} onClick=${() => a.removeImage(kind)}>✖</button>` : null}
      <input type="file" id=${'pt-' + kind + '-file'} accept="image/png,image/jpeg,image/gif,image/webp" hidden
             onChange=${(e) => a.uploadImage(kind, e)} />
    </div>
  `;
}

function PrintTools({ v, a }) {
  const b = v.brand || {};
  const theme = (b.themes || []).find((t) => t.id === v.theme);
  return html`
    <div class="pt-tools">
      <button type="button" class="btn btn-sm" id="pt-theme" aria-expanded=${v.pickerOpen} onClick=${a.openThemePicker}>
        🎨 ${theme ? theme.label : 'Theme'}
      </button>
      <button type="button" class="btn btn-sm" id="pt-print" onClick=${a.print}>🖨️ Print</button>
      <button type="button" class="btn btn-sm" id="pt-pdf" onClick=${a.pdf}>📄 PDF</button>
      <button type="button" class="btn btn-sm" id="pt-email" onClick=${a.email}>✉️ Email</button>
    </div>
    ${v.pickerOpen ? html`<${ThemePicker} v=${v} a=${a} />` : null}
    ${v.theme === 'gst' ? html`<${ColorBar} v=${v} a=${a} />` : null}
    <div class="pt-images">
      <${BrandImage} kind="logo" label="Logo" url=${b.logo} a=${a} />
      <${BrandImage} kind="esign" label="Signature" url=${b.esign} a=${a} />
    </div>
  `;
}

function Preview({ r, v, a }) {
  return html`
    <${Card} title="Preview" cls="bl-preview-card">
      <${PrintTools} v=${v} a=${a} />
      <div class="bl-preview" id="bl-preview" dangerouslySetInnerHTML=${{ __html: (r && r.preview) || '' }}></div>
    <//>
  `;
}

export function BillingPage({ s, r, v, a }) {
  return html`
    <div class="billing">
      <div class="page-head bl-head"><h1 class="page-title">Sales Invoices</h1></div>
      <${EditBanner} v=${v} a=${a} />
      <${Toolbar} v=${v} a=${a} />
      <div class="bl-layout">
        <div class="bl-form">
          <${Details} s=${s} r=${r} v=${v} a=${a} />
          <div class="bl-parties">
            <${Party} s=${s} v=${v} a=${a} side="seller" />
            <${Party} s=${s} v=${v} a=${a} side="buyer" />
          </div>
          <${ShipTo} s=${s} v=${v} a=${a} />
          <${Items} s=${s} r=${r} v=${v} a=${a} />
          <${Charges} s=${s} r=${r} a=${a} />
          <${Tds} s=${s} r=${r} v=${v} a=${a} />
          <${Bank} s=${s} a=${a} />
        </div>
        <aside class="bl-side">
          <${Totals} r=${r} v=${v} />
          <${Preview} r=${r} v=${v} a=${a} />
        </aside>
      </div>
    </div>
  `;
}
