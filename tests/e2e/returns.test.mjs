// The return pages in Chromium against the real server: an invoice and a purchase bill saved, GSTR-1 shows
// the invoice in its table and hands out the file only through its checks, GSTR-3B shows the same tax.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { after, afterEach, before, describe, test } from 'node:test';
import { closeSession, openSession, sampleInvoice, saveInvoices } from './helpers.mjs';

let server, browser, page, problems;

// Today's date on the machine the server runs on: the period list starts with the current month.
const now = new Date();
const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['ravi@example.in', 'client']], signIn: 'ravi@example.in' }));
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.filter((p) => !/status of (404|409)/.test(p));
  problems.length = 0;
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

// No role of the sidebar lists the return pages yet: the page module is opened in a host element of its own.
async function openReturnPage(modulePath, id) {
  await page.evaluate(async ([m, hostId]) => {
    document.getElementById('ret-host')?.remove();
    const host = document.createElement('div');
    host.id = hostId;
    host.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:40;background:#fff';
    document.body.appendChild(host);
    (await import(m)).init(host);
  }, [modulePath, 'ret-host']);
}

const cells = (selector) => page.$$eval(selector, (tds) => tds.map((td) => td.textContent.trim()));

describe('GST returns', () => {
  test('an invoice and a bill of this month are saved', async () => {
    await page.waitForSelector('#app.visible');
    const saved = await saveInvoices(page, [sampleInvoice({ invNo: 'RT-1', invDate: today, buyerName: 'Kaveri Traders', rate: 1000 })]);
    assert.deepEqual(saved, [true]);
    const bill = await page.evaluate(async (date) => {
      const { api } = await import('/platform/core/api.js');
      const a = await api('pi', 'save', {
        billNo: 'PB-1', billDate: date, supName: 'Steel Co', supGstin: '29AAACK1234L1Z5', supState: 'Karnataka',
        buyerGstin: '33AABCP1234R1ZC', buyerState: 'Tamil Nadu', itemType: 'goods',
        rows: [{ desc: 'Steel rod', hsn: '7214', qty: '1', unit: 'NOS', rate: '500', gst: '18' }],
      });
      return a.message;
    }, today);
    assert.match(bill, /PB-1 saved/);
  });

  test('GSTR-1 shows the B2B invoice, opens it and downloads the file through its checks', async () => {
    await openReturnPage('/platform/returns/gstr1.js');
    await page.waitForFunction(() => document.querySelector('#g1-card-b2b .g1-card-count')?.textContent === '1');
    assert.equal(await page.textContent('#g1-card-b2b .g1-card-amount'), '₹1,180.00');
    assert.equal(await page.textContent('#g1-tab-b2b .g1-badge'), '1');

    await page.click('#g1-tab-b2b');
    const row = await cells('#g1-table-b2b tbody tr:first-child td');
    assert.deepEqual([row[0], row[2], row[5], row[8], row[10]], ['33ABCDE1234F1Z5', 'RT-1', '₹1,000.00', '₹90.00', '₹1,180.00']);
    await page.click('#g1-table-b2b tbody tr:first-child');
    await page.waitForSelector('#g1-detail');
    assert.equal(await page.textContent('#g1-detail h3'), 'Invoice RT-1');
    await page.click('#g1-detail-close');
    await page.waitForSelector('#g1-detail', { state: 'detached' });

    await page.click('#g1-download');
    await page.waitForSelector('#g1-check');
    assert.equal(await page.textContent('#g1-check h3'), '📋 GSTR-1 JSON Validation');
    assert.match(await page.textContent('#g1-verdict'), /^✅ PASS — no blocking errors/);
    assert.equal(await page.textContent('#g1-check-download'), '⬇ Download JSON');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#g1-check-download')]);
    assert.match(download.suggestedFilename(), /_GSTR1_[a-z]{3}-\d{4}\.json$/);
    const file = JSON.parse(await fs.readFile(await download.path(), 'utf8'));
    assert.equal(file.b2b[0].inv[0].inum, 'RT1');
    await page.waitForSelector('#g1-check', { state: 'detached' });
  });

  test('GSTR-3B shows the same outward tax and the credit of the bill', async () => {
    await openReturnPage('/platform/returns/gstr3b.js');
    await page.waitForSelector('#g3b-31a');
    assert.deepEqual(await cells('#g3b-31a td'), ['(a) Outward taxable (other than zero-rated, nil, exempt)', '₹1,000.00', '₹0.00', '₹90.00', '₹90.00']);
    assert.equal((await cells('#g3b-4c td'))[1], '₹90.00');
    assert.equal((await cells('#g3b-out td'))[1], '₹180.00');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#g3b-download')]);
    assert.match(download.suggestedFilename(), /^GSTR3B_33AABCP1234R1ZC_\d{6}\.json$/);
    const file = JSON.parse(await fs.readFile(await download.path(), 'utf8'));
    assert.deepEqual(file.sup_details.osup_det, { txval: 1000, iamt: 0, camt: 90, samt: 90, csamt: 0 });
  });
});
