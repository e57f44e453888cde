// The printed invoice in Chromium against the real server: the live preview in each theme, the accent
// colour, the logo upload, the PDF and print windows (a screenshot of each theme is kept in the test
// artefacts) and the e-mail dialog. A buyer name with markup must stay text everywhere.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { ARTIFACTS, closeSession, fillTwoLinesWithDiscount, openSession, unexpectedProblems } from './helpers.mjs';

const THEMES = [
  ['gst', 'Classic Pro ⭐'],
  ['classic', 'Classic'],
  ['modern', 'Modern Blue'],
  ['minimal', 'Minimal'],
  ['luxury', 'Luxury'],
  ['corporate', 'Corporate'],
];
const BUYER = '<script>window.__owned = 1</script> & Co';

let server, browser, page, problems;
let allowedStatuses = [];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  ({ server, browser, page, problems } = await openSession({ platform: true }));
  await page.click('#nav-billing');
  await page.waitForSelector('#bl-totals');
  await page.waitForFunction(() => document.getElementById('inv-no').value !== '');
  await page.waitForSelector('#pt-theme');
  await fillInvoice();
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = unexpectedProblems(problems, allowedStatuses);
  allowedStatuses = [];
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

function toastIs(text) {
  return page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
}

async function fillInvoice() {
  await page.fill('#seller-gstin', '33AABCP1234R1Z5');
  await page.fill('#seller-name', 'Kaveri Traders');
  await page.fill('#buyer-name', BUYER);
  await fillTwoLinesWithDiscount(page);
}

async function selectTheme(id, label) {
  if (!(await page.$('#pt-themes'))) await page.click('#pt-theme');
  await page.click(`[data-theme-id="${id}"]`);
  await toastIs('🎨 Theme changed to ' + label);
  await page.waitForSelector(`#bl-preview .inv-doc.inv-t-${id}`);
}

// The buyer's markup is text in the document: no element made of it, nothing run.
async function buyerIsText(p, selector) {
  const state = await p.evaluate(
    ([sel, buyer]) => ({
      scripts: document.querySelectorAll(`${sel} script`).length,
      text: document.querySelector(sel).textContent.includes(buyer),
      owned: window.__owned === 1,
    }),
    [selector, BUYER],
  );
  assert.deepEqual(state, { scripts: 0, text: true, owned: false });
}

describe('the printed invoice', () => {
  test('the preview shows each theme, Classic Pro takes the accent colour', async () => {
    await page.waitForSelector('#bl-preview .inv-doc.inv-t-gst');
    const pro = await page.textContent('#bl-preview');
    assert.match(pro, /TAX INVOICE/);
    assert.match(pro, /Two Thousand Seven Rupees Only/);
    await buyerIsText(page, '#bl-preview');
    const band = () => page.$eval('#bl-preview .gp-band', (el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color]);
    assert.deepEqual(await band(), ['rgb(31, 41, 55)', 'rgb(255, 255, 255)']);

    // A light swatch turns the text on the bands dark; the reset brings the default back.
    await page.click('[data-color="#34d399"]');
    await toastIs('✅ Invoice color updated — applies to new invoices');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#bl-preview .gp-band')).backgroundColor === 'rgb(52, 211, 153)');
    assert.deepEqual(await band(), ['rgb(52, 211, 153)', 'rgb(17, 24, 39)']);
    await page.click('#pt-color-reset');
    await toastIs('↺ Reset to default invoice colour');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#bl-preview .gp-band')).backgroundColor === 'rgb(31, 41, 55)');

    await page.click('#pt-theme');
    const labels = await page.$$eval('#pt-themes .pt-label', (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, THEMES.map(([, l]) => l));
    for (const [id, label] of THEMES.slice(1)) {
      await selectTheme(id, label);
      assert.equal(await page.$('#pt-colors'), null, 'the colour bar belongs to Classic Pro');
      await buyerIsText(page, '#bl-preview');
      assert.match(await page.textContent('#pt-theme'), new RegExp(label));
    }
  });

  test('the PDF window of every theme is screenshotted; the print window prints and closes', async () => {
    for (const [id, label] of THEMES) {
      await selectTheme(id, label);
      const [popup] = await Promise.all([browser.context.waitForEvent('page'), page.click('#pt-pdf')]);
      const popupErrors = [];
      popup.on('console', (msg) => msg.type() === 'error' && popupErrors.push(msg.text()));
      popup.on('pageerror', (err) => popupErrors.push(err.message));
      await popup.waitForSelector(`.pw-sheet .inv-doc.inv-t-${id}`);
      await popup.waitForFunction(() => getComputedStyle(document.querySelector('.pw-bar')).display === 'flex');
      assert.equal(await popup.title(), 'INV-0001');
      assert.equal(await popup.textContent('#pw-save'), '📄 Save as PDF (Ctrl+P → Save to PDF)');
      await buyerIsText(popup, '.pw-sheet');
      // Printed, the buttons stay off the page.
      await popup.emulateMedia({ media: 'print' });
      assert.equal(await popup.$eval('.pw-bar', (el) => getComputedStyle(el).display), 'none');
      const file = path.join(ARTIFACTS, `render-${id}.png`);
      await popup.screenshot({ path: file, fullPage: true });
      assert.ok(fs.statSync(file).size > 10000, `${file} holds a picture`);
      assert.deepEqual(popupErrors, [], 'the print window runs under the page policy without violations');
      await popup.close();
    }

    const [printWin] = await Promise.all([browser.context.waitForEvent('page'), page.click('#pt-print')]);
    const closed = printWin.waitForEvent('close', { timeout: 10000 });
    await printWin.waitForFunction(() => document.title === 'Invoice - INV-0001').catch(() => {});
    await closed;
  });

  test('a file that is not a PNG, JPEG, GIF or WebP image is refused; a wide logo is stored downscaled', async () => {
    allowedStatuses = [400];
    await page.setInputFiles('#pt-logo-file', {
      name: 'logo.svg',
      mimeType: 'image/svg+xml',
      buffer: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>alert(1)</script></svg>'),
    });
    await toastIs('❌ Only a PNG, JPEG, GIF or WebP image can be used');
    assert.equal(await page.$('[data-image="logo"] img'), null);

    const png = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 2000;
      c.height = 500;
      const g = c.getContext('2d');
      g.fillStyle = '#0d9488';
      g.fillRect(0, 0, 2000, 500);
      return c.toDataURL('image/png').split(',')[1];
    });
    await page.setInputFiles('#pt-logo-file', { name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await toastIs('✅ Logo saved — synced to your account, appears on all invoices');
    await page.waitForSelector('#bl-preview img.ti-logo, #bl-preview img.gp-logo');
    const size = await page.$eval('[data-image="logo"] img', (img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [360, 90]);
    await page.click('#pt-logo-remove');
    await toastIs('Logo removed');
    await page.waitForFunction(() => !document.querySelector('#bl-preview img'));
  });

  test('the e-mail dialog is built from the form and keeps the buyer name as text', async () => {
    await page.click('#pt-email');
    await page.waitForSelector('#pm-to');
    assert.equal(await page.inputValue('#pm-to'), '');
    assert.equal(await page.inputValue('#pm-subject'), 'Invoice INV-0001 from Kaveri Traders');
    const message = await page.inputValue('#pm-message');
    assert.ok(message.startsWith(`Dear ${BUYER},\n\nPlease find the details of your invoice below.`), message);
    assert.match(message, /Total Amount: ₹2,007\.00\n\(Two Thousand Seven Rupees Only\)/);
    assert.equal(await page.evaluate(() => window.__owned === 1), false);
    await page.fill('#pm-to', 'no-address');
    await page.click('#pm-send');
    await toastIs('Enter valid email address');
    await page.click('#pm-cancel');
    assert.equal(await page.$('#pm-to'), null);
  });
});
