// The four note pages (sales credit and debit notes, purchase credit and debit notes): one form and one
// register. Every figure is computed and formatted by the server (…/calc); the page only draws it.
import { api } from '/platform/core/api.js';
import { linkStylesheet } from '/platform/core/dom.js';
import { reportFailure } from '/platform/core/errors.js';

const KIND_OF_PAGE = { creditnotes: 'cn', debitnotes: 'dn', purchasecn: 'pcn', purchasedn: 'pdn' };
const TITLES = {
  cn: '➕ Sales Credit Note',
  dn: '➖ Sales Debit Note',
  pcn: '➕ Purchase Credit Note',
  pdn: '➖ Purchase Debit Note',
};

const esc = (s) =>
  String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

async function call(kind, action, body) {
  try {
    return await api(kind, action, body);
  } catch (e) {
    if (!e.shown) reportFailure(e);
    return null;
  }
}

export async function init(container, pageId) {
  linkStylesheet('kova-notes-css', '/platform/notes/notes.css');
  const kind = KIND_OF_PAGE[pageId] || 'cn';
  const st = { kind, meta: null, note: null, editingId: '', calc: null, balance: '' };
  const root = document.createElement('div');
  root.className = 'nt-page';
  root.dataset.noteKind = kind;
  container.replaceChildren(root);

  const f = (name) => root.querySelector(`[data-f="${name}"]`);

  function readForm() {
    const m = st.meta;
    const n = { ...st.note };
    for (const el of root.querySelectorAll('[data-f]')) n[el.dataset.f] = el.value;
    n.rows = [...root.querySelectorAll('.nt-lines tbody tr')].map((tr) => {
      const r = {};
      for (const el of tr.querySelectorAll('[data-c]')) r[el.dataset.c] = el.value;
      return r;
    });
    if (m && f(m.refIdField)) n[m.refIdField] = f(m.refIdField).value;
    return n;
  }

  function lineRow(r) {
    const m = st.meta;
    const rates = [0, 5, 12, 18, 28];
    const gst = Number(r.gst ?? 18);
    const qtyRate = m.amountKeyed
      ? `<td colspan="2"><input data-c="amt" size="10" inputmode="decimal" value="${esc(r.amt ?? '')}" aria-label="Amount"></td>`
      : `<td><input data-c="qty" size="5" inputmode="decimal" value="${esc(r.qty ?? '')}" aria-label="Quantity"></td>
         <td><input data-c="rate" size="8" inputmode="decimal" value="${esc(r.rate ?? '')}" aria-label="Rate"></td>`;
    return `<tr>
      <td><input data-c="desc" value="${esc(r.desc)}" aria-label="Description"></td>
      <td><input data-c="hsn" size="8" value="${esc(r.hsn)}" aria-label="HSN"></td>
      ${qtyRate}
      <td><select data-c="gst" aria-label="GST rate">${rates
        .map((x) => `<option value="${x}" ${x === gst ? 'selected' : ''}>${x}%</option>`)
        .join('')}</select></td>
      <td class="nt-line-total"></td>
      <td><button type="button" class="btn nt-del-line" aria-label="Remove line">✕</button></td>
    </tr>`;
  }

  function draw() {
    const m = st.meta;
    const n = st.note;
    const sales = m.sales;
    const choice = sales ? '-- Select Invoice (optional) --' : '-- Select Purchase Bill --';
    const field = (name, label, extra = '') =>
      `<label>${label}<input data-f="${name}" value="${esc(n[name])}" ${extra}></label>`;
    root.innerHTML = `
      <div class="nt-head"><h1 class="page-title">${TITLES[kind]}</h1>
        <span class="nt-editing">${st.editingId ? '✏️ Editing ' + esc(st.editingId) : ''}</span></div>
      <div class="nt-grid">
        ${field(m.numberField, m.label + ' No', 'id="nt-number"')}
        ${field(m.dateField, 'Date', 'id="nt-date" placeholder="YYYY-MM-DD"')}
        <label>Against ${sales ? 'Invoice' : 'Bill'}<select data-f="${m.refIdField}" id="nt-source">
          <option value="">${choice}</option>
          ${m.sources.map((s) => `<option value="${esc(s.id)}" ${s.id === n[m.refIdField] ? 'selected' : ''}>${esc(s.text)}</option>`).join('')}
        </select><span class="nt-balance" id="nt-balance">${esc(st.balance)}</span></label>
        ${field(m.ownField, sales ? 'Seller' : 'Business')}
        ${field(m.ownGstinField, sales ? 'Seller GSTIN' : 'Business GSTIN')}
        ${field(m.partyField, sales ? 'Buyer' : 'Supplier', 'id="nt-party"')}
        ${field(m.partyGstinField, sales ? 'Buyer GSTIN' : 'Supplier GSTIN')}
        <label>Reason<select data-f="reason" id="nt-reason">${m.reasons
          .map((r) => `<option ${r === n.reason ? 'selected' : ''}>${esc(r)}</option>`)
          .join('')}</select></label>
        ${field('notes', 'Notes')}
      </div>
      <table class="nt-lines"><thead><tr><th>Description</th><th>HSN</th>
        ${m.amountKeyed ? '<th colspan="2">Amount</th>' : '<th>Qty</th><th>Rate</th>'}<th>GST</th><th>Total</th><th></th></tr></thead>
        <tbody>${(n.rows || []).map(lineRow).join('')}</tbody></table>
      <button type="button" class="btn" id="nt-add-line">➕ Add line</button>
      <div class="nt-problems" id="nt-problems"></div>
      <div class="nt-totals" id="nt-totals"></div>
      <div class="nt-actions">
        <button type="button" class="btn btn-primary" id="nt-save">💾 Save</button>
        <button type="button" class="btn" id="nt-post">📒 Post to Accounts</button>
        ${sales ? '<button type="button" class="btn" id="nt-post-all">📒 Post all</button>' : ''}
        <button type="button" class="btn" id="nt-print">📄 Print</button>
        <button type="button" class="btn" id="nt-new">🆕 New</button>
      </div>
      <h2>Saved ${esc(m.label)}s</h2>
      <div id="nt-register"></div>`;
    drawCalc();
    wire();
  }

  function drawCalc() {
    const c = st.calc;
    const totals = root.querySelector('#nt-totals');
    const problems = root.querySelector('#nt-problems');
    if (!c || !totals) return;
    const trs = root.querySelectorAll('.nt-lines tbody tr');
    // The server counts only lines with an amount or a description; draw totals on those in order.
    let i = 0;
    trs.forEach((tr) => {
      const desc = tr.querySelector('[data-c="desc"]').value.trim();
      const cell = tr.querySelector('.nt-line-total');
      const line = c.lines[i];
      if (line && (desc === '' ? true : line.desc === desc)) {
        cell.textContent = st.meta.amountKeyed ? line.total : line.amount;
        i += 1;
      } else cell.textContent = '';
    });
    totals.innerHTML =
      `<div><span>Taxable</span><span id="nt-taxable">${esc(c.taxable)}</span></div>` +
      c.taxLines.map((t) => `<div><span>${esc(t.label)}</span><span>${esc(t.amount)}</span></div>`).join('') +
      `<div class="nt-grand"><span>${esc(c.totalLabel)}</span><span id="nt-grand">${esc(c.grand)}</span></div>`;
    problems.textContent = c.problems.map((p) => p.text).join(' · ');
  }

  let calcTimer = null;
  let calcGen = 0;
  // A calculation answered after the form was replaced (a note opened or saved) must not overwrite it.
  function dropPendingCalc() {
    clearTimeout(calcTimer);
    calcGen += 1;
  }

  function recalc() {
    dropPendingCalc();
    const gen = calcGen;
    calcTimer = setTimeout(async () => {
      st.note = readForm();
      const c = await call(kind, 'calc', { note: st.note, editingId: st.editingId });
      if (c && gen === calcGen) {
        st.calc = c;
        drawCalc();
      }
    }, 150);
  }

  async function chooseSource(id) {
    st.note = readForm();
    if (!id) {
      st.balance = '';
      draw();
      return recalc();
    }
    const s = await call(kind, 'source', { id, editingId: st.editingId });
    if (!s || !s.found) return;
    const fill = { ...s.fill };
    // The business's own name and GSTIN come from the bill only where the form has none.
    if (!st.meta.sales) {
      if (!String(st.note.buyer || '').trim()) fill.buyer = fill.ownName;
      if (!String(st.note.buyerGstin || '').trim()) fill.buyerGstin = fill.ownGstin;
    }
    delete fill.ownName;
    delete fill.ownGstin;
    st.note = { ...st.note, ...fill };
    st.balance = `Balance ${s.balance} of ${s.total}`;
    draw();
    recalc();
  }

  async function save() {
    const r = await call(kind, 'save', { note: readForm(), editingId: st.editingId });
    if (r && r.saved) {
      dropPendingCalc();
      st.note = r.note;
      st.editingId = r.editingId;
      st.calc = r.calc;
      draw();
      await drawRegister();
    }
    return r;
  }

  async function openNote(id) {
    const r = await call(kind, 'load', { id });
    if (!r) return;
    dropPendingCalc();
    st.note = r.note;
    st.editingId = r.editingId;
    st.calc = r.calc;
    st.balance = '';
    draw();
    await drawRegister();
  }

  // The printable note comes from the server as body markup (every value escaped there); it is written into
  // a new window with the notes' style sheet, or printed from an invisible frame when no window opens.
  function writePrint(win, r) {
    const doc = win.document;
    doc.open();
    doc.write('<!DOCTYPE html><html><head><meta charset="utf-8"><title>' + esc(r.title) +
      '</title><link rel="stylesheet" href="' + location.origin + '/platform/notes/notes.css"></head>' +
      '<body class="nt-print-body">' + r.html + '</body></html>');
    doc.close();
    doc.getElementById('nt-print-pdf')?.addEventListener('click', () => win.print());
  }

  async function printNote(id) {
    const r = await call(kind, 'print', { id });
    if (!r) return;
    let w = null;
    try {
      w = window.open('', '_blank');
    } catch {
      w = null;
    }
    if (w) {
      writePrint(w, r);
      return;
    }
    const frame = document.createElement('iframe');
    frame.className = 'nt-print-frame';
    frame.setAttribute('aria-hidden', 'true');
    document.body.appendChild(frame);
    writePrint(frame.contentWindow, r);
    setTimeout(() => {
      frame.contentWindow.print();
      setTimeout(() => frame.remove(), 1500);
    }, 450);
  }

  async function fresh() {
    const m = await call(kind, 'new', {});
    if (!m) return;
    st.meta = m;
    st.note = m.note;
    st.editingId = '';
    st.balance = '';
    st.calc = null;
    draw();
    recalc();
    await drawRegister();
  }

  async function drawRegister() {
    const box = root.querySelector('#nt-register');
    const r = await call(kind, 'list', {});
    if (!r || !box) return;
    if (!r.rows.length) {
      box.innerHTML = `<div class="nt-empty">${esc(r.empty)}</div>`;
      return;
    }
    const no = { cn: 'CN No', dn: 'DN No', pcn: 'PCN No', pdn: 'PDN No' }[kind];
    const sales = st.meta.sales;
    box.innerHTML = `<table class="nt-register" id="nt-register-table"><thead><tr><th>${no}</th><th>Date</th>
      <th>${sales ? 'Against Invoice' : 'Against Bill'}</th><th>${sales ? 'Buyer' : 'Supplier'}</th><th>Amount</th>
      <th>Reason</th><th>Actions</th></tr></thead><tbody>${r.rows
        .map(
          (x) => `<tr data-id="${esc(x.id)}"><td>${esc(x.no)}${x.posted ? ' 📒' : ''}</td><td>${esc(x.date)}</td>
        <td>${esc(x.against)}</td><td>${esc(x.party)}</td><td>${esc(x.amount)}</td><td>${esc(x.reason)}</td>
        <td><button type="button" class="btn nt-open">📂 Open</button>
            <button type="button" class="btn nt-print-row">📄 Print</button>
            <button type="button" class="btn nt-delete">🗑️</button></td></tr>`,
        )
        .join('')}</tbody></table>`;
    for (const tr of box.querySelectorAll('tr[data-id]')) {
      const id = tr.dataset.id;
      tr.querySelector('.nt-open').onclick = () => openNote(id);
      tr.querySelector('.nt-print-row').onclick = () => printNote(id);
      tr.querySelector('.nt-delete').onclick = async () => {
        const d = await call(kind, 'delete', { id });
        if (d) {
          if (st.editingId === id) return fresh();
          await drawRegister();
        }
      };
    }
  }

  function wire() {
    root.querySelector('.nt-grid').addEventListener('input', recalc);
    root.querySelector('.nt-lines').addEventListener('input', recalc);
    root.querySelector('.nt-lines').addEventListener('change', recalc);
    root.querySelector('#nt-source').addEventListener('change', (e) => chooseSource(e.currentTarget.value));
    root.querySelector('#nt-add-line').onclick = () => {
      st.note = readForm();
      st.note.rows = [...(st.note.rows || []), { desc: '', hsn: '', qty: 1, rate: 0, gst: 18 }];
      draw();
    };
    for (const [i, b] of [...root.querySelectorAll('.nt-del-line')].entries())
      b.onclick = () => {
        st.note = readForm();
        st.note.rows.splice(i, 1);
        if (!st.note.rows.length) st.note.rows.push({ desc: '', hsn: '', qty: 1, rate: 0, gst: 18 });
        draw();
        recalc();
      };
    root.querySelector('#nt-save').onclick = save;
    root.querySelector('#nt-new').onclick = fresh;
    root.querySelector('#nt-post').onclick = async () => {
      const r = await call(kind, 'post', { note: readForm(), editingId: st.editingId });
      if (r && r.note) {
        st.note = r.note;
        st.editingId = r.note.id;
        draw();
        recalc();
        await drawRegister();
      }
    };
    const all = root.querySelector('#nt-post-all');
    if (all)
      all.onclick = async () => {
        await call(kind, 'post-all', {});
        await drawRegister();
      };
    root.querySelector('#nt-print').onclick = async () => {
      const saved = await save();
      if (saved && saved.saved) await printNote(saved.editingId);
    };
  }

  await fresh();
}
