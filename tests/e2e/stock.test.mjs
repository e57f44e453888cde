// The stock page in Chromium against the real server: an item with opening stock, its balance and the
// valuation as of a date; the page's tabs, a repair and the summary workbook.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { closeSession, openSession, toastState } from './helpers.mjs';

let server, browser, page, problems;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ platform: true }));
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.splice(0);
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

test('an item with opening stock is listed with its value and valued as of a date', async () => {
  await page.click('#nav-stock');
  await page.waitForSelector('#stk-overview');
  await page.waitForSelector('#stk-question');
  await page.click('#stk-tab-items');
  await page.waitForSelector('#stk-items');

  await page.click('#stk-add');
  await page.fill('#stk-f-name', 'Cement OPC 53');
  await page.fill('#stk-f-hsn', '2523');
  await page.selectOption('#stk-f-unit', 'BAG');
  await page.fill('#stk-f-openingQty', '40');
  await page.fill('#stk-f-openingRate', '350.5');
  await page.fill('#stk-f-openingDate', '2026-03-31');
  await page.click('#stk-f-save');
  await page.waitForSelector('#stk-dialog', { state: 'detached' });
  assert.equal((await toastState(page)).text, 'Stock item added');
  await page.waitForFunction(() => document.getElementById('stk-total')?.textContent === '₹14,020.00');
  assert.equal(await page.textContent('#stk-items tbody .stk-qty'), '40.00 BAG');

  // Issue 10 to a site, then read the valuation before and after that day.
  await page.click('#stk-items tbody .stk-issue');
  await page.fill('#stk-f-qty', '10');
  await page.fill('#stk-f-project', 'Site A');
  await page.fill('#stk-f-date', '2026-04-15');
  await page.click('#stk-f-save');
  await page.waitForSelector('#stk-dialog', { state: 'detached' });
  assert.equal((await toastState(page)).text, '📤 Issued 10 to Site A — stock updated.');

  await page.click('#stk-tab-valuation');
  await page.fill('#stk-asof', '2026-04-01');
  await page.dispatchEvent('#stk-asof', 'change');
  await page.waitForFunction(() => document.getElementById('stk-val-total')?.textContent === '₹14,020.00');
  await page.fill('#stk-asof', '2026-04-30');
  await page.dispatchEvent('#stk-asof', 'change');
  await page.waitForFunction(() => document.getElementById('stk-val-total')?.textContent === '₹10,515.00');
  assert.equal(await page.textContent('#stk-val-cogs'), '₹3,505.00');
});

test('every tab opens, the opening repair runs after a confirmation and the summary downloads', async () => {
  // Carries on from the item above: 30 bags left after the issue to Site A.
  await page.click('#stk-tab-overview');
  await page.waitForFunction(() => document.getElementById('stk-ov-total')?.textContent === '₹10,515.00');
  assert.equal(await page.textContent('#stk-ov-goods'), '1');
  assert.match(await page.textContent('#stk-ov-recent tbody'), /ISSUED/);

  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); d.accept(); });
  await page.click('#stk-repair-openings');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent?.includes('Nothing to repair'));
  assert.equal(asked.length, 1);
  assert.equal((await toastState(page)).text, 'Nothing to repair — stock data already consistent');

  await page.click('#stk-tab-ledger');
  await page.waitForSelector('#stk-moves tbody tr');
  const labels = await page.$$eval('#stk-moves tbody tr td:nth-child(3)', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(labels, ['OPENING', 'ISSUED']);

  await page.click('#stk-tab-services');
  await page.waitForSelector('#stk-services');
  assert.match(await page.textContent('#stk-services tbody'), /No services in the master yet\./);

  await page.click('#stk-tab-valuation');
  await page.waitForSelector('#stk-summary-xlsx');
  const [book] = await Promise.all([page.waitForEvent('download'), page.click('#stk-summary-xlsx')]);
  assert.match(book.suggestedFilename(), /^Stock_Summary_\d{4}-\d{2}-\d{2}\.xlsx$/);
  const bookPath = path.join(server.dataDir, 'stock-summary.xlsx');
  await book.saveAs(bookPath);
  assert.equal(fs.readFileSync(bookPath).subarray(0, 2).toString(), 'PK');

  await page.click('#stk-tab-items');
  await page.waitForSelector('#stk-items');
});
