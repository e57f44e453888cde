// The invoice register window in Chromium against the real server: the list with its search and sort,
// opening an invoice into the billing form, deleting after the question, and buyer names shown as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { answerAsk, ARTIFACTS, closeSession, openSession, sampleInvoice, saveInvoices } from './helpers.mjs';

let server, browser, page, problems;

const EVIL = '<script>window.__owned = 1</script><img src=x onerror="window.__owned = 2">';

function invoice(invNo, invDate, buyerName, rate) {
  return sampleInvoice({ invNo, invDate, buyerName, rate, buyerGstin: '29ABCDE1234F1Z5' });
}

before(async () => {
  ({ server, browser, page, problems } = await openSession({ platform: true }));
  await page.click('#nav-billing');
  await page.waitForSelector('#bl-history');
  const fy = new Date().getMonth() >= 3 ? new Date().getFullYear() : new Date().getFullYear() - 1;
  const saved = await saveInvoices(page, [
    invoice('REG-9', `${fy}-06-01`, 'Alpha Traders', 100),
    invoice('REG-10', `${fy}-06-02`, EVIL, 5000),
    invoice('REG-100', `${fy}-06-03`, 'Gamma Stores', 20),
  ]);
  assert.deepEqual(saved, [true, true, true]);
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.filter((p) => !/status of (404|409)/.test(p));
  problems.length = 0;
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

const numbers = () => page.$$eval('#inv-history-modal tbody tr .hist-no', (tds) => tds.map((td) => td.textContent));

async function openHistory() {
  await page.click('#bl-history');
  await page.waitForSelector('#inv-history-modal tbody tr');
}

describe('invoice register window', () => {
  test('lists the saved invoices with badges; a buyer name with markup shows as text', async () => {
    await openHistory();
    assert.equal(await page.textContent('#hist-count'), '3 shown');
    assert.ok(await page.isVisible('text=⚡ Server query mode'));
    assert.deepEqual(await numbers(), ['REG-100', 'REG-10', 'REG-9']); // newest date first
    const buyer = await page.textContent('#inv-history-modal tr[data-id="REG-10"] .hist-buyer');
    assert.equal(buyer, EVIL);
    assert.equal(await page.$$eval('#inv-history-modal script, #inv-history-modal img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    const badges = await page.$$eval('#inv-history-modal tr[data-id="REG-9"] .hist-badge', (els) => els.map((e) => e.textContent));
    assert.deepEqual(badges, ['🔴 Unpaid', '💾 Saved']);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'register-history.png') });
  });

  test('search narrows the list; sort by amount and by number', async () => {
    await page.fill('#hist-search', 'gamma');
    await page.waitForFunction(() => document.querySelectorAll('#inv-history-modal tbody tr').length === 1);
    assert.deepEqual(await numbers(), ['REG-100']);
    await page.fill('#hist-search', '');
    await page.waitForFunction(() => document.querySelectorAll('#inv-history-modal tbody tr').length === 3);

    // The local list sorts the same way by the same rules.
    await page.click('#hist-server');
    await page.waitForFunction(() => document.getElementById('hist-count')?.textContent === '3 invoices saved');
    await page.click('th[data-sort="amount"]');
    await page.waitForFunction(() => document.querySelector('th[data-sort="amount"] .hist-ind')?.textContent === '▼');
    assert.deepEqual(await numbers(), ['REG-10', 'REG-9', 'REG-100']);
    await page.click('th[data-sort="invno"]');
    await page.waitForFunction(() => document.querySelector('th[data-sort="invno"] .hist-ind')?.textContent === '▲');
    assert.deepEqual(await numbers(), ['REG-9', 'REG-10', 'REG-100']);
    await page.fill('#hist-search', 'alpha');
    await page.waitForFunction(() => document.querySelectorAll('#inv-history-modal tbody tr').length === 1);
    await page.fill('#hist-search', '');
    await page.waitForFunction(() => document.querySelectorAll('#inv-history-modal tbody tr').length === 3);
  });

  test('bulk PDF puts every selected invoice in one window with a page break between them', async () => {
    assert.ok(await page.isDisabled('#hist-pdf-sel'));
    await page.check('#inv-history-modal tr[data-id="REG-9"] .hist-sel');
    await page.check('#inv-history-modal tr[data-id="REG-10"] .hist-sel');
    assert.equal(await page.textContent('#hist-pdf-sel'), '⬇ Download Selected (2) as PDF');
    assert.equal(await page.$eval('#hist-all', (el) => el.indeterminate), true);
    const [popup] = await Promise.all([browser.context.waitForEvent('page'), page.click('#hist-pdf-sel')]);
    await popup.waitForSelector('.pw-sheet .hist-pdf-last .inv-doc');
    await popup.waitForFunction(() => document.getElementById('pw-save')?.textContent.startsWith('📄 Save all (2)'));
    assert.equal(await popup.textContent('#pw-save'), '📄 Save all (2) as PDF (Ctrl+P → Save as PDF)');
    assert.equal(await popup.$$eval('.pw-sheet .inv-doc', (els) => els.length), 2);
    assert.equal(await popup.$eval('.hist-pdf-page', (el) => getComputedStyle(el).breakAfter), 'page');
    assert.equal(await popup.evaluate(() => window.__owned), undefined);
    await popup.close();
    await page.uncheck('#inv-history-modal tr[data-id="REG-9"] .hist-sel');
    await page.uncheck('#inv-history-modal tr[data-id="REG-10"] .hist-sel');
  });

  test('delete asks first: cancel keeps it, OK removes it', async () => {
    const row = '#inv-history-modal tr[data-id="REG-100"]';
    await page.click(`${row} .hist-del`);
    await answerAsk(page, { accept: false });
    await page.waitForTimeout(300);
    assert.equal((await numbers()).length, 3);

    await page.click(`${row} .hist-del`);
    assert.match(await answerAsk(page), /^Delete invoice REG-100 for Gamma Stores \(₹23\.60\)\?\n\nThis will also REVERSE/);
    await page.waitForFunction(() => document.querySelectorAll('#inv-history-modal tbody tr').length === 2);
    await page.waitForFunction(() => document.getElementById('toast').textContent === '✅ Invoice deleted');
  });

  test('📂 Open loads the invoice into the billing form and closes the window', async () => {
    await page.click('#inv-history-modal tr[data-id="REG-9"] .hist-open');
    await page.waitForSelector('#inv-history-modal', { state: 'detached' });
    await page.waitForFunction(() => document.getElementById('inv-no').value === 'REG-9');
    assert.equal(await page.inputValue('#inv-no'), 'REG-9');
    await page.waitForSelector('.bl-edit-banner');
  });
});
