// The platform frame in a real browser against the real server: loading under the content
// security policy, navigation and Escape, keyboard shortcuts, access refusals, toasts, effects,
// tooltips and the unsaved-invoice guard.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { activePage, answerAsk, callModule, closeSession, openPage, openPlatform, openSession, toastState } from './helpers.mjs';

const NAV = '/platform/core/nav.js';
const SESSION = '/platform/core/session.js';

let server, browser, page, problems;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ platform: true }));
});

after(() => closeSession({ server, browser }));

// Every test starts on the home page with an empty back stack, nobody signed in, no modal open,
// focus on the page and no console errors so far.
beforeEach(async () => {
  await page.evaluate(async () => {
    const s = await import('/platform/core/session.js');
    s.updateSession({ role: '', user: null, agentMode: false, modules: {}, hidden: ['users', 'opsdash'], isClientRole: false, frozen: false });
    document.querySelectorAll('.test-fixture').forEach((e) => e.remove());
    document.querySelectorAll('.nav-group.open').forEach((g) => g.classList.remove('open'));
    const modal = await import('/platform/core/modal.js');
    for (const m of modal.openModals()) if (m.id !== 'kova-block-modal') modal.closeModal(m);
    document.getElementById('kova-block-modal')?.remove();
    document.activeElement?.blur?.();
    const nav = await import('/platform/core/nav.js');
    nav.nav('dashboard');
    nav.navResetBackStack();
  });
  problems.length = 0;
});

// A test that expects a console error checks it and clears the list itself.
afterEach(() => {
  assert.deepEqual(problems, [], 'console errors or policy violations');
});

// Adds an element to the active page (removed before the next test).
async function addFixture(markup) {
  await page.evaluate((m) => {
    const host = document.createElement('div');
    host.className = 'test-fixture';
    host.innerHTML = m;
    document.querySelector('#main-content > .page.active').appendChild(host);
  }, markup);
}

describe('loading', () => {
  test('the platform loads under the content security policy with no console errors', async () => {
    const { page: fresh, problems: freshProblems } = await openPage(browser.context);
    try {
      const response = await openPlatform(fresh, server.url);
      const csp = response.headers()['content-security-policy'] || '';
      assert.match(csp, /script-src 'self'/);
      assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
      await fresh.waitForTimeout(600);

      const frame = await fresh.evaluate(() => ({
        logo: document.querySelector('.tb-logo').textContent,
        title: document.querySelector('.tb-title').textContent,
        indicator: document.getElementById('sync-indicator').textContent,
        theme: document.getElementById('btn-theme').textContent,
        refresh: document.getElementById('btn-refresh').textContent,
        pages: [...document.querySelectorAll('#main-content > .page')].map((p) => p.id),
        activePages: document.querySelectorAll('#main-content > .page.active').length,
        dashboardNote: document.querySelector('#page-dashboard .not-available').textContent,
        navBilling: document.getElementById('nav-billing').textContent.trim(),
        navTds: !!document.getElementById('nav-tds'),
        bootHidden: !document.getElementById('screen-boot').classList.contains('active'),
        fontsOk: document.fonts.check('14px "DM Sans"'),
      }));
      assert.equal(frame.logo, 'KOVIRA™');
      assert.equal(frame.title, 'GST Intelligence Platform');
      assert.equal(frame.indicator, '☁️ Ready');
      assert.equal(frame.theme, '🌙');
      assert.equal(frame.refresh, '🔁');
      assert.equal(frame.pages.length, 37);
      assert.ok(frame.pages.includes('page-mis') && frame.pages.includes('page-recurring'));
      assert.equal(frame.activePages, 1);
      assert.equal(frame.dashboardNote, 'Dashboard is not available in this version yet.');
      assert.equal(frame.navBilling, '🧾Sales Invoices');
      assert.ok(frame.navTds);
      assert.ok(frame.bootHidden);
      assert.ok(frame.fontsOk);
      assert.deepEqual(freshProblems, []);
    } finally {
      await fresh.close();
    }
  });

  test('the public landing page says what KOVIRA is and links to the platform', async () => {
    const { page: land, problems: landProblems } = await openPage(browser.context);
    await land.goto(server.url + '/index.html', { waitUntil: 'load' });
    assert.match(await land.textContent('h1'), /GST/);
    const links = await land.$$eval('a', (as) => as.map((a) => a.getAttribute('href')));
    assert.ok(links.length > 0 && links.every((h) => h === '/platform'));
    await land.click('.land-cta-big');
    await land.waitForSelector('#app.visible');
    assert.deepEqual(landProblems, []);
    await land.close();
  });

  test('nobody signed in: the admin-only items are left out of the sidebar and sign-out is hidden', async () => {
    const state = await page.evaluate(() => ({
      users: !!document.getElementById('nav-users'),
      opsdash: !!document.getElementById('nav-opsdash'),
      clients: !!document.getElementById('nav-clients'),
      signOut: document.getElementById('btn-signout').hidden,
    }));
    assert.deepEqual(state, { users: false, opsdash: false, clients: true, signOut: true });
  });

  test('the settings page lists its panels and each says it is not available yet', async () => {
    await page.click('#nav-settings');
    const tabs = await page.$$eval('#page-settings .settings-tab', (els) => els.map((e) => e.textContent));
    assert.deepEqual(tabs, [
      '🏢 Business Profile', '🎨 Brand & Invoice', '🔐 Security', '🏷️ Dimensions & Segments', '📧 Notifications',
      '✉️ Email Config', '☁️ Cloud Sync & Backup', '🤖 AI Config', '📑 GSP / GSTN', '🩺 System Health',
    ]);
    await page.click('#page-settings [data-panel="spanel-syshealth"]');
    const panel = await page.$eval('#spanel-syshealth.active .not-available', (e) => e.textContent);
    assert.equal(panel, 'System Health is not available in this version yet.');
  });
});

describe('navigation and Escape', () => {
  test('A → B → C, then Esc returns to B, then A, and a third Esc does nothing', async () => {
    await page.click('#nav-billing');
    await page.click('#nav-stock');
    assert.equal(await activePage(page), 'stock');
    assert.equal(await page.$eval('.nav-item.active', (e) => e.id), 'nav-stock');
    await page.keyboard.press('Escape');
    assert.equal(await activePage(page), 'billing');
    await page.keyboard.press('Escape');
    assert.equal(await activePage(page), 'dashboard');
    await page.keyboard.press('Escape');
    assert.equal(await activePage(page), 'dashboard');
  });

  test('the back stack keeps the last 20 origins after 25 navigations', async () => {
    const pages = ['billing', 'stock', 'reports', 'customers', 'vendors', 'challan', 'ewaybill', 'gstliab', 'gstr3b',
      'ims', 'itc', 'compliance', 'booksaudit', 'audittrail', 'accounts', 'clienthome', 'workflow', 'erp',
      'gstr1preview', 'onboarding', 'purchaseinvoice', 'purchaseorders', 'debitnotes', 'creditnotes', 'mis'];
    const stack = await page.evaluate(async (list) => {
      const nav = await import('/platform/core/nav.js');
      for (const p of list) nav.nav(p);
      return nav.navBackStack();
    }, pages);
    const origins = ['dashboard', ...pages.slice(0, -1)];
    assert.equal(stack.length, 20);
    assert.deepEqual(stack, origins.slice(-20));
  });

  test('Esc while typing in a field does not navigate', async () => {
    await callModule(page, NAV, 'nav', 'billing');
    await addFixture('<input id="t-narration" type="text">');
    await page.click('#t-narration');
    await page.keyboard.type('Rent for May');
    await page.keyboard.press('Escape');
    assert.equal(await activePage(page), 'billing');
    assert.equal(await page.inputValue('#t-narration'), 'Rent for May');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    assert.equal(await activePage(page), 'dashboard');
  });

  test('Esc closes only the topmost modal, then the next, before it navigates', async () => {
    await callModule(page, NAV, 'nav', 'billing');
    await page.keyboard.press('Control+/');
    await page.evaluate(() => {
      const m = document.createElement('div');
      m.id = 'test-top-modal';
      m.className = 'modal open test-fixture';
      m.style.zIndex = '1500';
      m.innerHTML = '<div class="modal-box"><input id="t-in-modal"></div>';
      document.body.appendChild(m);
    });
    const open = () => page.evaluate(() => ['test-top-modal', 'kbd-help-modal'].map((id) => document.getElementById(id).classList.contains('open')));
    assert.deepEqual(await open(), [true, true]);
    await page.focus('#t-in-modal');
    await page.keyboard.press('Escape');
    assert.deepEqual(await open(), [false, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await open(), [false, false]);
    assert.equal(await activePage(page), 'billing');
    await page.keyboard.press('Escape');
    assert.equal(await activePage(page), 'dashboard');
  });

  test('clicking the backdrop closes a modal, clicking inside its dialog does not', async () => {
    await page.keyboard.press('Control+/');
    await page.click('#kbd-help-modal .kbd-table');
    assert.ok(await page.$eval('#kbd-help-modal', (e) => e.classList.contains('open')));
    await page.mouse.click(8, 8);
    assert.ok(!(await page.$eval('#kbd-help-modal', (e) => e.classList.contains('open'))));
  });

  test('a blocking overlay stays on Escape and backdrop clicks until its button is pressed', async () => {
    await page.evaluate(async () => {
      const fx = await import('/platform/core/effects.js');
      await fx.runEffects([{ kind: 'overlay', title: 'Storage needs a reload', text: 'x', hint: 'y', button: 'Got it', reload: false }]);
    });
    await page.keyboard.press('Escape');
    await page.mouse.click(8, 8);
    assert.ok(await page.$('#kova-block-modal'));
    // A second request while one is shown adds nothing.
    await page.evaluate(async () => {
      const fx = await import('/platform/core/effects.js');
      await fx.runEffects([{ kind: 'overlay', title: 'Another' }]);
    });
    assert.equal(await page.$$eval('#kova-block-modal', (l) => l.length), 1);
    assert.equal(await page.$eval('#kova-block-modal .block-title', (e) => e.textContent), 'Storage needs a reload');
    await page.click('#kova-block-modal button');
    assert.equal(await page.$('#kova-block-modal'), null);
    // The overlay writes its title and text to the console error stream, and nothing else failed.
    assert.deepEqual(problems, ['console: Storage needs a reload — x']);
    problems.length = 0;
  });

  test('Esc clicks the deepest visible "← … back" control, never one that signs out', async () => {
    await callModule(page, NAV, 'nav', 'billing');
    await addFixture(`
      <button class="btn" id="t-outer-back">← Back to list</button>
      <div><div><button class="btn" id="t-inner-back">← Back to client</button>
        <div><div><button class="btn" id="t-signout">← Sign out and go back</button>
        <button class="btn" id="t-hidden-back" hidden>← Back hidden</button></div></div></div></div>`);
    await page.evaluate(() => {
      window.__clicked = [];
      for (const b of document.querySelectorAll('.test-fixture button')) b.addEventListener('click', () => window.__clicked.push(b.id));
    });
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.__clicked), ['t-inner-back']);
    assert.equal(await activePage(page), 'billing');
  });

  test('the "dn" group opens and closes with its caret, and opening one of its pages opens it', async () => {
    const isOpen = () => page.$eval('#navgrp-dn', (e) => e.classList.contains('open'));
    assert.equal(await isOpen(), false);
    await page.click('#navgrp-dn .nav-group-head');
    assert.equal(await isOpen(), true);
    assert.notEqual(await page.$eval('#navgrp-dn .nav-caret', (e) => getComputedStyle(e).transform), 'none');
    await page.click('#nav-purchasedn');
    assert.equal(await activePage(page), 'purchasedn');
    await page.click('#navgrp-dn .nav-group-head');
    assert.equal(await isOpen(), false);
    await callModule(page, NAV, 'nav', 'debitnotes');
    assert.equal(await isOpen(), true);
  });

  test('the TDS item opens the accounts page and highlights itself', async () => {
    await page.click('#nav-tds');
    assert.equal(await activePage(page), 'accounts');
    assert.equal(await page.$eval('.nav-item.active', (e) => e.id), 'nav-tds');
    assert.equal(await callModule(page, NAV, 'takeTabRequest', 'accounts'), 'tds');
  });
  test('initialisers: 100 ms after the first visit, on each visit for the every-visit pages, failures logged', async () => {
    const { page: tab, problems: tabProblems } = await openPage(browser.context);
    await openPlatform(tab, server.url);
    const r = await tab.evaluate(async () => {
      const nav = await import('/platform/core/nav.js');
      const calls = [];
      nav.registerPageInit('reports', (el, id) => calls.push(id + ':' + el.id));
      nav.registerPageInit('billing', (el, id) => calls.push(id));
      const wait = (ms) => new Promise((res) => setTimeout(res, ms));
      nav.nav('reports');
      const atOnce = calls.length;
      await wait(150);
      nav.nav('billing');
      await wait(150);
      nav.nav('reports');
      await wait(150);
      nav.nav('billing');
      await wait(150);
      return { atOnce, calls };
    });
    assert.deepEqual(r, { atOnce: 0, calls: ['reports:page-reports', 'billing', 'billing'] });

    await tab.evaluate(async () => {
      const nav = await import('/platform/core/nav.js');
      nav.registerPageInit('vendors', () => {
        null.x();
      });
      nav.nav('vendors');
    });
    await tab.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Internal error at init/vendors: '));
    assert.equal((await toastState(tab)).type, 'error');
    assert.equal(await activePage(tab), 'vendors');
    assert.equal(tabProblems.length, 1);
    assert.match(tabProblems[0], /^console: \[swallowed\] init\/vendors -> /);
    await tab.close();
  });
});

describe('access', () => {
  test('a client is refused the client master and the audit trail and stays where it was', async () => {
    await callModule(page, SESSION, 'updateSession', {
      role: 'client', isClientRole: true, hidden: ['clients', 'audittrail', 'users', 'opsdash', 'compliance'],
    });
    await callModule(page, NAV, 'nav', 'billing');
    assert.equal(await callModule(page, NAV, 'nav', 'clients'), false);
    assert.equal(await activePage(page), 'billing');
    assert.deepEqual(await toastState(page), {
      text: '⚠️ Admin access required', shown: true, type: 'error', background: 'rgb(220, 38, 38)',
    });
    assert.equal(await callModule(page, NAV, 'nav', 'audittrail'), false);
    assert.equal((await toastState(page)).text, '⚠️ Firm access required');
    assert.equal(await activePage(page), 'billing');
    // The sidebar asks the same gate.
    assert.equal(await page.$('#nav-clients'), null);
    assert.equal(await page.$('#nav-audittrail'), null);
  });

  test('one gate answers the sidebar, nav and shortcuts alike, from the pages the server hides', async () => {
    const cases = await page.evaluate(async () => {
      const { pageAllowed } = await import('/platform/core/access.js');
      const client = { isClientRole: true, modules: { accounting: false }, hidden: ['clients', 'audittrail', 'accounts'] };
      const staff = { isClientRole: false, modules: {}, hidden: ['users', 'opsdash', 'billing', 'settings'] };
      const rows = [
        [client, 'clients'], [client, 'audittrail'], [client, 'accounts'], [client, 'billing'],
        [staff, 'users'], [staff, 'opsdash'], [staff, 'billing'], [staff, 'clients'], [{}, 'users'],
      ];
      return rows.map(([s, p]) => pageAllowed(s, p).message);
    });
    assert.deepEqual(cases, [
      '⚠️ Admin access required', '⚠️ Firm access required',
      '⚠️ Accounting is not enabled for this account — ask your advisor to turn it on.', null,
      '⚠️ Admin access required', '⚠️ Admin access required', '⚠️ This page is not available for your role', null, null,
    ]);
  });

  test('a shortcut to a refused page is refused the same way', async () => {
    await callModule(page, SESSION, 'updateSession', { role: 'return_preparer', hidden: ['users', 'opsdash', 'billing'] });
    await callModule(page, NAV, 'nav', 'stock');
    assert.equal(await callModule(page, NAV, 'nav', 'users'), false);
    assert.equal((await toastState(page)).text, '⚠️ Admin access required');
    assert.equal(await activePage(page), 'stock');
  });
});

describe('keyboard', () => {
  test('"/" typed in a field is a character; on the page it opens "Ask your books"', async () => {
    await addFixture('<input id="t-search" type="text">');
    await page.click('#t-search');
    await page.keyboard.type('a/b');
    assert.equal(await page.inputValue('#t-search'), 'a/b');
    assert.equal(await activePage(page), 'dashboard');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('/');
    assert.equal(await activePage(page), 'mis');
  });

  test('Ctrl+/ and ? show and hide the shortcut list with every row', async () => {
    await page.keyboard.press('Control+/');
    const list = await page.evaluate(() => {
      const m = document.getElementById('kbd-help-modal');
      return {
        open: m.classList.contains('open'),
        title: m.querySelector('h2').textContent,
        note: m.querySelector('.kbd-note').textContent,
        rows: [...m.querySelectorAll('tr')].map((r) => [...r.cells].map((c) => c.textContent)),
      };
    });
    assert.equal(list.open, true);
    assert.equal(list.title, '⌨️ Keyboard shortcuts');
    assert.equal(list.note, 'Single-key shortcuts only work when you are not typing in a field.');
    assert.deepEqual(list.rows, [
      ['Ctrl / ⌘ + S', 'Save what is in front of you — invoice, journal, purchase bill, settings'],
      ['Ctrl / ⌘ + Enter', 'Save AND post to the books (on Billing: save then post to accounts)'],
      ['Alt + J', 'New journal entry (opens the manual journal from anywhere)'],
      ['Alt + N', 'New document in the current module'],
      ['Alt + A', 'Add a line — inside the journal entry'],
      ['Esc', 'Go back one level. Closes a modal, then a drill-down, then the page'],
      ['/', 'Jump to “Ask your books” and start typing a question'],
      ['?', 'Show this list'],
      ['Alt + 1', 'Dashboard'], ['Alt + 2', 'Billing'], ['Alt + 3', 'Accounts'], ['Alt + 4', 'Stock'],
      ['Alt + 5', 'Compliance'], ['Alt + 6', 'Reports'], ['Alt + 7', 'Ask your books'], ['Alt + 8', 'Settings'],
    ]);
    await page.keyboard.press('Control+/');
    assert.equal(await page.$eval('#kbd-help-modal', (e) => e.classList.contains('open')), false);
    await page.keyboard.press('?');
    assert.equal(await page.$eval('#kbd-help-modal', (e) => e.classList.contains('open')), true);
    await page.keyboard.press('?');
    assert.equal(await page.$eval('#kbd-help-modal', (e) => e.classList.contains('open')), false);
  });

  test('Ctrl+S where nothing can be saved says so; with Shift it does nothing', async () => {
    await callModule(page, NAV, 'nav', 'stock');
    await callModule(page, '/platform/core/toast.js', 'showToast', 'before', 4000);
    await page.keyboard.press('Control+Shift+S');
    assert.equal((await toastState(page)).text, 'before');
    await page.keyboard.press('Control+s');
    const t = await toastState(page);
    assert.equal(t.text, 'Nothing to save on this screen');
    assert.equal(t.type, '');
    assert.equal(t.background, 'rgb(30, 37, 53)');
  });

  test('Alt+1 … Alt+8 open their pages, also while typing; Alt+N elsewhere opens billing', async () => {
    await addFixture('<input id="t-field" type="text">');
    await page.click('#t-field');
    const seen = [];
    for (let d = 1; d <= 8; d++) {
      await page.keyboard.press(`Alt+Digit${d}`);
      seen.push(await activePage(page));
    }
    assert.deepEqual(seen, ['clienthome', 'billing', 'accounts', 'stock', 'compliance', 'reports', 'mis', 'settings']);
    await page.keyboard.press('Alt+KeyN');
    assert.equal(await activePage(page), 'billing');
  });

  test('Ctrl+Enter on billing posts only after a save that succeeded', async () => {
    const result = await page.evaluate(async () => {
      const kbd = await import('/platform/core/keyboard.js');
      const nav = await import('/platform/core/nav.js');
      nav.nav('billing');
      const posted = [];
      kbd.kbdHooks.billingPost = () => posted.push('post');
      let outcome = false;
      kbd.kbdRegisterPageSave('billing', () => outcome);
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      try {
        await kbd.kbdSavePost();
        await wait(750);
        const afterRefused = posted.length;
        outcome = true;
        await kbd.kbdSavePost();
        const beforeDelay = posted.length;
        await wait(750);
        return { afterRefused, beforeDelay, afterSaved: posted.length };
      } finally {
        kbd.kbdHooks.billingPost = null;
        kbd.kbdRegisterPageSave('billing', null);
      }
    });
    assert.deepEqual(result, { afterRefused: 0, beforeDelay: 0, afterSaved: 1 });
  });
});

describe('toasts, loader and effects', () => {
  test('a toast from a server effect shows in the success colour', async () => {
    await callModule(page, '/platform/core/api.js', 'api', 'platform', 'ping', { toast: true });
    assert.deepEqual(await toastState(page), {
      text: '✅ Connected', shown: true, type: 'success', background: 'rgb(22, 163, 74)',
    });
    const box = await page.$eval('#toast', (e) => {
      const r = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      return { bottom: innerHeight - r.bottom, color: s.color, weight: s.fontWeight, size: s.fontSize, maxWidth: s.maxWidth };
    });
    assert.deepEqual(box, { bottom: 24, color: 'rgb(255, 255, 255)', weight: '700', size: '13px', maxWidth: '480px' });
  });

  test('a second toast replaces the first and gets its own full duration', async () => {
    const seen = await page.evaluate(async () => {
      const { showToast } = await import('/platform/core/toast.js');
      const t = document.getElementById('toast');
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const snap = () => (t.classList.contains('show') ? t.textContent : '(hidden)');
      showToast('first', 2000);
      await wait(1000);
      showToast('second', 2000, 'warn');
      const atOnce = snap();
      await wait(1500); // the first toast would have ended 500 ms ago
      const later = snap();
      await wait(1200); // the second ended 700 ms ago
      return [atOnce, later, snap()];
    });
    assert.deepEqual(seen, ['second', 'second', '(hidden)']);
  });

  test('LOADER.wrap hides the overlay whatever happens and reports a failure', async () => {
    const result = await page.evaluate(async () => {
      const { LOADER } = await import('/platform/core/loader.js');
      const loader = document.getElementById('kova-loader');
      let shownDuring = false;
      const ok = await LOADER.wrap(async () => {
        shownDuring = loader.classList.contains('show') && loader.textContent.includes('Saving');
        return 42;
      }, 'Saving');
      const errors = [];
      for (const message of ['boom', '']) {
        try {
          await LOADER.wrap(() => {
            throw new Error(message);
          });
        } catch (e) {
          errors.push([e.message, document.getElementById('toast').textContent, document.getElementById('toast').dataset.type]);
        }
      }
      return { ok, shownDuring, errors, hidden: !loader.classList.contains('show') };
    });
    assert.deepEqual(result, {
      ok: 42,
      shownDuring: true,
      errors: [['boom', '❌ boom', 'error'], ['', '❌ An error occurred', 'error']],
      hidden: true,
    });
  });

  test('overlay texts keep only their <b> emphasis; everything else stays text', async () => {
    const r = await page.evaluate(async () => {
      const fx = await import('/platform/core/effects.js');
      await fx.runEffects([{
        kind: 'overlay', title: 'Storage full — STOP entering data',
        text: 'could <b>not</b> be saved <img src=x id=evil>', hint: '<b>Sign out and back in</b>', button: 'I understand',
      }]);
      const o = document.getElementById('kova-block-modal');
      const out = {
        bold: [...o.querySelectorAll('b')].map((b) => b.textContent),
        img: !!o.querySelector('img'),
        text: o.querySelector('.block-text').textContent,
        button: o.querySelector('button').textContent,
      };
      o.querySelector('button').click();
      return out;
    });
    assert.deepEqual(r, {
      bold: ['not', 'Sign out and back in'],
      img: false,
      text: 'could not be saved <img src=x id=evil>',
      button: 'I understand',
    });
    assert.deepEqual(problems, ['console: Storage full — STOP entering data — could <b>not</b> be saved <img src=x id=evil>']);
    problems.length = 0;
  });

  test('a confirm effect asks and, when accepted, repeats the call with confirmed: true', async () => {
    const bodies = [];
    await page.route('**/api/platform/ping', (route) => {
      bodies.push(JSON.parse(route.request().postData()));
      route.continue();
    });
    try {
      // The app's own dialog asks; the first question is accepted, the second cancelled.
      const yes = page.evaluate(async () => {
        const fx = await import('/platform/core/effects.js');
        const r = await fx.runEffects([{ kind: 'confirm', text: 'Post it?', repeat: { module: 'platform', action: 'ping', body: { toast: true } } }]);
        return r?.repeated?.ok === true;
      });
      assert.equal(await answerAsk(page), 'Post it?');
      assert.equal(await yes, true);
      const no = page.evaluate(async () => {
        const fx = await import('/platform/core/effects.js');
        return (await fx.runEffects([{ kind: 'confirm', text: 'Again?', repeat: { module: 'platform', action: 'ping', body: {} } }])) === undefined;
      });
      assert.equal(await answerAsk(page, { accept: false }), 'Again?');
      assert.equal(await no, true);
      assert.deepEqual(bodies, [{ toast: true, confirmed: true }]);
      assert.equal((await toastState(page)).text, '✅ Connected');
    } finally {
      await page.unroute('**/api/platform/ping');
    }
  });

  test('indicator, banner and nav effects', async () => {
    const r = await page.evaluate(async () => {
      const fx = await import('/platform/core/effects.js');
      const ind = document.getElementById('sync-indicator');
      const out = {};
      await fx.runEffects([{ kind: 'indicator', state: 'skipped', detail: 'read-only mode' }]);
      out.skipped = [ind.textContent, getComputedStyle(ind).color];
      await fx.runEffects([{ kind: 'indicator', state: 'failed', detail: 'signed out' }]);
      out.failed = [ind.textContent, getComputedStyle(ind).color];
      await fx.runEffects([{ kind: 'indicator', state: 'ok' }]);
      out.ok = ind.textContent.startsWith('☁️ Synced ');
      await fx.runEffects([{
        kind: 'banner', id: 'session', type: 'error',
        text: 'Your session has expired. <b>Nothing you do now is being saved.</b> Sign in again to continue.',
        actions: [{ label: 'Dismiss', dismiss: true }],
      }]);
      const banner = document.getElementById('kova-banner-session');
      out.banner = [banner.querySelector('.banner-text').textContent, banner.querySelector('b').textContent];
      banner.querySelector('button').click();
      out.bannerGone = !document.getElementById('kova-banner-session');
      await fx.runEffects([{ kind: 'nav', page: 'reports' }]);
      await fx.runEffects([{ kind: 'indicator', state: 'ready' }]);
      return out;
    });
    assert.deepEqual(r.skipped, ['⚠ Not saved — read-only mode', 'rgb(217, 119, 6)']);
    assert.deepEqual(r.failed, ['⛔ NOT SAVED — signed out', 'rgb(220, 38, 38)']);
    assert.equal(r.ok, true);
    assert.deepEqual(r.banner, ['Your session has expired. Nothing you do now is being saved. Sign in again to continue.', 'Nothing you do now is being saved.']);
    assert.equal(r.bannerGone, true);
    assert.equal(await activePage(page), 'reports');
  });

  test('an answer overtaken by a newer call on the same channel is dropped', async () => {
    let first = true;
    await page.route('**/api/platform/ping', async (route) => {
      if (first) {
        first = false;
        await new Promise((r) => setTimeout(r, 400));
      }
      route.continue();
    });
    try {
      const r = await page.evaluate(async () => {
        const { api } = await import('/platform/core/api.js');
        const slow = api('platform', 'ping', {}, { channel: 'calc' });
        await new Promise((res) => setTimeout(res, 50));
        const fast = api('platform', 'ping', {}, { channel: 'calc' });
        return [await slow, (await fast)?.ok];
      });
      assert.deepEqual(r, [null, true]);
    } finally {
      await page.unroute('**/api/platform/ping');
    }
  });

  test('an API error carries the server\'s code and message', async () => {
    const r = await page.evaluate(async () => {
      const { api } = await import('/platform/core/api.js');
      try {
        await api('prefs', 'theme', { theme: 'purple' });
        return null;
      } catch (e) {
        return { name: e.name, status: e.status, hasCode: typeof e.code === 'string' && e.code.length > 0, hasMessage: e.message.length > 0 };
      }
    });
    assert.deepEqual(r, { name: 'ApiError', status: 400, hasCode: true, hasMessage: true });
    assert.deepEqual(problems, ['console: Failed to load resource: the server responded with a status of 400 (Bad Request)']);
    problems.length = 0;
  });
});

describe('refresh', () => {
  test('the refresh button reloads the data in place and says so', async () => {
    await page.evaluate(() => {
      window.__stay = true;
      window.__toasts = [];
      const t = document.getElementById('toast');
      const b = document.getElementById('btn-refresh');
      new MutationObserver(() => window.__toasts.push([t.textContent, t.dataset.type, b.textContent, b.disabled])).observe(t, { childList: true });
    });
    const answered = page.waitForResponse('**/api/platform/refresh');
    await page.click('#btn-refresh');
    await answered;
    await page.waitForFunction(() => window.__toasts.some(([text]) => text === '✅ Data refreshed'));
    assert.deepEqual(await page.evaluate(() => window.__toasts), [
      ['🔄 Refreshing data from cloud...', '', '⏳', true],
      ['✅ Data refreshed', 'success', '🔁', false],
    ]);
    assert.deepEqual(await page.$eval('#btn-refresh', (b) => [b.textContent, b.disabled]), ['🔁', false]);
    assert.equal(await page.evaluate(() => window.__stay), true, 'the page was not reloaded');
  });

  test('a failed pull never says the data was refreshed', async () => {
    await page.route('**/api/platform/refresh', (route) =>
      route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: { code: 'cloud_unreachable', message: 'The cloud could not be reached.' } }) }),
    );
    try {
      const seen = await page.evaluate(async () => {
        const texts = [];
        const t = document.getElementById('toast');
        const obs = new MutationObserver(() => texts.push(t.textContent));
        obs.observe(t, { childList: true, characterData: true, subtree: true });
        const { globalRefresh } = await import('/platform/core/refresh.js');
        const ok = await globalRefresh();
        obs.disconnect();
        return { ok, texts, button: document.getElementById('btn-refresh').textContent };
      });
      assert.equal(seen.ok, false);
      assert.ok(!seen.texts.includes('✅ Data refreshed'), JSON.stringify(seen.texts));
      assert.equal((await toastState(page)).text, '❌ The cloud could not be reached.');
      assert.equal(seen.button, '🔁');
    } finally {
      await page.unroute('**/api/platform/refresh');
      problems.length = 0; // the refused request and the logged failure are expected here
    }
  });
});

describe('tooltips', () => {
  test('icon-only controls get a title from their action, their icon or their action\'s name', async () => {
    assert.equal(await page.$eval('#btn-refresh', (b) => b.title), 'Refresh');
    await addFixture(`
      <button data-action="pmDeleteParty(3)">🗑️</button>
      <button data-action="accOpenLedger('Cash')">›</button>
      <button data-action="g1Export()">⬇️</button>
      <button data-action="x()">🔍</button>
      <button data-action="cnCreditNote(2)">•</button>
      <button data-action="loadData()">⟳</button>
      <button data-action="cnEditNote(2)">•</button>
      <button data-action="copyInvoice(1)">⧉</button>
      <span class="btn">🔓</span>
      <button data-action="q()">·</button>
      <button data-action="pmDeleteParty(3)">Save</button>
      <button data-action="pmDeleteParty(3)" title="Mine">🗑️</button>`);
    await page.waitForFunction(() => document.querySelector('.test-fixture button').title !== '');
    const titles = await page.$$eval('.test-fixture button, .test-fixture .btn', (els) => els.map((e) => e.title));
    assert.deepEqual(titles, [
      'Delete', 'Open Ledger', 'Export', 'Search', 'Credit Note', 'Load Data', 'Edit', 'Duplicate', 'Unlock', '', '', 'Mine',
    ]);
  });
});

describe('unsaved invoice guard', () => {
  test('a restored form is not dirty; typing makes it dirty and closing then asks', async () => {
    const { page: tab } = await openPage(browser.context);
    await openPlatform(tab, server.url);
    await tab.evaluate(() => {
      const host = document.querySelector('#main-content > .page.active');
      host.insertAdjacentHTML('beforeend', '<input id="inv-no"><div data-invoice-rows><input id="row-qty"></div><input id="t-other">');
      const f = document.getElementById('inv-no');
      f.value = 'INV-1';
      f.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const dirty = () => callModule(tab, '/platform/core/unsaved.js', 'isUnsaved');
    assert.equal(await dirty(), false);
    await tab.click('#t-other');
    await tab.keyboard.type('x');
    assert.equal(await dirty(), false);
    await tab.click('#row-qty');
    await tab.keyboard.type('2');
    assert.equal(await dirty(), true);
    await callModule(tab, '/platform/core/unsaved.js', 'clearUnsaved');
    await tab.click('#inv-no');
    await tab.keyboard.type('7');
    assert.equal(await dirty(), true);

    const dialog = new Promise((resolve) => tab.once('dialog', resolve));
    await tab.close({ runBeforeUnload: true });
    const d = await dialog;
    assert.equal(d.type(), 'beforeunload');
    await d.accept();
  });
});

describe('start-up', () => {
  // Opens a fresh tab whose session answer is replaced by `session` (null: the server cannot answer).
  async function bootWith(session) {
    const { page: tab, problems: tabProblems } = await openPage(browser.context);
    await tab.route('**/api/session', (route) =>
      session
        ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ version: '1.0.0', agentMode: false, auditMode: false, theme: 'dark', home: 'dashboard', ...session }) })
        : route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: { code: 'unavailable', message: 'The server is starting.' } }) }),
    );
    await tab.goto(server.url + '/platform');
    return { tab, tabProblems };
  }

  test('a signed-in user lands on the home page of the role, with the user chip and role badge', async () => {
    const cases = [
      ['client', 'clienthome', '🧾 CLIENT — BILLING', false],
      ['admin', 'clients', '👑 ADMIN', true],
      ['return_preparer', 'compliance', '📋 RETURN PREPARER', false],
      ['auditor', 'compliance', '🔎 AUDITOR', true],
      ['ops', 'dashboard', '👑 DATA ENTRY', true],
    ];
    // The badge and home page as the server's role table gives them.
    const config = {
      client: { label: 'Client — Billing', colour: '#a855f7', icon: '🧾', home: 'clienthome' },
      admin: { label: 'Admin', colour: '#E8842B', icon: '👑', home: 'clients' },
      return_preparer: { label: 'Return Preparer', colour: '#3b82f6', icon: '📋', home: 'compliance' },
      auditor: { label: 'Auditor', colour: '#6366f1', icon: '🔎', home: 'compliance' },
      ops: { label: 'Data Entry', colour: '#E8842B', icon: '👑', home: 'dashboard' },
    };
    for (const [role, home, badge, pwHidden] of cases) {
      const { tab } = await bootWith({
        signInAvailable: true, user: { name: 'asha', email: 'asha@example.in', role }, role, roleConfig: config[role],
        isClientRole: role === 'client',
      });
      await tab.waitForSelector('#app.visible #main-content > .page.active');
      const seen = await tab.evaluate(() => ({
        page: document.querySelector('#main-content > .page.active').id,
        avatar: document.querySelector('#user-chip .uc-avatar')?.textContent,
        badge: document.querySelector('#user-chip .uc-role')?.textContent,
        signOut: !document.getElementById('btn-signout').hidden && !document.getElementById('nav-signout').hidden,
        pwHidden: document.getElementById('nav-changepw').hidden,
      }));
      assert.deepEqual(seen, { page: 'page-' + home, avatar: 'A', badge, signOut: true, pwHidden }, role);
      if (!pwHidden) {
        await tab.click('#nav-changepw');
        assert.equal(await activePage(tab), 'settings');
        assert.ok(await tab.$eval('#spanel-security', (e) => e.classList.contains('active')));
      }
      await tab.close();
    }
  });

  test('with sign-in on offer and nobody signed in, the sign-in screen shows instead of the frame', async () => {
    const { tab } = await bootWith({ signInAvailable: true, user: null, role: '' });
    await tab.waitForSelector('#screen-signin.active');
    assert.equal(await tab.$eval('#app', (e) => e.classList.contains('visible')), false);
    assert.equal(await tab.$eval('#screen-boot', (e) => e.classList.contains('active')), false);
    await tab.close();
  });

  test('a start-up that cannot reach the server says so on the loading screen', async () => {
    const { tab, tabProblems } = await bootWith(null);
    await tab.waitForSelector('#screen-boot.failed');
    assert.equal(await tab.$eval('#boot-msg', (e) => e.textContent), '❌ The server is starting.');
    assert.equal(await tab.$eval('#app', (e) => e.classList.contains('visible')), false);
    // The refused request is the only complaint.
    assert.equal(tabProblems.filter((p) => !p.includes('503')).length, 0, tabProblems.join('\n'));
    await tab.close();
  });
});

describe('event stream', () => {
  test('effects pushed by the server are shown, and a dropped stream is reopened', async () => {
    const { page: tab } = await openPage(browser.context);
    let opened = 0;
    await tab.route('**/api/events', (route) => {
      opened++;
      route.fulfill({
        status: 200,
        contentType: 'text/event-stream',
        body: 'data: {"effects":[{"kind":"toast","text":"⛔ You have been signed out. Nothing is being saved.","ms":12000,"type":"error"}]}\n\n',
      });
    });
    await openPlatform(tab, server.url);
    await tab.waitForFunction(() => document.getElementById('toast').textContent.startsWith('⛔ You have been signed out.'));
    assert.equal((await toastState(tab)).type, 'error');
    // The answer above ends the stream at once; the page comes back for more.
    const start = Date.now();
    while (opened < 2 && Date.now() - start < 5000) await new Promise((r) => setTimeout(r, 100));
    assert.ok(opened >= 2, `stream opened ${opened} time(s)`);
    await tab.close();
  });
});
