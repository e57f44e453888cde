// Settings › Business Profile and Brand & Invoice in a real browser against the real server: the profile
// form with nobody signed in, the invoice numbering form, its live preview, saving and reloading.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeSession, openSession, toastState } from './helpers.mjs';

const SIGN_IN_FIRST = '⚠ Sign in before saving a business profile.';

let server, browser, page, problems;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ platform: true }));
});

after(() => closeSession({ server, browser }));

// The financial year the server numbers in today ("2026-27").
function currentFY() {
  const d = new Date();
  const y = d.getFullYear();
  const start = d.getMonth() + 1 >= 4 ? y : y - 1;
  return `${start}-${String((start + 1) % 100).padStart(2, '0')}`;
}

async function openPanel(panelId, formSelector) {
  await page.click('#nav-settings');
  await page.click(`#page-settings [data-panel="${panelId}"]`);
  await page.waitForSelector(`#${panelId}.active ${formSelector}`);
}

async function reloadPlatform() {
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#app.visible #main-content > .page.active');
}

async function waitForToast(text) {
  await page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
  return toastState(page);
}

// A refusal answers 403, which the browser itself logs; anything else is a problem.
function unexpectedProblems() {
  return problems.filter((p) => !/Failed to load resource: the server responded with a status of 403/.test(p));
}

describe('business profile', () => {
  test('with nobody signed in the panel says so, a save is refused and nothing is kept', async () => {
    await openPanel('spanel-business', '#bp-form');
    await page.waitForSelector('#bp-signin-note');
    assert.equal(await page.textContent('#bp-signin-note'), SIGN_IN_FIRST);
    assert.equal(await page.inputValue('#bp-state'), 'Tamil Nadu');
    // Registrations are a granted module: nobody signed in holds no grant, so the section is absent.
    assert.equal(await page.$('#bp-regs'), null);

    await page.fill('#bp-name', 'Acme Traders');
    await page.fill('#bp-gstin', '33AABCT1332L1ZL');
    await page.fill('#bp-addr', '12 Mount Road');
    await page.fill('#bp-pin', '600002');
    await page.click('#bp-save');
    const toast = await waitForToast(SIGN_IN_FIRST);
    assert.equal(toast.type, 'warn');

    await reloadPlatform();
    await openPanel('spanel-business', '#bp-form');
    await page.waitForSelector('#bp-signin-note');
    assert.equal(await page.inputValue('#bp-name'), '');
    assert.equal(await page.inputValue('#bp-gstin'), '');
    assert.equal(await page.inputValue('#bp-state'), 'Tamil Nadu');
    assert.deepEqual(unexpectedProblems(), []);
  });
});

describe('invoice numbering', () => {
  test('the preview follows the form, a save keeps it across a reload, and the next number follows it', async () => {
    problems.length = 0;
    await openPanel('spanel-integrations', '#ns-form');
    await page.waitForFunction(() => document.getElementById('ns-next').textContent === 'INV-0001');
    assert.equal(await page.textContent('#ns-preview'), 'Preview: INV-0001');
    assert.equal(await page.inputValue('#ns-prefix'), 'INV');
    assert.equal(await page.inputValue('#ns-start'), '1');
    assert.equal(await page.inputValue('#ns-padding'), '4');
    assert.deepEqual(
      await page.$$eval('#ns-padding option', (os) => os.map((o) => o.textContent)),
      ['3 digits (001)', '4 digits (0001)', '5 digits (00001)'],
    );

    const fy = currentFY();
    const preview = (text) => page.waitForFunction((t) => document.getElementById('ns-next').textContent === t, text);
    await page.fill('#ns-prefix', 'abc');
    await preview('ABC-0001');
    await page.selectOption('#ns-padding', '3');
    await preview('ABC-001');
    await page.check('#ns-fy');
    await preview(`ABC-${fy}-001`);
    await page.fill('#ns-start', '25');
    await preview(`ABC-${fy}-025`);
    assert.equal(await page.$('#ns-warning'), null);

    // A pattern longer than the portal's 16 characters is warned while typing.
    await page.fill('#ns-prefix', 'abcdef');
    await preview(`ABCDEF-${fy}-025`);
    await page.waitForSelector('#ns-warning');
    await page.fill('#ns-prefix', 'abc');
    await preview(`ABC-${fy}-025`);
    await page.waitForSelector('#ns-warning', { state: 'detached' });

    const saved = page.evaluate(
      () => new Promise((resolve) => document.addEventListener('kova:inv-settings-saved', (e) => resolve(e.detail.next), { once: true })),
    );
    await page.click('#ns-save');
    const toast = await waitForToast(`✅ Invoice settings saved — next number: ABC-${fy}-025`);
    assert.equal(toast.type, 'success');
    assert.equal(await saved, `ABC-${fy}-025`);

    await reloadPlatform();
    await openPanel('spanel-integrations', '#ns-form');
    await preview(`ABC-${fy}-025`);
    assert.equal(await page.inputValue('#ns-prefix'), 'ABC');
    assert.equal(await page.inputValue('#ns-start'), '25');
    assert.equal(await page.inputValue('#ns-padding'), '3');
    assert.equal(await page.isChecked('#ns-fy'), true);

    // The invoice form's number comes from the same series.
    const next = await page.evaluate(async () => {
      const { api } = await import('/platform/core/api.js');
      return (await api('inv', 'next-number', {})).number;
    });
    assert.equal(next, `ABC-${fy}-025`);

    // Ctrl+S saves the panel in front of the user.
    await page.uncheck('#ns-fy');
    await preview('ABC-025');
    await page.keyboard.press('Control+s');
    await waitForToast('✅ Invoice settings saved — next number: ABC-025');
    assert.deepEqual(unexpectedProblems(), []);
  });
});
