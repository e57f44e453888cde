// Signing in through the page in a real browser: the sign-in screen once a login exists, the messages of a
// wrong password, the role's home page after sign-in, the forgotten-password screens, and signing out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { activePage, closeSession, openSession } from './helpers.mjs';

let server, browser, page, problems;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['asha@example.in', 'client'], ['ravi@example.in', 'return_preparer']] }));
});

after(() => closeSession({ server, browser }));

async function openSignin() {
  await page.goto(server.url + '/platform', { waitUntil: 'load' });
  await page.waitForSelector('#screen-signin.active #si-email');
}

async function signIn(email, password) {
  await page.fill('#si-email', email);
  await page.fill('#si-password', password);
  await page.press('#si-password', 'Enter');
}

describe('sign-in', () => {
  test('a data folder with logins opens on the sign-in screen, and empty fields are named', async () => {
    await openSignin();
    assert.equal(await page.isVisible('#app'), false);
    await page.click('#si-btn');
    assert.equal(await page.textContent('#si-error'), 'Please enter your email.');
    await page.fill('#si-email', 'asha@example.in');
    await page.click('#si-btn');
    assert.equal(await page.textContent('#si-error'), 'Please enter your password.');
    assert.equal(await page.getAttribute('#si-password', 'aria-invalid'), 'true');
  });

  test('the eye button shows and hides the password', async () => {
    await page.fill('#si-password', 'abc');
    const eye = '#screen-signin .pw-eye';
    await page.click(eye);
    assert.equal(await page.getAttribute('#si-password', 'type'), 'text');
    assert.equal(await page.textContent(eye), '🙈');
    await page.click(eye);
    assert.equal(await page.getAttribute('#si-password', 'type'), 'password');
  });

  test('a wrong password is refused without saying whether the address exists', async () => {
    await signIn('asha@example.in', 'not-it');
    await page.waitForFunction(() => document.getElementById('si-error').textContent !== '');
    assert.equal(await page.textContent('#si-error'), 'Invalid email or password.');
    assert.equal(await page.textContent('#si-btn'), 'Sign In →');
    assert.equal(await page.isVisible('#app'), false);
  });

  test('signing in lands on the role home page, and Sign Out returns to the sign-in screen', async () => {
    await signIn('asha@example.in', 'Secret123');
    await page.waitForSelector('#app.visible #main-content > .page.active');
    assert.equal(await activePage(page), 'clienthome');
    assert.equal(await page.isVisible('#btn-signout'), true);
    const cookies = await browser.context.cookies();
    assert.ok(cookies.every((c) => !c.value.startsWith('eyJ')), 'no token in a cookie');

    await page.click('#btn-signout');
    await page.waitForSelector('#screen-signin.active #si-email');
    assert.equal(await page.isVisible('#app'), false);
    // A reload still asks for the sign-in: the server forgot the identity.
    await openSignin();
  });

  test('a return preparer lands on compliance', async () => {
    await signIn('Ravi@Example.in ', 'Secret123');
    await page.waitForSelector('#app.visible #main-content > .page.active');
    assert.equal(await activePage(page), 'compliance');
    await page.click('#btn-signout');
    await page.waitForSelector('#screen-signin.active');
  });

  test('a forgotten password leads to the reset-sent screen for any address', async () => {
    await openSignin();
    await page.click('#si-forgot');
    await page.waitForSelector('#screen-forgot.active #fp-email');
    assert.equal(await page.textContent('#fp-btn'), 'Send Reset Link →');
    await page.fill('#fp-email', 'no-at-sign');
    await page.click('#fp-btn');
    assert.equal(await page.textContent('#fp-error'), 'Please enter a valid email address.');
    await page.fill('#fp-email', 'someone@example.in');
    await page.click('#fp-btn');
    await page.waitForSelector('#screen-reset-sent.active');
    assert.equal(await page.textContent('#rs-email'), 'someone@example.in');
  });

  test('the e-mailed recovery link opens the reset screen, and the new password signs in', async () => {
    await openSignin();
    await page.click('#si-forgot');
    await page.fill('#fp-email', 'asha@example.in');
    await page.click('#fp-btn');
    await page.waitForSelector('#screen-reset-sent.active');
    const outbox = path.join(server.dataDir, 'outbox');
    const mails = fs.readdirSync(outbox).map((f) => fs.readFileSync(path.join(outbox, f), 'utf8'));
    const link = mails.map((m) => /http:\/\/\S+type=recovery/.exec(m)?.[0]).find(Boolean);
    assert.ok(link, 'a recovery link was sent');

    await page.goto(link, { waitUntil: 'load' });
    await page.waitForSelector('#screen-setpw.active #sp-password');
    assert.equal(await page.textContent('#sp-title'), 'Reset Your Password');
    assert.equal(await page.textContent('#sp-text'), 'Choose a strong new password to regain access to your account.');
    assert.ok(!page.url().includes('access_token'), 'the token leaves the address bar');
    await page.fill('#sp-password', 'short');
    assert.equal(await page.textContent('#sp-hint'), 'Too short');
    await page.fill('#sp-confirm', 'short');
    await page.click('#sp-btn');
    await page.waitForFunction(() => document.getElementById('sp-error').textContent !== '');
    assert.equal(await page.textContent('#sp-error'), 'Password must be at least 8 characters.');
    await page.fill('#sp-password', 'Fresh#Pass9');
    assert.equal(await page.textContent('#sp-hint'), 'Strong password ✓');
    await page.fill('#sp-confirm', 'Fresh#Pass9');
    await page.click('#sp-btn');
    await page.waitForSelector('#screen-signin.active #si-email');

    await signIn('asha@example.in', 'Fresh#Pass9');
    await page.waitForSelector('#app.visible #main-content > .page.active');
    assert.equal(await activePage(page), 'clienthome');
    await page.click('#btn-signout');
    await page.waitForSelector('#screen-signin.active');
  });

  test('no page errors or policy violations', () => {
    // Refused sign-ins and passwords answer 4xx on purpose; the browser logs those as failed loads.
    assert.deepEqual(problems.filter((p) => !/Failed to load resource: .* status of (400|401|423)/.test(p)), []);
  });
});
