// Light and dark themes: the toggle, the colour variables, the stored choice across reloads, and a
// screenshot of the dashboard in each theme for review.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ARTIFACTS, launchBrowser, openPage, openPlatform, startServer, toastState } from './helpers.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function themeState(page) {
  return page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const v = (name) => root.getPropertyValue(name).trim().toLowerCase();
    return {
      light: document.documentElement.classList.contains('light-mode'),
      button: document.getElementById('btn-theme').textContent,
      bg: v('--bg'),
      surface: v('--surface'),
      text: v('--text'),
      green: v('--green'),
      accent: v('--accent'),
      bodyBackground: getComputedStyle(document.body).backgroundColor,
      cached: localStorage.getItem('kova_theme'),
    };
  });
}

test('dark by default, the toggle switches to light and back, and the server keeps the choice', async () => {
  const { page, problems } = await openPage(browser.context);
  await openPlatform(page, server.url);
  await page.waitForTimeout(400);

  assert.deepEqual(await themeState(page), {
    light: false, button: '🌙', bg: '#080a0f', surface: '#0f1219', text: '#e8ecf2', green: '#22c55e', accent: '#e8842b',
    bodyBackground: 'rgb(8, 10, 15)', cached: 'dark',
  });
  await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-dark.png') });

  const stored = page.waitForResponse((r) => r.url().endsWith('/api/prefs/theme'));
  await page.click('#btn-theme');
  assert.equal((await stored).status(), 200);
  assert.deepEqual(await toastState(page), { text: '☀️ Light mode', shown: true, type: '', background: 'rgb(30, 37, 53)' });
  assert.deepEqual(await themeState(page), {
    light: true, button: '☀️', bg: '#f5f6fa', surface: '#ffffff', text: '#1a1d2e', green: '#16a34a', accent: '#e8842b',
    bodyBackground: 'rgb(245, 246, 250)', cached: 'light',
  });
  await page.waitForTimeout(2300); // let the toast go before the picture
  await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-light.png') });

  // Without the browser's cached copy the theme still comes back: the server stored it.
  await page.evaluate(() => localStorage.removeItem('kova_theme'));
  await page.reload();
  await page.waitForSelector('#app.visible');
  await page.waitForFunction(() => document.documentElement.classList.contains('light-mode'));
  assert.equal((await themeState(page)).cached, 'light');

  const back = page.waitForResponse((r) => r.url().endsWith('/api/prefs/theme'));
  await page.evaluate(async () => (await import('/platform/core/theme.js')).toggleThemeMode());
  await back;
  const s = await themeState(page);
  assert.deepEqual([s.light, s.button, s.bg, s.cached], [false, '🌙', '#080a0f', 'dark']);
  assert.equal((await toastState(page)).text, '🌙 Dark mode');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a new tab paints the cached theme before the session answer arrives', async () => {
  const { page } = await openPage(browser.context);
  await openPlatform(page, server.url);
  await page.evaluate(async () => {
    const { api } = await import('/platform/core/api.js');
    await api('prefs', 'theme', { theme: 'dark' });
    localStorage.setItem('kova_theme', 'light');
  });
  // Hold the session answer back: whatever shows meanwhile comes from the cache.
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route('**/api/session', async (route) => {
    await held;
    route.continue();
  });
  await page.reload({ waitUntil: 'domcontentloaded' });
  const beforeAnswer = await page.evaluate(() => ({
    light: document.documentElement.classList.contains('light-mode'),
    boot: document.getElementById('screen-boot').classList.contains('active'),
  }));
  release();
  assert.deepEqual(beforeAnswer, { light: true, boot: true });
  // The server's stored choice wins once the session answer is in.
  await page.waitForSelector('#app.visible');
  await page.waitForFunction(() => !document.documentElement.classList.contains('light-mode'));
  assert.equal(await page.evaluate(() => localStorage.getItem('kova_theme')), 'dark');
  await page.close();
});
