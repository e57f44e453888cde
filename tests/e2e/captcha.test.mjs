// The captcha in a real browser: a fake provider on loopback serves a small widget (a box to tick that hands
// out one-use tokens) and the verification endpoint. The sign-in waits for the token and goes on by itself,
// gives up after eight seconds, and asks for a fresh token after every attempt.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { activePage, addLogin, launchBrowser, openPage, startServer } from './helpers.mjs';

const WIDGET = `
window.turnstile = (() => {
  let n = 0;
  const widgets = {};
  function tickBox(id) {
    const w = widgets[id];
    const box = document.createElement('button');
    box.type = 'button';
    box.className = 'fake-captcha-tick';
    box.textContent = 'I am human (' + w.opts.sitekey + ')';
    box.addEventListener('click', () => {
      box.disabled = true;
      w.opts.callback('tok-' + id + '-' + ++w.issued);
    });
    w.el.replaceChildren(box);
  }
  return {
    render(el, opts) {
      const id = 'w' + ++n;
      widgets[id] = { el, opts, issued: 0 };
      tickBox(id);
      return id;
    },
    reset(id) {
      if (widgets[id]) tickBox(id);
    },
    remove(id) {
      delete widgets[id];
    },
  };
})();
`;

let upstream;
let upstreamUrl;
const spent = new Set();
let server;
let browser;
let page;
let problems;

function readBody(req) {
  return new Promise((resolve) => {
    let b = '';
    req.on('data', (d) => (b += d));
    req.on('end', () => resolve(b));
  });
}

before(async () => {
  upstream = http.createServer(async (req, res) => {
    if (req.url.startsWith('/widget.js')) {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      return res.end(WIDGET);
    }
    if (req.url === '/siteverify' && req.method === 'POST') {
      const form = new URLSearchParams(await readBody(req));
      const token = form.get('response') || '';
      // Every token works once.
      const ok = form.get('secret') === 's3cret' && token.startsWith('tok-') && !spent.has(token);
      spent.add(token);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(ok ? { success: true } : { success: false, 'error-codes': ['timeout-or-duplicate'] }));
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  upstreamUrl = `http://127.0.0.1:${upstream.address().port}`;
  process.env.KOVIRA_CAPTCHA_SECRET = 's3cret';
  process.env.KOVIRA_CAPTCHA_VERIFY_URL = upstreamUrl + '/siteverify';
  process.env.KOVIRA_CAPTCHA_SITE_KEY = '0x4AAAAAAAtestsitekey0000';
  process.env.KOVIRA_CAPTCHA_SCRIPT_URL = upstreamUrl + '/widget.js?render=explicit';
  try {
    server = await startServer();
  } finally {
    for (const k of ['SECRET', 'VERIFY_URL', 'SITE_KEY', 'SCRIPT_URL']) delete process.env['KOVIRA_CAPTCHA_' + k];
  }
  await addLogin(server.dataDir, 'asha@example.in', 'client', 'Secret123');
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser.context));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await new Promise((r) => upstream?.close(r));
});

async function openSignin() {
  await page.goto(server.url + '/platform', { waitUntil: 'load' });
  await page.waitForSelector('#screen-signin.active #si-email');
}

describe('captcha', () => {
  test('no widget until an attempt, then the attempt waits for the tick and goes on by itself', async () => {
    await openSignin();
    assert.equal(await page.isVisible('#screen-signin .captcha'), false);
    await page.fill('#si-email', 'asha@example.in');
    await page.fill('#si-password', 'not-it');
    await page.click('#si-btn');
    await page.waitForSelector('#screen-signin .fake-captcha-tick');
    assert.equal(await page.textContent('#si-btn'), 'Verifying…');
    assert.equal(await page.isDisabled('#si-btn'), true);
    await page.click('#screen-signin .fake-captcha-tick');
    await page.waitForFunction(() => document.getElementById('si-error').textContent !== '');
    assert.equal(await page.textContent('#si-error'), 'Invalid email or password.');
    assert.equal(await page.textContent('#si-btn'), 'Sign In →');
    // The token was spent: the widget asks again.
    assert.equal(await page.isEnabled('#screen-signin .fake-captcha-tick'), true);
  });

  test('without a tick the attempt gives up after eight seconds', async () => {
    await page.fill('#si-password', 'Secret123');
    const started = Date.now();
    await page.click('#si-btn');
    await page.waitForFunction(
      () => document.getElementById('si-error').textContent === 'Please complete the security check below.',
      null,
      { timeout: 15000 },
    );
    assert.ok(Date.now() - started >= 7500, 'waited the full eight seconds');
    assert.equal(await page.textContent('#si-btn'), 'Sign In →');
    assert.equal(await page.isVisible('#app'), false);
  });

  test('a token ticked in advance is used at once and signs in', async () => {
    await page.click('#screen-signin .fake-captcha-tick');
    await page.click('#si-btn');
    await page.waitForSelector('#app.visible #main-content > .page.active');
    assert.equal(await activePage(page), 'clienthome');
    assert.deepEqual(
      problems.filter((p) => p.includes('CSP')),
      [],
    );
  });
});
