// Each login's books are its own, in real browsers against the real server: two logins whose e-mails differ
// only in punctuation never see each other's invoices, and signing out and in again loses nothing.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ARTIFACTS, addLogin, signInInNewBrowser, signInThroughPage, startServer } from './helpers.mjs';

let server;
const browsers = [];

before(async () => {
  server = await startServer();
  await addLogin(server.dataDir, 'a.b@x.in', 'client', 'Secret123');
  await addLogin(server.dataDir, 'a-b@x.in', 'client', 'Secret123');
});

after(async () => {
  for (const b of browsers) await b.close();
  await server?.stop();
});

function signInAs(email) {
  return signInInNewBrowser(server.url, email, browsers);
}

async function registerNumbers(page, expectRows) {
  await page.click('#nav-billing');
  await page.click('#bl-history');
  await page.waitForSelector('#inv-history-modal');
  if (expectRows) await page.waitForSelector('#inv-history-modal tbody tr .hist-no');
  else await page.waitForTimeout(1000);
  const numbers = await page.$$eval('#inv-history-modal tbody tr .hist-no', (tds) => tds.map((td) => td.textContent));
  await page.keyboard.press('Escape');
  return numbers;
}

describe('partitions', () => {
  test('look-alike logins keep their own invoices, and sign-out keeps them', async () => {
    const first = await signInAs('a.b@x.in');
    const saved = await first.page.evaluate(async () => {
      const { api } = await import('/platform/core/api.js');
      const a = await api('inv', 'save', {
        invNo: 'PART-1',
        // Within the financial year the register opens on.
        invDate: new Date().toISOString().slice(0, 10),
        itemType: 'goods',
        sellerGstin: '33AABCP1234R1ZC',
        sellerName: 'Seller Co',
        buyerGstin: '29ABCDE1234F1Z5',
        buyerName: 'Alpha Traders',
        rows: [{ desc: 'Widget', hsn: '8471', qty: '1', rate: '100', gst: '18' }],
      });
      return a.saved;
    });
    assert.equal(saved, true);
    await first.page.waitForFunction(() => document.getElementById('sync-indicator')?.dataset.state === 'ok');
    assert.deepEqual(await registerNumbers(first.page, true), ['PART-1']);

    const second = await signInAs('a-b@x.in');
    assert.deepEqual(await registerNumbers(second.page, false), []);
    await second.page.screenshot({ path: path.join(ARTIFACTS, 'partitions-second-login.png') });

    await first.page.click('#btn-signout');
    await first.page.waitForSelector('#screen-signin.active #si-email');
    await signInThroughPage(first.page, server.url, 'a.b@x.in');
    assert.deepEqual(await registerNumbers(first.page, true), ['PART-1']);
  });
});
