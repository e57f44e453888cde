// A business owner's first invoices in Chromium against the real server: the GSTIN fetch without a
// directory, the GST rate choices, a return to the invoice page after a save, and the supplying
// registration of a business with several GSTINs.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { addLogin, launchBrowser, openPage, signInThroughPage, startServer } from './helpers.mjs';

const OWNER = 'owner@shree.in';

let server;
let browser;
let page;
let problems;

// The check character of a GSTIN's first 14 characters.
function withCheck(first14) {
  const chars = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
  let sum = 0;
  for (let i = 0; i < 14; i++) {
    const p = chars.indexOf(first14[i]) * (i % 2 ? 2 : 1);
    sum += Math.floor(p / 36) + (p % 36);
  }
  return first14 + chars[(36 - (sum % 36)) % 36];
}
const GSTIN_TN = withCheck('33AABCS1234R1Z');
const GSTIN_MH = withCheck('27AABCS1234R1Z');

function sqlite(statement) {
  return execFileSync('sqlite3', [path.join(server.dataDir, 'cloud.db'), statement], { encoding: 'utf8' });
}

before(async () => {
  // No GSTIN directory on this server.
  delete process.env.KOVIRA_GSTIN_URL;
  delete process.env.KOVIRA_GSTIN_KEY;
  server = await startServer();
  await addLogin(server.dataDir, OWNER, 'client', 'Secret123');
  // The practice granted this client several GST registrations.
  sqlite(`INSERT INTO client_roster (owner_id, display_name, modules) SELECT id, email, '{"multigst":true}' FROM auth_users WHERE email = '${OWNER}'`);
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser.context));
  await signInThroughPage(page, server.url, OWNER);
  await openBilling();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

afterEach(() => {
  const unexpected = problems.filter((p) => !/Failed to load resource/.test(p));
  problems.length = 0;
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

// ---- helpers --------------------------------------------------------------------------------------

const row = (n) => `[data-invoice-rows] tr:nth-child(${n})`;

async function openBilling() {
  await page.click('#nav-billing');
  await page.waitForSelector('#bl-totals');
  await page.waitForFunction(() => document.getElementById('inv-no').value !== '');
}

function toastIncludes(text) {
  return page.waitForFunction((t) => document.getElementById('toast').textContent.includes(t), text);
}

function valueIs(selector, text) {
  return page.waitForFunction(([sel, t]) => document.querySelector(sel)?.value === t, [selector, text]);
}

function callApi(module, action, body = {}) {
  return page.evaluate(
    async ([m, a, b]) => {
      const { api } = await import('/platform/core/api.js');
      return api(m, a, b);
    },
    [module, action, body],
  );
}

async function typeInto(selector, text) {
  await page.fill(selector, '');
  await page.locator(selector).pressSequentially(text);
}

// ---- tests ----------------------------------------------------------------------------------------

describe('the first invoices of a new business', () => {
  test('🔍 Fetch without a GSTIN directory keeps what was typed and says why', async () => {
    await typeInto('#buyer-gstin', '27ABCDE1234F1Z5');
    await valueIs('#buyer-state', 'Maharashtra');
    await page.fill('#buyer-name', 'Shree Ganesh Traders');
    await page.fill('#buyer-addr', '14 FC Road, Pune');
    await page.click('#buyer-fetch');
    await toastIncludes('not configured');
    assert.equal(await page.$eval('#toast', (t) => t.dataset.type), 'warn');
    assert.equal(await page.inputValue('#buyer-name'), 'Shree Ganesh Traders');
    assert.equal(await page.inputValue('#buyer-addr'), '14 FC Road, Pune');
    assert.equal(await page.inputValue('#buyer-state'), 'Maharashtra');
  });

  test('every GST rate can be chosen and is saved as chosen', async () => {
    const rates = await page.$$eval(`${row(1)} [name="gst"] option`, (os) => os.map((o) => o.value));
    for (const r of ['0', '0.1', '0.25', '1', '1.5', '3', '5', '6', '7.5', '12', '18', '28', '40'])
      assert.ok(rates.includes(r), `rate ${r} offered: ${rates}`);

    await typeInto('#seller-gstin', GSTIN_TN);
    await page.fill('#seller-name', 'Shree Stores');
    await page.fill(`${row(1)} [name="hsn"]`, '7113');
    await page.fill(`${row(1)} [name="desc"]`, 'Gold ring');
    await page.fill(`${row(1)} [name="rate"]`, '10000');
    await page.selectOption(`${row(1)} [name="gst"]`, '3');
    await page.waitForFunction(() => document.querySelector('#bl-totals').textContent.includes('IGST @ 3%'));
    const [saved] = await Promise.all([page.waitForResponse('**/api/inv/save'), page.click('#bl-save')]);
    assert.equal(saved.status(), 200, await saved.text());
    const list = (await callApi('inv', 'list', {})).invoices;
    assert.equal(list.length, 1);
    const opened = await callApi('inv', 'load', { invNo: list[0].invNo });
    assert.equal(Number(opened.invoice.rows[0].gst), 3);
  });

  test('returning to the invoice page after a save offers a new invoice, not the saved one again', async () => {
    const savedNo = await page.inputValue('#inv-no');
    await page.click('#nav-customers');
    await page.waitForSelector('#page-customers.active');
    await openBilling();
    await page.waitForFunction((no) => document.getElementById('inv-no').value !== no, savedNo);
    assert.equal(await page.inputValue('#buyer-name'), '');
    assert.equal(await page.inputValue(`${row(1)} [name="desc"]`), '');
    assert.equal(await page.$$eval('[data-invoice-rows] tr', (trs) => trs.length), 1);
    assert.equal((await callApi('inv', 'list', {})).invoices.length, 1, 'nothing was saved twice');
  });

  test('the supplying registration is chosen on the form; GSTIN, state and number series follow it', async () => {
    await callApi('biz', 'regs-switch', { on: true });
    await callApi('biz', 'regs-save', {
      rows: [
        { gstin: GSTIN_TN, state: 'Tamil Nadu', tradeName: 'Chennai HO', invPrefix: 'TN', isPrincipal: true },
        { gstin: GSTIN_MH, state: 'Maharashtra', tradeName: 'Pune branch', invPrefix: 'MH', isPrincipal: false },
      ],
    });
    await page.click('#nav-customers');
    await page.waitForSelector('#page-customers.active');
    await openBilling();
    await page.waitForSelector('#inv-reg');
    const options = await page.$$eval('#inv-reg option', (os) => os.map((o) => o.textContent));
    assert.equal(options.length, 2, options.join(' | '));

    const mhId = await page.$$eval('#inv-reg option', (os) => os.find((o) => o.textContent.includes('Pune')).value);
    await page.selectOption('#inv-reg', mhId);
    await valueIs('#seller-gstin', GSTIN_MH);
    await valueIs('#seller-state', 'Maharashtra');
    await page.waitForFunction(() => document.getElementById('inv-no').value.startsWith('MH'));

    await page.fill('#buyer-name', 'Pune Buyer');
    await typeInto('#buyer-gstin', '27ABCDE1234F1Z5');
    await page.fill(`${row(1)} [name="desc"]`, 'Silver coin');
    await page.fill(`${row(1)} [name="hsn"]`, '7106');
    await page.fill(`${row(1)} [name="rate"]`, '1000');
    // Seller and buyer are both in Maharashtra now: an intra-state sale.
    await page.waitForFunction(() => document.querySelector('#bl-totals').textContent.includes('CGST'));
    const [saved] = await Promise.all([page.waitForResponse('**/api/inv/save'), page.click('#bl-save')]);
    assert.equal(saved.status(), 200, await saved.text());
    const list = (await callApi('inv', 'list', {})).invoices;
    const mine = list.find((i) => i.invNo.startsWith('MH'));
    assert.ok(mine, JSON.stringify(list.map((i) => i.invNo)));
    const opened = await callApi('inv', 'load', { invNo: mine.invNo });
    assert.equal(opened.invoice.sellerGstin, GSTIN_MH);
  });
});
