// The billing page in Chromium against the real server: live totals while typing, save, reset and
// reopen, the save refusals (number length, number clash, unreadable amounts), the form reactions,
// the files, and the unsaved-changes guard.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { ARTIFACTS, answerAsk, callModule, closeSession, fillTwoLinesWithDiscount, openSession, toastState, unexpectedProblems } from './helpers.mjs';

const NAV = '/platform/core/nav.js';
const UNSAVED = '/platform/core/unsaved.js';

let server, browser, page, problems;

before(async () => {
  // No GSTIN directory: the fetch button must fall back on what the GSTIN itself tells.
  delete process.env.KOVIRA_GSTIN_URL;
  delete process.env.KOVIRA_GSTIN_KEY;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  ({ server, browser, page, problems } = await openSession({ platform: true }));
  await page.click('#nav-billing');
  await page.waitForSelector('#bl-totals');
  await page.waitForFunction(() => document.getElementById('inv-no').value !== '');
});

after(() => closeSession({ server, browser }));

// A refusal answered with an HTTP error shows in Chromium's console as a failed resource; a test that
// expects refusals names their statuses, anything else fails it.
let allowedStatuses = [];
afterEach(() => {
  const unexpected = unexpectedProblems(problems, allowedStatuses);
  allowedStatuses = [];
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

// ---- helpers --------------------------------------------------------------------------------------

const row = (n) => `[data-invoice-rows] tr:nth-child(${n})`;

function totals() {
  return page.$$eval('#bl-totals tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
}

function grandIs(text) {
  return page.waitForFunction((t) => document.querySelector('[data-total="grand"] td')?.textContent === t, text);
}

function toastIs(text) {
  return page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
}

// A field the server's answer fills in.
function valueIs(selector, text) {
  return page.waitForFunction(([sel, t]) => document.querySelector(sel)?.value === t, [selector, text]);
}

function dirty() {
  return callModule(page, UNSAVED, 'isUnsaved');
}

async function savedList() {
  return page.evaluate(async () => {
    const { api } = await import('/platform/core/api.js');
    return (await api('inv', 'list', {})).invoices;
  });
}

// Types like a user: every keystroke is a trusted input event.
async function typeInto(selector, text) {
  await page.fill(selector, '');
  await page.locator(selector).pressSequentially(text);
}

// A fresh form with nothing typed yet; the question about unsaved data is answered with OK.
async function newInvoice() {
  await page.click('#bl-new');
  // The question comes only while something unsaved is on the form.
  if (await page.$('#kova-ask-modal')) await answerAsk(page);
  await page.waitForFunction(() => document.querySelectorAll('[data-invoice-rows] tr').length === 1);
  await grandIs('₹0.00');
}

// Seller in Tamil Nadu, buyer in Karnataka: an inter-state sale, so one IGST line per rate.
async function fillInterStateParties() {
  await typeInto('#seller-gstin', '33AABCP1234R1Z5');
  await page.fill('#seller-name', 'Kaveri Traders');
  await typeInto('#buyer-gstin', '29ABCDE1234F1Z5');
  await page.fill('#buyer-name', 'Nandi Stores');
}

const EXPECTED_TOTALS = [
  ['Subtotal', '₹2,000.00'],
  ['Discount', '-₹200.00'],
  ['Taxable Value', '₹1,800.00'],
  ['IGST @ 5%', '₹45.00'],
  ['IGST @ 18%', '₹162.00'],
  ['Grand Total', '₹2,007.00'],
];

// ---- tests ----------------------------------------------------------------------------------------

describe('an invoice from typing to saving and back', () => {
  test('the totals follow every keystroke, the invoice saves, resets and reopens with the same figures', async () => {
    assert.equal(await page.inputValue('#inv-no'), 'INV-0001');
    assert.equal(await dirty(), false, 'the opening fills do not count as changes');
    await fillInterStateParties();
    await valueIs('#buyer-state', 'Karnataka');
    await page.waitForFunction(() => [...document.querySelectorAll('.bl-mark-ok')].some((e) => e.textContent === '✅ Valid GSTIN – Regular · State: Karnataka | PAN: ABCDE1234F'));

    // Live totals while the rate of the first line is typed.
    await page.fill(`${row(1)} [name="rate"]`, '');
    const seen = [];
    for (const [key, grand] of [['1', '₹1.18'], ['0', '₹11.80'], ['0', '₹118.00'], ['0', '₹1,180.00']]) {
      await page.locator(`${row(1)} [name="rate"]`).press(key);
      await grandIs(grand);
      seen.push(grand);
    }
    assert.equal(seen.length, 4);
    assert.equal(await page.inputValue(`${row(1)} [name="amt"]`), '1000.00');

    await page.fill(`${row(1)} [name="hsn"]`, '8471');
    await page.fill(`${row(1)} [name="desc"]`, 'Laptop stand');
    await page.click('#bl-add-row');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'desc', 'a new line takes focus');
    await page.keyboard.type('Notebooks');
    await page.fill(`${row(2)} [name="hsn"]`, '4820');
    await typeInto(`${row(2)} [name="qty"]`, '10');
    await typeInto(`${row(2)} [name="rate"]`, '100');
    await page.selectOption(`${row(2)} [name="gst"]`, '5');
    await grandIs('₹2,230.00');
    await typeInto('#inv-discount', '10');
    await grandIs('₹2,218.85'); // ₹10 off while the kind is still rupees
    await page.selectOption('#inv-disctype', 'pct');
    await grandIs('₹2,007.00');
    assert.deepEqual(await totals(), EXPECTED_TOTALS);
    assert.equal(await page.textContent('#bl-words'), 'Two Thousand Seven Rupees Only');
    const preview = await page.textContent('#bl-preview');
    assert.match(preview, /Laptop stand/);
    assert.match(preview, /Notebooks/);
    assert.match(preview, /₹2,007\.00/);
    assert.equal(await dirty(), true);

    await page.setViewportSize({ width: 1366, height: 1900 });
    await page.evaluate(() => {
      document.activeElement.blur();
      document.getElementById('main-content').scrollTop = 0;
    });
    await page.screenshot({ path: path.join(ARTIFACTS, 'billing.png') });
    await page.setViewportSize({ width: 1366, height: 860 });

    // Ctrl+S saves through the page's saver.
    await page.keyboard.press('Control+s');
    await toastIs('💾 Invoice INV-0001 saved successfully!');
    assert.equal((await toastState(page)).type, 'success');
    assert.equal(await dirty(), false);
    const list = await savedList();
    assert.deepEqual(list.map((i) => [i.invNo, i.grand, i.buyerGstin]), [['INV-0001', '₹2,007.00', '29ABCDE1234F1Z5']]);

    // Alt+N starts a fresh invoice with the next number.
    await page.locator('#inv-notes').focus();
    await page.keyboard.press('Alt+KeyN');
    assert.equal((await toastState(page)).text, 'New invoice');
    await grandIs('₹0.00');
    await page.waitForFunction(() => document.getElementById('inv-no').value === 'INV-0002');
    assert.equal(await page.inputValue('#buyer-gstin'), '');
    assert.equal(await page.$$eval('[data-invoice-rows] tr', (l) => l.length), 1);
    assert.equal(await page.$('.bl-edit-banner'), null);

    // Reopen it by its number.
    await page.fill('#open-invno', 'inv-0001');
    await page.click('#bl-open');
    await toastIs('✅ Invoice INV-0001 loaded for editing — change anything, then Save Changes');
    await grandIs('₹2,007.00');
    assert.deepEqual(await totals(), EXPECTED_TOTALS);
    assert.equal(await page.textContent('.bl-edit-title'), '✏️ Editing invoice INV-0001');
    assert.equal(await page.textContent('.bl-edit-state'), '💾 Saved. Not yet posted to accounts — edit freely and Save.');
    assert.deepEqual(await page.$$eval('.bl-edit-actions button', (l) => l.map((b) => b.textContent)), ['💾 Save Changes', '✖ Cancel / New']);
    assert.equal(await page.inputValue('#inv-no'), 'INV-0001');
    assert.equal(await page.inputValue('#buyer-name'), 'Nandi Stores');
    assert.equal(await page.inputValue(`${row(2)} [name="desc"]`), 'Notebooks');
    assert.equal(await page.inputValue(`${row(2)} [name="gst"]`), '5');
    assert.equal(await page.inputValue('#inv-disctype'), 'pct');
    assert.equal(await dirty(), false, 'an invoice opened from the register is not a change');

    // Saving the opened invoice updates it in place.
    await page.fill('#buyer-phone', '9876543210');
    await page.click('.bl-edit-actions .btn-primary');
    await toastIs('💾 Invoice INV-0001 saved successfully!');
    assert.equal(await page.$('.bl-edit-banner'), null);
    assert.equal((await savedList()).length, 1);
  });
});

describe('save refusals', () => {
  test('a 17-character number is refused and nothing is stored', async () => {
    await newInvoice();
    await fillInterStateParties();
    await fillTwoLinesWithDiscount(page);
    await page.fill('#inv-no', 'INV-2026-27-00001');
    await page.waitForFunction(() => document.querySelector('.bl-mark-error')?.textContent === '❌ Invoice number can have at most 16 characters');
    allowedStatuses = [400];
    await page.click('#bl-save');
    await toastIs('❌ Invoice number can have at most 16 characters');
    assert.equal((await toastState(page)).type, 'error');
    assert.equal(await page.textContent('#bl-save'), '💾 Save Invoice');
    assert.equal(await page.isEnabled('#bl-save'), true);
    assert.equal((await savedList()).length, 1);
    assert.equal(await dirty(), true, 'a refused save keeps the form marked');
  });

  test('the number of another saved invoice is refused; a fresh number saves, and saving again updates it', async () => {
    await page.fill('#inv-no', 'INV-0001');
    allowedStatuses = [409];
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Invoice INV-0001 ALREADY EXISTS.'));
    let list = await savedList();
    assert.equal(list.length, 1);
    assert.equal(list[0].buyerName, 'Nandi Stores');

    await page.fill('#inv-no', 'INV-0002');
    await page.keyboard.press('Control+s');
    await toastIs('💾 Invoice INV-0002 saved successfully!');
    await page.fill('#buyer-name', 'Nandi Stores Pvt Ltd');
    await page.keyboard.press('Control+s');
    await toastIs('💾 Invoice INV-0002 saved successfully!');
    list = await savedList();
    assert.deepEqual(list.map((i) => [i.invNo, i.buyerName]).sort(), [['INV-0001', 'Nandi Stores'], ['INV-0002', 'Nandi Stores Pvt Ltd']]);
  });

  test('a zero total asks first; cancelling stores nothing', async () => {
    await newInvoice();
    await fillInterStateParties();
    await page.fill(`${row(1)} [name="hsn"]`, '8471');
    await page.fill(`${row(1)} [name="desc"]`, 'Free sample');
    await page.click('#bl-save');
    assert.equal(await answerAsk(page, { accept: false }), 'Invoice total is ₹0. Save anyway?');
    await page.waitForFunction(() => document.getElementById('bl-save').textContent === '💾 Save Invoice');
    assert.equal((await savedList()).length, 2);
    assert.equal(await dirty(), true);
  });

  test('a line with an amount that is not a number reads as 0 and the save is refused', async () => {
    await newInvoice();
    await fillInterStateParties();
    await page.click('#inv-type-services');
    await typeInto(`${row(1)} [name="amt"]`, '5000');
    await page.fill(`${row(1)} [name="desc"]`, 'Consulting');
    await grandIs('₹5,900.00');
    await page.click('#bl-add-row');
    await page.keyboard.type('Travel');
    await typeInto(`${row(2)} [name="amt"]`, '12abc');
    await page.waitForFunction(() => document.querySelector('[data-invoice-rows] tr:nth-child(2) .bl-mark')?.textContent === '❌ Line 2: Amount must be a number (entered: 12abc)');
    assert.equal(await page.textContent('[data-total="grand"] td'), '₹5,900.00');
    assert.equal(await page.textContent('[data-total="subtotal"] td'), '₹5,000.00');

    // On a goods line the unreadable rate makes the line amount 0.
    await page.click('#inv-type-goods');
    await page.fill(`${row(2)} [name="rate"]`, 'x1');
    await page.waitForFunction(() => document.querySelector('[data-invoice-rows] tr:nth-child(2) [name="amt"]').value === '0.00');
    await grandIs('₹5,900.00');

    allowedStatuses = [400];
    await page.click('#bl-save');
    await toastIs('❌ Line 2: Rate must be a number (entered: x1)');
    assert.equal((await savedList()).length, 2);
  });
});

describe('form reactions', () => {
  test('GSTIN fields: cleaned, checked, state filled; fetch falls back to the state of the code', async () => {
    await newInvoice();
    await typeInto('#buyer-gstin', '29abcde1234f1z5');
    assert.equal(await page.inputValue('#buyer-gstin'), '29ABCDE1234F1Z5');
    await valueIs('#buyer-state', 'Karnataka');
    await page.waitForFunction(() => [...document.querySelectorAll('.bl-mark-ok')].some((e) => e.textContent === '✅ Valid GSTIN – Regular · State: Karnataka | PAN: ABCDE1234F'));

    await page.fill('#buyer-gstin', '38ABCDE1234F1Z5');
    await page.waitForFunction(() => [...document.querySelectorAll('.bl-mark-warn')].some((e) => e.textContent === '⚠️ Invalid state code “38” (valid: 01–37)'));
    assert.equal(await page.inputValue('#buyer-state'), 'Karnataka', 'an unknown code leaves the state alone');

    await page.fill('#buyer-name', 'Someone');
    await page.fill('#buyer-addr', '12 Market Road');
    await typeInto('#buyer-gstin', '27ABCDE1234F1Z5');
    await valueIs('#buyer-state', 'Maharashtra');
    await page.fill('#buyer-state', 'Bombay');

    // Without a configured directory nothing is fetched: the form keeps what was typed and says why.
    const [fetched] = await Promise.all([
      page.waitForResponse((res) => res.url().endsWith('/api/gstin/fetch')),
      page.click('#buyer-fetch'),
    ]);
    const answer = await fetched.json();
    assert.equal(answer.found, false);
    assert.equal(answer.reason, 'not_configured');
    await toastIs('⚠️ GSTIN directory is not configured on this server — nothing was fetched; the details you typed are kept.');
    assert.equal(await page.inputValue('#buyer-name'), 'Someone');
    assert.equal(await page.inputValue('#buyer-state'), 'Bombay');
    assert.equal(await page.inputValue('#buyer-addr'), '12 Market Road');

    await typeInto('#seller-gstin', '24ABCDE1234F1Z5');
    await page.waitForFunction(() => document.getElementById('seller-state').value === 'Gujarat');
    await page.click('#seller-fetch');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('⚠️ GSTIN directory'));
    assert.equal(await page.inputValue('#seller-state'), 'Gujarat');

    await typeInto('#buyer-gstin', '29ABC');
    allowedStatuses = [400];
    await page.click('#buyer-fetch');
    await toastIs('Enter valid 15-digit GSTIN');
  });

  test('B2C place of supply decides intra or inter state; a SAC code switches to services', async () => {
    await newInvoice();
    await page.fill('#seller-state', 'Tamil Nadu');
    await page.fill(`${row(1)} [name="rate"]`, '1000');
    await page.check('#inv-b2c');
    await page.selectOption('#inv-b2c-pos', 'Kerala');
    await valueIs('#inv-b2c-choice', 'inter');
    assert.equal(await page.inputValue('#buyer-state'), 'Kerala');
    await page.waitForFunction(() => document.querySelector('#bl-totals').textContent.includes('IGST @ 18%'));
    await page.selectOption('#inv-b2c-choice', 'intra');
    await page.waitForFunction(() => document.querySelector('#bl-totals').textContent.includes('CGST @ 9%'));
    await page.selectOption('#inv-b2c-pos', 'Tamil Nadu');
    await valueIs('#inv-b2c-choice', 'intra');
    await grandIs('₹1,180.00');

    assert.ok(await page.$('#inv-ship-same'));
    await page.fill(`${row(1)} [name="hsn"]`, '998314');
    await toastIs('SAC code → switched to Services (posts to Service Income, no stock).');
    assert.equal(await page.isChecked('#inv-type-services'), true);
    assert.equal(await page.$('#inv-ship-same'), null, 'a services invoice has no ship-to card');
    assert.equal(await page.$('#inv-ewb'), null);
    await grandIs('₹1,180.00');
  });

  test('export under LUT zero-rates the lines; a dollar invoice shows its rupee value', async () => {
    await newInvoice();
    await page.fill(`${row(1)} [name="rate"]`, '1000');
    await page.check('#inv-export');
    assert.equal(await page.inputValue('#inv-pos'), '96-Foreign Country');
    assert.equal(await page.inputValue(`${row(1)} [name="gst"]`), '0');
    await page.waitForFunction(() => document.getElementById('bl-export-status')?.textContent.includes('Zero-rated under LUT'));
    await page.selectOption('#inv-currency', 'USD');
    await page.waitForFunction(() => document.getElementById('bl-conversion')?.textContent === '⚠ Enter the exchange rate to compute the INR value for GST & GSTR-1.');
    assert.ok(await page.$eval('#bl-conversion', (e) => e.classList.contains('bl-warn')));
    await typeInto('#inv-exrate', '83.30');
    await grandIs('$1,000.00');
    await page.waitForFunction(() => document.getElementById('bl-conversion')?.textContent.includes('₹83,300.00 used for GST & GSTR-1'));
    assert.deepEqual((await totals()).filter(([l]) => /GST/.test(l)), []);
    await page.uncheck('#inv-export');
    assert.equal(await page.inputValue('#inv-pos'), '');
    await grandIs('₹1,000.00');
  });

  test('payment terms set the due date; charges unfold by themselves and tax at the predominant rate', async () => {
    await newInvoice();
    await page.fill('#inv-date', '2026-01-20');
    await page.selectOption('#inv-payterms', '45');
    await page.waitForFunction(() => document.getElementById('inv-due').value === '2026-03-06');
    await page.selectOption('#inv-payterms', 'custom');
    await page.fill('#inv-due', '2026-02-01');
    await page.fill('#inv-date', '2026-01-21');
    assert.equal(await page.inputValue('#inv-due'), '2026-02-01', '"custom" leaves the due date alone');

    await typeInto('#buyer-gstin', '29ABCDE1234F1Z5');
    await page.fill('#seller-gstin', '33AABCP1234R1Z5');
    await page.fill(`${row(1)} [name="rate"]`, '600');
    await page.selectOption(`${row(1)} [name="gst"]`, '12');
    await page.click('#bl-add-row');
    await page.fill(`${row(2)} [name="rate"]`, '600');
    assert.equal(await page.$('#inv-freight'), null, 'the charges start folded');
    await page.click('#bl-charges-toggle');
    await typeInto('#inv-freight', '100');
    await grandIs('₹1,492.00');
    const t = await totals();
    assert.deepEqual(t.slice(t.findIndex(([l]) => l === 'Freight / Transport')), [
      ['Freight / Transport', '₹100.00'], ['IGST on freight @ 12%', '₹12.00'], ['Grand Total', '₹1,492.00'],
    ]);
    await newInvoice();
    assert.equal(await page.$('#inv-freight'), null, 'a fresh invoice folds the charges away');
  });
});

describe('TDS / TCS', () => {
  test('the block records the deduction and the net payable; sections follow the kind and the date', async () => {
    await newInvoice();
    await page.click('#inv-type-services');
    await page.fill(`${row(1)} [name="desc"]`, 'Annual maintenance');
    await typeInto(`${row(1)} [name="amt"]`, '100000');
    await grandIs('₹1,18,000.00');
    assert.equal(await page.textContent('label[for="inv-tds-on"]'), 'TDS/TCS Not Applicable');
    await page.check('#inv-tds-on');
    assert.equal(await page.textContent('label[for="inv-tds-on"]'), 'TDS / TCS Applicable');
    assert.equal(await page.inputValue('#inv-tds-section'), '194C-oth');
    assert.equal(await page.inputValue('#inv-tds-rate'), '2');
    await page.waitForFunction(() => document.querySelector('[data-total="net"] td')?.textContent === '₹1,16,000.00');
    assert.deepEqual((await totals()).slice(-3), [
      ['Grand Total', '₹1,18,000.00'], ['TDS u/s 194C-oth @2%', '- ₹2,000.00'], ['Net Payable', '₹1,16,000.00'],
    ]);
    assert.equal(await page.inputValue('#bl-tds-amt'), '₹2,000.00');

    await page.selectOption('#inv-tds-section', '194Q');
    assert.equal(await page.inputValue('#inv-tds-rate'), '0.1');
    await page.waitForFunction(() => document.getElementById('bl-194q-note')?.textContent ===
      '194Q not applied — buyer not marked liable (turnover > ₹10cr). Tick the box if the buyer must deduct.');
    await page.check('#inv-tds-liable');
    await page.waitForFunction(() => document.getElementById('bl-194q-note')?.textContent ===
      'No 194Q yet — cumulative FY sales to this buyer ₹1,00,000 is under the ₹50L threshold.');

    await page.selectOption('#inv-tds-type', 'tcs');
    const options = () => page.$$eval('#inv-tds-section option', (l) => l.map((o) => o.value));
    assert.deepEqual(await options(), ['']);
    await page.fill('#inv-date', '2025-03-31');
    await page.selectOption('#inv-tds-type', 'tds');
    await page.click('#inv-type-goods');
    await page.selectOption('#inv-tds-type', 'tcs');
    assert.deepEqual(await options(), ['', '206C-1H']);
    assert.equal(await page.inputValue('#inv-tds-section'), '206C-1H');

    await page.uncheck('#inv-tds-on');
    await page.waitForFunction(() => !document.querySelector('[data-total="net"]'));
  });
});

describe('files', () => {
  test('the CSV template downloads and imports back into the form; the workbook downloads', async () => {
    const [template] = await Promise.all([page.waitForEvent('download'), page.click('#bl-csv-template')]);
    assert.equal(template.suggestedFilename(), 'invoice_import_template.csv');
    const csvPath = path.join(server.dataDir, 'template.csv');
    await template.saveAs(csvPath);
    assert.match(fs.readFileSync(csvPath, 'utf8'), /^Invoice No,Invoice Date \(YYYY-MM-DD\),/);

    await newInvoice();
    await page.setInputFiles('#bl-csv-file', csvPath);
    await toastIs('✅ Invoice imported from template.csv (1 item/s)');
    assert.equal(await page.inputValue(`${row(1)} [name="desc"]`), 'Steel Bolt, M8');
    assert.equal(await page.inputValue('#buyer-name'), 'Buyer Traders');
    await grandIs('₹1,475.00');
    assert.equal(await dirty(), false);

    const [book] = await Promise.all([page.waitForEvent('download'), page.click('#bl-excel')]);
    assert.equal(book.suggestedFilename(), `${await page.inputValue('#inv-no')}_${await page.inputValue('#inv-date')}.xlsx`);
    const bookPath = path.join(server.dataDir, 'invoice.xlsx');
    await book.saveAs(bookPath);
    assert.equal(fs.readFileSync(bookPath).subarray(0, 2).toString(), 'PK');
    await toastIs('✅ Invoice exported to Excel');
  });
});

describe('unsaved changes', () => {
  test('typing marks the form; reset asks first; an opened invoice and the opening fills are not changes', async () => {
    await newInvoice();
    assert.equal(await dirty(), false);
    await page.click(`${row(1)} [name="desc"]`);
    await page.keyboard.type('Widget');
    assert.equal(await dirty(), true);

    // Keeping the form: nothing is cleared.
    await page.click('#bl-new');
    assert.equal(await answerAsk(page, { accept: false }), '⚠️ You have unsaved invoice data. Clear all fields and start fresh?\n\nClick OK to clear, or Cancel to keep the current form.');
    assert.equal(await page.inputValue(`${row(1)} [name="desc"]`), 'Widget');
    assert.equal(await dirty(), true);

    await page.fill('#open-invno', 'INV-0002');
    await page.click('#bl-open');
    await toastIs('✅ Invoice INV-0002 loaded for editing — change anything, then Save Changes');
    assert.equal(await dirty(), false);

    // Leaving the page and coming back re-runs the opening steps without marking anything.
    await callModule(page, NAV, 'nav', 'dashboard');
    await callModule(page, NAV, 'nav', 'billing');
    await page.waitForTimeout(400);
    assert.equal(await page.inputValue('#inv-no'), 'INV-0002', 'an opened invoice keeps its number');
    assert.equal(await dirty(), false);
  });

  test('WhatsApp shares the invoice on the form: the number gets 91 once; a form without a buyer is refused', async () => {
    await page.fill('#open-invno', 'INV-0002');
    await page.click('#bl-open');
    await page.waitForFunction(() => document.getElementById('inv-no').value === 'INV-0002');
    await page.fill('#buyer-phone', '+91 98450 12345');
    // No network here: the click-to-chat address is answered locally so its address can be read.
    await page.context().route('https://wa.me/**', (route) => route.fulfill({ status: 200, body: '' }));
    const popup = page.waitForEvent('popup');
    await page.click('#bl-wa');
    const chat = await popup;
    await chat.waitForLoadState();
    const url = new URL(chat.url());
    await chat.close();
    assert.equal(url.host, 'wa.me');
    assert.equal(url.pathname, '/919845012345');
    const text = url.searchParams.get('text');
    assert.match(text, /^Hey Nandi Stores Pvt Ltd,\n\nThank you for your business 🙏\n\nYour invoice \*INV-0002\* dated /);
    assert.ok(!text.includes('Balance Due'), 'the form sends no balance');

    allowedStatuses = [400];
    await page.fill('#buyer-name', '');
    await page.click('#bl-wa');
    await toastIs('Enter the buyer name first');
  });
});
