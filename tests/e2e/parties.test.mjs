// The customer master in Chromium against the real server: adding a customer through the party form,
// party text shown as text, and the autocomplete of the billing form's buyer name.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { closeSession, openSession, toastState } from './helpers.mjs';

let server, browser, page, problems;

before(async () => {
  delete process.env.KOVIRA_GSTIN_URL;
  ({ server, browser, page, problems } = await openSession({ platform: true }));
});

after(() => closeSession({ server, browser }));

afterEach(() => {
  const unexpected = problems.splice(0);
  assert.deepEqual(unexpected, [], 'console errors or policy violations');
});

const HOSTILE = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2">';

async function addCustomer(fields) {
  await page.click('#pm-add-customer');
  await page.waitForSelector('#pm-form');
  for (const [id, value] of Object.entries(fields)) await page.fill('#pm-f-' + id, value);
  await page.click('#pm-f-save');
  await page.waitForSelector('#pm-form', { state: 'detached' });
}

test('a customer added on the master page is listed, its text shown as text', async () => {
  await page.click('#nav-customers');
  await page.waitForSelector('#pm-table-customer');
  // The counter is filled once the list has come from the server.
  await page.waitForFunction(() => document.getElementById('pm-counter-customer')?.textContent !== '');
  assert.equal(await page.textContent('#pm-counter-customer'), '0 of 0 customers');

  // Name and state are required.
  await page.click('#pm-add-customer');
  await page.fill('#pm-f-name', 'No State Co');
  await page.click('#pm-f-save');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === 'State is required for this party');
  await page.click('#pm-f-cancel');
  problems.splice(0); // the refusal's HTTP 400

  await addCustomer({ name: HOSTILE, state: 'Kerala', email: 'x@y.in' });
  await addCustomer({ name: 'Zenith Industries', gstin: '33AAACZ1234A1Z5', addr: '4, Anna Salai', city: 'Chennai', state: 'Tamil Nadu', pin: '600002', phone: '98400 11111' });
  assert.equal((await toastState(page)).text, '✅ Customer "Zenith Industries" saved');
  await page.waitForFunction(() => document.getElementById('pm-counter-customer')?.textContent === '2 of 2 customers');

  const names = await page.$$eval('#pm-table-customer tbody .pm-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['Zenith Industries', HOSTILE]);
  assert.equal(await page.$$eval('#pm-table-customer script, #pm-table-customer img', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The state filter narrows the table.
  await page.selectOption('#pm-state-customer', 'Kerala');
  await page.waitForFunction(() => document.getElementById('pm-counter-customer')?.textContent === '1 of 2 customers');
  await page.selectOption('#pm-state-customer', '');
});

test('the buyer name on the billing form finds the customer and fills the buyer block', async () => {
  await page.click('#nav-billing');
  await page.waitForSelector('#buyer-name');
  await page.click('#buyer-name');
  await page.keyboard.type('zen');
  await page.waitForSelector('.ac-list .ac-item');
  const entries = await page.$$eval('.ac-list .ac-item', (els) => els.map((e) => e.textContent));
  assert.deepEqual(entries, ['Zenith IndustriesCustomer33AAACZ1234A1Z5 · 4, Anna Salai, Chennai, Tamil Nadu']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.ac-list', { state: 'detached' });
  await page.waitForFunction(() => document.getElementById('buyer-city').value === 'Chennai');
  assert.equal(await page.inputValue('#buyer-name'), 'Zenith Industries');
  assert.equal(await page.inputValue('#buyer-gstin'), '33AAACZ1234A1Z5');
  assert.equal(await page.inputValue('#buyer-addr'), '4, Anna Salai');
  assert.equal(await page.inputValue('#buyer-pin'), '600002');
  assert.equal(await page.inputValue('#buyer-phone'), '98400 11111');
  assert.equal((await toastState(page)).text, '✅ Zenith Industries — all details filled');

  // One letter without a match: no offer to add yet; two: the offer, with the typed text as text.
  await page.fill('#buyer-name', '');
  await page.keyboard.type('Q');
  await page.waitForFunction(() => document.querySelector('.ac-list .ac-none')?.textContent === 'Type at least 2 characters to add new');
  await page.keyboard.type('<b>x</b>');
  await page.waitForFunction(() => document.querySelector('.ac-list .ac-add')?.textContent === 'Add "Q<b>x</b>" as new Customer');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.ac-list', { state: 'detached' });
});

test('the new-invoice action of a customer loads it into the billing form', async () => {
  await page.click('#nav-customers');
  await page.waitForSelector('#pm-table-customer tbody tr');
  await page.click('#pm-table-customer tbody tr:first-child .pm-invoice');
  await page.waitForFunction(() => document.getElementById('page-billing')?.classList.contains('active'));
  await page.waitForFunction(() => document.getElementById('buyer-name')?.value === 'Zenith Industries');
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === '✅ Customer "Zenith Industries" loaded into Invoice');
});

test('a new name is added to the master from the buyer field and loaded into the form', async () => {
  await page.fill('#buyer-name', '');
  await page.keyboard.type('Nova Traders');
  await page.waitForSelector('.ac-list .ac-add');
  await page.click('.ac-list .ac-add');
  await page.waitForSelector('#pm-form');
  assert.equal(await page.inputValue('#pm-f-name'), 'Nova Traders');
  assert.equal(await page.inputValue('#pm-f-state'), 'Tamil Nadu'); // taken from the buyer block
  await page.fill('#pm-f-city', 'Madurai');
  await page.click('#pm-f-save');
  await page.waitForSelector('#pm-form', { state: 'detached' });
  await page.waitForFunction(() => document.getElementById('buyer-city')?.value === 'Madurai');
  assert.equal((await toastState(page)).text, '✅ Customer "Nova Traders" added to master & loaded into form');
});
