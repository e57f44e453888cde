// Cloud history in a real browser: a client takes its first snapshot from the empty history, sees its
// versions, and restores an older one through the app's own dialog — the safety backup is downloaded first
// and the page reloads onto the restored books.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { addLogin, callModule, launchBrowser, openPage, signInThroughPage, startServer } from './helpers.mjs';

let server;
let browser;
let page;
let problems;

const EMAIL = 'meera@shop.in';

function invoice(no) {
  return {
    invNo: no,
    invDate: '2026-01-20',
    invDue: '2026-02-19',
    itemType: 'goods',
    sellerGstin: '33AABCP1234R1ZC',
    sellerName: 'Seller & Sons',
    sellerState: 'Tamil Nadu',
    buyerGstin: '33ABCDE1234F1Z5',
    buyerName: 'Buyer Traders',
    rows: [{ desc: 'Widget', hsn: '8471', qty: '1', rate: '1000', gst: '18' }],
  };
}

const apiCall = (module, action, body = {}) => callModule(page, '/platform/core/api.js', 'api', module, action, body);

async function invoiceNumbers() {
  const r = await apiCall('reg', 'history', { local: true });
  return r.rows.map((x) => x.invNo).sort();
}

async function openSettingsHistory() {
  assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'settings'), true);
  await page.waitForSelector('#spanel-security.active #chist-card');
  await page.click('#chist-open');
  await page.waitForSelector('#cloud-history-modal #chist-title');
}

before(async () => {
  server = await startServer();
  await addLogin(server.dataDir, EMAIL, 'client', 'Secret123');
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser.context));
  await signInThroughPage(page, server.url, EMAIL);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('cloud history', () => {
  test('the first snapshot is taken from the empty history', async () => {
    await apiCall('inv', 'save', invoice('INV-0001'));
    await openSettingsHistory();
    assert.equal(await page.textContent('#chist-title'), '☁️ Cloud History (Supabase)');
    await page.waitForSelector('#chist-empty');
    assert.equal(await page.textContent('#chist-empty p'), 'No snapshots yet for ' + EMAIL);
    await page.click('#chist-save-now');
    await page.waitForSelector('#chist-table tbody tr');
    assert.equal(await page.textContent('#toast'), '✅ Snapshot saved to Supabase! You now have 1 restore point(s).');
    const cells = await page.$$eval('#chist-table tbody tr:first-child td', (tds) => tds.map((t) => t.textContent.trim()));
    assert.equal(cells[0], 'v1LATEST');
    assert.equal(await page.textContent('#chist-table tbody tr:first-child .chist-badge'), 'LATEST');
    assert.equal(cells[2], '1'); // invoices
    assert.match(cells[8], /^\d+\.\d KB$/);
  });

  test('an older snapshot is restored after the app asks and the safety backup is downloaded', async () => {
    await apiCall('inv', 'save', invoice('INV-0002'));
    assert.equal((await apiCall('history', 'save-now')).saved, true);
    assert.deepEqual(await invoiceNumbers(), ['INV-0001', 'INV-0002']);

    await page.click('#cloud-history-modal .icon-btn');
    await page.click('#chist-open');
    await page.waitForSelector('#chist-table tbody tr:nth-child(2)');
    const labels = await page.$$eval('#chist-table .chist-label', (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ['v2', 'v1']);
    assert.equal(await page.$$eval('#chist-table .chist-badge', (els) => els.length), 1);

    await page.click('#chist-table tr[data-version="1"] .chist-restore');
    await page.waitForSelector('#chist-ask-modal #chist-ask-yes');
    const paras = await page.$$eval('#chist-ask-modal .chist-para', (ps) => ps.map((p) => p.textContent));
    assert.deepEqual(paras, [
      'Restore your data from snapshot v1?',
      'This will OVERWRITE your current local data with the chosen historical version.',
      'A safety backup of your CURRENT state will be downloaded as a JSON file before the restore proceeds. Continue?',
    ]);

    const download = page.waitForEvent('download');
    const reloaded = page.waitForEvent('load');
    await page.click('#chist-ask-yes');
    assert.match((await download).suggestedFilename(), /^kovira_pre_restore_v1_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$/);
    await page.waitForFunction(() => document.getElementById('toast')?.textContent === '✅ Restored from v1 — reloading...');
    await reloaded;
    await page.waitForSelector('#app.visible #main-content > .page.active');
    assert.deepEqual(await invoiceNumbers(), ['INV-0001']);
  });

  test('declining the question changes nothing', async () => {
    await openSettingsHistory();
    await page.waitForSelector('#chist-table tr[data-version="1"] .chist-restore');
    await page.click('#chist-table tr[data-version="1"] .chist-restore');
    await page.click('#chist-ask-no');
    assert.equal(await page.$('#chist-ask-modal'), null);
    assert.deepEqual(await invoiceNumbers(), ['INV-0001']);
  });

  test('the cloud copy check says the copy is faithful', async () => {
    // The history window of the last test is still open over the panel.
    if (await page.$('#cloud-history-modal.open, #cloud-history-modal[open], #cloud-history-modal'))
      await page.click('#cloud-history-modal [aria-label="Close"]').catch(() => {});
    assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'settings'), true);
    await page.waitForSelector('#spanel-security.active #chist-verify');
    await page.click('#chist-verify');
    await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('✅ Cloud copy faithful'));
  });

  test('no page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});
