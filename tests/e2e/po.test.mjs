// The purchase order page in Chromium against the real server: an order entered with its supplier from
// the vendor master, saved, reopened, printed and converted into a purchase bill draft for the bill page.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { activePage, callModule, closeSession, openSession } from './helpers.mjs';

let server, browser, page, problems;

const pad = (n) => String(n).padStart(2, '0');
const localIso = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const year = new Date().getFullYear();
const PO1 = `PO-${year}-0001`;

const toastIs = (text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);

before(async () => {
  delete process.env.KOVIRA_GSTIN_URL;
  ({ server, browser, page, problems } = await openSession({ logins: [['ravi@example.in', 'client']], signIn: 'ravi@example.in' }));
  // Every bill draft the page hands over, kept here whatever the bill page later does with it.
  await page.addInitScript(() => {
    window.__piDrafts = [];
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (this === window.sessionStorage && k === 'kova_pi_draft') window.__piDrafts.push(v);
      return set.call(this, k, v);
    };
  });
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#app.visible #main-content > .page.active');
  await callModule(page, '/platform/core/api.js', 'api', 'party', 'save', {
    type: 'vendor',
    party: { name: 'Shree Yarns', gstin: '27AAPFU0939F1ZV', addr: 'Plot 4, MIDC', city: 'Bhiwandi', state: 'Maharashtra',
      phone: '9800000000', email: 'sales@shreeyarns.in', payterms: 'net15' },
  });
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.splice(0).filter((p) => !/status of (400|404|409)/.test(p));
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

test('an order is entered with a supplier from the master, saved and listed', async () => {
  await page.click('#nav-purchaseorders');
  await page.waitForFunction((n) => document.getElementById('po-no')?.value === n, PO1);
  assert.equal(await page.textContent('#po-empty'), 'No purchase orders saved yet.');
  const poDate = await page.inputValue('#po-date');
  assert.equal(poDate, localIso(new Date()));

  await page.click('#po-supplier');
  await page.type('#po-supplier', 'Shree');
  await page.waitForSelector('.ac-list .ac-item');
  await page.click('.ac-list .ac-item');
  await page.waitForFunction(() => document.getElementById('po-supplier-gstin')?.value === '27AAPFU0939F1ZV');
  assert.equal(await page.inputValue('#po-supplier'), 'Shree Yarns');
  assert.equal(await page.inputValue('#po-supplier-addr'), 'Plot 4, MIDC, Bhiwandi, Maharashtra');
  // Net 15 terms: delivery two weeks and a day out.
  const due = new Date(poDate + 'T00:00:00Z');
  due.setUTCDate(due.getUTCDate() + 15);
  assert.equal(await page.inputValue('#po-delivery'), due.toISOString().slice(0, 10));

  await page.fill('#po-desc-0', 'Cotton yarn 40s');
  await page.fill('#po-hsn-0', '5205');
  await page.fill('#po-qty-0', '10');
  await page.fill('#po-rate-0', '100');
  await page.click('#po-add-row');
  await page.fill('#po-desc-1', 'Packing bags');
  await page.fill('#po-qty-1', '20');
  await page.fill('#po-rate-1', '5');
  await page.selectOption('#po-gst-1', '5');
  await page.waitForFunction(() => document.getElementById('po-grand')?.textContent === '₹1,285.00');
  assert.equal(await page.textContent('#po-amt-0'), '₹1,180.00');
  assert.deepEqual(await page.$$eval('#po-totals .po-tax', (els) => els.map((e) => e.textContent)), ['GST @18%₹180.00', 'GST @5%₹5.00']);

  // A negative quantity is refused and nothing is listed.
  await page.fill('#po-qty-1', '-20');
  await page.click('#po-save');
  await toastIs('❌ Line 2: Qty cannot be negative (entered: -20)');
  assert.equal(await page.textContent('#po-empty'), 'No purchase orders saved yet.');
  await page.fill('#po-qty-1', '20');

  await page.click('#po-save');
  await toastIs(`✅ PO ${PO1} saved ☁️`);
  await page.waitForSelector(`#po-register tr[data-po="${PO1}"]`);
  const cells = await page.$$eval(`#po-register tr[data-po="${PO1}"] td`, (tds) => tds.slice(0, 5).map((td) => td.textContent));
  assert.deepEqual(cells, [PO1, poDate.split('-').reverse().join('-'), 'Shree Yarns', '₹1,285.00', 'Draft']);
});

test('a new order takes the next number; the saved one reopens as saved', async () => {
  await page.click('#po-new');
  await page.waitForFunction((n) => document.getElementById('po-no')?.value === n, `PO-${year}-0002`);
  assert.equal(await page.inputValue('#po-desc-0'), '');
  await page.click(`#po-register tr[data-po="${PO1}"] .po-open`);
  await page.waitForFunction((n) => document.getElementById('po-no')?.value === n, PO1);
  assert.equal(await page.inputValue('#po-desc-1'), 'Packing bags');
  assert.equal(await page.inputValue('#po-gst-1'), '5');
  await page.waitForFunction(() => document.getElementById('po-grand')?.textContent === '₹1,285.00');
  assert.equal(await page.textContent('#po-editing'), `✏️ Editing PO ${PO1}`);
});

test('the order prints in its own window', async () => {
  const [popup] = await Promise.all([browser.context.waitForEvent('page'), page.click(`#po-register tr[data-po="${PO1}"] .po-print-row`)]);
  await popup.waitForSelector('.pw-generic .po-doc');
  assert.equal(await popup.title(), `PO-${PO1}`);
  const text = await popup.textContent('.po-doc');
  assert.ok(text.includes('Cotton yarn 40s') && text.includes('Shree Yarns') && text.includes('₹1,285.00'), text);
  assert.ok(text.includes(`Date: ${(await page.inputValue('#po-date')).split('-').reverse().join('-')}`), text);
  await popup.close();
});

test('converting hands a bill draft to the purchase bill page, twice, and keeps the order', async () => {
  for (let i = 0; i < 2; i++) {
    if ((await activePage(page)) !== 'purchaseorders') {
      await page.click('#nav-purchaseorders');
      await page.waitForSelector(`#po-register tr[data-po="${PO1}"]`);
    }
    await page.click(`#po-register tr[data-po="${PO1}"] .po-convert-row`);
    await page.waitForFunction(() => document.querySelector('#main-content > .page.active')?.id === 'page-purchaseinvoice');
    await toastIs(`✅ PO ${PO1} converted to Purchase Invoice PI-${year}-0001 — review and save`);
  }
  const drafts = (await page.evaluate(() => window.__piDrafts)).map((d) => JSON.parse(d));
  assert.equal(drafts.length, 2);
  assert.deepEqual(drafts[0], drafts[1]);
  const d = drafts[0];
  assert.equal(d.billNo, `PI-${year}-0001`);
  assert.equal(d.billDate, localIso(new Date()));
  assert.equal(d.poRef, PO1);
  assert.equal(d.supName, 'Shree Yarns');
  assert.equal(d.supGstin, '27AAPFU0939F1ZV');
  assert.equal(d.supState, 'Maharashtra');
  assert.deepEqual(d.rows, [
    { desc: 'Cotton yarn 40s', hsn: '5205', qty: '10', unit: 'NOS', rate: '100', gst: '18' },
    { desc: 'Packing bags', hsn: '', qty: '20', unit: 'NOS', rate: '5', gst: '5' },
  ]);
  // Nothing was saved by the conversion and the order is still a draft.
  const listed = await callModule(page, '/platform/core/api.js', 'api', 'po', 'list', {});
  assert.equal(listed.rows[0].status, 'Draft');
});

test('deleting asks first, then the order is gone and the others stay', async () => {
  // A second order, so that the delete does not empty the list (the sync compares an emptied list with
  // the cloud copy before it writes).
  const PO2 = `PO-${year}-0002`;
  await callModule(page, '/platform/core/api.js', 'api', 'po', 'save', {
    po: { poNo: PO2, poDate: localIso(new Date()), supplier: 'Aqua Dyes', rows: [{ desc: 'Dye', qty: '1', rate: '50', gst: '5' }] },
  });
  await page.click('#nav-purchaseorders');
  await page.waitForSelector(`#po-register tr[data-po="${PO1}"]`);
  await page.waitForSelector(`#po-register tr[data-po="${PO2}"]`);
  await page.click(`#po-register tr[data-po="${PO1}"] .po-delete-row`);
  await page.waitForSelector('#kova-ask-modal #kova-ask-yes');
  assert.equal(await page.textContent('#kova-ask-text'), `⚠️ Delete PO "${PO1} (Shree Yarns)" permanently?\n\nThis cannot be undone.`);
  await page.click('#kova-ask-yes');
  await toastIs(`🗑️ PO ${PO1} deleted`);
  await page.waitForSelector(`#po-register tr[data-po="${PO1}"]`, { state: 'detached' });
  assert.deepEqual(await page.$$eval('#po-register tr[data-po]', (trs) => trs.map((tr) => tr.dataset.po)), [PO2]);
});
