// Accounts › Chart of Accounts in a real browser against the real server: the ledger list and its filters,
// adding, renaming and deleting a ledger, the unclassified banner, the posting map and merging a split
// ledger. The screen is mounted in a fresh element of the running page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { answerAsk, closeSession, openSession } from './helpers.mjs';

let server, browser, page, problems;

// The financial year the server books in today ("2026-27").
function currentFY() {
  const d = new Date();
  const y = d.getFullYear();
  const start = d.getMonth() + 1 >= 4 ? y : y - 1;
  return `${start}-${String((start + 1) % 100).padStart(2, '0')}`;
}
const FY = currentFY();
const FY_DATE = `${FY.slice(0, 4)}-04-15`;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['coa@example.in', 'client']], signIn: 'coa@example.in' }));
});

after(() => closeSession({ server, browser }));

async function mount() {
  await page.evaluate(async (fy) => {
    document.getElementById('coa-test-host')?.remove();
    const host = document.createElement('div');
    host.id = 'coa-test-host';
    document.getElementById('main-content').prepend(host);
    const m = await import('/platform/books/coa.js');
    m.mountCoa(host, { fy });
  }, FY);
  await page.waitForSelector('#coa-test-host #coa-table');
}

async function waitForToast(text) {
  await page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);
}

// Posts a journal entry through the page's own API module.
async function post(lines, narration = 'Test') {
  return page.evaluate(
    async ([date, ls, n]) => {
      const { api } = await import('/platform/core/api.js');
      return api('acc', 'post', { date, narration: n, lines: ls });
    },
    [FY_DATE, lines, narration],
  );
}

const rowNames = () => page.$$eval('#coa-table tr.coa-row', (rs) => rs.map((r) => r.dataset.name));
const rowCells = (name) =>
  page.$eval(`#coa-table tr.coa-row[data-name="${name}"]`, (r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim()));

// A refusal answers 4xx, which the browser itself logs; anything else is a problem.
const unexpectedProblems = () => problems.filter((p) => !/Failed to load resource: the server responded with a status of 4\d\d/.test(p));

describe('chart of accounts', () => {
  test('lists the standard ledgers under side headings and filters them', async () => {
    await mount();
    assert.deepEqual(await rowCells('Sales Returns'), ['Sales Returns', 'Direct Income', 'P&L', 'Income', '—', '0', 'Standard', '✏️🗑️']);
    assert.deepEqual(await rowCells('Purchase Returns'), ['Purchase Returns', 'Direct Expenses', 'P&L', 'Expense', '—', '0', 'Standard', '✏️🗑️']);
    const heads = await page.$$eval('#coa-table tr.coa-side-head', (rs) => rs.map((r) => r.textContent));
    assert.deepEqual(heads, ['Assets', 'Capital', 'Expense', 'Income', 'Liabilities']);
    assert.equal((await rowNames()).length, 95);

    await page.fill('#coa-search', 'gst output');
    await page.waitForFunction(() => document.querySelectorAll('#coa-table tr.coa-row').length === 3);
    assert.deepEqual(await rowNames(), ['GST Output - CGST', 'GST Output - IGST', 'GST Output - SGST']);
    await page.fill('#coa-search', 'direct income');  // matches the group too
    await page.selectOption('#coa-side', 'Expense');
    await page.waitForSelector('#coa-table tr.coa-empty');
    assert.equal(await page.textContent('#coa-table tr.coa-empty'), 'No ledgers match the current filters.');
    await page.fill('#coa-search', '');
    await page.selectOption('#coa-side', '');
    await page.selectOption('#coa-type', 'BS');
    await page.waitForFunction(() => !document.querySelector('#coa-table tr.coa-row[data-name="Sales - Goods"]'));
    await page.selectOption('#coa-type', '');
    assert.deepEqual(unexpectedProblems(), []);
  });

  test('adds, renames and deletes a ledger; one with entries this year cannot be deleted', async () => {
    await page.click('#coa-add');
    await page.waitForSelector('#coa-ledger-modal');
    assert.equal(await page.textContent('#coa-dialog-title'), '+ Add New Ledger');
    assert.equal(await page.inputValue('#coa-group'), 'Indirect Expenses');
    assert.equal(await page.textContent('#coa-type-out'), 'Profit & Loss');
    await page.click('#coa-save');
    await waitForToast('⚠ Ledger name is required');

    await page.fill('#coa-name', 'Courier Charges');
    await page.selectOption('#coa-group', 'Sundry Creditors');
    assert.equal(await page.textContent('#coa-type-out'), 'Balance Sheet');
    assert.equal(await page.textContent('#coa-side-out'), 'Liabilities');
    await page.selectOption('#coa-group', 'Direct Expenses');
    await page.click('#coa-save');
    await waitForToast('✅ Ledger "Courier Charges" added');
    await page.waitForSelector('#coa-ledger-modal', { state: 'detached' });
    await page.waitForSelector('#coa-table tr.coa-row[data-name="Courier Charges"]');
    assert.deepEqual((await rowCells('Courier Charges')).slice(1, 7), ['Direct Expenses', 'P&L', 'Expense', '—', '0', 'Custom']);

    await page.click('#coa-table tr.coa-row[data-name="Courier Charges"] .coa-edit');
    await page.waitForSelector('#coa-ledger-modal');
    assert.equal(await page.textContent('#coa-dialog-title'), '✏️ Edit Ledger');
    assert.equal(await page.$('#coa-rename-warn'), null);
    await page.fill('#coa-name', 'Courier & Freight');
    await page.click('#coa-save');
    await waitForToast('✅ Ledger updated (renamed)');
    await page.waitForSelector('#coa-table tr.coa-row[data-name="Courier & Freight"]');
    assert.equal(await page.$('#coa-table tr.coa-row[data-name="Courier Charges"]'), null);

    await page.click('#coa-table tr.coa-row[data-name="Courier & Freight"] .coa-delete');
    assert.equal(await answerAsk(page), 'Delete ledger "Courier & Freight"?\n\nThis cannot be undone.');
    await waitForToast('🗑️ Ledger "Courier & Freight" deleted');
    await page.waitForSelector('#coa-table tr.coa-row[data-name="Courier & Freight"]', { state: 'detached' });

    // A ledger with this year's entries shows a lock instead of the delete button, and its balance.
    await post([
      { ledger: 'Misc Receipts', dr: 0, cr: 500 },
      { ledger: 'Cash in Hand', dr: 500, cr: 0 },
    ]);
    await mount();
    const cells = await rowCells('Misc Receipts');
    assert.deepEqual(cells.slice(0, 7), ['Misc Receipts ⚠ unclassified', 'Current Assets', 'BS', 'Assets', '₹500.00 Cr', '1', 'Custom']);
    assert.equal(await page.getAttribute('#coa-table tr.coa-row[data-name="Misc Receipts"] .coa-locked', 'title'), 'Cannot delete — 1 journal entries reference this');
    assert.deepEqual((await rowCells('Cash in Hand')).slice(4, 6), ['₹500.00 Dr', '1']);
    const banner = await page.textContent('#coa-unclassified');
    assert.match(banner, /^⚠ 1 ledger needs a group\. Shown as Assets by default/);
    assert.match(banner, /Misc Receipts\. Click ✏️ Edit on each to assign the correct group\.$/);

    // Classifying it clears the banner; the edit warns that renaming rewrites its line.
    await page.click('#coa-table tr.coa-row[data-name="Misc Receipts"] .coa-edit');
    await page.waitForSelector('#coa-rename-warn');
    assert.equal(await page.textContent('#coa-rename-warn'), 'Renaming will update 1 existing journal entries to use the new name.');
    await page.selectOption('#coa-group', 'Indirect Income');
    await page.click('#coa-save');
    await waitForToast('✅ Ledger updated');
    await page.waitForSelector('#coa-unclassified', { state: 'detached' });
    assert.deepEqual(unexpectedProblems(), []);
  });

  test('the posting map remaps a role and merges a split ledger into the mapped one', async () => {
    await post([
      { ledger: 'Acme Traders', group: 'Sundry Debtors', dr: 1180, cr: 0 },
      { ledger: 'Sales - Goods', dr: 0, cr: 1000 },
      { ledger: 'Output CGST', dr: 0, cr: 90 },
      { ledger: 'GST Output - SGST', dr: 0, cr: 90 },
    ]);
    await mount();
    await page.waitForSelector('.coa-subtab[data-tab="map"] .coa-alert-mark');
    await page.click('.coa-subtab[data-tab="map"]');
    await page.waitForSelector('#coa-splits.coa-splits-bad');
    const panel = await page.textContent('#coa-splits');
    assert.match(panel, /^⚠ 1 posting role does not match your posting map/);
    assert.match(panel, /Output CGST → keeping GST Output - CGST: Output CGST \(₹90\.00\)/);

    const select = '.coa-role-select[data-role="round_off"]';
    assert.equal(await page.$eval(`${select} option`, (o) => o.textContent), 'Rounding Off (default)');
    await page.selectOption(select, 'Bank Charges');
    await page.waitForSelector('.coa-role[data-role="round_off"] .coa-remapped');
    assert.equal(await page.inputValue(select), 'Bank Charges');
    assert.equal(await page.$eval(`${select} option`, (o) => o.textContent), 'Rounding Off');

    await page.click('#coa-merge-all');
    const question = await answerAsk(page);
    await waitForToast('✅ Done — 1 line(s) reclassified.');
    assert.match(question, /^• Output CGST → keep GST Output - CGST: Output CGST \(₹90\.00 Cr\)/);
    await page.waitForSelector('#coa-splits.coa-splits-ok');
    assert.equal(await page.textContent('#coa-splits'), '✓ Every posting role lands in exactly one ledger. No splits.');
    await page.waitForSelector('.coa-subtab[data-tab="map"] .coa-alert-mark', { state: 'detached' });

    await page.click('.coa-subtab[data-tab="ledgers"]');
    await page.waitForSelector('#coa-table tr.coa-row[data-name="GST Output - CGST"]');
    assert.deepEqual((await rowCells('GST Output - CGST')).slice(4, 6), ['₹90.00 Cr', '1']);
    // The emptied ledger stays in the chart with nothing left in it.
    assert.deepEqual((await rowCells('Output CGST')).slice(4, 6), ['—', '0']);
    assert.deepEqual(unexpectedProblems(), []);
  });
});
