// The sales credit note page in Chromium against the real server: a note entered against a saved invoice,
// saved, reopened from the register, printed and posted.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, afterEach, before, test } from 'node:test';
import { ARTIFACTS, callModule, closeSession, openSession, sampleInvoice, saveInvoices, unexpectedProblems } from './helpers.mjs';

let server, browser, page, problems;

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // A signed-in client: posting needs an account with the books turned on.
  ({ server, browser, page, problems } = await openSession({ logins: [['ravi@example.in', 'client']], signIn: 'ravi@example.in' }));
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  assert.deepEqual(unexpectedProblems(problems, []), [], 'console errors or policy violations');
});

const toastIs = (text) => page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);

test('a sales credit note is entered against a saved invoice, saved, reopened, printed and posted', async () => {
  assert.deepEqual(
    await saveInvoices(page, [sampleInvoice({ invNo: 'INV-0001', invDate: '2026-01-20', buyerName: 'Buyer Traders', rate: 1000 })]),
    [true],
  );
  await callModule(page, '/platform/core/nav.js', 'nav', 'creditnotes');
  await page.waitForSelector('[data-note-kind="cn"] #nt-source option[value="INV-0001"]', { state: 'attached' });
  const number = await page.inputValue('#nt-number');
  assert.match(number, /^CN-\d{4}-\d{4}$/);

  // Choosing the invoice fills the buyer and its line; the user takes the quantity down to half.
  await page.selectOption('#nt-source', 'INV-0001');
  await page.waitForFunction(() => document.getElementById('nt-party').value === 'Buyer Traders');
  await page.fill('#nt-date', '2026-01-25');
  await page.fill('.nt-lines tbody tr:first-child [data-c="rate"]', '500');
  await page.waitForFunction(() => document.getElementById('nt-grand')?.textContent === '₹590.00');
  assert.match(await page.textContent('#nt-balance'), /₹1,180\.00/);

  await page.click('#nt-save');
  await toastIs(`✅ Credit Note ${number} saved ☁️ (use “Post to Accounts” to record in books)`);
  await page.waitForSelector(`#nt-register-table tr[data-id="${number}"]`);

  // A new form, then the saved note opened again from the register.
  await page.click('#nt-new');
  await page.waitForFunction((n) => document.getElementById('nt-number').value !== n, number);
  await page.click(`#nt-register-table tr[data-id="${number}"] .nt-open`);
  await toastIs(`✅ Credit Note ${number} loaded — edit & Save to update`);
  assert.equal(await page.inputValue('#nt-party'), 'Buyer Traders');
  await page.waitForFunction(() => document.getElementById('nt-grand')?.textContent === '₹590.00');

  // Print opens the saved note's document in a new window.
  const [popup] = await Promise.all([
    page.context().waitForEvent('page'),
    page.click(`#nt-register-table tr[data-id="${number}"] .nt-print-row`),
  ]);
  await popup.waitForFunction(() => document.body && document.body.textContent.includes('CREDIT NOTE'));
  assert.match(await popup.textContent('body'), /Against Invoice: INV-0001/);
  // The page's content policy allows no inline styles: the document is styled by the notes' style sheet.
  await popup.waitForFunction(
    () => getComputedStyle(document.querySelector('.nt-doc-hd')).backgroundColor === 'rgb(111, 79, 214)',
  );
  await popup.close();

  await page.click('#nt-post');
  await toastIs(`📒 Credit Note ${number} posted to Accounts ☁️`);
  await page.waitForFunction((n) => document.querySelector(`#nt-register-table tr[data-id="${n}"] td`)?.textContent.includes('📒'), number);

});

test('a purchase debit note is entered against a saved bill, saved, reopened, printed and posted', async () => {
  const bill = {
    billNo: 'PI-2026-0003', billDate: '2026-01-20', supName: 'Parts Co', supGstin: '29ABCDE1234F1Z5', supState: 'Karnataka',
    itemType: 'goods', rows: [{ desc: 'Bolt', hsn: '7318', qty: '10', unit: 'NOS', rate: '100', gst: '18' }],
  };
  const saved = await callModule(page, '/platform/core/api.js', 'api', 'pi', 'save', bill);
  assert.equal(saved.ok !== false, true, JSON.stringify(saved));
  await callModule(page, '/platform/core/nav.js', 'nav', 'purchasedn');
  await page.waitForSelector('[data-note-kind="pdn"] #nt-source option[value="PI-2026-0003"]', { state: 'attached' });
  const number = await page.inputValue('#nt-number');
  assert.match(number, /^PDN-\d{4}-\d{4}$/);

  // Two of the ten bolts go back to the supplier.
  await page.selectOption('#nt-source', 'PI-2026-0003');
  await page.waitForFunction(() => document.getElementById('nt-party').value === 'Parts Co');
  await page.fill('#nt-date', '2026-01-25');
  await page.fill('.nt-lines tbody tr:first-child [data-c="qty"]', '2');
  await page.waitForFunction(() => document.getElementById('nt-grand')?.textContent === '₹236.00');

  await page.click('#nt-save');
  await toastIs(`✅ Purchase Debit Note ${number} saved ☁️ (use “Post to Accounts” to record in books)`);
  await page.waitForSelector(`#nt-register-table tr[data-id="${number}"]`);

  await page.click('#nt-new');
  await page.waitForFunction((n) => document.getElementById('nt-number').value !== n, number);
  await page.click(`#nt-register-table tr[data-id="${number}"] .nt-open`);
  await toastIs(`✅ Purchase Debit Note ${number} loaded — edit & Save to update`);
  await page.waitForFunction(() => document.getElementById('nt-grand')?.textContent === '₹236.00');

  const [popup] = await Promise.all([
    page.context().waitForEvent('page'),
    page.click(`#nt-register-table tr[data-id="${number}"] .nt-print-row`),
  ]);
  await popup.waitForFunction(() => document.body && document.body.textContent.includes('DEBIT NOTE'));
  assert.match(await popup.textContent('body'), /PI-2026-0003/);
  await popup.close();

  await page.click('#nt-post');
  await toastIs(`📒 Purchase Debit Note ${number} posted — ITC reversed ☁️`);
  await page.waitForFunction((n) => document.querySelector(`#nt-register-table tr[data-id="${n}"] td`)?.textContent.includes('📒'), number);
});
