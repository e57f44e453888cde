// Data Capture › Purchase Orders: the order form (supplier from the vendor master, lines, totals), its
// print, and the register of saved orders with open, print, delete and conversion into a purchase bill.
// Every figure and message comes from the server (po/…); the page only draws them.
import { h, render } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { api } from '/platform/core/api.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { reportFailure } from '/platform/core/errors.js';
import { askUser } from '/platform/core/modal.js';
import { nav, onNavEnter } from '/platform/core/nav.js';
import { acAttach, acQuickAdd, poSupplierPatch } from '/platform/parties/autocomplete.js';
import { ensurePartyStyles } from '/platform/parties/form.js';
import { openPrintWindow } from '/platform/sales/print.js';

const html = htm.bind(h);

// The purchase bill page takes the draft from here when it is shown.
export const BILL_DRAFT_KEY = 'kova_pi_draft';

const UNITS = ['Nos', 'Pcs', 'Kgs', 'Ltr', 'Mtr', 'Hrs', 'Days', 'Box'];
const GST_RATES = ['0', '5', '12', '18', '28'];
const blankRow = () => ({ desc: '', hsn: '', qty: '', unit: 'Nos', rate: '', gst: '18' });

let st = null; // the page's state while it is on screen

const failed = (where) => (err) => {
  if (!(err && err.name === 'ApiError')) reportFailure(where, err);
};

function Field({ id, label, value, onInput, type = 'text', wide }) {
  return html`<label class=${'po-field' + (wide ? ' po-wide' : '')}>
    <span>${label}</span>
    <input id=${id} type=${type} value=${value ?? ''} autocomplete="off" onInput=${(e) => onInput(e.currentTarget.value)} />
  </label>`;
}

function LineRow({ row, i, amount }) {
  const set = (k) => (e) => st.setRow(i, k, e.currentTarget.value);
  return html`<tr>
    <td>${i + 1}</td>
    <td><input id=${'po-desc-' + i} class="po-desc" value=${row.desc} onInput=${set('desc')} aria-label="Description" /></td>
    <td><input id=${'po-hsn-' + i} class="po-hsn" value=${row.hsn} onInput=${set('hsn')} aria-label="HSN" /></td>
    <td><input id=${'po-qty-' + i} class="po-num" inputmode="decimal" value=${row.qty} onInput=${set('qty')} aria-label="Quantity" /></td>
    <td><select id=${'po-unit-' + i} value=${row.unit || 'Nos'} onChange=${set('unit')} aria-label="Unit">
      ${UNITS.map((u) => html`<option key=${u} value=${u}>${u}</option>`)}
    </select></td>
    <td><input id=${'po-rate-' + i} class="po-num" inputmode="decimal" value=${row.rate} onInput=${set('rate')} aria-label="Rate" /></td>
    <td><select id=${'po-gst-' + i} value=${String(row.gst ?? '18')} onChange=${set('gst')} aria-label="GST %">
      ${GST_RATES.map((g) => html`<option key=${g} value=${g}>${g}%</option>`)}
    </select></td>
    <td class="po-amt" id=${'po-amt-' + i}>${amount || ''}</td>
    <td><button type="button" class="btn po-del-row" title="Remove line" onClick=${() => st.removeRow(i)}>✕</button></td>
  </tr>`;
}

function PoView() {
  const { form, display, messages, rows, filters, editingId } = st;
  const f = (k) => ({ value: form[k], onInput: (v) => st.set(k, v) });
  const amounts = display ? display.lines.map((l) => l.text) : [];
  return html`<div class="po-page">
    <div class="page-head po-head">
      <h1 class="page-title">📦 Purchase Orders</h1>
      <div class="po-tools">
        <button type="button" class="btn" id="po-new" onClick=${() => st.newOrder()}>➕ New PO</button>
        <button type="button" class="btn btn-primary" id="po-save" onClick=${() => st.save()}>💾 Save PO</button>
        <button type="button" class="btn" id="po-print" onClick=${() => st.print({ po: st.form })}>🖨️ Print / PDF</button>
        <button type="button" class="btn" id="po-convert" onClick=${() => st.convert({ po: st.form })}>🧾 Convert to Bill</button>
      </div>
    </div>
    ${editingId ? html`<div class="po-editing" id="po-editing">✏️ Editing PO ${editingId}</div>` : null}
    <div class="po-grid">
      <fieldset class="po-box">
        <legend>Order</legend>
        <${Field} id="po-no" label="PO No" ...${f('poNo')} />
        <${Field} id="po-date" label="PO Date" type="date" ...${f('poDate')} />
        <${Field} id="po-delivery" label="Expected Delivery" type="date" ...${f('delivery')} />
      </fieldset>
      <fieldset class="po-box">
        <legend>Supplier</legend>
        <${Field} id="po-supplier" label="Supplier" wide ...${f('supplier')} />
        <${Field} id="po-supplier-gstin" label="GSTIN" ...${f('supplierGstin')} />
        <${Field} id="po-supplier-phone" label="Phone" ...${f('supplierPhone')} />
        <${Field} id="po-supplier-addr" label="Address" wide ...${f('supplierAddr')} />
        <${Field} id="po-supplier-email" label="E-mail" ...${f('supplierEmail')} />
      </fieldset>
      <fieldset class="po-box">
        <legend>Buyer (your business)</legend>
        <${Field} id="po-buyer" label="Name" wide ...${f('buyer')} />
        <${Field} id="po-buyer-gstin" label="GSTIN" ...${f('buyerGstin')} />
        <${Field} id="po-buyer-addr" label="Address" wide ...${f('buyerAddr')} />
      </fieldset>
    </div>
    <table class="po-lines" id="po-lines">
      <thead><tr><th>#</th><th>Description</th><th>HSN</th><th>Qty</th><th>Unit</th><th>Rate</th><th>GST</th><th>Amount</th><th></th></tr></thead>
      <tbody>${(form.rows || []).map((row, i) => html`<${LineRow} key=${i} row=${row} i=${i} amount=${amounts[i]} />`)}</tbody>
    </table>
    <button type="button" class="btn" id="po-add-row" onClick=${() => st.addRow()}>➕ Add Line</button>
    <div class="po-bottom">
      <label class="po-field po-terms"><span>Terms & Conditions</span>
        <textarea id="po-terms" rows="3" value=${form.terms || ''} onInput=${(e) => st.set('terms', e.currentTarget.value)}></textarea>
      </label>
      <div class="po-totals" id="po-totals">
        <div><span>Subtotal</span><b id="po-subtotal">${display ? display.subtotalText : ''}</b></div>
        ${(display ? display.taxLines : []).map((t, i) => html`<div key=${i} class="po-tax"><span>${t.label}</span><b>${t.text}</b></div>`)}
        <div class="po-grand"><span>Total</span><b id="po-grand">${display ? display.grandText : ''}</b></div>
        <div class="po-words" id="po-words">${display ? display.words : ''}</div>
      </div>
    </div>
    ${messages.length ? html`<ul class="po-messages" id="po-messages">${messages.map((m, i) => html`<li key=${i}>${m.text}</li>`)}</ul>` : null}
    <h2 class="po-reg-title">Saved Purchase Orders</h2>
    <div class="po-filters">
      <input id="po-q" type="search" placeholder="🔍 Search PO no, supplier, GSTIN" value=${filters.q}
             onInput=${(e) => st.filter('q', e.currentTarget.value)} aria-label="Search" />
      <select id="po-status" value=${filters.status} onChange=${(e) => st.filter('status', e.currentTarget.value)} aria-label="Status">
        <option value="">All Status</option><option value="Draft">Draft</option>
      </select>
    </div>
    <table class="po-register" id="po-register">
      <thead><tr><th>PO No</th><th>Date</th><th>Supplier</th><th>Amount</th><th>Status</th><th>Actions</th></tr></thead>
      <tbody>
        ${rows && rows.length
          ? rows.map((r) => html`<tr key=${r.id} data-po=${r.id}>
              <td>${r.poNo}</td><td>${r.date}</td><td>${r.supplier}</td><td class="po-num-cell">${r.grand}</td><td>${r.status}</td>
              <td class="po-actions">
                <button type="button" class="btn po-open" onClick=${() => st.open(r.id)}>Open</button>
                <button type="button" class="btn po-print-row" onClick=${() => st.print({ id: r.id })}>Print</button>
                <button type="button" class="btn po-convert-row" onClick=${() => st.convert({ id: r.id })}>Convert to Bill</button>
                <button type="button" class="btn po-delete-row" onClick=${() => st.remove(r)}>Delete</button>
              </td></tr>`)
          : html`<tr><td colspan="6" class="po-empty" id="po-empty">${st.emptyText}</td></tr>`}
      </tbody>
    </table>
  </div>`;
}

function makeState(root) {
  const s = {
    root,
    form: { rows: [blankRow()] },
    editingId: '',
    display: null,
    messages: [],
    rows: null,
    emptyText: '',
    filters: { q: '', status: '' },
    paint() {
      render(html`<${PoView} />`, root);
    },
    set(k, v) {
      s.form = { ...s.form, [k]: v };
      s.changed();
    },
    setRow(i, k, v) {
      const rows = s.form.rows.slice();
      rows[i] = { ...rows[i], [k]: v };
      s.set('rows', rows);
    },
    addRow() {
      s.set('rows', [...(s.form.rows || []), blankRow()]);
    },
    removeRow(i) {
      const rows = s.form.rows.filter((_, j) => j !== i);
      s.set('rows', rows.length ? rows : [blankRow()]);
    },
    changed() {
      s.paint();
      s.recalc();
    },
    async recalc() {
      try {
        const ans = await api('po', 'calc', { po: s.form }, { channel: 'po-calc' });
        if (!ans) return;
        s.display = ans.display;
        s.messages = ans.messages || [];
        s.paint();
      } catch (err) {
        failed('po/calc')(err);
      }
    },
    async newOrder() {
      try {
        const ans = await api('po', 'new', {});
        s.form = ans.po;
        s.editingId = '';
        s.changed();
      } catch (err) {
        failed('po/new')(err);
      }
    },
    async save() {
      try {
        const ans = await api('po', 'save', { po: s.form, editingId: s.editingId });
        s.form = ans.po;
        s.editingId = ans.editingId;
        s.changed();
        await s.reload();
      } catch (err) {
        failed('po/save')(err);
      }
    },
    async open(id) {
      try {
        const ans = await api('po', 'load', { id });
        s.form = ans.po;
        s.editingId = ans.editingId;
        s.changed();
        root.querySelector('#po-no')?.scrollIntoView({ block: 'center' });
      } catch (err) {
        failed('po/load')(err);
      }
    },
    async print(body) {
      try {
        const ans = await api('po', 'print', body);
        if (ans) await openPrintWindow({ title: ans.title, markup: `<div class="pw-generic">${ans.html}</div>`, mode: 'generic' });
      } catch (err) {
        failed('po/print')(err);
      }
    },
    async convert(body) {
      try {
        const ans = await api('po', 'convert', body);
        sessionStorage.setItem(BILL_DRAFT_KEY, JSON.stringify(ans.bill));
        nav('purchaseinvoice');
      } catch (err) {
        failed('po/convert')(err);
      }
    },
    async remove(r) {
      if (!(await askUser(r.deleteQuestion))) return;
      try {
        await api('po', 'delete', { id: r.id });
        if (s.editingId === r.id) s.editingId = '';
        await s.reload();
      } catch (err) {
        failed('po/delete')(err);
      }
    },
    filter(k, v) {
      s.filters = { ...s.filters, [k]: v };
      s.reload();
    },
    async reload() {
      try {
        const ans = await api('po', 'list', s.filters, { channel: 'po-list' });
        if (!ans) return;
        s.rows = ans.rows;
        s.emptyText = ans.empty;
        s.paint();
      } catch (err) {
        failed('po/list')(err);
      }
    },
  };
  return s;
}

// The vendor master fills the supplier block; the payment terms move the expected delivery.
function attachSupplierAutocomplete(root) {
  const fill = (p) => {
    const patch = poSupplierPatch(p, st.form.poDate);
    const next = {
      ...st.form,
      supplier: patch.supplierName,
      supplierGstin: patch.supplierGstin,
      supplierAddr: patch.supplierAddr,
      supplierPhone: patch.supplierPhone,
      supplierEmail: patch.supplierEmail,
    };
    if (patch.expectedDate) next.delivery = patch.expectedDate;
    st.form = next;
    st.changed();
  };
  acAttach(root, {
    '#po-supplier': { type: 'vendor', fill, quickAdd: (t) => acQuickAdd(t, 'vendor', root, fill) },
  });
}

export async function init(container) {
  linkStylesheet('kova-po-css', '/platform/purchases/po.css');
  ensurePartyStyles();
  if (!st || !st.root.isConnected) {
    const root = document.createElement('div');
    root.className = 'po-root';
    container.prepend(root);
    st = makeState(root);
    st.paint();
    attachSupplierAutocomplete(root);
    await Promise.all([st.newOrder(), st.reload()]);
    return;
  }
  st.paint();
  await st.reload();
}

onNavEnter((page) => {
  if (page === 'purchaseorders' && st && st.root.isConnected) st.reload();
});
