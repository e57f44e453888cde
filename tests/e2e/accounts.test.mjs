// Management › Accounts in a real browser against the real server: a signed-in client posts two entries in
// two financial years, then reads the trial balance of each year, drills down to a ledger and back, and
// sees the profit and loss and the balance sheet agree in both layouts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { activePage, closeSession, openPage, openSession } from './helpers.mjs';

let server, browser, page, problems;

// Today's financial year and the one before it, as the server names them ("2026-27").
function fyStart() {
  const d = new Date();
  return d.getMonth() + 1 >= 4 ? d.getFullYear() : d.getFullYear() - 1;
}
const fyName = (start) => `${start}-${String((start + 1) % 100).padStart(2, '0')}`;
const CUR = fyName(fyStart());
const PREV = fyName(fyStart() - 1);

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['meena@example.in', 'client']], signIn: 'meena@example.in' }));
});

after(() => closeSession({ server, browser }));

async function post(entry) {
  return page.evaluate(async (e) => {
    const res = await fetch('/api/acc/post', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Kovira-Request': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ entry: e }),
    });
    return { status: res.status, data: await res.json().catch(() => null) };
  }, entry);
}

// The rows of the report on screen: [[cell text, ...], ...].
async function reportRows() {
  return page.$$eval('#acc-report tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
}

async function waitReportWith(text) {
  await page.waitForFunction((t) => document.getElementById('acc-report')?.textContent.includes(t), text);
}

describe('accounts page', () => {
  test('entries posted in two years show in each year\'s trial balance, which balances', async () => {
    const a = await post({
      date: `${fyStart() - 1}-06-10`, narration: 'Cash sale', ref: 'INV-9', source: 'manual',
      lines: [{ ledger: 'Cash', group: 'Cash in Hand', dr: 5000, cr: 0 }, { ledger: 'Sales - Goods', group: 'Sales Accounts', dr: 0, cr: 5000 }],
    });
    assert.equal(a.status, 200, JSON.stringify(a.data));
    const b = await post({
      date: `${fyStart()}-05-01`, narration: 'May rent', ref: 'R-5', source: 'manual',
      lines: [{ ledger: 'Office Rent', group: 'Indirect Expenses', dr: 1200, cr: 0 }, { ledger: 'Cash', group: 'Cash in Hand', dr: 0, cr: 1200 }],
    });
    assert.equal(b.status, 200, JSON.stringify(b.data));

    await page.click('#nav-accounts');
    assert.equal(await activePage(page), 'accounts');
    await page.waitForSelector('#acc-tab-trial.active');
    assert.equal(await page.inputValue('#acc-fy'), CUR);
    assert.deepEqual(await page.$$eval('#acc-fy option', (o) => o.map((x) => x.value)), [CUR, PREV, fyName(fyStart() - 2)]);
    await waitReportWith('Office Rent');
    let rows = await reportRows();
    const rent = rows.find((r) => r[0] === 'Office Rent');
    assert.deepEqual(rent, ['Office Rent', 'Indirect Expenses', '—', '1,200.00', '—', '1,200.00 Dr']);
    const cash = rows.find((r) => r[0] === 'Cash');
    assert.deepEqual(cash, ['Cash', 'Cash in Hand', '5,000.00 Dr', '—', '1,200.00', '3,800.00 Dr']);
    const total = rows.at(-1);
    assert.equal(total[0], 'TOTAL');
    assert.equal(total[3], total[4]);
    assert.equal(total[3], '1,200.00');
    // Last year's sale is not closed yet: it is opening balance only, with no movement this year.
    assert.deepEqual(rows.find((r) => r[0] === 'Sales - Goods').slice(2), ['5,000.00 Cr', '—', '—', '5,000.00 Cr']);

    await page.selectOption('#acc-fy', PREV);
    // The year's own report: this year's rent is gone and last year's sale is there.
    await page.waitForFunction(() => {
      const t = document.getElementById('acc-report')?.textContent || '';
      return t.includes('Sales - Goods') && !t.includes('Office Rent');
    });
    rows = await reportRows();
    assert.ok(!rows.some((r) => r[0] === 'Office Rent'));
    assert.deepEqual(rows.find((r) => r[0] === 'Sales - Goods').slice(3), ['—', '5,000.00', '5,000.00 Cr']);
  });

  test('an account opens its ledger, and Esc returns to the trial balance', async () => {
    await page.selectOption('#acc-fy', CUR);
    await waitReportWith('Office Rent');
    await page.click('#acc-report button.acc-link[data-ledger="Cash"]');
    await page.waitForSelector('#acc-tab-ledger.active');
    assert.equal(await page.inputValue('#acc-ledger-pick'), 'Cash');
    await waitReportWith('Ledger Account');
    const rows = await reportRows();
    assert.deepEqual(rows[0].slice(1), [`Opening Balance (FY ${CUR})`, '', '', '', '5,000.00 Dr']);
    assert.deepEqual(rows[1].slice(1), ['May rent', 'R-5', '—', '1,200.00', '3,800.00 Dr']);
    assert.equal(await page.textContent('#acc-back-hint'), '← Press Esc to return to Trial Balance');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#acc-tab-trial.active');
    assert.equal(await activePage(page), 'accounts');
  });

  test('profit and loss and the balance sheet agree, horizontally and vertically', async () => {
    await page.click('#acc-tab-pl');
    await page.click('#acc-fmt-horizontal');
    await waitReportWith('Net Loss');
    assert.ok((await page.textContent('#acc-report')).includes('Net Loss: ₹1,200.00'));

    await page.click('#acc-tab-bs');
    await page.click('#acc-fmt-horizontal');
    await page.waitForSelector('#acc-check');
    assert.equal(await page.textContent('#acc-check'), '✅ Balance Sheet is Balanced');
    const rows = await reportRows();
    assert.deepEqual(rows.find((r) => r[0] === 'Profit & Loss Account (brought forward)'), ['Profit & Loss Account (brought forward)', '5,000.00']);
    assert.deepEqual(rows.find((r) => r[0] === 'Net Loss'), ['Net Loss', '(1,200.00)']);

    await page.click('#acc-fmt-vertical');
    await page.waitForFunction(() => document.getElementById('acc-check')?.textContent === '✅ Balance Sheet Tallies');
    // The choice is kept: the next visit of the tab shows the vertical form again.
    await page.click('#acc-tab-trial');
    await page.click('#acc-tab-bs');
    await page.waitForFunction(() => document.getElementById('acc-check')?.textContent === '✅ Balance Sheet Tallies');
    await page.click('#acc-fmt-horizontal');
    await page.waitForFunction(() => document.getElementById('acc-check')?.textContent === '✅ Balance Sheet is Balanced');
  });

  test('the print view of the trial balance opens in its own window', async () => {
    await page.click('#acc-tab-trial');
    await waitReportWith('Office Rent');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#acc-print')]);
    await popup.waitForSelector('#acc-print-close');
    assert.equal(await popup.textContent('#acc-print-pdf'), '📄 Save as PDF');
    assert.equal(await popup.textContent('h2'), 'TRIAL BALANCE');
    assert.ok((await popup.textContent('table')).includes('Office Rent'));
    await popup.click('#acc-print-close');
  });

  test('the Chart of Accounts tab shows the chart', async () => {
    await page.click('#acc-tab-coa');
    await page.waitForFunction(() => {
      const el = document.querySelector('#page-accounts .acc-coa');
      return el && !el.hidden && el.textContent.trim().length > 0;
    });
    assert.notEqual(await page.textContent('#page-accounts .acc-coa'), 'Chart of Accounts is not available in this version yet.');
  });

  test('tabs of later versions say so', async () => {
    await page.click('#acc-tab-journal');
    assert.equal(await page.textContent('#acc-na'), 'Journal is not available in this version yet.');
    await page.click('#acc-tab-trial');
    await page.waitForSelector('#acc-report');
    assert.deepEqual(problems, []);
  });

  test('the TDS item opens the page on its tab', async () => {
    // One tab works on the books at a time: this fresh load takes over from the closed one.
    assert.deepEqual(problems, []);
    await page.close();
    const { page: tab, problems: tabProblems } = await openPage(browser.context);
    await tab.goto(server.url + '/platform', { waitUntil: 'load' });
    await tab.waitForSelector('#app.visible #main-content > .page.active');
    await tab.click('#nav-tds');
    await tab.waitForSelector('#acc-tab-tds.active');
    assert.equal(await tab.textContent('#acc-na'), 'TDS is not available in this version yet.');
    await tab.click('#nav-clienthome');
    await tab.click('#nav-accounts');
    await tab.click('#acc-tab-trial');
    await tab.click('#nav-tds');
    await tab.waitForSelector('#acc-tab-tds.active');
    assert.deepEqual(tabProblems, []);
    await tab.close();
  });
});
