// The purchase bill page in Chromium against the real server: a bill entered and saved, reopened from the
// register, printed, listed by the Accounts page's sweep and then posted.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { answerAsk, closeSession, openSession } from './helpers.mjs';

let server, browser, page, problems;

const toastIs = (text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);
const totalIs = (text) =>
  page.waitForFunction((t) => document.querySelector('#pi-totals .pi-grand b')?.textContent === t, text);

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['ravi@example.in', 'client']], signIn: 'ravi@example.in' }));
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.filter((p) => !/status of (404|409)/.test(p));
  problems.length = 0;
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

describe('purchase bill', () => {
  test('entered with its totals from the server, then saved', async () => {
    await page.click('#nav-purchaseinvoice');
    await page.waitForSelector('#pi-save');
    assert.match(await page.inputValue('#pi-billNo'), /^PI-\d{4}-\d{4}$/);
    await page.fill('#pi-billNo', 'PB-7');
    await page.fill('#pi-billDate', '2026-01-20');
    await page.fill('#pi-supName', 'Kaveri Steels');
    await page.fill('#pi-supGstin', '29AAACK1234L1Z5');
    await page.fill('#pi-supState', 'Karnataka');
    await page.fill('#pi-buyerState', 'Maharashtra');
    await page.fill('#pi-rows .pi-desc', 'Steel rod');
    await page.fill('#pi-rows .pi-hsn', '7214');
    await page.fill('#pi-rows .pi-qty', '100');
    await page.fill('#pi-rows .pi-rate', '100');
    await totalIs('₹11,800.00');
    assert.equal(await page.textContent('#pi-totals .pi-tax-line span'), 'IGST@18%');
    assert.equal(await page.textContent('#pi-rows .pi-amt'), '11800.00');

    await page.click('#pi-save');
    await toastIs(
      '💾 Purchase bill PB-7 saved — but it is NOT in your books yet.\nUntil you post it, the purchase stays out of your P&L and the input tax credit is unclaimed.',
    );
  });

  test('reopened from the register and printed', async () => {
    await page.click('#pi-new');
    await answerAsk(page);
    await page.waitForFunction(() => document.getElementById('pi-supName')?.value === '');
    await page.click('#pi-history');
    await page.waitForSelector('#pi-reg-table tr[data-id="PB-7"]');
    const cells = await page.$$eval('#pi-reg-table tr[data-id="PB-7"] td', (tds) => tds.map((td) => td.textContent.trim()));
    assert.deepEqual(cells.slice(0, 5), ['PB-7', '20-01-2026', 'Kaveri Steels', '₹11,800.00', 'UnpaidNOT IN BOOKS']);
    await page.click('#pi-reg-table tr[data-id="PB-7"] .pi-open');
    await toastIs('✅ Invoice loaded — edit and click Save Purchase Invoice to update');
    assert.equal(await page.inputValue('#pi-supName'), 'Kaveri Steels');
    await totalIs('₹11,800.00');

    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#pi-print')]);
    await popup.waitForSelector('.pbill');
    const text = await popup.textContent('.pbill');
    assert.ok(text.includes('PURCHASE BILL'), text);
    assert.ok(text.includes('Date: 20-01-2026'), text);
    assert.ok(text.includes('Steel rod'), text);
    await popup.close();
  });

  test('the Accounts page lists it as unposted; the form posts it', async () => {
    await page.click('#nav-accounts');
    await page.waitForSelector('#acc-post-all');
    await page.click('#acc-post-all');
    await page.waitForSelector('#acc-post-modal');
    const rows = await page.$$eval('#acc-post-purchase tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
    assert.deepEqual(rows, [['PB-7', 'Kaveri Steels', '11,800.00']]);
    await page.click('#acc-post-modal .modal-actions .btn:not(#acc-post-go)');
    await page.waitForSelector('#acc-post-modal', { state: 'detached' });

    await page.click('#nav-purchaseinvoice');
    await page.waitForSelector('#pi-post');
    await page.click('#pi-post');
    await toastIs('Posted to Accounts: Dr Purchase ₹11,800.00 | Cr Kaveri Steels');
    await page.click('#pi-history');
    await page.waitForFunction(() =>
      document.querySelector('#pi-reg-table tr[data-id="PB-7"] .pi-in-books')?.textContent === 'in books');
  });

  test('a purchase order hand-over starts a new bill filled from the draft', async () => {
    await page.click('#nav-accounts');
    await page.evaluate(() =>
      sessionStorage.setItem('kova_pi_draft', JSON.stringify({
        billNo: '', billDate: '2026-02-02', supName: 'Order Supplier', supGstin: '', supAddr: '', supCity: 'Pune',
        supState: 'Maharashtra', poRef: 'PO-2026-0003', notes: 'from PO', itemType: 'goods',
        rows: [{ desc: 'Bolt', hsn: '7318', qty: '10', unit: 'PCS', rate: '5', gst: '18' }],
      })));
    await page.click('#nav-purchaseinvoice');
    await page.waitForFunction(() => document.getElementById('pi-supName')?.value === 'Order Supplier');
    assert.equal(await page.inputValue('#pi-poRef'), 'PO-2026-0003');
    assert.equal(await page.inputValue('#pi-rows .pi-desc'), 'Bolt');
    assert.match(await page.inputValue('#pi-billNo'), /^PI-\d{4}-\d{4}$/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('kova_pi_draft')), null);
    await totalIs('₹59.00');
  });
});
