// The stock page in Chromium against the real server: an item with opening stock, its balance and the
// valuation as of a date.
import assert from 'node:assert/strict';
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
  await page.waitForSelector('#stk-items');
  await page.waitForSelector('#stk-question');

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
