// Role and module gates in a real browser against the real server: what a client sees after signing in,
// what a client without the accounting module loses, and the banner of a frozen account.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { activePage, addLogin, callModule, signInInNewBrowser, startServer, toastState } from './helpers.mjs';

let server;

const FROZEN_TEXT =
  '🔒 This account is FROZEN — read-only. You can view and export, but changes can’t be saved. Contact your advisor to unfreeze.';

// The client's entitlement, as the practice keeps it in the client roster of the cloud database.
function setEntitlement(email, { modules = {}, frozen = false }) {
  const db = path.join(server.dataDir, 'cloud.db');
  const sql =
    `INSERT INTO client_roster (owner_id, display_name, modules, frozen) ` +
    `SELECT id, email, '${JSON.stringify(modules)}', ${frozen ? 1 : 0} FROM auth_users WHERE email = '${email}';`;
  execFileSync('sqlite3', [db, sql]);
}

before(async () => {
  server = await startServer();
  await addLogin(server.dataDir, 'asha@example.in', 'client', 'Secret123');
  await addLogin(server.dataDir, 'noacc@example.in', 'client', 'Secret123');
  await addLogin(server.dataDir, 'ice@example.in', 'client', 'Secret123');
  await addLogin(server.dataDir, 'ops@firm.in', 'admin', 'Secret123');
  setEntitlement('noacc@example.in', { modules: { accounting: false } });
  setEntitlement('ice@example.in', { frozen: true });
});

after(async () => {
  await server?.stop();
});

// Each login in a browser of its own, as a different person at a different machine.
const browsers = [];
after(async () => {
  for (const b of browsers) await b.close();
});

function signInAs(email) {
  return signInInNewBrowser(server.url, email, browsers);
}

async function signOut(page) {
  await page.click('#btn-signout');
  await page.waitForSelector('#screen-signin.active #si-email');
}

describe('role gates', () => {
  test('a client lands on its home with its badge and no client master', async () => {
    const { page, problems } = await signInAs('asha@example.in');
    assert.equal(await activePage(page), 'clienthome');
    const seen = await page.evaluate(() => ({
      badge: document.querySelector('#user-chip .uc-role')?.textContent,
      badgeColour: getComputedStyle(document.querySelector('#user-chip .uc-role')).color,
      avatar: document.querySelector('#user-chip .uc-avatar')?.textContent,
      sub: document.getElementById('uc-sub')?.textContent,
      clients: !!document.getElementById('nav-clients'),
      users: !!document.getElementById('nav-users'),
      billing: !!document.getElementById('nav-billing'),
      accounts: !!document.getElementById('nav-accounts'),
      // Of GST Processing a client keeps only the liability.
      gst: [...document.querySelectorAll('.nav-section')]
        .find((sec) => sec.querySelector('.nav-section-title').textContent === 'GST Processing')
        ?.querySelectorAll('.nav-item').length,
    }));
    assert.deepEqual(seen, {
      badge: '🧾 CLIENT — BILLING',
      badgeColour: 'rgb(168, 85, 247)',
      avatar: 'A',
      sub: 'asha@example.in · Acc:ON',
      clients: false,
      users: false,
      billing: true,
      accounts: true,
      gst: 1,
    });
    // The page and a shortcut refuse the client master as well.
    assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'clients'), false);
    assert.equal((await toastState(page)).text, '⚠️ Admin access required');
    assert.equal(await activePage(page), 'clienthome');

    // Settings: the client's panels only, opening on security; another panel says whose it is.
    assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'settings'), true);
    await page.waitForSelector('#spanel-security.active');
    const tabs = await page.$$eval('.settings-tab', (els) => els.map((e) => e.dataset.panel));
    assert.deepEqual(tabs.sort(), ['spanel-business', 'spanel-cc', 'spanel-integrations', 'spanel-security']);
    await callModule(page, '/platform/core/frame.js', 'settingsOpenPanel', 'spanel-db');
    await page.waitForSelector('#spanel-refused');
    assert.equal(await page.textContent('#spanel-refused'), '⚠️ This setting is for admin use only');
    assert.deepEqual(problems, []);
    await signOut(page);
  });

  test('a client without the accounting module has no Accounts and reads Acc: OFF', async () => {
    const { page } = await signInAs('noacc@example.in');
    assert.equal(await page.$('#nav-accounts'), null);
    assert.equal(await page.textContent('#uc-sub'), 'noacc@example.in · Acc:OFF');
    const off = await page.$eval('#uc-sub .uc-acc', (e) => getComputedStyle(e).color);
    assert.equal(off, 'rgb(220, 38, 38)');
    assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'accounts'), false);
    // The server refuses what the page hides.
    const status = await page.evaluate(async () => {
      const res = await fetch('/api/accounts/trial', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'X-Kovira-Request': '1', 'Content-Type': 'application/json' },
        body: '{}',
      });
      return [res.status, (await res.json()).error.code];
    });
    assert.deepEqual(status, [403, 'module_refused']);
    await signOut(page);
  });

  test('staff signing in where a client signed out find the security log', async () => {
    const { page } = await signInAs('asha@example.in');
    assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'settings'), true);
    await page.waitForSelector('#spanel-security.active');
    assert.equal(await page.$('#seclog'), null, "a client never sees the practice's log");
    await signOut(page);

    await page.fill('#si-email', 'ops@firm.in');
    await page.fill('#si-password', 'Secret123');
    await page.press('#si-password', 'Enter');
    await page.waitForSelector('#app.visible #main-content > .page.active');
    assert.equal(await callModule(page, '/platform/core/nav.js', 'nav', 'settings'), true);
    await callModule(page, '/platform/core/frame.js', 'settingsOpenPanel', 'spanel-security');
    // The sign-ins of this test are in it.
    await page.waitForSelector('#spanel-security.active #seclog-table tbody tr');
    await signOut(page);
  });

  test('a frozen client sees the sticky banner', async () => {
    const { page } = await signInAs('ice@example.in');
    await page.waitForSelector('#frozen-banner');
    assert.equal(await page.textContent('#frozen-banner'), FROZEN_TEXT);
    assert.equal(await page.$eval('#frozen-banner', (e) => getComputedStyle(e).position), 'sticky');
    await signOut(page);
  });
});
