// The client access panel in a real browser: an administrator opens Users & Roles, sees the client login,
// turns its Accounting off and freezes it, and the panel shows what the cloud confirmed, also after a reload.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeSession, openSession, signInThroughPage, toastState } from './helpers.mjs';

let server, browser, page, problems;

const ROW = '#ca-panel .ca-row[data-email="ann@example.in"]';

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['boss@firm.in', 'admin'], ['ann@example.in', 'client']] }));
});

after(() => closeSession({ server, browser }));

async function openPanel() {
  await page.click('#nav-users');
  await page.waitForSelector(ROW);
}

async function waitToast(re) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('toast')?.textContent || ''), re.source);
  return toastState(page);
}

describe('client access panel', () => {
  test('an administrator sees the client login with its rights', async () => {
    await signInThroughPage(page, server.url, 'boss@firm.in');
    await openPanel();

    const labels = await page.$$eval(ROW + ' .ca-label', (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, [
      'Invoicing',
      'Accounting',
      '🧾 Multiple GST registrations',
      'Allow Clear All',
      '🔒 Freeze account — full read-only',
    ]);
    const checked = await page.$$eval(ROW + ' input[type=checkbox]', (els) => els.map((e) => e.checked));
    assert.deepEqual(checked, [true, true, false, false, false]);
    assert.equal(await page.textContent(ROW + ' .ca-hint'), 'Blocks all edits for everyone until unfrozen');
    // The client master is empty, so no record adopts this login.
    assert.equal(await page.textContent(ROW + ' .ca-orphan'), 'ORPHAN');
  });

  test('turning Accounting off is confirmed by the cloud and survives a reload', async () => {
    await page.click(ROW + ' input[data-key="accounting"]');
    const t = await waitToast(/accounting OFF/);
    assert.equal(t.text, '✅ ann@example.in — accounting OFF · confirmed in cloud');
    assert.equal(t.type, 'success');
    assert.equal(await page.isChecked(ROW + ' input[data-key="accounting"]'), false);

    await page.click(ROW + ' input[data-key="frozen"]');
    await waitToast(/frozen ON · confirmed in cloud/);
    assert.equal(await page.textContent(ROW + ' .ca-hint'), '● FROZEN');

    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#app.visible #main-content > .page.active');
    await openPanel();
    assert.equal(await page.isChecked(ROW + ' input[data-key="accounting"]'), false);
    assert.equal(await page.isChecked(ROW + ' input[data-key="frozen"]'), true);
    assert.equal(await page.isChecked(ROW + ' input[data-key="invoicing"]'), true);
  });

  test('the read-only view says when a client has nothing synced', async () => {
    await page.click(ROW + ' .ca-view');
    await page.waitForSelector('#ca-view-modal .ca-note:has-text("This client has no synced data yet.")');
    assert.equal(await page.textContent('#ca-view-title'), 'Viewing: ann@example.in');
    await page.click('#ca-view-modal [aria-label="Close"]');
    assert.equal(await page.$('#ca-view-modal'), null);
  });

  test('removing the login asks for the tick first, then the row is gone for good', async () => {
    await page.click(ROW + ' .ca-remove');
    await page.waitForSelector('#ca-remove-modal #ca-remove-go');
    assert.equal(await page.textContent('#ca-remove-title'), 'Remove ann@example.in?');
    assert.equal(await page.isDisabled('#ca-remove-go'), true);
    await page.check('#ca-remove-sure');
    await page.click('#ca-remove-go');
    const t = await waitToast(/Removed ann@example.in/);
    assert.equal(t.text, '✅ Removed ann@example.in — login deleted, profile cleaned, roster cleaned');
    await page.waitForSelector('#ca-empty');
    assert.equal(await page.textContent('#ca-empty'), 'No client login accounts yet. Onboard a client first.');
  });

  test('no page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});
