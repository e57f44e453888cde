// The life of a signed-in session in a real browser: one working tab per browser, a sign-in in another tab
// closing this one, one live session per user across browsers, and the session window's pill and warning.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { addLogin, launchBrowser, openPage, startServer, toastState } from './helpers.mjs';

const KICKED =
  '🔒 Signed out — these books were opened in another tab or on another device. Only one session may write, so this one has been closed.';

let server;
const browsers = [];

// The server checks the session row every 300 ms, so a takeover shows within a second.
async function startWith(env) {
  const saved = {};
  for (const [k, v] of Object.entries(env)) {
    saved[k] = process.env[k];
    process.env[k] = v;
  }
  try {
    return await startServer();
  } finally {
    for (const k of Object.keys(env)) {
      if (saved[k] === undefined) delete process.env[k];
      else process.env[k] = saved[k];
    }
  }
}

async function browser() {
  const b = await launchBrowser();
  browsers.push(b);
  return b;
}

before(async () => {
  server = await startWith({ KOVIRA_SESSION_POLL_MS: '300' });
  await addLogin(server.dataDir, 'asha@example.in', 'client', 'Secret123');
  await addLogin(server.dataDir, 'ravi@example.in', 'return_preparer', 'Secret123');
});

after(async () => {
  for (const b of browsers) await b.close();
  await server?.stop();
});

async function openSignin(page, url = server.url) {
  await page.goto(url + '/platform', { waitUntil: 'load' });
  await page.waitForSelector('#screen-signin.active #si-email');
}

async function signIn(page, email) {
  await page.fill('#si-email', email);
  await page.fill('#si-password', 'Secret123');
  await page.press('#si-password', 'Enter');
}

const appShown = (page) => page.waitForSelector('#app.visible #main-content > .page.active');

async function signOut(page) {
  await page.click('#btn-signout');
  await page.waitForSelector('#screen-signin.active');
}

describe('tabs of one browser', () => {
  test('a second tab is covered while the first holds the books, and gets them once the first is closed', async () => {
    const b = await browser();
    const { page: first, problems } = await openPage(b.context);
    await openSignin(first);
    await signIn(first, 'asha@example.in');
    await appShown(first);
    await first.waitForSelector('#session-timer:not([hidden])');
    assert.match(await first.textContent('#session-timer'), /^⏱ (60:00|59:[0-5]\d)$/);

    const { page: second } = await openPage(b.context);
    await second.goto(server.url + '/platform', { waitUntil: 'load' });
    await second.waitForSelector('#tab-block-cover:not([hidden])');
    const cover = await second.$eval('#tab-block-cover', (e) => e.innerText);
    for (const text of [
      'Already open in another tab',
      'KOVIRA is already open in another tab of this browser.',
      'Only one tab may be open at a time. Two tabs are two separate copies of the same books, and an edit made in one would be silently overwritten by the other.',
      'Close this tab and carry on in the other one.',
      'Close this tab',
      'Retry',
    ])
      assert.ok(cover.includes(text), text);
    assert.equal(await second.$eval('#app', (e) => e.classList.contains('visible')), false);
    // The first tab keeps working.
    assert.equal(await first.isVisible('#tab-block-cover'), false);

    await first.close({ runBeforeUnload: false });
    await second.click('#tab-block-retry');
    await appShown(second);
    assert.equal(await second.isVisible('#tab-block-cover'), false);
    await signOut(second);
    assert.deepEqual(problems, []);
    await second.close();
  });

  test('a sign-in as another account in one tab closes the other tab', async () => {
    const b = await browser();
    const { page: one } = await openPage(b.context);
    const { page: two } = await openPage(b.context);
    await openSignin(one);
    await openSignin(two);
    await signIn(one, 'asha@example.in');
    await appShown(one);

    await signIn(two, 'ravi@example.in');
    await appShown(two);
    await one.waitForSelector('#identity-cover:not([hidden])');
    const cover = await one.$eval('#identity-cover', (e) => e.innerText);
    assert.ok(cover.includes('This tab has been closed'));
    assert.ok(cover.includes('Nothing has been saved from this tab.'));
    assert.ok(cover.includes('Reload'));
    assert.equal(await one.$eval('#app', (e) => e.classList.contains('visible')), false);
    assert.equal(await two.isVisible('#tab-block-cover'), false);
    await signOut(two);
    await one.close();
    await two.close();
  });
});

describe('one live session per user', () => {
  test('a second browser is asked first; forcing it closes the first browser', async () => {
    const b1 = await browser();
    const b2 = await browser();
    const { page: first } = await openPage(b1.context);
    const { page: second } = await openPage(b2.context);
    await openSignin(first);
    await signIn(first, 'asha@example.in');
    await appShown(first);

    await openSignin(second);
    await signIn(second, 'asha@example.in');
    await second.waitForSelector('#session-conflict-modal.open');
    const dialog = await second.$eval('#session-conflict-modal', (e) => e.innerText);
    for (const text of [
      'These books are already open',
      'Your account is active in another tab or on another device',
      'Two sessions cannot both write to the same books — an edit made in one would be silently overwritten by the other.',
      'Continue here and close the other one?',
      'Force login here',
      'Cancel',
    ])
      assert.ok(dialog.includes(text), text);
    assert.match(await second.textContent('#sc-existing'), /Chrome on Linux · IP 127\.0\.0\.1 · since /);

    await second.click('#sc-force');
    await second.waitForSelector('#session-conflict-modal:not(.open)', { state: 'attached' });
    await first.waitForSelector('#screen-signin.active', { timeout: 10000 });
    await first.waitForFunction((t) => document.getElementById('toast').textContent === t, KICKED);
    assert.equal((await toastState(first)).shown, true);
    assert.equal(await second.isVisible('#app'), true);
    await signOut(second);
  });
});

describe('sign-out', () => {
  test('with the network down it still ends on the sign-in screen, the button usable again', async () => {
    const b = await browser();
    const { page } = await openPage(b.context);
    await openSignin(page);
    await signIn(page, 'ravi@example.in');
    await appShown(page);
    await page.route('**/api/auth/signout', (route) => route.abort('internetdisconnected'));
    await page.click('#btn-signout');
    await page.waitForSelector('#screen-signin.active');
    assert.equal(await page.$eval('#app', (e) => e.classList.contains('visible')), false);
    assert.equal(await page.inputValue('#si-email'), '');
    await page.waitForFunction(() => !document.getElementById('btn-signout').disabled);
    assert.equal(await page.isVisible('#session-timer'), false);
    await page.unroute('**/api/auth/signout');
    await page.close();
  });
});

describe('session window', () => {
  test('the pill turns amber, then red with the warning; Continue starts a fresh window', async () => {
    const short = await startWith({ KOVIRA_SESSION_WINDOW_MS: '63000' });
    try {
      await addLogin(short.dataDir, 'asha@example.in', 'client', 'Secret123');
      const b = await browser();
      const { page } = await openPage(b.context);
      await openSignin(page, short.url);
      await signIn(page, 'asha@example.in');
      await appShown(page);
      await page.waitForSelector('#session-timer:not([hidden])');
      assert.equal(await page.getAttribute('#session-timer', 'data-level'), 'amber');
      assert.equal(await page.isVisible('#session-warn-modal'), false);

      await page.waitForSelector('#session-warn-modal.open', { timeout: 8000 });
      assert.equal(await page.getAttribute('#session-timer', 'data-level'), 'red');
      assert.match(
        await page.textContent('#sw-text'),
        /^Your session ends in (1:00|0:[0-5]\d)\. Continue to keep working, or you’ll be signed out\.$/,
      );
      await page.click('#sw-continue');
      await page.waitForSelector('#session-warn-modal:not(.open)', { state: 'attached' });
      assert.equal(await page.getAttribute('#session-timer', 'data-level'), 'amber');
      assert.match(await page.textContent('#session-timer'), /^⏱ 1:0[0-3]$/);
      await signOut(page);
    } finally {
      await short.stop();
    }
  });
});
