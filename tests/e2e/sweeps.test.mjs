// Posting saved invoices to the books from the pages, in Chromium against the real server: one invoice
// from the billing toolbar, the rest through the Accounts page's "Post to Accounts" dialog, and the sales
// then in the trial balance.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { answerAsk, closeSession, openSession, sampleInvoice, saveInvoices } from './helpers.mjs';

let server, browser, page, problems;

const today = new Date().toISOString().slice(0, 10);

function invoice(invNo, buyerName, rate) {
  return sampleInvoice({ invNo, invDate: today, buyerName, rate });
}

const toastIs = (text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['ravi@example.in', 'client']], signIn: 'ravi@example.in' }));
  await page.click('#nav-billing');
  await page.waitForSelector('#bl-post');
  const saved = await saveInvoices(page, [invoice('SW-1', 'Alpha Traders', 1000), invoice('SW-2', 'Beta Stores', 500)]);
  assert.deepEqual(saved, [true, true]);
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.filter((p) => !/status of (404|409)/.test(p));
  problems.length = 0;
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

describe('posting saved documents', () => {
  test('the billing toolbar posts the open invoice', async () => {
    await page.fill('#open-invno', 'SW-1');
    await page.press('#open-invno', 'Enter');
    await page.waitForFunction(() => document.getElementById('inv-no')?.value === 'SW-1');
    await page.click('#bl-post');
    await toastIs('✅ Posted to Accounts: Dr Alpha Traders ₹1,180.00');
  });

  test('the Accounts page lists what is unposted, posts it all, and the trial balance shows the sales', async () => {
    await page.click('#nav-accounts');
    await page.waitForSelector('#acc-post-all');
    await page.click('#acc-post-all');
    await page.waitForSelector('#acc-post-modal');
    assert.equal(await page.textContent('#acc-post-title'), '📒 Post to Accounts — 1 unposted');
    const rows = await page.$$eval('#acc-post-sales tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
    assert.deepEqual(rows, [['SW-2', 'Beta Stores', '590.00']]);
    assert.equal(await page.textContent('#acc-post-go'), '📒 Post all 1');
    await page.click('#acc-post-go');
    await toastIs('📒 Posted 1 entries to the books. Books now fully up to date.');
    await page.waitForSelector('#acc-post-modal', { state: 'detached' });

    await page.waitForFunction(() => {
      const t = document.getElementById('acc-report')?.textContent || '';
      return t.includes('Alpha Traders') && t.includes('Beta Stores');
    });
    const tb = await page.$$eval('#acc-report tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
    const row = (name) => tb.find((r) => r[0] === name);
    assert.ok(row('Alpha Traders'), JSON.stringify(tb));
    assert.ok(row('Beta Stores'), JSON.stringify(tb));
    assert.ok(tb.some((r) => /Sales/.test(r[0])), JSON.stringify(tb));

    // Asked again: nothing left.
    await page.click('#acc-post-all');
    await toastIs('✅ All documents already posted — books are up to date.');
    assert.equal(await page.$('#acc-post-modal'), null);
  });

  test('the register sweeps post nothing twice and find no wrong GST type', async () => {
    await page.click('#nav-billing');
    await page.click('#bl-history');
    await page.waitForSelector('#inv-history-modal #hist-post-all');
    await page.click('#hist-post-all');
    const asked = await answerAsk(page);
    await toastIs('📒 Posted 0 new · 2 already posted/skipped');
    assert.equal(asked, "Post all saved sales invoices that aren't in the books yet?");
    await page.click('#hist-fix-gst');
    await toastIs('✅ No GST-type errors found');
  });
});
